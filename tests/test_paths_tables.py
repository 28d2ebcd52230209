"""orvel.paths on jsonpath-ng's own cases: every case runs with jsonpath-ng's parse and with
paths.parse, and the two must agree with each other and with the case.

Then the lookup, update and deletion tables of the dict_ops tests run once more,
with `dict_ops.parse = paths.parse`.
"""

# The case tables below come from jsonpath-ng 1.18.0's own test suite (its sdist's tests/), base parser only.

import copy
import functools
import sys
from collections import UserDict

import pytest
from jsonpath_ng import jsonpath as jsonpath_module
from jsonpath_ng.exceptions import JsonPathLexerError, JsonPathParserError
from jsonpath_ng.jsonpath import (
    Child,
    Descendants,
    Fields,
    Index,
    Root,
    Slice,
    This,
    Where,
    WhereNot,
    Wildcard,
)
from jsonpath_ng.parser import parse as real_parse

import orvel.dict_ops as dict_ops
import test_dict_ops as dict_ops_tests
from orvel import paths
from paths_support import (
    Raised,
    assert_same_matches,
    attempt,
    canon,
    matches_shape,
    node_shape,
    relative,
    repr_of,
    with_warnings,
)


# ---- running a case both ways ----------------------------------------------------------


def expressions(text):
    theirs, mine = real_parse(text), paths.parse(text)
    assert mine == theirs and theirs == mine
    assert repr_of(mine) == repr_of(theirs) and str(mine) == str(theirs)
    return mine, theirs


def same_find(text, data):
    """paths.parse(text).find(data), checked against jsonpath-ng's find on the same data."""
    mine, theirs = expressions(text)
    found = mine.find(data)
    assert_same_matches(found, theirs.find(data))
    return found


def same_change(text, data, operation, *args):
    """`operation` run on a copy of `data` with each parser: the same effects and the same result.

    Returns paths.parse's result. Each argument is copied for each run too (a list value is used up).
    """
    outcomes = []
    for expression in reversed(expressions(text)):
        copied = copy.deepcopy(data)
        arguments = [copy.deepcopy(arg) if not callable(arg) else arg for arg in args]
        call = getattr(expression, operation)
        result = attempt(call, *arguments, copied) if operation == "filter" else attempt(call, copied, *arguments)
        memo = {}
        shape = relative(result, copied, arguments[-1] if arguments and operation != "filter" else None, memo)
        outcomes.append((shape, canon(copied, memo), canon(arguments, memo), result))
    (expected, *theirs_rest), (got, *mine_rest) = outcomes
    assert (got, *mine_rest[:2]) == (expected, *theirs_rest[:2])
    result = mine_rest[2]
    if isinstance(result, Raised):
        raise result.error
    return result


def values_as(results, expected):
    values = [result.value for result in results]
    if isinstance(expected, set):
        assert len(values) == len(expected) and set(values) == expected
    else:
        assert values == expected


def full_paths_as(results, expected):
    full_paths = [str(result.full_path) for result in results]
    if isinstance(expected, set):
        assert len(full_paths) == len(expected) and set(full_paths) == expected
    else:
        assert full_paths == expected


# ---- lookups ---------------------------------------------------------------------------

FIND_CASES = [
    # * (star)
    ("*", {"foo": 1, "baz": 2}, {1, 2}, {"foo", "baz"}),
    # Fields
    ("foo", {"foo": "baz"}, ["baz"], ["foo"]),
    ("foo,baz", {"foo": 1, "baz": 2}, [1, 2], ["foo", "baz"]),
    ("@foo", {"@foo": 1}, [1], ["@foo"]),
    # Roots
    ("$", {"foo": "baz"}, [{"foo": "baz"}], ["$"]),
    ("foo.$", {"foo": "baz"}, [{"foo": "baz"}], ["$"]),
    ("foo.$.foo", {"foo": "baz"}, ["baz"], ["foo"]),
    # This
    ("`this`", {"foo": "baz"}, [{"foo": "baz"}], ["`this`"]),
    ("foo.`this`", {"foo": "baz"}, ["baz"], ["foo"]),
    ("foo.`this`.baz", {"foo": {"baz": 3}}, [3], ["foo.baz"]),
    # Indexes
    ("[0]", [42], [42], ["[0]"]),
    ("[5]", [42], [], []),
    ("[2]", [34, 65, 29, 59], [29], ["[2]"]),
    ("[0]", None, [], []),
    ("[-1]", None, [], []),
    ("[-1]", [], [], []),
    ("[0]", [], [], []),
    ("[-1]", [42], [42], ["[-1]"]),
    ("[-2]", [42], [], []),
    ("[-3]", [34, 65, 29], [34], ["[-3]"]),
    ("[-4]", [34, 65, 29], [], []),
    ("[3]", [34, 65, 29], [], []),
    ("[0,-4,-3,3,-1]", [34, 65, 29], [34, 34, 29], ["[0]", "[-3]", "[-1]"]),
    ("[0]", {"foo": 1}, [], []),
    ("$.*[0].b", {"a": [{"b": 1}], "c": {"d": 2}}, [1], ["a.[0].b"]),
    ("[0]", 5, [], []),
    ("[-1]", 1.5, [], []),
    ("[0]", True, [], []),
    ("$..[0]", {"a": 5}, [], []),
    ("$..[0]", {"a": [5, 6]}, [5], ["a.[0]"]),
    ("$[0]", "abc", [], []),
    # Slices
    ("[*]", [1, 2, 3], [1, 2, 3], ["[0]", "[1]", "[2]"]),
    ("[1:]", [1, 2, 3, 4], [2, 3, 4], ["[1]", "[2]", "[3]"]),
    ("[1:3]", [1, 2, 3, 4], [2, 3], ["[1]", "[2]"]),
    ("[:2]", [1, 2, 3, 4], [1, 2], ["[0]", "[1]"]),
    ("[:3:2]", [1, 2, 3, 4], [1, 3], ["[0]", "[2]"]),
    ("[1::2]", [1, 2, 3, 4], [2, 4], ["[1]", "[3]"]),
    ("[1:6:3]", list(range(1, 10)), [2, 5], ["[1]", "[4]"]),
    ("[::-2]", [1, 2, 3, 4, 5], [5, 3, 1], ["[4]", "[2]", "[0]"]),
    # Slices and wildcards applied to values that are not arrays
    ("[*]", 1, [], []),
    ("[*]", 1.2, [], []),
    ("[*]", True, [], []),
    ("[*]", False, [], []),
    ("[*]", "test", [], []),
    ("[*]", None, [], []),
    ("[0:]", 1, [], []),
    ("[0:]", "test", [], []),
    ("[0:]", {"foo": 1}, [], []),
    ("[*]", {"foo": 1, "bar": 2}, [1, 2], ["foo", "bar"]),
    ("[*]", {}, [], []),
    ("[*].foo", {"a": {"foo": 1}, "b": {"foo": 2}}, [1, 2], ["a.foo", "b.foo"]),
    ("[*].foo", {"foo": 1}, [], []),
    # Children
    ("foo.baz", {"foo": {"baz": 3}}, [3], ["foo.baz"]),
    ("foo.baz", {"foo": {"baz": [3]}}, [[3]], ["foo.baz"]),
    ("foo.baz.qux", {"foo": {"baz": {"qux": 5}}}, [5], ["foo.baz.qux"]),
    # Descendants
    ("foo..baz", {"foo": {"baz": 1, "bing": {"baz": 2}}}, [1, 2], ["foo.baz", "foo.bing.baz"]),
    ("foo..baz", {"foo": [{"baz": 1}, {"baz": 2}]}, [1, 2], ["foo.[0].baz", "foo.[1].baz"]),
    # Parents
    ("foo.baz.`parent`", {"foo": {"baz": 3}}, [{"baz": 3}], ["foo"]),
    ("foo.`parent`.foo.baz.`parent`.baz.qux", {"foo": {"baz": {"qux": 5}}}, [5], ["foo.baz.qux"]),
    # Hyphens
    ("foo.bar-baz", {"foo": {"bar-baz": 3}}, [3], ["foo.bar-baz"]),
    ("foo.[bar-baz,blah-blah]", {"foo": {"bar-baz": 3, "blah-blah": 5}}, [3, 5], ["foo.bar-baz", "foo.blah-blah"]),
    # Literals
    ("A.'a.c'", {"A": {"a.c": "d"}}, ["d"], ["A.'a.c'"]),
    # Numeric keys
    ("1", {"1": "foo"}, ["foo"], ["'1'"]),
    # Slices: steps, objects, scalars
    ("$[:]", [1, 2, 3], [1, 2, 3], ["[0]", "[1]", "[2]"]),
    ("$[::]", [1, 2, 3], [1, 2, 3], ["[0]", "[1]", "[2]"]),
    ("$.o[*]", {"o": {"x": 1, "y": 2}}, [1, 2], ["o.x", "o.y"]),
    ("$.o[0:2]", {"o": {"x": 1, "y": 2}}, [], []),
    ("$..[:]", {"a": [1, 2], "o": {"x": 3, "y": [4]}}, [1, 2, 4], ["a.[0]", "a.[1]", "o.y.[0]"]),
    ("$.a[::0]", {"a": [1, 2, 3]}, [], []),
    ("$.a[::1]", {"a": [1, 2, 3]}, [1, 2, 3], ["a.[0]", "a.[1]", "a.[2]"]),
    ("$[::0]", [], [], []),
    ("$[1:3:0]", [1, 2, 3, 4], [], []),
    ("$[-1:-3:0]", [1, 2, 3, 4], [], []),
    ("$[::2]", [1, 2, 3, 4], [1, 3], ["[0]", "[2]"]),
    ("$[::-1]", [1, 2, 3, 4], [4, 3, 2, 1], ["[3]", "[2]", "[1]", "[0]"]),
    # Wildcards
    ("$.*", [1, 2, 3], [1, 2, 3], ["[0]", "[1]", "[2]"]),
    ("$.a.*", {"a": ["x", "y"]}, ["x", "y"], ["a.[0]", "a.[1]"]),
    ("$.*", {"a": 1, "b": [2]}, [1, [2]], ["a", "b"]),
    ("$..*", [1, 2, 3], [1, 2, 3], ["[0]", "[1]", "[2]"]),
    ("$..*", [[1, 2], [3]], [[1, 2], [3], 1, 2, 3], ["[0]", "[1]", "[0].[0]", "[0].[1]", "[1].[0]"]),
    ("$..*", {"a": [1, {"b": 2}]}, [[1, {"b": 2}], 1, {"b": 2}, 2], ["a", "a.[0]", "a.[1]", "a.[1].b"]),
    ("$.*", (1, 2), [1, 2], ["[0]", "[1]"]),
    ("$..[*]", {"a": ["foo", "bar"]}, [["foo", "bar"], "foo", "bar"], ["a", "a.[0]", "a.[1]"]),
    (
        "$..[*]",
        {"o": {"j": 1, "k": 2}, "a": [5, 3, [{"j": 4}, {"k": 6}]]},
        # the children of each node in turn, the nodes in document order
        [{"j": 1, "k": 2}, [5, 3, [{"j": 4}, {"k": 6}]], 1, 2, 5, 3, [{"j": 4}, {"k": 6}], {"j": 4}, {"k": 6}, 4, 6],
        ["o", "a", "o.j", "o.k", "a.[0]", "a.[1]", "a.[2]", "a.[2].[0]", "a.[2].[1]", "a.[2].[0].j", "a.[2].[1].k"],
    ),
    ("$..[:1]", {"a": ["foo", "bar"], "b": [1, 2], "c": {"d": 3}, "e": "text"}, ["foo", 1], ["a.[0]", "b.[0]"]),
    ("$..[1:]", {"a": ["foo", "bar"], "b": [1, 2], "c": {"d": 3}, "e": "text"}, ["bar", 2], ["a.[1]", "b.[1]"]),
    # A quoted star is a name
    ("$['*']", {"*": 1, "b": 2, "c": 3}, [1], ["'*'"]),
    ('$["*"]', {"*": 1, "b": 2, "c": 3}, [1], ["'*'"]),
    ("$.'*'", {"*": 1, "b": 2, "c": 3}, [1], ["'*'"]),
    ('$."*"', {"b": 2, "c": 3}, [], []),
    ("$['*']", [5, 6], [], []),
    ("$['*','b']", {"*": 1, "b": 2, "c": 3}, [1, 2], ["'*'", "b"]),
    ("$..['*']", {"*": 1, "a": {"*": 2, "b": 3}}, [1, 2], ["'*'", "a.'*'"]),
    ("$.*", {"*": 1, "b": 2, "c": 3}, [1, 2, 3], ["'*'", "b", "c"]),
    # Descendants in document order
    ("$..a", {"a": 1, "b": [{"a": 2}, {"c": {"a": 3}}, 4], "c": {"a": 5, "d": [{"a": 6}]}}, [1, 2, 3, 5, 6], None),
    # Where
    ("a where b", {"a": {"b": {"c": 7}, "c": 11}}, [{"b": {"c": 7}, "c": 11}], ["a"]),
    ("a where (b.c)", {"a": {"b": {"c": 7}, "c": 11}}, [{"b": {"c": 7}, "c": 11}], ["a"]),
    ("a where (b.c)", {"a": {"b": {}, "c": 11}}, [], []),
    ("a wherenot (b.c)", {"a": {"b": {}, "c": 11}}, [{"b": {}, "c": 11}], ["a"]),
    ("a wherenot (b.c)", {"a": {"b": {"c": 7}, "c": 11}}, [], []),
]


@pytest.mark.parametrize(("path", "data", "values", "full_paths"), FIND_CASES)
def test_find(path, data, values, full_paths):
    results = same_find(path, data)
    values_as(results, values)
    if full_paths is not None:
        full_paths_as(results, full_paths)


@pytest.mark.parametrize(
    ("path", "data"),
    [("$[*]", value) for value in (5, 1.5, True, None, "text")]
    + [("$[0:2]", value) for value in (5, 1.5, True, None, "text")]
    + [("$.*", value) for value in (5, 1.5, True, None, "text")]
    + [("$..[*]", value) for value in (5, "abc", None, True)]
    + [(query, {"x": 1, "y": 2, "o": {"x": 1, "y": 2}}) for query in ("$[:]", "$[::]", "$.o[:]", "$.o[::]")]
    + [(query, [1, 2, 3, 4]) for query in ("$[::0]", "$[1:3:0]", "$[:2:0]", "$[1::0]", "$[-1:-3:0]")],
)
def test_find_selects_nothing(path, data):
    assert same_find(path, data) == []


@pytest.mark.parametrize(
    ("path", "data"),
    [
        ("$..[*]", {"a": ["foo", "bar"]}),
        ("$..*", {"a": [{"b": 1}, [2]]}),
        ("$.*", {"*": 1, "b": 2}),
    ],
)
def test_the_full_path_of_every_match_finds_the_same_value(path, data):
    for match in same_find(path, data):
        found = same_find(f"$.{match.full_path}" if path == "$.*" else str(match.full_path), data)
        assert [m.value for m in found] == [match.value]


# ---- auto ids --------------------------------------------------------------------------


@pytest.fixture
def auto_id_field(monkeypatch):
    monkeypatch.setattr(jsonpath_module, "auto_id_field", "id")
    return "id"


@pytest.mark.parametrize(
    ("path", "data", "values"),
    [
        ("*", {"foo": 1, "baz": 2}, {1, 2, "`this`"}),
        ("foo.id", {"foo": "baz"}, ["foo"]),
        ("foo.id", {"foo": {"id": "baz"}}, ["baz"]),
        ("foo,baz.id", {"foo": 1, "baz": 2}, ["foo", "baz"]),
        ("*.id", {"foo": {"id": 1}, "baz": 2}, {"'1'", "baz"}),
        ("$.id", {"foo": "baz"}, ["$"]),
        ("foo.$.id", {"foo": "baz", "id": "bizzle"}, ["bizzle"]),
        ("foo.$.baz.id", {"foo": 4, "baz": 3}, ["baz"]),
        ("id", {"foo": "baz"}, ["`this`"]),
        ("foo.`this`.id", {"foo": "baz"}, ["foo"]),
        ("foo.`this`.baz.id", {"foo": {"baz": 3}}, ["foo.baz"]),
        ("[0].id", [42], ["[0]"]),
        ("[2].id", [34, 65, 29, 59], ["[2]"]),
        ("[*].id", [1, 2, 3], ["[0]", "[1]", "[2]"]),
        ("[1:].id", [1, 2, 3, 4], ["[1]", "[2]", "[3]"]),
        ("foo.baz.id", {"foo": {"baz": 3}}, ["foo.baz"]),
        ("foo.baz.id", {"foo": {"baz": [3]}}, ["foo.baz"]),
        ("foo.baz.id", {"foo": {"id": "bizzle", "baz": 3}}, ["bizzle.baz"]),
        ("foo.baz.id", {"foo": {"baz": {"id": "hi"}}}, ["foo.hi"]),
        ("foo.baz.bizzle.id", {"foo": {"baz": {"bizzle": 5}}}, ["foo.baz.bizzle"]),
        ("foo..baz.id", {"foo": {"baz": 1, "bing": {"baz": 2}}}, ["foo.baz", "foo.bing.baz"]),
        ("m.[1].id", {"id": 1, "b": {"id": "bid", "name": "bob"}, "m": [{"a": "a1"}, {"a": "a2", "id": "a2id"}]}, ["'1'.m.a2id"]),
        ("m.[1].$.b.id", {"id": 1, "b": {"id": "bid", "name": "bob"}, "m": [{"a": "a1"}, {"a": "a2", "id": "a2id"}]}, ["'1'.bid"]),
        ("m.[0].id", {"id": 1, "b": {"id": "bid", "name": "bob"}, "m": [{"a": "a1"}, {"a": "a2", "id": "a2id"}]}, ["'1'.m.[0]"]),
    ],
)
def test_find_with_auto_ids(auto_id_field, path, data, values):
    values_as(same_find(path, data), values)


@pytest.mark.parametrize("path", ["foo.id", "*", "$..id", "foo[*].id", "foo[0]"])
def test_auto_ids_turned_on_and_off_between_calls_on_a_kept_expression(monkeypatch, path):
    data = {"foo": [{"id": 1, "x": 2}, {"x": 3}], "id": "top"}
    for setting in (None, "id", None, "x"):
        monkeypatch.setattr(jsonpath_module, "auto_id_field", setting)
        mine, theirs = paths.parse(path), real_parse(path)
        assert_same_matches(attempt(mine.find, data), attempt(theirs.find, data))


class Datum(jsonpath_module.DatumInContext):
    pass


def recorded(method, calls):
    def run(self, *args):
        calls.append((type(self).__name__, method.__name__))
        return method(self, *args)

    return run


@pytest.mark.parametrize("path", ["a.b[2].c", "a.b[*].c", "$..c", "a.*", "a.b[0:2]"])
@pytest.mark.parametrize("change", ["DatumInContext replaced", "Fields.find changed", "Index.find changed"])
def test_a_change_to_jsonpath_ng_s_classes_after_a_text_is_kept_is_seen_by_find(monkeypatch, path, change):
    data = {"a": {"b": [{"c": 0}, {"c": 1}, {"c": 2, "d": 9}], "x": 1}, "y": 2}
    paths.parse(path).find(data)  # kept, and found natively once
    calls = []
    if change == "DatumInContext replaced":
        monkeypatch.setattr(jsonpath_module, "DatumInContext", Datum)
    else:
        cls = Fields if change.startswith("Fields") else Index
        monkeypatch.setattr(cls, "find", recorded(cls.find, calls))
    mine, theirs = paths.parse(path), real_parse(path)
    expected = theirs.find(data)
    expected_calls, calls[:] = list(calls), []
    assert_same_matches(mine.find(data), expected)
    assert calls == expected_calls


def test_full_paths_with_auto_ids(auto_id_field):
    full_paths_as(same_find("*", {"foo": 1, "baz": 2}), {"foo", "baz", "id"})


# ---- update ----------------------------------------------------------------------------

UPDATE_CASES = [
    # Fields
    ("foo", {"foo": 1}, 5, {"foo": 5}),
    ("foo", UserDict({"foo": 1}), 5, UserDict({"foo": 5})),
    ("$.*", {"foo": 1, "bar": 2}, 3, {"foo": 3, "bar": 3}),
    # Indexes
    ("[0]", ["foo", "bar", "baz"], "test", ["test", "bar", "baz"]),
    ("[0, 1]", ["foo", "bar", "baz"], "test", ["test", "test", "baz"]),
    ("[0, 1]", ["foo", "bar", "baz"], ["test", "test 1"], ["test", "test 1", "baz"]),
    # Slices
    ("[0:2]", ["foo", "bar", "baz"], "test", ["test", "test", "baz"]),
    # Root
    ("$", "foo", "bar", "bar"),
    # This
    ("`this`", "foo", "bar", "bar"),
    # Children
    ("$.foo", {"foo": "bar"}, "baz", {"foo": "baz"}),
    ("[-2].foo", [{"foo": 1}, {"foo": 2}], 3, [{"foo": 3}, {"foo": 2}]),
    ("[-3].foo", [{"foo": 1}, {"foo": 2}], 3, [{"foo": 1}, {"foo": 2}]),
    ("foo.bar", {"foo": {"bar": 1}}, "baz", {"foo": {"bar": "baz"}}),
    # Descendants
    ("$..somefield", {"somefield": 1}, 42, {"somefield": 42}),
    ("$..nestedfield", {"outer": {"nestedfield": 1}}, 42, {"outer": {"nestedfield": 42}}),
    (
        "$..bar",
        {"outs": {"bar": 1, "ins": {"bar": 9}}, "outs2": {"bar": 2}},
        42,
        {"outs": {"bar": 42, "ins": {"bar": 42}}, "outs2": {"bar": 42}},
    ),
    # Where
    ("*.bar where baz", {"foo": {"bar": {"baz": 1}}, "bar": {"baz": 2}}, 5, {"foo": {"bar": 5}, "bar": {"baz": 2}}),
    ("(* where flag) .. bar", {"foo": {"bar": 1, "flag": 1}, "baz": {"bar": 2}}, 3, {"foo": {"bar": 3, "flag": 1}, "baz": {"bar": 2}}),
    # WhereNot
    ("(* wherenot flag) .. bar", {"foo": {"bar": 1, "flag": 1}, "baz": {"bar": 2}}, 4, {"foo": {"bar": 1, "flag": 1}, "baz": {"bar": 4}}),
    # Lambdas
    ("foo[*].baz", {"foo": [{"baz": 1}, {"baz": 2}]}, lambda x, y, z: x + 1, {"foo": [{"baz": 2}, {"baz": 3}]}),
    # Update with Boolean in data
    (
        "$.*.number",
        {"foo": ["abc", "def"], "bar": {"number": 123456}, "boolean": True},
        "98765",
        {"foo": ["abc", "def"], "bar": {"number": "98765"}, "boolean": True},
    ),
    # heterogeneous data
    ("$.*.c", {"array": ["c"], "string": "c", "number": 1, "object": {"c": 1}}, 2, {"array": ["c"], "string": "c", "number": 1, "object": {"c": 2}}),
    # indexes: out of range and mixed
    ("[99,-99,0,-1]", [1, 2, 3], 99, [99, 2, 99]),
    ("[99,-99,0,-1]", [1, 2, 3], ["first", "last"], ["first", 2, "last"]),
    ("[-2]", [1, 2], 99, [99, 2]),
    ("[0]", [], 99, []),
    ("[2]", [1, 2], 99, [1, 2]),
    ("[-3]", [1, 2], 99, [1, 2]),
    ("[0]", {"value": 1}, 99, {"value": 1}),
    ("[0]", (1, 2), 99, (1, 2)),
    # slices and wildcards
    ("$.o[:]", {"o": {"x": 1, "y": 2}, "l": [1, 2]}, 0, {"o": {"x": 1, "y": 2}, "l": [1, 2]}),
    ("$.l[::]", {"o": {"x": 1, "y": 2}, "l": [1, 2]}, 0, {"o": {"x": 1, "y": 2}, "l": [0, 0]}),
    ("$.o[*]", {"o": {"x": 1, "y": 2}, "l": [1, 2], "s": "text"}, 0, {"o": {"x": 0, "y": 0}, "l": [1, 2], "s": "text"}),
    ("$.n[*]", {"n": 5, "s": "text"}, 0, {"n": 5, "s": "text"}),
    ("$.s[0:2]", {"n": 5, "s": "text"}, 0, {"n": 5, "s": "text"}),
    ("$[::0]", [1, 2, 3], 9, [1, 2, 3]),
    ("$.*", [1, 2, 3], 0, [0, 0, 0]),
    ("$..*", [1, 2, 3], 0, [0, 0, 0]),
    ("$.*", (1, 2), 0, (1, 2)),
    ("*", {"a": 1}, lambda value, container, key: f"{key}{value}", {"a": "a1"}),
    # a quoted star
    ("$['*']", {"*": 1, "b": 2, "c": 3}, 99, {"*": 99, "b": 2, "c": 3}),
    ('$."*"', [5, 6], 99, [5, 6]),
]


@pytest.mark.parametrize(("path", "data", "value", "after"), UPDATE_CASES)
def test_update(path, data, value, after):
    assert same_change(path, data, "update", value) == after

    # the same change made through each match's value, as jsonpath-ng's suite does
    def through_matches(expression):
        copied, values = copy.deepcopy(data), copy.deepcopy(value)
        matches = expression.find(copied)
        batch = isinstance(value, list) and len(matches) == len(value)
        for i, match in enumerate(matches):
            match.value = values[i] if batch else values
            if isinstance(match.full_path, (Root, This)):
                copied = match.value
        return copied

    mine, theirs = expressions(path)
    changed = through_matches(mine)
    assert canon(changed) == canon(through_matches(theirs))
    assert changed == after


@pytest.mark.parametrize("data", [["c"], "c", ("c",), 42, 1.5, True, False, None])
@pytest.mark.parametrize("path", ["c", "[0]"])
def test_update_ignores_what_the_path_cannot_change(data, path):
    if path == "[0]" and isinstance(data, list):
        data = {"value": 1}

    def callback(value, parent, field):
        raise AssertionError("the callback must not run when nothing matches")

    for value in (2, callback):
        assert same_change(path, data, "update", value) == data


def test_update_with_a_callback_that_changes_in_place_and_returns_none():
    def lowercase(orig, data, field):
        data[field] = data[field].lower()

    def lowercase_returned(orig, data, field):
        return orig.lower()

    data = {"Data_cat": {"data_entry": [{"value": 0, "UPPERCASE": "UPPERCASE_A"}, {"value": 2, "UPPERCASE": "UPPERCASE_B"}]}}
    after = {"Data_cat": {"data_entry": [{"value": 0, "UPPERCASE": "uppercase_a"}, {"value": 2, "UPPERCASE": "uppercase_b"}]}}
    assert same_change("$..UPPERCASE", data, "update", lowercase) == after
    assert same_change("$..UPPERCASE", data, "update", lowercase_returned) == after


def test_update_of_a_duck_typed_mapping():
    class MappingLike:
        def __init__(self):
            self.data = {"c": 1}

        def get(self, key, default=None):
            return self.data.get(key, default)

        def __contains__(self, key):
            return key in self.data

        def __setitem__(self, key, value):
            self.data[key] = value

    for expression in expressions("c"):
        data = MappingLike()
        assert expression.find(data)[0].value == 1
        assert expression.update(data, 2) is data
        assert data.data == {"c": 2}


@pytest.mark.parametrize("path", ["$..a", "[*].x..a"])
def test_descendants_visit_in_document_order(path):
    data = (
        {"a": 1, "b": [{"a": 2}, {"c": {"a": 3}}, 4], "c": {"a": 5, "d": [{"a": 6}]}}
        if path == "$..a"
        else [{"x": {"a": 1, "y": {"a": 2}}}, {"x": {"a": 3}}]
    )
    order = [1, 2, 3, 5, 6] if path == "$..a" else [1, 2, 3]
    assert [m.value for m in same_find(path, data)] == order
    for expression in expressions(path):
        visited = []
        expression.update(copy.deepcopy(data), lambda value, parent, field: visited.append(value) or value)
        assert visited == order
        visited.clear()
        expression.filter(lambda value: visited.append(value), copy.deepcopy(data))
        assert visited == order


# ---- find_or_create and update_or_create -------------------------------------------------


def find_or_create_alike(path, data):
    """find_or_create with both parsers, each on a copy of `data`, which must
    leave the same data and matches; yields each (data left, matches)."""
    outcomes, shapes = [], []
    for expression in expressions(path):
        copied = copy.deepcopy(data)
        memo = {}
        found = expression.find_or_create(copied)
        outcomes.append((copied, found))
        shapes.append((canon(copied, memo), matches_shape(found, memo)))
    assert shapes[0] == shapes[1]
    return outcomes


@pytest.mark.parametrize(("path", "data", "values"), [("[-1]", [], []), ("[-1]", [42], [42]), ("[-2]", [42], [])])
def test_find_or_create_with_a_negative_index_creates_nothing(path, data, values):
    for copied, found in find_or_create_alike(path, data):
        values_as(found, values)
        assert copied == data


@pytest.mark.parametrize(
    ("path", "data", "after"),
    [
        ("$.foo", {}, {"foo": 42}),
        ("$.foo.bar", {}, {"foo": {"bar": 42}}),
        ("$.foo[0]", {}, {"foo": [42]}),
        ("$.foo[1]", {}, {"foo": [{}, 42]}),
        ("$.foo[0].bar", {}, {"foo": [{"bar": 42}]}),
        ("$.foo[1].bar", {}, {"foo": [{}, {"bar": 42}]}),
        ("$.foo[0][0]", {}, {"foo": [[42]]}),
        ("$.foo[1][1]", {}, {"foo": [{}, [{}, 42]]}),
        ("foo[0]", {}, {"foo": [42]}),
        ("foo[1]", {}, {"foo": [{}, 42]}),
        ("foo", {}, {"foo": 42}),
        ("[0]", [], [42]),
        ("[1]", [], [{}, 42]),
        ("[0]", {}, [42]),
        ("[1]", {}, [{}, 42]),
        ("[1].foo", [{"foo": 1}, {"bar": 2}], [{"foo": 1}, {"foo": 42, "bar": 2}]),
        ("[2]", [1], [1, {}, 42]),
        ("$['*']", {"b": 2}, {"b": 2, "*": 42}),
        ("*", {"a": 1, "b": 2}, {"a": 42, "b": 42}),
        ("foo[0:1]", {}, {"foo": {}}),
    ],
)
def test_update_or_create(path, data, after):
    assert same_change(path, data, "update_or_create", 42) == after


def test_update_or_create_does_not_turn_a_list_into_a_dict():
    with pytest.raises(TypeError):
        same_change("foo", [], "update_or_create", 42)


@pytest.mark.parametrize(("path", "data", "after"), [("$['*']", {"b": 2}, {"b": 2, "*": {}}), ("*", {"a": 1}, {"a": 1})])
def test_find_or_create(path, data, after):
    for copied, _ in find_or_create_alike(path, data):
        assert copied == after


# ---- filter (deletion) -----------------------------------------------------------------


def everything(value):
    return True


FILTER_CASES = [
    ("foo[*].baz", {"foo": [{"baz": 1}, {"baz": 2}]}, everything, {"foo": [{}, {}]}),
    ("foo[*].baz", {"foo": [{"baz": 1}, {"baz": 2}]}, lambda d: d == 2, {"foo": [{"baz": 1}, {}]}),
    ("[-2].foo", [{"foo": 1}, {"foo": 2}], everything, [{}, {"foo": 2}]),
    ("[-3].foo", [{"foo": 1}, {"foo": 2}], everything, [{"foo": 1}, {"foo": 2}]),
    ("*.baz", {"flag": False, "foo": {"bar": 1, "baz": 2}}, everything, {"flag": False, "foo": {"bar": 1}}),
    # indexes: every selected element goes, whatever the order or repetition of the indexes
    ("[0]", ["a", "b", "c"], everything, ["b", "c"]),
    ("[-1]", ["a", "b", "c"], everything, ["a", "b"]),
    ("[0,1]", ["a", "b", "c"], everything, ["c"]),
    ("[1,0]", ["a", "b", "c"], everything, ["c"]),
    ("[0,2]", ["a", "b", "c"], everything, ["b"]),
    ("[0,-1]", ["a", "b", "c"], everything, ["b"]),
    ("[-1,0]", ["a", "b", "c"], everything, ["b"]),
    ("[0,0]", ["a", "b", "c"], everything, ["b", "c"]),
    ("[0,-3]", ["a", "b", "c"], everything, ["b", "c"]),
    ("[99,0]", ["a", "b", "c"], everything, ["b", "c"]),
    ("[0,-99,2]", ["a", "b", "c"], everything, ["b"]),
    ("[0]", [], everything, []),
    ("[2]", [1, 2], everything, [1, 2]),
    ("[-3]", [1, 2], everything, [1, 2]),
    ("[0]", {"value": 1}, everything, {"value": 1}),
    ("[0]", {0: "x"}, everything, {0: "x"}),
    ("[0]", (1, 2), everything, (1, 2)),
    ("$[%s]" % ",".join(str(i) for i in range(1000)), list(range(2000)), everything, list(range(1000, 2000))),
    ("[0,1,2]", [1, 2, 3], lambda value: value != 2, [2]),
    ("$..[0]", {"a": [1, 2], "b": {"c": 1}}, everything, {"a": [2], "b": {"c": 1}}),
    ("$..[1]", {"a": [1, 2, 3], "b": {"c": 1}, "d": [[4, 5], [6]]}, everything, {"a": [1, 3], "b": {"c": 1}, "d": [[4]]}),
    ("$.a[0]", {"a": {}}, everything, {"a": {}}),
    ("$.a[5]", {"a": [1]}, everything, {"a": [1]}),
    # slices
    ("$.o[:]", {"o": {"x": 1, "y": 2}}, everything, {"o": {"x": 1, "y": 2}}),
    ("$.l[::]", {"l": [1, 2, 3]}, lambda value: value != 2, {"l": [2]}),
    ("$[*]", [1, 2, 3, 4, 5, 6], everything, []),
    ("$[::2]", [1, 2, 3, 4, 5, 6], everything, [2, 4, 6]),
    ("$[1::2]", [1, 2, 3, 4, 5, 6], everything, [1, 3, 5]),
    ("$[1:4]", [1, 2, 3, 4, 5, 6], everything, [1, 5, 6]),
    ("$[-2:]", [1, 2, 3, 4, 5, 6], everything, [1, 2, 3, 4]),
    ("$[::-2]", [1, 2, 3, 4, 5, 6], everything, [1, 3, 5]),
    ("$[4:1:-1]", [1, 2, 3, 4, 5, 6], everything, [1, 2, 6]),
    ("$[10:]", [1, 2, 3, 4, 5, 6], everything, [1, 2, 3, 4, 5, 6]),
    ("$[1:5]", [1, 2, 3, 4, 5, 6], lambda value: value % 2 == 0, [1, 3, 5, 6]),
    ("$[::0]", [1, 2, 3], everything, [1, 2, 3]),
    ("$..[::2]", {"a": [1, 2, 3, 4], "b": [[1, 2, 3], [4, 5, 6]], "c": {"d": 1}}, lambda value: isinstance(value, int), {"a": [2, 4], "b": [[2], [5]], "c": {"d": 1}}),
    # wildcards
    ("$.o[*]", {"o": {"x": 1, "y": 2}}, lambda value: value == 1, {"o": {"y": 2}}),
    ("$.*", [1, 2, 3], lambda value: value > 1, [1]),
    ("$.*", (1, 2), lambda value: value > 1, (1, 2)),
    ("*", {"a": 1, "b": 2, "c": 3}, lambda value: value > 1, {"a": 1}),
    ("*", [1, 2, 3], lambda value: value != 2, [2]),
    ("*", 5, everything, 5),
    # a quoted star
    ("$['*']", {"*": 1, "b": 2, "c": 3}, everything, {"b": 2, "c": 3}),
    ("$['*']", [5, 6], everything, [5, 6]),
]


@pytest.mark.parametrize(("path", "data", "function", "after"), FILTER_CASES, ids=lambda v: v[:40] if isinstance(v, str) else None)
def test_filter(path, data, function, after):
    assert same_change(path, data, "filter", function) == after


@pytest.mark.parametrize(
    ("path", "seen"),
    [("[0,1,2]", [1, 2, 3]), ("$[*]", [1, 2, 3, 4]), ("$[1:]", [2, 3, 4]), ("$[::-1]", [4, 3, 2, 1])],
)
def test_filter_sees_each_original_element_once_in_order(path, seen):
    for expression in expressions(path):
        calls = []
        expression.filter(lambda value: calls.append(value) or value % 2 == 0, [1, 2, 3, 4])
        assert calls == seen


# ---- reading -------------------------------------------------------------------------

READ_CASES = [
    ("😀", Fields("😀")),
    ("你好", Fields("你好")),
    ("foo", Fields("foo")),
    ("*", Wildcard()),
    ("1", Fields("1")),
    ("baz,bizzle", Fields("baz", "bizzle")),
    ("[1]", Index(1)),
    ("[1:]", Slice(start=1)),
    ("[:]", Slice._compliant_constructor()),
    ("[*]", Wildcard()),
    ("[:2]", Slice(end=2)),
    ("[1:2]", Slice(start=1, end=2)),
    ("[5:-2]", Slice(start=5, end=-2)),
    ("foo.baz", Child(Fields("foo"), Fields("baz"))),
    ("foo.baz,bizzle", Child(Fields("foo"), Fields("baz", "bizzle"))),
    ("foo where baz", Where(Fields("foo"), Fields("baz"))),
    ("foo wherenot baz", WhereNot(Fields("foo"), Fields("baz"))),
    ("foo..baz", Descendants(Fields("foo"), Fields("baz"))),
    ("foo..baz.bing", Descendants(Fields("foo"), Child(Fields("baz"), Fields("bing")))),
    ("$.*", Child(Root(), Wildcard())),
    ("$[*]", Child(Root(), Wildcard())),
    ("$..*", Descendants(Root(), Wildcard())),
    ("$.a.*", Child(Child(Root(), Fields("a")), Wildcard())),
    ("$.a[*].b", Child(Child(Child(Root(), Fields("a")), Wildcard()), Fields("b"))),
    ("$[:]", Child(Root(), Slice._compliant_constructor())),
    (
        "$.store.book[*].author",
        Child(Child(Child(Child(Root(), Fields("store")), Fields("book")), Wildcard()), Fields("author")),
    ),
    ("$..author", Descendants(Root(), Fields("author"))),
    ("$.store.*", Child(Child(Root(), Fields("store")), Wildcard())),
    ("$.store..price", Descendants(Child(Root(), Fields("store")), Fields("price"))),
    ("$..book[2]", Child(Descendants(Root(), Fields("book")), Index(2))),
    ("$..book[-1:]", Child(Descendants(Root(), Fields("book")), Slice(start=-1))),
    ("$..book[0,1]", Child(Descendants(Root(), Fields("book")), Index(0, 1))),
    ("$..book[:2]", Child(Descendants(Root(), Fields("book")), Slice(end=2))),
    ("$..book[0][category,author]", Child(Child(Descendants(Root(), Fields("book")), Index(0)), Fields("category", "author"))),
    ("$['store']['book'][0]['title']", Child(Child(Child(Child(Root(), Fields("store")), Fields("book")), Index(0)), Fields("title"))),
]


@pytest.mark.parametrize(("text", "expected"), READ_CASES)
def test_reading(text, expected):
    mine, theirs = expressions(text)
    assert mine == expected and theirs == expected
    assert node_shape(paths._read(text)) == node_shape(theirs)


@pytest.mark.parametrize(
    ("text", "start", "end", "step"),
    [
        ("[:]", None, None, None),
        ("[0:]", 0, None, None),
        ("[1:]", 1, None, None),
        ("[:0]", None, 0, None),
        ("[:1]", None, 1, None),
        ("[::0]", None, None, 0),
        ("[::1]", None, None, 1),
        ("[::2]", None, None, 2),
        ("[1:2]", 1, 2, None),
        ("[:1:2]", None, 1, 2),
        ("[1::2]", 1, None, 2),
        ("[1:2:3]", 1, 2, 3),
    ],
)
def test_reading_slices(text, start, end, step):
    mine, theirs = expressions(text)
    assert isinstance(mine, Slice)
    assert (mine.start, mine.end, mine.step) == (start, end, step)
    assert str(mine) == text
    assert node_shape(paths._read(text)) == node_shape(theirs)


@pytest.mark.parametrize(
    ("text", "written"),
    [
        ("a.b", "a.b"),
        ("a[b]", "a.b"),
        ("a.b.c", "a.b.c"),
        ("'a.b'.c", "'a.b'.c"),
        ("a.'b.c'", "a.'b.c'"),
        ("a..b[c]", "(a..b).c"),
        ("(a..b)[c]", "(a..b).c"),
        ("(a..b).c", "(a..b).c"),
        ("a..b", "(a..b)"),
        ("a..b.c", "(a..b.c)"),
        ("[0]", "[0]"),
        ("[0,1]", "[0,1]"),
        ("[0,1,2]", "[0,1,2]"),
        ("a where b", "a where b"),
        ("a wherenot b", "a wherenot b"),
        ("$[:]", "$.[:]"),
        ("$[::]", "$.[:]"),
        ("$[0:]", "$.[0:]"),
        ("$[:2]", "$.[:2]"),
        ("$[::2]", "$.[::2]"),
        ("$.*", "$.*"),
        ("$..*", "($..*)"),
        ("$.a.*.b", "$.a.*.b"),
    ],
)
def test_written_form_reads_back_to_the_same_expression(text, written):
    mine, theirs = expressions(text)
    assert str(mine) == written
    assert paths.parse(str(mine)) == mine == real_parse(str(theirs))


@pytest.mark.parametrize("operator", ["where", "wherenot"])
def test_where_with_a_grouped_right_side_reads_back(operator):
    mine, theirs = expressions(f"a {operator} (b.c)")
    again = paths.parse(str(mine))
    assert again == mine and again == theirs


def test_empty_slices_read_alike_and_differ_from_a_hand_built_one():
    assert paths.parse("$[:]") == paths.parse("$[::]")
    assert hash(paths.parse("$[:]")) == hash(paths.parse("$[::]")) == hash(real_parse("$[:]"))
    assert paths.parse("$[:]") != paths.parse("$[*]")
    with pytest.warns(DeprecationWarning):
        hand_built = Slice()
    assert paths.parse("$[:]") != Child(Root(), hand_built)


# ---- rejected texts ------------------------------------------------------------------


@pytest.mark.parametrize(
    ("text", "error"),
    [
        ("foo[*.bar.baz", JsonPathParserError),
        ("foo.bar.`grandparent`.baz", JsonPathParserError),
        ("foo[*", JsonPathParserError),
        ("foo.bar.`len`", JsonPathParserError),
        ("foo.-baz", JsonPathLexerError),
        ("'\"", JsonPathLexerError),
        ("\"'", JsonPathLexerError),
        ('`"', JsonPathLexerError),
        ("`'", JsonPathLexerError),
        ('"`', JsonPathLexerError),
        ("'`", JsonPathLexerError),
        ("?", JsonPathLexerError),
        ("$.foo.bar.#", JsonPathLexerError),
    ],
)
def test_rejected_texts_raise_jsonpath_ng_s_error_afresh(text, error):
    first, second, theirs = attempt(paths.parse, text), attempt(paths.parse, text), attempt(real_parse, text)
    assert isinstance(first, Raised) and type(first.error) is error
    assert first == second == theirs
    assert first.error is not second.error


# ---- warnings ---------------------------------------------------------------------------


@pytest.mark.parametrize(("text", "count"), [("a | b", 1), ("a | b | c", 2), ("a & b", 1), ("(a | b) & c", 2)])
def test_deprecated_operators_warn_on_every_reading_as_jsonpath_ng_does(text, count):
    for _ in range(3):
        (mine, mine_warnings), (theirs, their_warnings) = with_warnings(paths.parse, text), with_warnings(real_parse, text)
        assert mine_warnings == their_warnings and len(mine_warnings) == count
        assert all(category is DeprecationWarning for category, _, _ in mine_warnings)
        assert mine == theirs and repr_of(mine) == repr_of(theirs)


# ---- data nested deeper than the recursion limit -----------------------------------------

DEPTH = sys.getrecursionlimit() * 2


def nested(leaf, wrap):
    data = leaf
    for _ in range(DEPTH):
        data = wrap(data)
    return data


@pytest.mark.parametrize(
    ("path", "data"),
    [
        ("$..a", lambda: nested(1, lambda inner: {"a": inner})),
        ("$..[0]", lambda: nested([], lambda inner: [inner])),
        ("$..*", lambda: nested({"b": 1}, lambda inner: {"a": inner})),
    ],
    ids=["dicts", "lists", "wildcard"],
)
def test_descendants_of_deeply_nested_data(path, data):
    data = data()
    mine, theirs = expressions(path)
    found, expected = mine.find(data), theirs.find(data)
    assert len(found) == len(expected) >= DEPTH
    assert all(a.value is b.value and a.path == b.path for a, b in zip(found, expected))


@pytest.mark.parametrize("operation", ["update", "filter"])
def test_update_and_filter_of_deeply_nested_data(operation):
    def innermost(data):
        for _ in range(DEPTH):
            data = data["a"]
        return data

    for expression in expressions("$..b"):
        data = nested({"b": 1, "c": 2}, lambda inner: {"a": inner})
        if operation == "update":
            expression.update(data, 3)
            assert innermost(data) == {"b": 3, "c": 2}
        else:
            expression.filter(lambda value: value == 1, data)
            assert innermost(data) == {"c": 2}


# ---- the dict_ops tables again, with paths.parse bound -----------------------------------


@pytest.fixture(autouse=True)
def bound(request, monkeypatch):
    """The tests taken from the dict_ops suite below run with `dict_ops.parse = paths.parse`."""
    borrowed = request.function.__module__ == dict_ops_tests.__name__
    if borrowed:
        monkeypatch.setattr(dict_ops, "parse", paths.parse)
    yield
    if borrowed:
        assert dict_ops.parse is paths.parse  # still bound at the end: the test ran with it


def borrowed(function):
    """A test of the dict_ops suite, with a copy of its own of every case it is given.

    Its cases are changed by the runs (data changed in place, list values used up), and the
    dict_ops suite runs them too: each run gets the cases as they were written.
    """

    @functools.wraps(function)
    def run(*args, **kwargs):
        return function(*args, **kwargs)

    run.pytestmark = copy.deepcopy(getattr(function, "pytestmark", []))
    return run


test_dict_ops_lookups = borrowed(dict_ops_tests.test_lookups)
test_dict_ops_unparsable_paths = borrowed(dict_ops_tests.test_a_path_that_cannot_be_parsed_gives_none_from_both)
test_dict_ops_own_objects = borrowed(dict_ops_tests.test_lookups_return_the_callers_own_objects)
test_dict_ops_new_lists = borrowed(dict_ops_tests.test_every_call_of_find_all_makes_a_new_list)
test_dict_ops_update = borrowed(dict_ops_tests.test_update_changes_the_data_in_place_and_returns_it)
test_dict_ops_update_none = borrowed(dict_ops_tests.test_update_without_value_writes_none)
test_dict_ops_update_same_object = borrowed(dict_ops_tests.test_update_stores_the_same_value_object_at_every_match)
test_dict_ops_update_list_values = borrowed(dict_ops_tests.test_update_with_a_list_value_depends_on_the_kind_of_path)
test_dict_ops_delete_index = borrowed(dict_ops_tests.test_delete_removes_the_match_that_index_counts_to)
test_dict_ops_delete = borrowed(dict_ops_tests.test_delete_in_place)
test_dict_ops_delete_chosen = borrowed(dict_ops_tests.test_delete_removes_only_the_chosen_match_whatever_the_other_values)
test_dict_ops_delete_counts = borrowed(dict_ops_tests.test_delete_counts_every_match_and_compares_number_to_index)
test_dict_ops_delete_several = borrowed(dict_ops_tests.test_an_index_equal_to_several_counts_uses_each_recorded_full_path)
test_dict_ops_delete_gone = borrowed(dict_ops_tests.test_a_full_path_that_names_nothing_any_more_creates_nothing)
test_dict_ops_delete_spellings = borrowed(dict_ops_tests.test_delete_finds_its_way_back_to_keys_of_any_spelling)
test_dict_ops_delete_unrenderable = borrowed(dict_ops_tests.test_a_key_that_jsonpath_ng_cannot_render_is_never_mistaken_for_another)
test_dict_ops_delete_restores = borrowed(dict_ops_tests.test_a_removal_pass_that_raises_puts_the_former_value_back)
test_dict_ops_delete_broken_index = borrowed(dict_ops_tests.test_a_comparison_that_raises_ends_the_deletion_quietly)


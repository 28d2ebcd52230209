"""Path lookup, update and deletion of orvel.dict_ops against the installed jsonpath-ng."""

import builtins
import copy
import warnings
from collections import UserDict, UserList

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from jsonpath_ng.parser import parse as real_parse

import orvel.dict_ops as dict_ops
from orvel.dict_ops import dict_delete_path, dict_find_all_path, dict_find_path, dict_update_path


class Recorder:
    """Stands in for `parse`: records every call on it and on the expressions it returns.

    `raising` maps an operation name ("parse", "find", "filter", ...) to the
    exception that it raises; `after` makes the operation run first and raise
    afterwards.
    """

    def __init__(self, raising=None, after=False):
        self.calls = []
        self.raising = raising or {}
        self.after = after

    def _run(self, name, operation, *args):
        self.calls.append((name, args))
        error = self.raising.get(name)
        if error is not None and not self.after:
            raise error
        result = operation(*args)
        if error is not None:
            raise error
        return result

    def __call__(self, path):
        return Expression(self, self._run("parse", real_parse, path))

    def names(self):
        return [name for name, _ in self.calls]


class Expression:
    def __init__(self, recorder, expression):
        self._recorder = recorder
        self._expression = expression

    def __getattr__(self, name):
        operation = getattr(self._expression, name)
        return lambda *args: self._recorder._run(name, operation, *args)


@pytest.fixture
def recorder(monkeypatch):
    """Installs a fresh `Recorder` as `parse` in the module; undone after the test."""

    def install(**options):
        stand_in = Recorder(**options)
        monkeypatch.setattr(dict_ops, "parse", stand_in)
        return stand_in

    return install


class Index:
    """An `index` equal to the counts given; records every count it is compared with."""

    def __init__(self, *counts):
        self.counts = counts
        self.seen = []

    def __eq__(self, other):
        self.seen.append(other)
        return other in self.counts

    __hash__ = None


# ---- lookups ---------------------------------------------------------------------


@pytest.mark.parametrize(
    ("data", "path", "first", "every"),
    [
        ({"a": {"b": 1}}, "a.b", 1, [1]),
        ({"a": {"b": 1}}, "$.a.b", 1, [1]),
        ({"a": [1, 2, 3]}, "a[*]", 1, [1, 2, 3]),
        ({"a": [{"b": 1}, {"c": 2}, {"b": 3}]}, "a[*].b", 1, [1, 3]),
        # a false matched value still counts as a match
        ({"a": 0}, "a", 0, [0]),
        ({"a": False}, "a", False, [False]),
        ({"a": ""}, "a", "", [""]),
        ({"a": []}, "a", [], [[]]),
        # a matched None looks like no match to dict_find_path only
        ({"a": None}, "a", None, [None]),
        ({"a": 1}, "b", None, []),
        ({"a": 1}, "a.b.c", None, []),
    ],
)
def test_lookups(data, path, first, every):
    found = dict_find_path(data, path)
    assert found == first and type(found) is type(first)
    assert dict_find_all_path(data, path) == every


@pytest.mark.parametrize("path", ["a[", "]", "$.", "a..", 5, None])
def test_a_path_that_cannot_be_parsed_gives_none_from_both(path):
    data = {"a": [1]}
    assert dict_find_path(data, path) is None
    assert dict_find_all_path(data, path) is None  # not an empty list


def test_lookups_return_the_callers_own_objects():
    inner = {"b": 1}
    items = [inner, [2]]
    data = {"a": inner, "l": items}
    assert dict_find_path(data, "a") is inner
    assert dict_find_path(data, "a.b") == 1
    dict_find_path(data, "a")["b"] = 5
    assert data == {"a": {"b": 5}, "l": items}
    every = dict_find_all_path(data, "l[*]")
    assert every[0] is inner and every[1] is items[1]


def test_every_call_of_find_all_makes_a_new_list():
    data = {"a": [1, 2]}
    first, second = dict_find_all_path(data, "a[*]"), dict_find_all_path(data, "a[*]")
    assert first == second == [1, 2] and first is not second
    assert dict_find_all_path(data, "a") == [[1, 2]]
    assert dict_find_all_path(data, "a")[0] is data["a"]
    empty = dict_find_all_path(data, "b"), dict_find_all_path(data, "b")
    assert empty == ([], []) and empty[0] is not empty[1]


@pytest.mark.parametrize("lookup", [dict_find_path, dict_find_all_path])
def test_lookups_parse_once_per_call_and_pass_everything_unchanged(recorder, lookup):
    stand_in = recorder()
    data = {"a": {"b": 1}}
    lookup(data, "a.b")
    lookup(data, "a.b")
    # no prefix added, no caching: one parse and one find per call
    assert stand_in.names() == ["parse", "find", "parse", "find"]
    assert stand_in.calls[0][1] == ("a.b",)
    assert stand_in.calls[1][1][0] is data


def test_lookups_use_parse_as_it_is_bound_at_the_call(monkeypatch):
    data = {"a": 1, "b": 2}
    monkeypatch.setattr(dict_ops, "parse", lambda path: real_parse("b"))
    assert dict_find_path(data, "a") == 2
    assert dict_find_all_path(data, "a") == [2]
    monkeypatch.undo()
    assert dict_find_path(data, "a") == 1


def test_without_parse_everything_fails_quietly_until_a_builtin_supplies_it(monkeypatch):
    data = {"a": [1, 2]}
    monkeypatch.delattr(dict_ops, "parse")
    assert dict_find_path(data, "a[*]") is None
    assert dict_find_all_path(data, "a[*]") is None
    assert dict_update_path(data, "a", 5) is data
    assert dict_delete_path(data, "a[*]") is data
    assert data == {"a": [1, 2]}
    # the builtins are the fallback, as for a global name in Python code
    monkeypatch.setattr(builtins, "parse", real_parse, raising=False)
    assert dict_find_all_path(data, "a[*]") == [1, 2]
    monkeypatch.undo()
    assert not hasattr(builtins, "parse") and dict_ops.parse is real_parse


@pytest.mark.parametrize("lookup", [dict_find_path, dict_find_all_path])
@pytest.mark.parametrize(
    ("raising", "passes"),
    [
        ("parse", KeyboardInterrupt),
        ("find", KeyboardInterrupt),
        ("find", SystemExit),
        ("find", ValueError),
        ("parse", NameError),
    ],
)
def test_lookups_turn_exceptions_into_none_but_not_interrupts(recorder, lookup, raising, passes):
    recorder(raising={raising: passes("raised")})
    if issubclass(passes, Exception):
        assert lookup({"a": 1}, "a") is None
    else:
        with pytest.raises(passes, match="raised"):
            lookup({"a": 1}, "a")


@pytest.mark.parametrize("find_result", [5, [object()]], ids=["not-iterable", "no-value"])
def test_lookups_return_none_for_unusable_matches(monkeypatch, find_result):
    class Expression:
        def find(self, data):
            return find_result

    monkeypatch.setattr(dict_ops, "parse", lambda path: Expression())
    assert dict_find_path({}, "a") is None
    assert dict_find_all_path({}, "a") is None


@pytest.mark.parametrize("function", [dict_find_path, dict_find_all_path, dict_update_path, dict_delete_path])
def test_a_missing_argument_raises_type_error(function):
    with pytest.raises(TypeError, match=rf"^{function.__name__}\(\) takes"):
        function({"a": 1})


# ---- update ----------------------------------------------------------------------


@pytest.mark.parametrize(
    ("data", "path", "value", "after"),
    [
        ({"a": 1}, "a", 2, {"a": 2}),
        ({"a": 1}, "$.a", 2, {"a": 2}),
        ({}, "a.b", 1, {"a": {"b": 1}}),
        ({"a": {"x": 0}}, "a.b.c", 1, {"a": {"x": 0, "b": {"c": 1}}}),
        ({"a": [1, 2, 3]}, "a[*]", 0, {"a": [0, 0, 0]}),
        ({"a": [{"b": 1}, {"b": 2}]}, "a[*].b", 9, {"a": [{"b": 9}, {"b": 9}]}),
        ({"a": 1}, "$", {"x": 1}, {"a": 1}),  # the root itself: nothing inside changes
        ({"a": 1}, "a[", 2, {"a": 1}),
        ({"a": 1}, None, 2, {"a": 1}),
    ],
)
def test_update_changes_the_data_in_place_and_returns_it(data, path, value, after):
    assert dict_update_path(data, path, value) is data
    assert data == after


def test_update_without_value_writes_none():
    data = {"a": 1}
    assert dict_update_path(data, "a") is data
    assert data == {"a": None}
    assert dict_update_path(data, path="b") == {"a": None, "b": None}


def test_update_stores_the_same_value_object_at_every_match():
    value = {"k": []}
    data = {"a": [1, 2, 3], "b": {"c": 0}}
    dict_update_path(data, "a[*]", value)
    dict_update_path(data, "b.c", value)
    assert all(item is value for item in data["a"]) and data["b"]["c"] is value
    value["k"].append(1)
    assert data["a"][2] == {"k": [1]}


def test_update_calls_parse_then_find_or_create_then_update(recorder):
    stand_in = recorder()
    data, value = {}, {"v": 1}
    assert dict_update_path(data, "a.b", value) is data
    assert stand_in.names() == ["parse", "find_or_create", "update"]
    assert stand_in.calls[0][1] == ("a.b",)
    assert stand_in.calls[1][1][0] is data
    arguments = stand_in.calls[2][1]
    assert arguments[0] is data and arguments[1] is value
    assert data["a"]["b"] is value


@pytest.mark.parametrize("error", [ValueError, KeyboardInterrupt, SystemExit, GeneratorExit])
@pytest.mark.parametrize(
    ("raising", "ran", "after"),
    [
        ("parse", ["parse"], {"x": 0}),
        ("find_or_create", ["parse", "find_or_create"], {"x": 0}),
        # what find_or_create added stays when update fails
        ("update", ["parse", "find_or_create", "update"], {"x": 0, "a": {"b": {}}}),
    ],
)
def test_update_discards_every_exception(recorder, error, raising, ran, after):
    stand_in = recorder(raising={raising: error("raised")})
    data = {"x": 0}
    assert dict_update_path(data, "a.b", 1) is data
    assert stand_in.names() == ran
    assert data == after


# jsonpath-ng's own treatment of a list value; a change here changes what
# `modify` and `dict_update_path` do with lists, so an upgrade must show it.
@pytest.mark.parametrize(
    ("path", "value", "after", "left"),
    [
        # index paths: the items are assigned one per match and popped from the caller's list
        ("a[*]", ["x", "y", "z", "w"], {"a": ["x", "y", "z"], "f": 0}, ["w"]),
        ("a[1]", ["x", "y"], {"a": [0, "x", 0], "f": 0}, ["y"]),
        # too few items: the update stops at the first match left without one
        ("a[*]", ["x"], {"a": ["x", 0, 0], "f": 0}, []),
        # field paths store the list itself
        ("f", ["x", "y"], {"a": [0, 0, 0], "f": ["x", "y"]}, ["x", "y"]),
    ],
)
def test_update_with_a_list_value_depends_on_the_kind_of_path(path, value, after, left):
    data = {"a": [0, 0, 0], "f": 0}
    assert dict_update_path(data, path, value) is data
    assert data == after
    assert value == left
    if path == "f":
        assert data["f"] is value


# ---- deletion --------------------------------------------------------------------


@pytest.mark.parametrize(
    ("index", "after"),
    [
        ((), [2, 3]),
        ((1,), [2, 3]),
        ((2,), [1, 3]),
        ((3,), [1, 2]),
        # compared by equality, never converted
        ((2.0,), [1, 3]),
        ((True,), [2, 3]),
        ((0,), [1, 2, 3]),
        ((-1,), [1, 2, 3]),
        ((4,), [1, 2, 3]),
        (("2",), [1, 2, 3]),
        ((None,), [1, 2, 3]),
    ],
)
def test_delete_removes_the_match_that_index_counts_to(index, after):
    data = {"a": [1, 2, 3]}
    assert dict_delete_path(data, "a[*]", *index) is data
    assert data == {"a": after}


@pytest.mark.parametrize(
    ("data", "path", "index", "after"),
    [
        ({"a": 1, "b": 2}, "a", 1, {"b": 2}),
        ({"a": 1, "b": 2}, "$.b", 1, {"a": 1}),
        ({"a": {"b": 1, "c": 2}}, "a.c", 1, {"a": {"b": 1}}),
        ({"a": [{"b": 1}, {"b": 2}]}, "a[*].b", 2, {"a": [{"b": 1}, {}]}),
        ({"a": [{"b": 1}, {"c": 2}, {"b": 3}]}, "a[*].b", 2, {"a": [{"b": 1}, {"c": 2}, {}]}),
        ({"x y": 1, "it's": 2, 'q"': 3, "é": 4}, "$.*", 2, {"x y": 1, 'q"': 3, "é": 4}),
        ({"x y": 1, "it's": 2, 'q"': 3, "é": 4}, "$.*", 4, {"x y": 1, "it's": 2, 'q"': 3}),
        ({"a": 1}, "b", 1, {"a": 1}),
        ({"a": 1}, "a[", 1, {"a": 1}),
        ({"a": 1}, None, 1, {"a": 1}),
    ],
)
def test_delete_in_place(data, path, index, after):
    assert dict_delete_path(data, path, index) is data
    assert data == after


@pytest.mark.parametrize(
    ("data", "path", "index", "after"),
    [
        ({"a": ["zq_delete", 2, 3]}, "a[*]", 3, {"a": ["zq_delete", 2]}),
        ({"a": ["zq_delete", 2, 3]}, "a[*]", 1, {"a": [2, 3]}),
        ({"a": ["zq_delete", "zq_delete"]}, "a[*]", 2, {"a": ["zq_delete"]}),
        ({"a": "zq_delete", "b": 1}, "$.*", 2, {"a": "zq_delete"}),
        ({"a": ["zq_delete", 2, 3]}, "a[*]", 9, {"a": ["zq_delete", 2, 3]}),
    ],
)
def test_delete_removes_only_the_chosen_match_whatever_the_other_values(data, path, index, after):
    assert dict_delete_path(data, path, index) is data
    assert data == after


def test_delete_marks_through_dict_update_path_with_the_full_path(monkeypatch):
    calls = []

    def update(*args, **kwargs):
        calls.append((args, kwargs))
        return dict_update_path(*args, **kwargs)

    monkeypatch.setattr(dict_ops, "dict_update_path", update)
    data = {"a": [1, 2, 3]}
    full_path = "$." + str(real_parse("a[*]").find(data)[1].full_path)
    assert dict_delete_path(data, "a[*]", 2) is data
    assert data == {"a": [1, 3]}
    [(args, kwargs)] = calls
    assert kwargs == {} and len(args) == 3
    assert args[0] is data and args[1] == full_path
    marker = args[2]
    assert not isinstance(marker, str)
    assert all(value is not marker for value in vars(dict_ops).values())


def test_a_rebound_dict_update_path_is_what_marks(monkeypatch):
    monkeypatch.setattr(dict_ops, "dict_update_path", lambda json, path, value: json)
    data = {"a": [1, 2, 3]}
    assert dict_delete_path(data, "a[*]", 2) is data
    assert data == {"a": [1, 2, 3]}  # nothing marked, nothing removed
    monkeypatch.delattr(dict_ops, "dict_update_path")
    assert dict_delete_path(data, "a[*]", 2) is data
    assert data == {"a": [1, 2, 3]}


def test_delete_filters_with_a_new_marker_test_each_time(recorder, monkeypatch):
    stand_in = recorder()
    markers = []

    def update(json, path, value):
        markers.append(value)
        return dict_update_path(json, path, value)

    monkeypatch.setattr(dict_ops, "dict_update_path", update)
    data = {"a": [1, 2, 3, 4, 5]}
    dict_delete_path(data, "a[*]", Index(1, 3))
    assert data == {"a": [2, 3, 5]}
    filters = [args for name, args in stand_in.calls if name == "filter"]
    assert len(filters) == 2 and all(args[1] is data for args in filters)
    first, second = filters[0][0], filters[1][0]
    assert first is not second
    assert first.__qualname__ == "dict_delete_path.<locals>.<lambda>"
    assert first(markers[0]) is True and first(x=markers[1]) is True
    assert first("zq_delete") is False and first(None) is False
    # `path` itself is parsed once for the matches and once more for each removal pass
    paths = [args[0] for name, args in stand_in.calls if name == "parse"]
    assert paths[0] == "a[*]" and paths.count("a[*]") == 3


def test_delete_counts_every_match_and_compares_number_to_index():
    index = Index(2)
    data = {"a": [1, 2, 3, 4]}
    dict_delete_path(data, "a[*]", index)
    assert index.seen == [1, 2, 3, 4]
    assert data == {"a": [1, 3, 4]}


def test_an_index_equal_to_several_counts_uses_each_recorded_full_path():
    data = {"a": [1, 2, 3, 4]}
    # after the first removal the full path recorded for the third match names the entry 4
    dict_delete_path(data, "a[*]", Index(1, 3))
    assert data == {"a": [2, 3]}


def test_a_full_path_that_names_nothing_any_more_creates_nothing():
    data = {"b": {"b": 1}}
    # the second match, b.b, went with the first one
    assert dict_delete_path(data, "$..b", Index(1, 2)) is data
    assert data == {}


# The removal goes through the text of each match's full path: jsonpath-ng
# must read back what it renders, for keys of every spelling.
@pytest.mark.parametrize(
    "key", ["x y", "it's", 'say "hi"', "both'\"", "é", "ключ", "😀", "a.b", "1", "$", "a-b", "back\\slash", "[0]"]
)
def test_delete_finds_its_way_back_to_keys_of_any_spelling(key):
    data = {"first": 0, key: 1, "last": 2}
    assert dict_delete_path(data, "$.*", 2) == {"first": 0, "last": 2}
    nested = {"l": [{"o": 0}, {key: {"z": 1}, "o": 2}]}
    assert dict_delete_path(nested, "l[*].*.z") == {"l": [{"o": 0}, {key: {}, "o": 2}]}


def test_a_key_that_jsonpath_ng_cannot_render_is_never_mistaken_for_another():
    data = {"tab\tkey": 1, "tabkey": 2, "o": 3}
    dict_delete_path(data, "$['tab\tkey']")
    # either the entry goes, or (rendered as 'tab\\tkey') nothing does
    assert data in ({"tabkey": 2, "o": 3}, {"tab\tkey": 1, "tabkey": 2, "o": 3})
    other = {"tab\tkey": 1}
    dict_delete_path(other, "$['tab\tkey']")
    assert other in ({}, {"tab\tkey": 1})


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # `|` is deprecated in newer jsonpath-ng
@pytest.mark.parametrize(
    ("data", "index"),
    [
        ({"a": 1, "b": 2}, 1),
        ({"a": 1, "b": 2}, 2),
        ({"a": [[1, 2], 3], "b": 4}, 1),  # a list back at an index path
        ({"a": [len, 3], "b": 4}, 1),  # a callable back at an index path
        ({"a": len, "b": 4}, 1),  # and at a field path
        ({"a": [None, 3], "b": 4}, 1),
        ({"a": {"k": [1]}, "b": 4}, 1),
    ],
)
def test_a_removal_pass_that_raises_puts_the_former_value_back(data, index):
    path = "a[0]|b" if isinstance(data["a"], list) else "a|b"
    expected = copy.deepcopy(data)
    held = dict(data)
    items = list(data["a"]) if isinstance(data["a"], list) else []
    assert dict_delete_path(data, path, index) is data  # jsonpath-ng's union has no filter
    assert data == expected
    assert all(data[key] is value for key, value in held.items())
    if items:
        assert all(now is then for now, then in zip(data["a"], items, strict=True))


# Removal passes that return normally without removing what they matched,
# neither on the expression nor at the match's own full path: the field
# filter skips a UserDict. (`where`, `wherenot` and `parent`, whose pass on
# the expression cannot see the marker, remove at the full path:
# test_delete_filters.py.)
@pytest.mark.parametrize(
    ("data", "path"),
    [
        ({"a": UserDict({"b": 1, "c": 2}), "c": 2, "e": 3}, "a.b"),
        ({"a": UserDict({"b": {"c": 1}, "c": 2}), "c": 2, "e": 3}, "a.b where c"),
        ({"a": UserDict({"b": {"c": 1}, "c": 2}), "c": 2, "e": 3}, "a.b.c.`parent`"),
    ],
)
def test_a_pass_that_removes_nothing_leaves_the_data_as_it_was(data, path):
    expected = copy.deepcopy(data)
    held = dict(data)
    inner = dict(data["a"])
    assert dict_delete_path(data, path) is data
    assert data == expected
    assert all(data[key] is value for key, value in held.items())
    assert all(data["a"][key] is value for key, value in inner.items())
    # Nothing is left marked: a later deletion removes its own match only.
    assert dict_delete_path(data, "*", 3) is data
    del expected["e"]
    assert data == expected


class Dict(dict):
    pass


class List(list):
    pass


KEYS = ["a", "b", "c"]
leaves = st.one_of(st.integers(0, 3), st.sampled_from(KEYS), st.none())
containers = st.recursive(
    leaves,
    lambda inner: st.one_of(
        st.dictionaries(st.sampled_from(KEYS), inner, max_size=3),
        st.lists(inner, max_size=3),
        st.dictionaries(st.sampled_from(KEYS), inner, max_size=3).map(Dict),
        st.lists(inner, max_size=3).map(List),
        st.dictionaries(st.sampled_from(KEYS), inner, max_size=3).map(UserDict),
        st.lists(inner, max_size=3).map(UserList),
    ),
    max_leaves=12,
)
# Texts of the base grammar: fields, wildcards, indexes and slices, `this`
# and `parent`, and the operators that combine them.
atoms = st.sampled_from(
    ["a", "b", "c", "*", "$", "'b'", "a,b", "`this`", "`parent`", "[0]", "[1]", "[-1]", "[*]", "[0:2]", "[1:]"]
)
paths = st.recursive(
    atoms,
    lambda inner: st.one_of(
        st.tuples(inner, st.sampled_from([".", "..", " where ", " wherenot ", " | ", " & "]), inner).map("".join),
        st.tuples(inner, st.sampled_from(["[0]", "[*]", "[-1]", "[1:]"])).map("".join),
        inner.map("({})".format),
    ),
    max_leaves=4,
)


def marked_places(value, at="$", seen=None):
    """Where a plain `object()`, which only the deletion's marker can be, stands in `value`."""
    seen = set() if seen is None else seen
    if type(value) is object:
        return [at]
    if id(value) in seen:
        return []
    seen.add(id(value))
    if isinstance(value, (dict, UserDict)):
        items = [(repr(key), key) for key in value] + [(f"{key!r}=", item) for key, item in value.items()]
        return [place for name, item in items for place in marked_places(item, f"{at}[{name}]", seen)]
    if isinstance(value, (list, UserList)):
        return [place for i, item in enumerate(value) for place in marked_places(item, f"{at}[{i}]", seen)]
    return []


@settings(
    max_examples=300,
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.large_base_example],
)
@given(
    data=st.dictionaries(st.sampled_from(KEYS), containers, max_size=3),
    deletions=st.lists(st.tuples(paths, st.integers(1, 3)), min_size=1, max_size=3),
)
def test_no_deletion_leaves_its_marker_in_the_data(data, deletions):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # jsonpath-ng deprecates `|`
        for path, index in deletions:
            assert dict_delete_path(data, path, index) is data
            assert marked_places(data) == [], (path, index)


@pytest.mark.parametrize("error", [NotImplementedError, KeyboardInterrupt, SystemExit])
def test_a_filter_that_raises_before_removing_leaves_the_data_as_it_was(recorder, error):
    recorder(raising={"filter": error("raised")})
    data = {"a": [1, 2, 3], "b": {"c": 4}}
    assert dict_delete_path(data, "a[*]", 2) is data
    assert data == {"a": [1, 2, 3], "b": {"c": 4}}
    assert dict_delete_path(data, "b.c") is data
    assert data == {"a": [1, 2, 3], "b": {"c": 4}}


def test_a_filter_that_raises_after_removing_overwrites_nothing(recorder):
    recorder(raising={"filter": KeyboardInterrupt("late")}, after=True)
    data = {"a": [1, 2, 3], "b": 4}
    assert dict_delete_path(data, "a[*]") is data
    assert data == {"a": [2, 3], "b": 4}
    assert dict_delete_path(data, "b") is data
    assert data == {"a": [2, 3]}


@pytest.mark.parametrize("error", [ValueError, KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("raising", ["parse", "find"])
def test_delete_discards_every_exception(recorder, error, raising):
    recorder(raising={raising: error("raised")})
    data = {"a": [1, 2, 3]}
    assert dict_delete_path(data, "a[*]") is data
    assert data == {"a": [1, 2, 3]}


def test_a_comparison_that_raises_ends_the_deletion_quietly():
    class Broken:
        def __eq__(self, other):
            raise KeyboardInterrupt

    data = {"a": [1, 2]}
    assert dict_delete_path(data, "a[*]", Broken()) is data
    assert data == {"a": [1, 2]}


def test_four_positional_arguments_raise_type_error():
    with pytest.raises(TypeError, match="at most 3 positional arguments"):
        dict_delete_path({"a": 1}, "a", 1, 2)
    with pytest.raises(TypeError, match="at most 3 positional arguments"):
        dict_update_path({"a": 1}, "a", 1, 2)

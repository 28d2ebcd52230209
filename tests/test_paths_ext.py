"""orvel.paths.parse_ext against jsonpath_ng.ext.parse: the extended grammar, every observable result compared.

The texts come from jsonpath-ng's extended grammar (filters with every
operator, nested filters, `@` and `$` inside filters, `len`, `sorted` with
keys and directions, arithmetic, `sub`/`split`/`str`, quoted and unquoted
literals), with mistakes mixed in; the data holds numbers, strings, bools,
None, missing fields, subclasses and shared objects.
"""

import ctypes
import itertools
import json
import signal
import sys
import threading
import time
import warnings

import jsonpath_ng.ext
import jsonpath_ng.ext.arithmetic as arithmetic_module
import jsonpath_ng.ext.filter as filter_module
import jsonpath_ng.ext.iterable as iterable_module
import jsonpath_ng.ext.parser as ext_parser_module
import jsonpath_ng.lexer
import jsonpath_ng.parser
import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st
from jsonpath_ng.ext import parse as ext_parse
from jsonpath_ng.ext.filter import Filter
from jsonpath_ng.jsonpath import NOT_SET, JSONPath
from jsonpath_ng.parser import parse as base_parse

import orvel.dict_ops as dict_ops
from orvel import paths
from orvel.dict_ops import dict_delete_path, dict_find_all_path, dict_find_path, dict_update_path
from paths_support import DictSub, ListSub, Mapping, Raised, assert_same_matches, attempt, canon, relative, with_warnings
from test_paths_sameness import (
    CALLS,
    SETTINGS,
    assert_same_expression,
    Function,
    Number,
    clone,
    fresh,
    parsed_pair,
    predicate,
    routes_agree,
    value_record,
)

pytestmark = pytest.mark.filterwarnings("ignore::hypothesis.errors.HypothesisWarning")


def ext_pair(text):
    """(parse_ext's expression, jsonpath-ng's), read twice each with the same outcome and warnings; None for an error."""
    return parsed_pair(text, paths.parse_ext, ext_parse)


# ---- texts ------------------------------------------------------------------------

NAMES = ["a", "b", "id", "name", "price", "tags", "x"]
LITERALS = ["0", "1", "2", "5", "-1", "10", "1.5", "-0.5", "2.0", "'a'", '"b"', "'10'", "''", "'x y'", "true",
            "false", "null", "a", "word", "@name"]
QUERIES = ["@.price", "$.limit", "@.a.b", "@[0]", "@", "$", "@.tags[1]", "$.items[0].id", "@['name']", "@.true"]
OPERATORS = ["==", "=", "!=", "<", "<=", ">", ">="]
PATTERNS = ["'a.*'", '"^b"', "'[0-9]'", "null", "'('", "'^$'", "word"]
TARGETS = st.sampled_from(NAMES) | st.sampled_from(NAMES).map("@.{}".format) | st.sampled_from(
    ["@", "@.a.b", "@.tags[0]", "@.tags.`len`", "x + 1", "@.price * 2", "$.limit", "@.tags[?@ > 1]", "`this`",
     "@.name.`str()`", "@.`keys`", "@..id", "@.tags[*]"])

comparisons = st.one_of(
    st.builds("{} {} {}".format, TARGETS, st.sampled_from(OPERATORS), st.sampled_from(LITERALS)),
    st.builds("{} {} {}".format, TARGETS, st.sampled_from(OPERATORS), st.sampled_from(QUERIES)),
    st.builds("{} =~ {}".format, TARGETS, st.sampled_from(PATTERNS)),
    TARGETS,
    TARGETS.map("!{}".format),
)
conditions = st.recursive(
    comparisons,
    lambda inner: st.builds("{} {} {}".format, inner, st.sampled_from(["&&", "||", "&", "and", "or"]), inner)
    | inner.map("({})".format),
    max_leaves=4,
)
STEPS = [".`len`", ".`keys`", ".`sorted`", ".`path`", ".`str()`", ".`sub(/a/, b)`", ".`sub(/[0-9]+/, N)`",
         ".`split(-, 0, -1)`", ".`split(' ', *, 1)`", "[/price]", "[\\price]", "[/name, \\price]", "[\\id,/name]",
         ".name", "[0]", "[*]", ".`parent`", ".`this`", ".id", "[-1]", ".`sub(/(/, x)`", ".`split(x)`"]
steps = st.one_of(
    conditions.map("[?{}]".format),
    conditions.map("..[?{}]".format),
    conditions.map("[?({})]".format),
    st.sampled_from(STEPS),
)
BASES = ["$", "items", "a.b", "$.items", "a", "$..items", "a.*", "items[*]"]
paths_texts = st.builds(lambda base, rest: base + "".join(rest), st.sampled_from(BASES), st.lists(steps, min_size=1, max_size=3))
arithmetic = st.builds("{} {} {}".format, paths_texts | st.sampled_from(["1", "2.5", "limit"]), st.sampled_from("+-*/"),
                       paths_texts | st.sampled_from(["1", "3", "0.5", "limit"]))


@st.composite
def mistaken(draw, texts):
    text = draw(texts)
    at = draw(st.integers(0, len(text)))
    if draw(st.booleans()):
        return text[:at] + text[at + 1:]
    return text[:at] + draw(st.sampled_from(["]", "[", "?", "(", "'", "=", "@", "`", " "])) + text[at:]


texts = st.one_of(paths_texts, paths_texts, arithmetic, mistaken(paths_texts))

# What the extended lexer's rules tell apart, put together at random: the
# order in which its rules are tried (BOOL before ID, SORT_DIRECTION before
# `,` and `/`, FLOAT before NUMBER, FILTER_OP before `!`, AND and OR before
# `&` and `|`), reserved words, names with `-` and `@`, escapes, whitespace,
# characters outside ASCII.
LEXEMES = ["a", "id", "b-1", "a@b", "_x", "@", "@a", "$", ".", "..", "[", "]", "(", ")", "?", "*", ",", ":", "+", "-",
           "/", "\\", "!", "=", "==", "=~", "!=", "<", "<=", ">", ">=", "&&", "||", "&", "|", "~", "true", "false",
           "null", "true1", "false-x", "nullx", "where", "wherenot", "0", "12", "-3", "1.5", "-0.25", "1.", "007",
           "123456789012345678901", "'a'", '"b c"', "'a\\'b'", '"\\\\"', "'", '"', "`len`", "`sorted`", "`this`",
           "`parent`", "`keys`", "`path`", "`str()`", "`x`", "`", " ", "\t", ", /", ",\\", "\n", "\r", "é", "'é'",
           "\u4e00"]
lexemes = st.lists(st.sampled_from(LEXEMES), min_size=1, max_size=12).map("".join)

# ---- data -------------------------------------------------------------------------

SCALARS = [0, 1, 2, 5, 10, -1, 1.5, 2.0, -0.5, True, False, None, "a", "b", "abc", "10", "", "x y", "b-9", "word"]
scalars = st.sampled_from(SCALARS)
records = st.dictionaries(st.sampled_from(NAMES), scalars | st.lists(scalars, max_size=3), max_size=5)
records = records | records.map(DictSub) | records.map(lambda r: {**r, "a": {"b": r.get("x")}})
item_lists = st.lists(records | scalars, max_size=5).flatmap(
    lambda items: st.sampled_from([items, items + items[:1], ListSub(items)]))  # a record met twice, a subclass
data = st.fixed_dictionaries(
    {"items": item_lists, "a": st.fixed_dictionaries({"b": item_lists}), "limit": scalars},
    optional={"x": scalars, "price": scalars, "id": scalars, "name": scalars},
)
cases = st.tuples(texts, data)
update_values = st.sampled_from([0, 7, "v", None, "callback", "mutating callback"])


# ---- the differential tests -------------------------------------------------------


@settings(max_examples=600, **SETTINGS)
@given(texts | arithmetic | lexemes | lexemes.map("items[?{}]".format) | lexemes.map("a[?b {}]".format))
@example("a.b[?c > 1].d")
@example("a[/price, \\id]")
@example("a[ , /price]")
@example("a[?x == 1.5 && y != 'q' || !z]")
@example("a.null.true.false")
@example("a[?@.true == null]")
@example("a[?x =~ null]")
@example("a[?(a || b) || (c && d)]")
@example("a[?a || (b || c)]")
@example("1.5 + 2.5")
@example("a[?x > -1]")
@example("$.a[?@.b[0] == $['c'][1]]")
@example("a[?x == true1]")
@example("a[?x=='w']")
@example("a\t[?\tx\t==\t'w']")
@example("items[?id == 5].name")
@example("items[?name == word]")
@example("items[?@.price < $.limit]")
@example("items[?price =~ $.x]")
@example("items[?a == 1 & b == 2]")
@example("a | b")
@example("objects.`sub(/a/ b)`")
@example("items[?]")
def test_reading_gives_the_same_expression_or_the_same_error(text):
    ext_pair(text)


@settings(max_examples=400, **SETTINGS)
@given(cases)
@example(("items[?price > 1].name", {"items": [{"price": 2, "name": "n"}, {"price": True}, {"price": "3"}], "a": {}}))
@example(("items[?id == 1.0]", {"items": [{"id": 1}, {"id": True}, {"id": 1.0}], "a": {}}))
@example(("items[?name != 'a']", {"items": [{"name": "a"}, {}, {"name": None}], "a": {}}))
@example(("items[?x == null]", {"items": [{"x": None}, {}, {"x": 0}], "a": {}}))
@example(("$..[?id]", {"items": [{"id": 0, "tags": [{"id": 1}]}], "a": {"b": {"id": 2}}}))
def test_find_gives_the_same_matched_objects(case):
    text, value = case
    pair = ext_pair(text)
    if pair is None:
        return
    mine, theirs = pair
    expected, again = attempt(theirs.find, value), attempt(theirs.find, value)
    assert_same_matches(attempt(mine.find, value), expected, again)
    assert_same_matches(attempt(mine.find, value), expected, again)


@settings(max_examples=300, **SETTINGS)
@given(cases, update_values, st.sampled_from(["all", "even", "none-values", "emptying"]))
@example(("items[?price > 1].name", {"items": [{"price": 2, "name": "n"}, {"price": 3}], "a": {}}), 7, "all")
@example(("items[?id == 1]", {"items": [{"id": 1}, {"id": 2}, {"id": 1}], "a": {}}), "callback", "all")
@example(("items[?@.id > $.limit]", {"items": [{"id": 1}, {"id": 2}], "a": {}, "limit": 1}), 0, "even")
@example(("$..items[?((price))][?(@.b)].`sub(/[[0-9]+/, N)`", {"items": [{"price": 1, "b": "x"}], "a": {}}), 7, "all")
def test_changes_to_copies_are_the_same(case, value, kind):
    text, source = case
    pair = ext_pair(text)
    if pair is None:
        return
    mine, theirs = pair

    def run(expression, operation):
        copied = clone(source)
        memo = {}
        if operation == "filter":
            fn = predicate(kind)
            result = attempt(expression.filter, fn, copied)
            return relative(result, copied, None, memo), canon(copied, memo), fn.seen
        val = fresh(value)
        if operation == "find_or_create":
            result = attempt(lambda: [m.value for m in expression.find_or_create(copied)])
        else:
            result = attempt(getattr(expression, operation), copied, val)
        return relative(result, copied, val, memo), canon(copied, memo), value_record(val)

    for operation in ("update", "update_or_create", "find_or_create", "filter"):
        assert run(mine, operation) == run(theirs, operation), operation


# ---- parsing: the cache, the two grammars, debug, what is not a str ------------------


@pytest.mark.parametrize("text", ["a.`len`", "a[?b]", "a - b", "a.b", "a[?b == 'c'].d", "`sorted`", "a.`keys`"])
def test_each_grammar_keeps_its_own_expression_for_the_same_text(text):
    # The same text read by one grammar first, then by the other, and again.
    for _ in range(2):
        for mine, theirs in ((paths.parse, base_parse), (paths.parse_ext, ext_parse)):
            got, expected = attempt(mine, text), attempt(theirs, text)
            if isinstance(expected, Raised):
                assert got == expected
            else:
                assert got == expected and repr(got) == repr(expected) and str(got) == str(expected)


def test_an_extended_text_is_read_once_and_kept():
    text = "items[?id == 12345].name"
    first = paths.parse_ext(text)
    assert paths.parse_ext(text) is first
    assert type(first.left.right) is Filter and paths._native(first)


def test_copying_an_expression_leaves_later_texts_kept(run_python):
    # copyreg caches `__slotnames__` on the classes of what it copies.
    run_python(
        """
        import copy, pickle
        from orvel import paths
        for parse, text in ((paths.parse, "a.b[0]"), (paths.parse_ext, "a[?b > 1].c")):
            copy.deepcopy(parse(text)); pickle.dumps(parse(text))
        for parse, text in ((paths.parse, "x.y[1]"), (paths.parse_ext, "x[?y > 1].z")):
            assert parse(text) is parse(text), text
        """
    )


@pytest.mark.parametrize(
    "text",
    ["items[?name == word]", "items[?a == 1 & b == 2]", "a | b", "items[?x = @y]", "items[?x =~ word]",
     "items[?a && b] & c", "items[?a & b && c]", "a[?b||c|d]"],
)
def test_a_text_whose_reading_warns_warns_on_every_call(text):
    expected = with_warnings(ext_parse, text)[1]
    assert expected  # jsonpath-ng warns for it
    for _ in range(3):
        assert with_warnings(paths.parse_ext, text)[1] == expected


@pytest.mark.parametrize(
    "text",
    ["items[?x == true]", "items[?x != null]", "items[?@.x == @.y]", "a[?b =~ 'w']", "items[?a > 1 && b].c",
     "items[?a || !b && (c || d)]"],
)
def test_a_text_that_reads_without_warning_is_kept(text):
    assert with_warnings(ext_parse, text)[1] == []
    assert paths.parse_ext(text) is paths.parse_ext(text)


@pytest.mark.parametrize("debug", [True, False, 0])
def test_debug_warns_as_jsonpath_ng_does_on_every_call(debug):
    for _ in range(2):
        got, got_warnings = with_warnings(paths.parse_ext, "a[?b]", debug)
        expected, expected_warnings = with_warnings(ext_parse, "a[?b]", debug)
        assert got == expected and got_warnings == expected_warnings and got_warnings
    assert with_warnings(paths.parse_ext, "a[?b]", None)[1] == []
    assert paths.parse_ext(path="a[?b]", debug=None) is paths.parse_ext("a[?b]")


class Text(str):
    pass


@pytest.mark.parametrize("text", [Text("a[?b]"), Text("a[?"), None, 5, b"a[?b]", ["a"]])
def test_a_path_that_is_not_exactly_str_goes_to_jsonpath_ng(text):
    got, expected = attempt(paths.parse_ext, text), attempt(ext_parse, text)
    assert got == expected
    if not isinstance(expected, Raised):
        assert type(got) is type(expected)


def test_a_change_to_the_extended_parser_is_seen_and_undone(monkeypatch):
    made = []
    original = ext_parser_module.ExtendedJsonPathParser.p_jsonpath_this

    def p_jsonpath_this(self, p):
        "jsonpath : '@'"
        made.append(1)
        original(self, p)

    paths.parse_ext("a[?@ > 1]")  # a pool entry exists
    monkeypatch.setattr(ext_parser_module.ExtendedJsonPathParser, "p_jsonpath_this", p_jsonpath_this)
    assert paths.parse_ext("b[?@ > 2]") == ext_parse("b[?@ > 2]") and made == [1, 1]
    monkeypatch.undo()
    assert paths.parse_ext("c[?@ > 3]") == ext_parse("c[?@ > 3]") and made == [1, 1]


def test_a_rebound_jsonpath_ng_ext_parse_is_called(monkeypatch):
    calls = []

    def parse(path, debug=None):
        calls.append(path)
        return ext_parse(path)

    monkeypatch.setattr(jsonpath_ng.ext, "parse", parse)
    assert paths.parse_ext("d[?e < 4]") == ext_parse("d[?e < 4]")
    assert paths.parse_ext("d[?e < 4]", True) is not None
    assert calls == ["d[?e < 4]", "d[?e < 4]"]
    monkeypatch.undo()
    assert paths.parse_ext("d[?e < 5]") == ext_parse("d[?e < 5]") and len(calls) == 2


def run_together(work, count):
    """work(0), ..., work(count - 1), each in a thread of its own; returns once all have ended."""
    threads = [threading.Thread(target=work, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def test_threads_read_and_find_the_same():
    texts = [f"items[?id == {i}].name" for i in range(300)] + [f"items[?id > {i}].`len`" for i in range(300)]
    data = {"items": [{"id": i, "name": f"n{i}"} for i in range(20)]}
    errors = []
    start = threading.Barrier(6)

    def work(offset):
        start.wait()
        for text in texts[offset::6]:
            got, expected = paths.parse_ext(text), ext_parse(text)
            if got != expected or [m.value for m in got.find(data)] != [m.value for m in expected.find(data)]:
                errors.append(text)

    run_together(work, 6)
    assert errors == []


def test_threads_that_make_the_first_calls_together_read_the_same(run_python):
    # The first call imports jsonpath_ng.ext and sets the route up; calls made meanwhile read directly.
    run_python(
        """
        import threading
        from orvel import paths
        start = threading.Barrier(8)
        results = {}

        def work(i):
            start.wait()
            results[i] = [paths.parse_ext(f"a[?b > {i}].c{j}") for j in range(30)]

        threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        from jsonpath_ng.ext import parse
        for i, expressions in results.items():
            assert expressions == [parse(f"a[?b > {i}].c{j}") for j in range(30)], i
        assert paths.parse_ext("a[?b > 0].c0") is paths.parse_ext("a[?b > 0].c0")
        """
    )


# ---- through the path functions of dict_ops -----------------------------------------


@pytest.fixture
def bind_ext(monkeypatch):
    """Runs a call with `dict_ops.parse = jsonpath_ng.ext.parse`, then with `paths.parse_ext` bound."""

    def both(call):
        monkeypatch.setattr(dict_ops, "parse", ext_parse)
        # `sub(/.../, ...)` compiles its pattern, and `re` warns of a pattern such as
        # `[[0-9]` only when it compiles it, not when its cache holds it: the call runs
        # once beforehand, so that both runs meet `re`'s cache as it is after a first one.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            call()
        expected = with_warnings(call)
        monkeypatch.setattr(dict_ops, "parse", paths.parse_ext)
        return with_warnings(call), expected

    yield both
    monkeypatch.undo()


@settings(max_examples=150, **dict(SETTINGS, suppress_health_check=[*SETTINGS["suppress_health_check"], HealthCheck.function_scoped_fixture]))
@given(cases, update_values, st.integers(1, 3))
@example(("items[?id == 5].name", {"items": [{"id": 5, "name": "five"}, {"id": 6}], "a": {}}), 7, 1)
def test_the_path_functions_give_the_same_results_with_parse_ext_bound(bind_ext, case, value, index):
    text, source = case
    got, expected = bind_ext(lambda: attempt(dict_find_path, source, text))
    assert got == expected
    got, expected = bind_ext(lambda: attempt(dict_find_all_path, source, text))
    assert got == expected

    def changed(function, *args):
        copied = clone(source)
        val = fresh(value) if function is dict_update_path else None
        memo = {}
        result = attempt(function, copied, text, *(args or (val,)))
        return relative(result, copied, val, memo), canon(copied, memo), value_record(val)

    got, expected = bind_ext(lambda: changed(dict_update_path))
    assert got == expected
    got, expected = bind_ext(lambda: changed(dict_delete_path, index))
    assert got == expected


# ---- the values route: filter steps, against the forced match route and jsonpath-ng ----------

# Recipes (test_paths_sameness.build) of records for filters: keys that log their hashes and
# comparisons (equal to a name, colliding with it, or raising when compared), callable values,
# a record shared at several places, subclasses, and values a comparison may get wrong.
recipe_scalar = st.integers(-1, 6) | st.sampled_from(SCALARS) | st.sampled_from([10**30, float("nan"), b"a"])
recipe_name = st.sampled_from(NAMES + ["c", "d"])
recipe_record_key = recipe_name | recipe_name | st.tuples(st.just("key"), recipe_name, st.sampled_from(["equal", "collide", "raise"]))
recipe_value = (
    recipe_scalar
    | recipe_scalar
    | st.sampled_from([("function",), ("shared",), ("not set",)])
    | st.tuples(st.just("list"), st.lists(st.tuples(st.just(0), recipe_scalar), max_size=3))
)
recipe_record = st.tuples(
    st.sampled_from(["dict", "dict", "dict", "DictSub"]),
    st.builds(
        lambda common, others: [*common, *others],
        st.lists(st.tuples(st.sampled_from(["id", "name", "c", "d", "x"]), recipe_value), min_size=2, max_size=4),
        st.lists(st.tuples(recipe_record_key, recipe_value), max_size=2),
    ),
)
recipe_items = st.tuples(
    st.sampled_from(["list", "list", "list", "dict", "ListSub", "tuple"]),
    st.lists(st.tuples(recipe_name, recipe_record | recipe_record | recipe_record | recipe_value), min_size=1, max_size=6),
)
ext_recipes = st.tuples(
    st.builds(lambda items, b, limit: ("dict", [("items", items), ("a", ("dict", [("b", b)])), ("limit", limit)]),
              recipe_items, recipe_items, recipe_scalar),
    recipe_record,
)
FILTER_TEXTS = ["items[?id == 5].name", "a.b[?c > 1].d", "items[?id].name", "items[?!id]", "items[?price < 10 & x != 'a']",
                "$..[?id >= 1]", "items[*][?@ > 1]", "items[?@.name == 'a' or id == 2].x", "a..[?id == 0].name",
                "items[?name =~ 'a']", "items[?id == $.limit]", "(items|a.b)[?id != 1]", "items[?a.b > 1]",
                "items[?id > 1].name", "items[?name != 'a'].id", "$..[?x].x", "a.b[?@.id < 5].name", "items[?tags]..name",
                "items[?id <= 2 & name]", "$..items[?!price].name", "items[?id == true]", "items[?x == null]"]
filter_text = st.builds(
    "{}[?{} {} {}]{}".format,
    st.sampled_from(["items", "a.b", "$..b", "items[*]", "$"]),
    st.sampled_from(NAMES) | st.sampled_from(NAMES).map("@.{}".format) | st.just("@"),
    st.sampled_from(OPERATORS),
    st.sampled_from(LITERALS[:15]),
    st.sampled_from(["", "", ".name", ".id", "..x", "[0]", ".*"]),
)
ext_texts = st.sampled_from(FILTER_TEXTS) | filter_text | filter_text | texts


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # jsonpath-ng's own, for `&` and `|` texts
@settings(max_examples=300, **SETTINGS)
@given(ext_recipes, ext_texts, st.sampled_from([7, "v", None]), st.integers(0, 2))
@example(
    (("dict", [("items", ("list", [
        ("a", ("dict", [("id", 5), ("name", ("function",))])),
        ("a", ("dict", [(("key", "id", "collide"), 5), ("id", 5), ("name", "five")])),
        ("a", ("shared",)),
        ("a", ("DictSub", [("id", 5), ("name", "sub")])),
        ("a", ("dict", [(("key", "id", "equal"), 5), ("name", ("list", [(0, 1)]))])),
    ])), ("a", ("dict", [("b", ("list", [("a", ("shared",))]))])), ("limit", 5)]),
     ("dict", [("id", 5), ("c", 2), ("d", ("function",)), ("name", "shared")])),
    "items[?id == 5].name", 7, 1,
)
def test_filters_give_the_same_through_every_route(recipe, text, value, index):
    """Three runs of each path function with filters: paths.parse_ext bound (the values route
    where it applies), the same with no route around the Expression's methods (matches), and
    jsonpath_ng.ext.parse: results by identity, data after, exceptions and calls into user code."""
    extras = {"find": (), "find all": (), "update": (value if value != "v" else Function(),), "delete": (Number(index),)}
    routes_agree(recipe, text, extras, bound=paths.parse_ext, default=ext_parse)


def test_the_installed_methods_use_parse_ext_once_bound(run_python):
    run_python(
        """
        from orvel import dict_ops, paths
        from orvel.type_patch import OrvelTypePatch
        OrvelTypePatch()
        dict_ops.parse = paths.parse_ext
        doc = {"items": [{"id": 4, "name": "four"}, {"id": 5, "name": "five"}]}
        assert doc.find("items[?id == 5].name") == "five", doc.find("items[?id == 5].name")
        assert dict_ops.dict_find_all_path(doc, "items[?id > 3].name") == ["four", "five"]
        """
    )


# ---- the native reader --------------------------------------------------------------

READING_FILES = {ext_parser_module.__file__, jsonpath_ng.parser.__file__, jsonpath_ng.lexer.__file__}
spaces = itertools.count(1)
numbers = itertools.count(10**9)


def fresh_text(text):
    """`text` with trailing blanks never used before: the same tokens, a text no cache holds.
    The blanks spell a new number in binary (tab 1, space 0), so they stay short enough to be kept."""
    return text + " " + format(next(spaces), "b").replace("1", "\t").replace("0", " ")


def calls_into_reading(text):
    """parse_ext(text), and the functions of jsonpath-ng's parsers, lexers and PLY that it ran."""
    calls = []

    def profile(frame, event, arg):
        filename = frame.f_code.co_filename
        if event == "call" and (filename in READING_FILES or "_ply" in filename):
            calls.append(frame.f_code.co_qualname)

    sys.setprofile(profile)
    try:
        result = attempt(paths.parse_ext, text)
    finally:
        sys.setprofile(None)
    return result, calls


@pytest.mark.parametrize(
    "text",
    ["items[?id == 5].name", "a.b[?c > 1].d", "items[?@.price < $.limit && x != 'a' || !y]", "a[?x =~ 'a.*']",
     "a[?x == null].b", "a[?x =~ null]", "a[/price, \\id]", "a.`len`", "a.`sorted`.`keys`", "a.`path`", "$.a + 1",
     "1.5 * 2", "a - b", "a..[?b == true]", "a.null.true", "items[?a.b[0] == $.c['d']]", "items[?(a || b) || c]",
     "items[?@ >= 2.5]", "a[?b][?c = false]", "`this`.`parent`", "a[0:2].b[*]", "a where b"],
)
def test_a_text_of_the_common_forms_is_read_natively(text):
    expected = ext_parse(text)
    got, calls = calls_into_reading(fresh_text(text))
    assert calls == []
    assert_same_expression(got, expected)


def attribute_layout(node):
    """The classes and attribute names, in order, of `node` and every node and list under it."""
    if isinstance(node, list):
        return ["list", [attribute_layout(item) for item in node]]
    if not isinstance(node, JSONPath):
        return type(node).__name__
    return [node.__class__.__qualname__, [(name, attribute_layout(value)) for name, value in vars(node).items()]]


@pytest.mark.parametrize(
    "text", ["items[?id == 5].name", "a[?!x && y != 'b' || @.z >= 1.5]", "a[?x == null][?@ =~ 'c']", "a[?b == true]"]
)
def test_filter_nodes_read_natively_have_jsonpath_ngs_attributes(text):
    got, expected = paths.parse_ext(fresh_text(text)), ext_parse(text)
    assert attribute_layout(got) == attribute_layout(expected)


@pytest.mark.parametrize(
    ("module", "name"),
    [(filter_module, "Expression"), (filter_module, "Filter"), (filter_module, "Or"), (filter_module, "And"),
     (arithmetic_module, "Operation"), (iterable_module, "Len"), (iterable_module, "SortedThis"),
     (ext_parser_module, "Child"), (ext_parser_module, "This")],
)
def test_a_class_rebound_in_the_extended_modules_is_the_one_called(monkeypatch, module, name):
    made = []
    original = getattr(module, name)
    patched = type(name, (original,), {"__init__": lambda self, *args: made.append(args) or original.__init__(self, *args)})
    monkeypatch.setattr(module, name, patched)
    text = "a[?@.b == 1 && c || (d && e)][/f].`len` + 1"
    expected = ext_parse(text)
    theirs, made[:] = list(made), []
    got = paths.parse_ext(fresh_text(text))
    assert made == theirs
    assert_same_expression(got, expected)


# ---- native filters -----------------------------------------------------------------


def python_calls_into_filters(function, *args):
    """`function(*args)`, and the names of the functions of jsonpath_ng.ext.filter it ran."""
    calls = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_filename == filter_module.__file__:
            calls.append(frame.f_code.co_name)

    sys.setprofile(profile)
    try:
        result = attempt(function, *args)
    finally:
        sys.setprofile(None)
    return result, calls


class Str(str):
    pass


# Values a comparison may get wrong: numbers of both kinds and their edges, bools
# against 0 and 1, strings against numbers, containers, None, jsonpath-ng's NOT_SET,
# and values that are not plain (decided by jsonpath-ng's own code).
VALUES = [0, 1, -1, 2, 1.0, 0.0, -0.0, 1.5, float("nan"), float("inf"), 10**30, 10**30 + 1, float(10**30), True,
          False, None, "", "a", "b", "1", "10", "ä", [], [1], {}, {"a": 1}, (1,), b"a", Str("a"), NOT_SET]
LITERAL_TEXTS = ["0", "1", "-1", "1.0", "1.5", "0.0", "1000000000000000000000000000000", "true", "false", "null",
                 "'a'", "'1'", "''", "'b'"]
OPS = ["==", "=", "!=", "<", "<=", ">", ">="]


@pytest.mark.parametrize("target", ["v", "@.v", "@"])
@pytest.mark.parametrize("op", OPS)
def test_native_comparisons_follow_jsonpath_ngs_rules(target, op):
    records = [{"v": value} for value in VALUES] + [{}, {"w": 1}] + [DictSub({"v": 1, "xv": 2}), ListSub([1])]
    if target == "@":
        records = VALUES + records
    for data in (records, {str(i): record for i, record in enumerate(records)}):
        for literal in LITERAL_TEXTS:
            text = f"$[?{target} {op} {literal}]"
            mine, theirs = paths.parse_ext(text), ext_parse(text)
            expected = theirs.find(data)
            got, calls = python_calls_into_filters(mine.find, data)
            assert_same_matches(got, expected)
            # only the values that are not plain are left to jsonpath-ng's own code
            assert set(calls) <= {"find", "_compare", "_equal", "_is_number", "<lambda>"}


@pytest.mark.parametrize(
    "text",
    ["items[?id == 5].name", "items[?v]", "items[?!v]", "items[?@.v > 1 && name != 'x']", "items[?v > 1 & v < 9]",
     "$..[?v == 1]", "items[*][?@ > 1]", "items[?@ == 'a']", "items[?v > 1 || w]",
     "items[?(v > 1 || id == 5) && name]", "items[?v == 0 || id && (v > 1 || @ == 'a') || !v]"],
)
def test_a_filter_on_plain_data_runs_no_python_code_of_jsonpath_ngs_filters(text):
    data = {"items": [{"id": 5, "name": "five", "v": 2}, {"id": 6, "v": 0}, {"v": [3, 1]}, "a", 3, None]}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        mine, theirs = paths.parse_ext(text), ext_parse(text)
    got, calls = python_calls_into_filters(mine.find, data)
    assert_same_matches(got, theirs.find(data))
    assert calls == []


class LoggedKey:
    """A dict key sharing its hash with `name`: logs every comparison; equal to `name` or not."""

    log = []

    def __init__(self, name, equal):
        self.name, self.equal = name, equal

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        LoggedKey.log.append((self.name, repr(other)))
        return self.equal and other == self.name


class Record:
    def __init__(self, id, name):
        self.id, self.name = id, name


def thinned(i):
    record = {"gone": 0, "x": 1, "id": i, "name": f"n{i}"}
    del record["gone"], record["x"]  # entries left empty before the field's
    return record


# Records whose field is found in other ways than by the key object the text
# holds, at the same place in each: keys made at run time or read from JSON
# (equal, not the same object), the field at another place in each record,
# among more keys than a record's entries are searched for, after deleted
# entries, keys shared with a class (an instance's __dict__), keys of other
# types (one whose __eq__ logs), NOT_SET stored, the field missing.
RECORD_SHAPES = {
    "keys made at run time": lambda: [{"".join(["i", "d"]): i, "na" + "me": f"n{i}"} for i in range(4)],
    "keys read from JSON": lambda: json.loads('[{"id": 0, "name": "n0"}, {"name": "n1", "id": 1}, {"id": 2}, {"id": 3}]'),
    "the field moving": lambda: [dict([(f"k{j}", j) for j in range(i)] + [("id", i), ("name", f"n{i}")]) for i in range(6)],
    "many keys": lambda: [{**{f"k{j}": j for j in range(30 - i)}, "id": i, "name": f"n{i}"} for i in range(4)],
    "deleted entries": lambda: [thinned(i) for i in range(4)],
    "shared keys": lambda: [vars(Record(i, f"n{i}")) for i in range(4)],
    "keys of other types": lambda: [{1: "x", "id": i, "name": f"n{i}"} for i in range(3)]
    + [{LoggedKey("id", False): "k", "id": 3}, {LoggedKey("id", True): 4}],
    "NOT_SET stored": lambda: [{"id": NOT_SET}, {"id": 2, "name": NOT_SET}, {"id": 1}],
    "some without the field": lambda: [{"name": "n0"}, {}, {"id": 2, "name": "n2"}, {"idx": 2}],
    "big and small in turn": lambda: [{**{f"k{j}": j for j in range(20)}, "id": 2}, {"id": 2}, {"k": 0, "id": 3}],
}
LOOKUP_FILTERS = ["id == 2", "id != 2", "id > 1", "id", "!id", "name == 'n2'", "name != 'n2'", "name < 'n2'",
                  "@.id >= 2 && name", "id == 5 || name == 'n1'"]


def str_entries(mapping):
    """The entries of a dict whose keys are all str, as the native filters read them: `ma_keys` after
    PyDictObject's head and two words; there, after four words (`dk_refcnt`, the sizes and kind,
    `dk_version`, `dk_usable`, `dk_nentries` the fourth), 2 ** `dk_log2_index_bytes` bytes of indices,
    then `dk_nentries` pairs of a key and its value (null for a deleted entry)."""
    word = ctypes.sizeof(ctypes.c_void_p)
    keys = ctypes.c_void_p.from_address(id(mapping) + 4 * word).value
    index_bytes = 1 << ctypes.c_uint8.from_address(keys + word + 1).value
    count = ctypes.c_ssize_t.from_address(keys + 3 * word).value
    entries = keys + 4 * word + index_bytes
    return [(ctypes.c_void_p.from_address(entries + 2 * word * i).value,
             ctypes.c_void_p.from_address(entries + 2 * word * i + word).value) for i in range(count)]


@pytest.mark.parametrize("size", [3, 300, 70000])
def test_a_dicts_entries_and_a_strs_hash_are_where_the_native_filters_read_them(size):
    record = {f"k{i}": i for i in range(size)}
    record["id"] = 7
    del record["k1"]
    expected = [(id(key), id(value)) for key, value in record.items()]
    expected.insert(1, (None, None))  # the deleted entry stays, emptied
    assert str_entries(record) == expected
    word = ctypes.sizeof(ctypes.c_void_p)
    # PyASCIIObject's `hash`, after the object's head and its length: -1 until hash() computes it
    text = "".join(["i", "d"])
    before = ctypes.c_ssize_t.from_address(id(text) + 3 * word).value
    computed = hash(text)
    assert (before, ctypes.c_ssize_t.from_address(id(text) + 3 * word).value) == (-1, computed)


@pytest.mark.parametrize("shape", RECORD_SHAPES)
@pytest.mark.parametrize("condition", LOOKUP_FILTERS)
def test_a_field_found_in_every_kind_of_record_is_compared_as_jsonpath_ng_compares_it(monkeypatch, shape, condition):
    monkeypatch.setattr(dict_ops, "parse", paths.parse_ext)
    text = fresh_text(f"items[?{condition}]")
    for data in ({"items": RECORD_SHAPES[shape]()}, {"items": dict(enumerate(RECORD_SHAPES[shape]()))}):
        LoggedKey.log.clear()
        expected = [m.value for m in ext_parse(text).find(data)]
        their_log = list(LoggedKey.log)
        LoggedKey.log.clear()
        assert dict_find_all_path(data, text) == expected
        assert LoggedKey.log == their_log
        LoggedKey.log.clear()
        assert_same_matches(paths.parse_ext(text).find(data), ext_parse(text).find(data))


@pytest.mark.parametrize(
    "text", ["items[?v =~ 'a']", "items[?v == $.x]", "items[?v > 1 || w =~ 'a']", "items[?v.`len` > 1]",
             "items[?v + 1 > 2]", "items[?@.v[0] > 1]", "items[?v[?@ > 1]]", "items[?v.w > 1]"],
)
def test_other_filters_run_jsonpath_ngs_own_code(text):
    data = {"items": [{"v": "abc", "w": 1}, {"v": [2, 3]}, {"v": {"w": 2}}], "x": "abc"}
    mine, theirs = paths.parse_ext(text), ext_parse(text)
    got, calls = python_calls_into_filters(mine.find, data)
    assert_same_matches(got, theirs.find(data), theirs.find(data))
    assert "find" in calls


def test_a_changed_filter_node_is_seen():
    data = {"items": [{"v": 1}, {"v": 2}, {"v": 3, "w": 0}]}
    text = "items[?v > 1 && v < 9].v  "  # a text of its own: its expression is changed here
    mine, theirs = paths.parse_ext(text), ext_parse(text)
    assert [m.value for m in mine.find(data)] == [2, 3]
    changes = [
        lambda e: setattr(e.left.right.expressions[0], "value", 2),
        lambda e: setattr(e.left.right.expressions[0], "op", "<"),
        lambda e: e.left.right.expressions.pop(),
        lambda e: e.left.right.expressions.append(ext_parse("$[?v != 1]").right.expressions[0]),
        lambda e: setattr(e.left.right.expressions[0].target, "fields", ("w",)),
        lambda e: setattr(e.left.right.expressions[0], "op", None),
        lambda e: setattr(e.left.right.expressions[0], "target", ext_parse("@.v")),
        lambda e: setattr(e.left.right.expressions[1], "value", "x"),
        lambda e: e.left.right.expressions.clear(),
    ]
    for change in changes:
        change(mine)
        change(theirs)
        assert [m.value for m in mine.find(data)] == [m.value for m in theirs.find(data)]


def test_a_changed_or_and_node_is_seen():
    data = {"items": [{"v": 1}, {"v": 2, "w": 1}, {"v": 3, "w": 0}, {"w": 5}, {"v": 9}]}
    text = "items[?v > 2 || w && v < 9].v  "  # a text of its own: its expression is changed here
    mine, theirs = paths.parse_ext(text), ext_parse(text)
    assert [m.value for m in mine.find(data)] == [2, 3, 9]
    either = lambda e: e.left.right.expressions[0]  # noqa: E731 (the Or)
    both = lambda e: either(e).operands[1]  # noqa: E731 (the And under it)
    changes = [
        lambda e: setattr(both(e).operands[1], "value", 3),
        lambda e: both(e).operands.pop(),
        lambda e: either(e).operands.append(ext_parse("$[?v == 1]").right.expressions[0]),
        lambda e: setattr(both(e), "__class__", filter_module.Or),
        lambda e: setattr(either(e), "__class__", filter_module.And),
        lambda e: setattr(either(e), "operands", list(reversed(either(e).operands))),
        lambda e: setattr(either(e), "extra", 1),
        lambda e: e.left.right.expressions.append(ext_parse("$[?!w]").right.expressions[0]),
        lambda e: either(e).operands.clear(),
    ]
    for change in changes:
        change(mine)
        change(theirs)
        assert [m.value for m in mine.find(data)] == [m.value for m in theirs.find(data)]


@pytest.mark.parametrize(
    "patch",
    [
        lambda mp: mp.setattr(filter_module.Expression, "find", lambda self, datum: [datum]),
        lambda mp: mp.setattr(filter_module.Or, "find", lambda self, datum: []),
        lambda mp: mp.setattr(filter_module.And, "find", lambda self, datum: [datum]),
        lambda mp: mp.setattr(filter_module, "_compare", lambda op, left, right: True),
        lambda mp: mp.setitem(filter_module.OPERATOR_MAP, ">", lambda a, b: True),
        lambda mp: mp.setitem(filter_module.EQUALITY_ONLY_OPERATOR_MAP, "<", lambda equal: True),
        lambda mp: mp.setattr(filter_module.Filter, "find", lambda self, datum: []),
    ],
)
def test_a_change_to_jsonpath_ngs_filter_code_is_followed_and_undone(monkeypatch, patch):
    data = {"items": [{"v": 1}, {"v": "x"}, {"v": 2}, {}]}
    texts = ["items[?v > 1]", "items[?v < 'y']", "items[?v > 1 || v == 'x' && v]"]
    before = [[m.value for m in paths.parse_ext(text).find(data)] for text in texts]
    patch(monkeypatch)
    for text in texts:
        assert [m.value for m in paths.parse_ext(text).find(data)] == [m.value for m in ext_parse(text).find(data)]
    monkeypatch.undo()
    assert [[m.value for m in paths.parse_ext(text).find(data)] for text in texts] == before
    assert python_calls_into_filters(paths.parse_ext(texts[0]).find, data)[1] == []


def test_a_signal_lands_during_a_long_native_filter():
    data = {"items": [{"v": i} for i in range(1_000_000)]}
    expression = paths.parse_ext("items[?v < 0]")
    assert python_calls_into_filters(expression.find, data) == ([], [])  # native, and long enough
    handled = []

    def handler(*_):
        handled.append(time.monotonic())
        if len(handled) > 1:
            raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.002)
        found = expression.find(data)
        returned = time.monotonic()
        # the handler ran inside the call, not once it had returned
        assert found == [] and handled and handled[0] < returned
        with pytest.raises(KeyboardInterrupt):
            signal.setitimer(signal.ITIMER_REAL, 0.002)  # armed within: the signal may come at once
            expression.find(data)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


# ---- texts read straight into a plan ---------------------------------------------------

PLAN_TEXTS = ["items[?id == 5].name", "a.b[?c > 1].d", "a.b[0].c", "$.a['b']", "items[?@.id >= 2 && !x].name",
              "items[?(id > 1 && id < 4) && name != 'n2'].id",
              "items[?@].id", "(items)[1]", "items[?name != 'n1'].id", "items[?id < 3.5][?x].id", "items[?x == null].id",
              "items[?id == 1 || id == 3].name", "items[?(id > 1 || name == 'n0') && id < 4].id",
              "items[?id == 0 || id == 1 && name || (x || @.id >= 3)].id", "items[?(x || id == 2) || (id == 4 || !x)].id",
              "items[?(id == 0 && name) || x && (id > 3 || id < 1)].id", "items[?((id == 1 || x) && name) || id == 5].id"]


def plan_data():
    items = [{"id": i, "name": f"n{i}"} for i in range(6)]
    items[3]["x"] = None
    return {"items": items, "a": {"b": [{"c": 0, "d": 1}, {"c": 2, "d": 3}]}}


@pytest.mark.parametrize("text", PLAN_TEXTS)
def test_a_common_text_is_found_before_its_nodes_are_made_and_they_are_jsonpath_ngs(monkeypatch, text):
    monkeypatch.setattr(dict_ops, "parse", paths.parse_ext)
    text = fresh_text(text)
    data = plan_data()
    expected = [m.value for m in ext_parse(text).find(data)]
    assert dict_find_all_path(data, text) == expected
    expression = paths.parse_ext(text)
    assert not paths._made(expression)
    assert dict_find_path(data, text) == (expected[0] if expected else None)
    assert not paths._made(expression)
    assert attribute_layout(expression) == attribute_layout(ext_parse(text))
    assert paths._made(expression)
    assert_same_expression(expression, ext_parse(text))
    assert expression.left is expression.left  # made once, and kept
    assert dict_find_all_path(data, text) == expected
    assert_same_matches(expression.find(data), ext_parse(text).find(data))


PLAIN_CONDITIONS = ["id == 1", "id > 2", "name == 'n1'", "x", "!x", "@.id <= 3", "@ == 2", "id != 4", "x == null",
                    "x == true", "name < 'n3'"]
plain_filters = st.recursive(
    st.sampled_from(PLAIN_CONDITIONS),
    lambda inner: st.builds("{} {} {}".format, inner, st.sampled_from(["&&", "||"]), inner) | inner.map("({})".format),
    max_leaves=6,
)


@settings(max_examples=300, **SETTINGS)
@given(plain_filters)
@example("(x || id == 1) || id > 2 && (name || !x)")
def test_a_new_filter_text_of_literal_conditions_finds_as_jsonpath_ng_before_its_nodes_exist(condition):
    text = fresh_text(f"items[?{condition}].id")
    data = plan_data()
    data["items"] += [{"id": 2, "x": True}, 2, "n1", None]
    bound, dict_ops.parse = dict_ops.parse, paths.parse_ext
    try:
        found = dict_find_all_path(data, text)
    finally:
        dict_ops.parse = bound
    assert found == [m.value for m in ext_parse(text).find(data)]
    assert_same_expression(paths.parse_ext(text), ext_parse(text))


@pytest.mark.parametrize(
    "odd", [DictSub({"id": 2, "xid": 1}), {"id": Number(2)}, Mapping({"id": 2}), ListSub([{"id": 2}]), 2, "s"]
)
@pytest.mark.parametrize("text", ["items[?id == 2].id", "items[?@.id > 1]", "items[?@ == 2]", "items[?!id]",
                                  "items[?@.x || id == 2 && (id > 1 || x)]"])
def test_a_value_of_another_kind_makes_the_nodes_within_the_find(monkeypatch, odd, text):
    monkeypatch.setattr(dict_ops, "parse", paths.parse_ext)
    text = fresh_text(text)
    data = {"items": [{"id": 1}, odd, {"id": 2}]}
    expected = attempt(lambda: [m.value for m in ext_parse(text).find(data)])
    assert attempt(dict_find_all_path, data, text) == expected
    assert_same_expression(paths.parse_ext(text), ext_parse(text))


def test_nodes_made_while_the_find_that_needs_them_is_running_are_the_ones_kept(monkeypatch):
    monkeypatch.setattr(dict_ops, "parse", paths.parse_ext)
    text = fresh_text("items[?id == 2].id")
    seen = []

    class Asks(Mapping):
        """A mapping whose `get` runs the same find and reads the expression's tree."""

        def get(self, key, default=None):
            if not seen:
                seen.append(repr(paths.parse_ext(text)))
                seen.append(dict_find_all_path(data, text))
            return super().get(key, default)

    data = {"items": [{"id": 2}, Asks({"id": 2}), {"id": 3}]}
    found = dict_find_all_path(data, text)
    assert seen == [repr(ext_parse(text)), [2, 2]]
    assert found == [2, 2]
    expression = paths.parse_ext(text)
    assert expression.left.right is expression.left.right
    assert_same_expression(expression, ext_parse(text))


def test_a_change_to_the_nodes_made_later_is_seen_by_the_path_functions(monkeypatch):
    monkeypatch.setattr(dict_ops, "parse", paths.parse_ext)
    text = fresh_text("items[?id > 1].id")
    data = {"items": [{"id": 1}, {"id": 2}, {"id": 3}]}
    assert dict_find_all_path(data, text) == [2, 3]
    expression = paths.parse_ext(text)
    expression.left.right.expressions[0].value = 2
    assert dict_find_all_path(data, text) == [3]
    expression.right = ext_parse("x")
    assert dict_find_all_path(data, text) == []


def test_threads_find_and_make_the_nodes_of_the_same_new_texts_together(monkeypatch):
    monkeypatch.setattr(dict_ops, "parse", paths.parse_ext)
    # short texts no cache holds yet (a longer one would not be kept)
    texts = [f"items[?id > {-next(numbers)}].name" for _ in range(200)]
    data = {"items": [{"id": i, "name": f"n{i}"} for i in range(10)] + [Mapping({"id": 9, "name": "m"})]}
    expected = {text: ([m.value for m in ext_parse(text).find(data)], repr(ext_parse(text))) for text in texts}
    errors = []
    start = threading.Barrier(4)

    def work(which):
        start.wait()
        for text in texts:
            found = dict_find_all_path(data, text)
            shown = repr(paths.parse_ext(text)) if which % 2 else expected[text][1]
            if (found, shown) != expected[text]:
                errors.append((which, text, found, shown))

    run_together(work, 4)
    assert errors == []
    assert all(paths._made(paths.parse_ext(text)) for text in texts)

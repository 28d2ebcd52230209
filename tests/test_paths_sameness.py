"""orvel.paths against jsonpath-ng itself: generated texts and data, every observable result compared.

The texts come from jsonpath-ng's base grammar, with mistakes mixed in; the data
has the shapes a path operation can get wrong (subclasses, non-str keys,
objects shared between places, values of every kind).
"""

import copy
import pickle
import re
import subprocess
import sys
import warnings

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st
from jsonpath_ng import jsonpath as jsonpath_module
from jsonpath_ng.jsonpath import LIST_KEY, NOT_SET, DatumInContext, Fields, JSONPath
from jsonpath_ng.parser import parse as real_parse

import orvel.dict_ops as dict_ops
from orvel import paths
from orvel.dict_ops import dict_delete_path, dict_find_all_path, dict_find_path, dict_update_path
from paths_support import (
    Chameleon,
    DictSub,
    ListSub,
    Mapping,
    Raised,
    TupleSub,
    armed_attempt,
    assert_same_matches,
    attempt,
    canon,
    matches_shape,
    node_shape,
    relative,
    repr_of,
    text_of,
    with_warnings,
)

pytestmark = pytest.mark.filterwarnings("ignore::hypothesis.errors.HypothesisWarning")

SETTINGS = dict(deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

# ---- texts ------------------------------------------------------------------------

PLAIN_NAMES = ["a", "b", "c", "x", "y", "id", "items", "name", "@id", "a-b", "_x", "你好", "😀", "this", "0", "1", "-1"]
# Unquoted names at the edges of what the lexer takes as a name: the first and last CJK and
# emoji it knows, the ones just past them, and letters it does not know.
EDGE_NAMES = ["\u4e00", "\u9fa5", "\u9fa6", "\U0001f600", "\U0001f64f", "\U0001f650", "é", "ß", "a\u0301", "_\u00b5"]
# Names that need quotes, with the characters that quoting has to get right.
OTHER_NAMES = ["x y", "it's", 'q"', "é", "ключ", "a.b", "*", "", " ", "back\\slash", "[0]", "$", "where", "tab\tkey"]
KEYS = [name for name in PLAIN_NAMES if not name.lstrip("-").isdigit()] + OTHER_NAMES + ["0", "1"]

space = st.sampled_from(["", "", "", " ", "  ", "\t", "\n", " \n "])


def quote(name, mark, escape_all):
    body = "".join(
        "\\" + ch if ch in (mark, "\\") or (escape_all and ch.isalpha()) else ch for ch in name
    )
    return mark + body + mark


quoted = st.builds(
    quote,
    st.sampled_from(KEYS) | st.text(st.sampled_from("ab .'\"\\é`$[]*\x00\ud800\r\n\u00a0"), max_size=4),
    st.sampled_from(["'", '"']),
    st.booleans(),
)
# The few names most data has, so that most texts match something.
common = st.sampled_from(["a", "b", "c"])
name = common | common | common | st.sampled_from(PLAIN_NAMES) | quoted | st.sampled_from(EDGE_NAMES)
names = name | name | st.lists(name, min_size=1, max_size=3).map(",".join)
number = st.integers(-6, 6).map(str) | st.sampled_from(["-0", "007", "20", "-20"])
maybe = st.sampled_from([""]) | number
slice_ = st.builds(lambda a, b: f"{a}:{b}", maybe, maybe) | st.builds(
    lambda a, b, c: f"{a}:{b}:{c}", maybe, maybe, maybe
)
bracket_body = st.lists(number, min_size=1, max_size=3).map(",".join) | slice_ | st.just("*") | names
bracket = st.builds(lambda s1, body, s2: f"[{s1}{body}{s2}]", space, bracket_body, space)
atom = (
    names
    | names
    | st.sampled_from(["*", "*", "$", "$", "`this`", "`parent`", "`grand parent`", "`len`"])
    | number
    | bracket
)


def extend(inner):
    binary = st.sampled_from([".", "..", " where ", " wherenot ", "|", "&", ".", "..", "."])
    return (
        st.builds(lambda l, s1, op, s2, r: f"{l}{s1}{op}{s2}{r}", inner, space, binary, space, inner)
        | st.builds(lambda l, b: f"{l}{b}", inner, bracket)
        | st.builds(lambda x: f"({x})", inner)
    )


well_formed = st.recursive(atom, extend, max_leaves=6)
# The paths most code writes: names, indexes and wildcards, joined by `.` and `..`.
step = common | common | st.sampled_from(["*", "[0]", "[1]", "[-1]", "[*]", "[0:2]", "[::-1]", "b,c", "[0,-1]"])


@st.composite
def simple(draw):
    text = draw(st.sampled_from(["", "", "", "$", "`this`"]))
    for part in draw(st.lists(step, min_size=1, max_size=4)):
        if text:
            joins = [".", ".", ".."] + ([""] if part.startswith("[") else [])
            text += draw(st.sampled_from(joins))
        text += part
    return text


@st.composite
def texts(draw):
    text = draw(simple() | simple() | well_formed)
    mistake = draw(st.sampled_from(["none"] * 8 + ["cut", "insert", "drop"]))
    if mistake != "none" and text:
        at = draw(st.integers(0, len(text)))
        if mistake == "cut":
            text = text[:at]
        elif mistake == "insert":
            odd = ["..", "\n", "\r", "\x00", "\ud800", "\u00a0", "\u3000", "\v", "\f", "٣"]
            text = text[:at] + draw(st.sampled_from(list("[].'\"`?#-:,()~ \\|&$*") + odd)) + text[at:]
        else:
            text = text[:at] + text[at + 1 :]
    return text


# ---- data -------------------------------------------------------------------------

leaf = (
    st.none()
    | st.booleans()
    | st.integers(-3, 1000)
    | st.sampled_from([1.5, -0.0, 10**30])
    | st.sampled_from(KEYS)
    | common
    | st.just(NOT_SET)  # jsonpath-ng takes a value that is its own marker for "missing" as missing
    | st.builds(Chameleon)
)
key = common | common | common | st.sampled_from(KEYS) | st.sampled_from([0, 1, -1, True, None, 2.5, (1, 2), ("a",), LIST_KEY])


def containers(children):
    # the common names are often there, with other keys after them
    entries = st.builds(
        lambda common_entries, others: [*common_entries.items(), *others],
        st.fixed_dictionaries({}, optional={name: children for name in ("a", "b", "c")}),
        st.lists(st.tuples(key, children), max_size=3),
    )
    items = st.lists(children, max_size=5)
    return (
        entries.map(lambda kv: dict(kv))
        | entries.map(lambda kv: dict(kv))
        | entries.map(lambda kv: dict(kv))
        | entries.map(lambda kv: dict(kv))
        | items
        | items
        | items.map(tuple)
        | entries.map(lambda kv: DictSub(kv))
        | items.map(ListSub)
        | items.map(TupleSub)
        | entries.map(lambda kv: Mapping(dict(kv)))
    )


# One sub-object drawn once per example and placed wherever the tree draws it: shared parts.
shared = st.shared(containers(st.recursive(leaf, containers, max_leaves=3)), key="shared")
node = st.recursive(leaf | shared, containers, max_leaves=16)
data = containers(node) | node


def render(key):
    """A name as a text: plain where the lexer reads it back as that name, else quoted."""
    if re.fullmatch(r"[a-zA-Z_@][a-zA-Z0-9_@\-]*", key) and key not in ("where", "wherenot"):
        return key
    return "'" + key.replace("\\", "\\\\").replace("'", "\\'") + "'"


@st.composite
def walk(draw, value):
    """A text that leads into `value` along keys and indexes it has, so that it matches something."""
    text = draw(st.sampled_from(["", "", "$", "`this`"]))
    for _ in range(draw(st.integers(1, 4))):
        glue = "." if text else ""
        if isinstance(value, (dict, DictSub, Mapping)):
            entries = value.data if isinstance(value, Mapping) else value
            names = [k for k in entries if type(k) is str]
            if not names:
                break
            chosen = draw(st.sampled_from(names))
            part = draw(st.sampled_from([render(chosen), render(chosen), "*", f"[{render(chosen)}]"]))
            if draw(st.integers(0, 4)) == 0:  # the name found at any depth from here
                text, glue = text or "$", ".."
            value = dict.get(entries, chosen)
        elif isinstance(value, (list, tuple)) and len(value):
            at = draw(st.integers(-len(value), len(value) - 1))
            part = draw(st.sampled_from([f"[{at}]", f"[{at}]", "[*]", f"[{at}:]", f"[{at},0]", "[::-1]"]))
            glue = draw(st.sampled_from(["", "."])) if text else ""
            value = list.__getitem__(value, at) if isinstance(value, list) else tuple.__getitem__(value, at)
        else:
            break
        text += glue + part
    return text or "$"


# Numbers past every machine integer, and digits that are not ASCII (the lexer's \\d takes them).
# Only read and searched: find_or_create would pad a list up to such an index.
BIG = ["99999999999999999999", "-99999999999999999999", "9223372036854775807", "9223372036854775808",
       "-9223372036854775808", "-9223372036854775809", "18446744073709551616", "2147483648", "٣", "١٢", "１", "-٣"]
big = st.sampled_from(BIG)
odd_texts = st.builds(
    lambda prefix, form: prefix + form,
    st.sampled_from(["", "a", "a.b", "$", "$..", "items"]),
    big.map("[{}]".format) | big.map(".{}".format) | st.builds("[{}:{}:{}]".format, big, big, big)
    | st.builds("[0,{}]".format, big) | st.builds("[{}:]".format, big) | st.builds("[::{}]".format, big),
).map(lambda text: text[1:] if text.startswith(".") else text.replace("$...", "$.."))


def texts_for(value):
    return walk(value) | walk(value) | texts()


# (text, data): a text made for the data as often as not
cases = data.flatmap(lambda value: st.tuples(texts_for(value), st.just(value)))


# ---- values for update --------------------------------------------------------------


class Callback:
    """A callable update value: records its calls and returns a value decided by the key.

    A `mutating` one also takes an entry out of the container it is called on, so
    that whatever walks the data next sees the change.
    """

    def __init__(self, mutating=False):
        self.calls = []
        self.mutating = mutating

    def __call__(self, value, container, key):
        self.calls.append((canon(value), canon(container), repr(key)))
        if self.mutating and isinstance(container, dict) and len(container) > 1:
            other = next(k for k in reversed(list(container)) if k is not key)
            del container[other]
        elif self.mutating and isinstance(container, list) and len(container) > 1:
            container.pop()
        return None if len(repr(key)) % 2 else ("new", repr(key))


def update_values(text):
    # A container stored by `..` is walked into again: a dict would reach itself without end.
    values = st.integers(0, 9) | st.sampled_from(["v", None]) | st.lists(st.integers(0, 9), max_size=4)
    if ".." not in text:
        values |= st.just({"z": 0})
    return values | st.sampled_from(["callback", "mutating callback"])


def clone(value):
    """A deep copy that keeps jsonpath-ng's own markers as they are."""
    return copy.deepcopy(value, {id(NOT_SET): NOT_SET, id(LIST_KEY): LIST_KEY})


def fresh(value):
    if isinstance(value, str) and value.endswith("callback"):
        return Callback(mutating=value.startswith("mutating"))
    return clone(value)


def value_record(value):
    return value.calls if isinstance(value, Callback) else canon(value)


def predicate(kind):
    seen = []

    def fn(value):
        seen.append(canon(value))
        if kind == "all":
            return True
        if kind == "none-values":
            return value is None
        if kind == "emptying":  # empties every container it sees, before anything walks into it
            if isinstance(value, (dict, list)):
                value.clear()
                return False
            return True
        return type(value) is int and value % 2 == 0

    fn.seen = seen
    return fn


# ---- parsing ------------------------------------------------------------------------


def parsed_pair(text, parse=None, expected_parse=None):
    """Parses `text` twice with each parser (paths.parse and jsonpath-ng's own unless given);
    asserts the same outcome and warnings every time."""
    outcomes = []
    for _ in range(2):
        theirs = with_warnings(expected_parse or real_parse, text)
        mine = with_warnings(parse or paths.parse, text)
        assert without_pattern_warnings(mine[1]) == without_pattern_warnings(theirs[1]), f"warnings of {text!r}"
        assert isinstance(mine[0], Raised) is isinstance(theirs[0], Raised), (text, mine[0], theirs[0])
        outcomes.append((mine[0], theirs[0]))
    (mine, theirs), (again, _) = outcomes
    if isinstance(theirs, Raised):
        assert mine == theirs, text
        assert again == theirs
        assert again.error is not mine.error  # raised afresh on every call
        return None
    assert_same_expression(mine, theirs)
    assert_same_expression(again, theirs)
    return mine, theirs


def without_pattern_warnings(caught):
    """The warnings of a parse, less the FutureWarnings that `re` gives about a
    pattern ("Possible nested set at position 1"): `re` gives them only when it
    compiles the pattern anew, so whether a parse shows one depends on `re`'s
    own cache of patterns and on whether the expression was kept."""
    return [w for w in caught if not (w[0] is FutureWarning and w[1].startswith("Possible "))]


def assert_same_expression(mine, theirs):
    assert isinstance(mine, JSONPath)
    assert mine == theirs and theirs == mine
    assert not (mine != theirs)
    assert repr_of(mine) == repr_of(theirs)
    assert str(mine) == str(theirs)
    assert text_of(hash, mine) == text_of(hash, theirs)
    for through in (copy.copy, copy.deepcopy, lambda e: pickle.loads(pickle.dumps(e))):
        assert text_of(lambda e: repr_of(through(e)), mine) == text_of(lambda e: repr_of(through(e)), theirs)
    if not isinstance(attempt(hash, theirs), Raised):  # the extended grammar's nodes are unhashable
        assert {theirs: 1}.get(mine) == 1 and {mine: 1}.get(theirs) == 1
    extra = Fields("k")
    joined, expected = mine.child(extra), theirs.child(extra)
    assert joined == expected and repr_of(joined) == repr_of(expected) and str(joined) == str(expected)


# ---- the tests ---------------------------------------------------------------------


@settings(max_examples=400, **SETTINGS)
@given(texts() | odd_texts)
@example("a.b[2].c")
@example("$..c")
@example("a | b")
@example("a & b")
@example("a.\n\n`grandparent`")
@example("'unterminated")
@example("items[-1].name")
@example("a[1:2:3:4]")
def test_reading_gives_the_same_expression_or_the_same_error(text):
    pair = parsed_pair(text)
    read, read_warnings = with_warnings(paths._read, text)
    expected, expected_warnings = with_warnings(real_parse, text)
    assert read_warnings == expected_warnings
    if pair is None:
        assert read == expected
    else:
        assert node_shape(read) == node_shape(expected)


@settings(max_examples=350, **SETTINGS)
@given(cases | data.flatmap(lambda value: st.tuples(odd_texts, st.just(value))))
@example(("a.b[2].c", {"a": {"b": [{"c": 0}, {"c": 1}, {"c": 2, "d": 9}], "x": 1}, "y": 2}))
@example(("$..c", {"a": {"b": [{"c": 0}, {"c": 1}, {"c": 2, "d": 9}], "x": 1}, "y": 2}))
@example(("`this`.`parent`", {"a": 1}))
@example(("a.`parent`", {"a": 1}))
@example(("*", {1: "x", "a": 2}))
@example(("a", {"a": NOT_SET}))
@example(("$..b", {"a": {"b": NOT_SET}, "b": [NOT_SET]}))
def test_find_gives_the_same_matched_objects(case):
    text, data = case
    pair = parsed_pair(text)
    if pair is None:
        return
    mine, theirs = pair
    expected = attempt(theirs.find, data)
    assert_same_matches(attempt(mine.find, data), expected)
    assert_same_matches(attempt(mine.find, data), expected)
    if not isinstance(expected, Raised) and expected:
        # a match handed back as the data: the search goes on from its context
        start = expected[-1]
        assert_same_matches(attempt(mine.find, start), attempt(theirs.find, start))
        assert_same_matches(attempt(mine.find, DatumInContext(data)), attempt(theirs.find, DatumInContext(data)))


# (text, data, value for update)
cases_with_value = cases.flatmap(lambda case: st.tuples(st.just(case[0]), st.just(case[1]), update_values(case[0])))


FILTERS = st.sampled_from(["all", "even", "none-values", "emptying"])


@settings(max_examples=300, **SETTINGS)
@given(cases_with_value, FILTERS)
@example(("a.b[2].c", {"a": {"b": [{"c": 0}]}}, 5), "all")
@example(("x.y.z", {"a": 1}, "callback"), "all")
@example(("a[*]", {"a": [0, 0, 0], "f": 0}, ["x", "y"]), "even")
@example(("a[1]", {"a": [0, 0, 0], "f": 0}, ["x", "y"]), "even")
@example(("$", {"a": 1}, {"z": 0}), "all")
@example(("a.b", {"a": {"b": NOT_SET}}, 1), "all")
@example(("a[1]", {"a": Chameleon()}, 1), "all")
@example(("y", {"x": {LIST_KEY: [5]}, "y": 0}, 1), "all")
@example(("a[1]", {"a": {}}, "mutating callback"), "emptying")
@example(("a.*", {"a": {"b": 1, "c": 2, "d": 3}}, "mutating callback"), "emptying")
@example(("$..c", {"a": [{"c": [1, 2]}, {"c": {"c": 3}}]}, "mutating callback"), "emptying")
def test_changes_to_copies_are_the_same(case, kind):
    text, data, value = case
    pair = parsed_pair(text)
    if pair is None:
        return
    mine, theirs = pair

    def run(expression, operation):
        copied = clone(data)
        val = fresh(value)
        memo = {}
        if operation == "find_or_create+update":
            created = attempt(expression.find_or_create, copied)
            result = attempt(expression.update, copied, val)
            return (relative(result, copied, val, memo), canon(copied, memo), matches_shape(created, memo), value_record(val))
        if operation == "filter":
            fn = predicate(kind)
            result = attempt(expression.filter, fn, copied)
            return (relative(result, copied, None, memo), canon(copied, memo), fn.seen)
        result = attempt(getattr(expression, operation), copied, val)
        return (relative(result, copied, val, memo), canon(copied, memo), value_record(val))

    for operation in ("find_or_create+update", "update", "update_or_create", "filter"):
        assert run(mine, operation) == run(theirs, operation), operation


@settings(max_examples=60, **SETTINGS)
@given(cases)
def test_with_auto_id_field_set_the_results_are_the_same(case):
    text, data = case
    saved = jsonpath_module.auto_id_field
    jsonpath_module.auto_id_field = "id"
    try:
        pair = parsed_pair(text)
        if pair is None:
            return
        mine, theirs = pair
        assert_same_matches(attempt(mine.find, data), attempt(theirs.find, data))
    finally:
        jsonpath_module.auto_id_field = saved


@pytest.mark.parametrize(
    "text",
    [
        "(" * 20000 + "a" + ")" * 20000,
        "a" + ".b" * 300,
        "$" + "..b" * 300,
        "[" + ",".join(str(i) for i in range(5000)) + "]",
        "a." + "b" * 100_000,
        "'" + "q" * 100_000 + "'",
        "a," * 3000 + "a",
        "a[" + "1" * 5000 + "]",
        "(" * 20000 + "a",
        "a" + " " * 100_000 + ".b",
    ],
    ids=lambda text: f"{text[:12]!r}..({len(text)})",
)
def test_long_and_deep_texts_read_the_same(text):
    pair = parsed_pair(text)
    if pair is not None:
        mine, theirs = pair
        assert node_shape(paths._read(text)) == node_shape(theirs)
        data = {"a": {"b": {"b": 1}}}
        assert_same_matches(attempt(mine.find, data), attempt(theirs.find, data))


class Text(str):
    pass


@pytest.mark.parametrize("text", [Text("a.b"), Text("a["), None, 5, b"a.b", bytearray(b"a"), ["a"]])
def test_a_text_that_is_not_exactly_str_goes_to_jsonpath_ng(text):
    mine, theirs = attempt(paths.parse, text), attempt(real_parse, text)
    if isinstance(theirs, Raised):
        assert mine == theirs
    else:
        assert_same_expression(mine, theirs)
        data = {"a": {"b": [1]}}
        assert_same_matches(mine.find(data), theirs.find(data))


# ---- through the path functions of dict_ops --------------------------------------------


@pytest.fixture
def bind_paths(monkeypatch):
    """Runs a call once with `dict_ops.parse` as loading binds it and once with `paths.parse`."""
    original = dict_ops.parse

    def both(call):
        monkeypatch.setattr(dict_ops, "parse", original)
        expected = with_warnings(call)
        monkeypatch.setattr(dict_ops, "parse", paths.parse)
        try:
            got = with_warnings(call)
        finally:
            monkeypatch.setattr(dict_ops, "parse", original)
        return got, expected

    yield both
    assert dict_ops.parse is original


@settings(max_examples=150, **dict(SETTINGS, suppress_health_check=[*SETTINGS["suppress_health_check"], HealthCheck.function_scoped_fixture]))
@given(cases_with_value, st.integers(1, 3))
def test_the_path_functions_give_the_same_results_with_paths_parse_bound(bind_paths, case, index):
    text, data, value = case
    # A value jsonpath-ng makes afresh on every find (an auto id's) can only be equal, not the same.
    fresh = lambda a, b, again: a is b or (b is not again and a == b)  # noqa: E731

    (found, found_warnings), (expected, expected_warnings) = bind_paths(lambda: dict_find_path(data, text))
    again = with_warnings(dict_find_path, data, text)[0]
    assert fresh(found, expected, again) and found_warnings == expected_warnings

    (every, _), (expected_every, _) = bind_paths(lambda: dict_find_all_path(data, text))
    assert (every is None) is (expected_every is None)
    if every is not None:
        again = with_warnings(dict_find_all_path, data, text)[0]
        assert len(every) == len(expected_every) == len(again)
        assert all(fresh(a, b, c) for a, b, c in zip(every, expected_every, again))

    def changed(function, *args):
        copied = clone(data)
        val = fresh(value) if function is dict_update_path else None
        memo = {}
        result = function(copied, text, *(args or (val,)))
        return relative(result, copied, val, memo), canon(copied, memo), value_record(val)

    got, expected = bind_paths(lambda: changed(dict_update_path))
    assert got == expected
    got, expected = bind_paths(lambda: changed(dict_delete_path, index))
    assert got == expected


# ---- values without matches: the three routes of the path functions ---------------------

# Every call into the caller's code during a path function, in order.
LOG = []
ARMED = []  # non-empty while a path function runs: a "raise" key raises only then


class Key:
    """A dict key that logs its hashes and comparisons. It shares its hash with the
    name it is made for; "equal" says it equals that name, "collide" only collides
    with it, "raise" raises when compared while a path function runs."""

    def __init__(self, name, behaviour):
        self.name, self.behaviour = name, behaviour

    def __hash__(self):
        LOG.append(("hash", self.name, self.behaviour))
        return hash(self.name)

    def __eq__(self, other):
        LOG.append(("eq", self.name, self.behaviour, repr(other)))
        if self.behaviour == "raise" and ARMED:
            raise LookupError(f"compared {self.name}")
        if isinstance(other, Key):
            return self is other
        return self.behaviour == "equal" and other == self.name

    def __repr__(self):
        return f"Key({self.name!r}, {self.behaviour!r})"


class Function:
    """A callable in the data: logs a call, should anything call it. Numbered in the order
    a recipe builds them, so that the results of two runs show which one they hold."""

    made = 0

    def __init__(self):
        self.n = Function.made = Function.made + 1

    def __call__(self, *args):
        LOG.append(("called", self.n, len(args)))
        return "called"

    def __repr__(self):
        return f"Function({self.n})"


class Number:
    """An `index` with an `__eq__` of its own: logs every comparison with the count."""

    def __init__(self, n, raises=False):
        self.n, self.raises = n, raises

    def __eq__(self, other):
        LOG.append(("index ==", repr(other)))
        if self.raises and other == 2:
            raise ArithmeticError("index")
        return other == self.n

    __hash__ = None

    def __repr__(self):
        return f"Number({self.n})"


# A recipe for data, built afresh for every run (a copy would hash and compare the keys).
recipe_key = (
    common
    | common
    | st.sampled_from(KEYS)
    | st.sampled_from([0, 1, -1])
    | st.tuples(st.just("key"), common, st.sampled_from(["equal", "collide", "raise"]))
)
recipe_leaf = (
    st.none()
    | st.integers(-3, 9)
    | common
    | st.sampled_from([("function",), ("shared",), ("shared",), ("not set",), ("zq_delete",)])
)
container_kinds = st.sampled_from(["dict", "dict", "dict", "list", "list", "tuple", "DictSub", "ListSub", "Mapping"])


def recipe_containers(children):
    return st.tuples(container_kinds, st.lists(st.tuples(recipe_key, children), max_size=4))


recipe_node = st.recursive(recipe_leaf, recipe_containers, max_leaves=14)
recipes = st.tuples(recipe_containers(recipe_node), recipe_containers(st.recursive(recipe_leaf, recipe_containers, max_leaves=3)))


def build(recipe):
    """The data of a recipe (whole, shared part): new objects, the shared part one object wherever it appears."""
    whole, shared_part = recipe
    made = {}
    Function.made = 0

    def make(item):
        if not isinstance(item, tuple):
            return item
        if item == ("function",):
            return Function()
        if item == ("not set",):
            return NOT_SET
        if item == ("zq_delete",):
            return "zq_delete"
        if item == ("shared",):
            if "shared" not in made:
                made["shared"] = None  # a shared part inside itself is None there
                made["shared"] = make(shared_part)
            return made["shared"]
        kind, entries = item
        if kind in ("dict", "DictSub", "Mapping"):
            out = {}
            for key, child in entries:
                key = Key(key[1], key[2]) if isinstance(key, tuple) else key
                out[key] = make(child)
            return {"dict": dict, "DictSub": DictSub, "Mapping": Mapping}[kind](out)
        values = [make(child) for _, child in entries]
        return {"list": list, "tuple": tuple, "ListSub": ListSub}[kind](values)

    return make(whole)


def forced_match_route():
    """The Expression type's four methods given again as Python functions that call its own: the
    same methods, which the path functions can no longer take a route around."""
    expression_type = type(paths.parse("a"))
    own = {name: expression_type.__dict__[name] for name in ("find", "find_or_create", "update", "filter")}
    wrappers = {name: (lambda method: lambda self, *args: method(self, *args))(method) for name, method in own.items()}
    return expression_type, own, wrappers


def run_route(route, call, recipe, text, extra, bound=paths.parse, default=None):
    """One run of `call` on data built from `recipe`: "values" with `bound` as dict_ops.parse,
    "matches" the same with no route around the Expression's methods, "default" with `default`
    (the parse that loading binds, if None)."""
    original = dict_ops.parse
    expression_type, own, wrappers = forced_match_route()
    data = build(recipe)
    extra = fresh(extra) if isinstance(extra, str) and extra.endswith("callback") else extra
    if route == "matches":
        for name, wrapper in wrappers.items():
            setattr(expression_type, name, wrapper)
    try:
        result = armed_attempt(LOG, ARMED, (default or original) if route == "default" else bound, call, data, text, *extra)
    finally:
        for name, method in own.items():
            setattr(expression_type, name, method)
    log = list(LOG)
    memo = {}
    return canon(result, memo) if result is not data else "the data", canon(data, memo), log, [value_record(e) for e in extra]


INDEXES = st.sampled_from([1, 2, 2.0, True, "2"]) | st.builds(Number, st.integers(0, 3), st.booleans())
CALLS = {
    "find": lambda: (dict_find_path, st.just(())),
    "find all": lambda: (dict_find_all_path, st.just(())),
    "update": lambda: (dict_update_path, (st.integers(0, 9) | st.sampled_from(["v", None, "callback"])).map(lambda v: (v,))),
    "delete": lambda: (dict_delete_path, INDEXES.map(lambda index: (index,))),
}


def routes_agree(recipe, text, extras, bound=paths.parse, default=None):
    """The three routes of each path function give the same results, data after and calls."""
    for name, extra in extras.items():
        function = CALLS[name]()[0]
        runs = {route: run_route(route, function, recipe, text, extra, bound, default)
                for route in ("values", "matches", "default")}
        assert runs["values"] == runs["matches"], (name, text)
        assert runs["values"] == runs["default"], (name, text)


# Tails met at any depth under a walk into the data: names, indexes, slices, wildcards, and
# nodes that only jsonpath-ng's own find runs (a union, where, a Root or This within a datum).
DESCENDANT_TAILS = ["c", "c", "a", "b", "*", "[0]", "[-1]", "[*]", "[0:2]", "b,c", "`this`", "$", "c.d", "[0].c",
                    "*.c", "(a|b)", "(a where b)", "c..d", "(b|c)..a", "`parent`"]


@st.composite
def descendant_texts(draw, value):
    """`head..tail`, the head a walk into `value` (or `$`, or nothing more than `*`)."""
    head = draw(walk(value) | st.sampled_from(["$", "$", "*", "a", "a.b", "(a|b)", "a where b"]))
    return f"{head}..{draw(st.sampled_from(DESCENDANT_TAILS))}"


# A document of hostile objects: keys that log their comparisons (one that equals `c`, one
# that only collides with it), callable values, a part shared at two places, a dict, a list
# and a tuple of other kinds; and the same with a key that raises when compared.
HOSTILE_ENTRIES = [
    ("a", ("dict", [
        ("b", ("list", [
            (0, ("dict", [("c", 0), (("key", "c", "collide"), ("function",))])),
            (1, ("shared",)),
            (2, ("dict", [(("key", "c", "equal"), 2), ("d", ("list", [(0, ("dict", [("c", 3)]))]))])),
        ])),
        ("x", ("function",)),
        ("c", ("ListSub", [(0, ("dict", [("c", 4)])), (1, ("shared",))])),
    ])),
    ("y", ("DictSub", [("c", 5), ("b", ("tuple", [(0, ("dict", [("c", 6)]))]))])),
]
HOSTILE_SHARED = ("dict", [("c", ("function",)), ("a", ("list", [(0, 9)]))])
HOSTILE = (("dict", HOSTILE_ENTRIES), HOSTILE_SHARED)
RAISING = (("dict", [*HOSTILE_ENTRIES, ("z", ("dict", [(("key", "c", "raise"), 8), ("c", 7)]))]), HOSTILE_SHARED)
HOSTILE_TEXTS = ["$..c", "a..c", "$..b[0]", "$..[0]", "$..*", "a.b..c", "(a|y)..c", "a..`this`", "$..c..c", "$..b,c",
                 "a..(c|d)", "a..$", "$..c where c", "$..[0:2].c", "a.b[*]..c", "y..c", "`this`..c", "$..a.b"]


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # jsonpath-ng's own, for `&` and `|` texts
@pytest.mark.parametrize("recipe", [HOSTILE, RAISING], ids=["hostile", "a key that raises"])
@pytest.mark.parametrize("text", HOSTILE_TEXTS)
def test_descendants_and_nodes_of_jsonpath_ngs_own_give_the_same_through_every_route(text, recipe):
    routes_agree(recipe, text, {"find": (), "find all": (), "update": (Function(),), "delete": (Number(1),)})


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # jsonpath-ng's own, for `&` and `|` texts
@settings(max_examples=400, **SETTINGS)
@given(recipes, st.data())
@example((("dict", [("a", ("dict", [("b", ("list", [(0, ("dict", [("c", 0)])), (1, ("dict", [("c", 1)])),
                                                    (2, ("dict", [("c", 2), ("d", 9)]))]))]))]), ("list", [])), None)
def test_the_values_route_matches_the_match_route_and_the_default_parse(recipe, draw):
    """Three runs of each path function on data built afresh from one recipe: with paths.parse
    bound (the values route where it applies), with paths.parse bound and the Expression's methods
    given again so that no route applies (matches), and with the default parse. The results (by
    identity within the data), the data after, and every call into the caller's code must agree."""
    sample = build(recipe)
    if draw is None:  # the explicit example
        text = "a.b[2].c"
        extras = {"find": (), "find all": (), "update": (5,), "delete": (Number(1),)}
    else:
        text = draw.draw(texts_for(sample) | descendant_texts(sample), label="text")
        extras = {name: draw.draw(CALLS[name]()[1], label=name) for name in CALLS}
    routes_agree(recipe, text, extras)


# Data along one chain of names and indices, the shape that update and delete walk on values
# alone: a key on the way that collides with a name, equals it or raises when compared; a callable
# value; a part shared by two places; a dict of a subclass, whose own methods are handed the test.
CHAIN_DATA = ("dict", [
    ("a", ("dict", [
        (("key", "b", "collide"), 1),
        ("b", ("list", [(0, ("dict", [("c", ("function",)), ("d", 1)])), (1, ("shared",)), (2, ("shared",)),
                        (3, ("DictSub", [("c", 3)])), (4, ("tuple", [(0, 7)]))])),
    ])),
    ("r", ("dict", [(("key", "c", "raise"), 0), ("c", 1)])),
    ("e", ("dict", [(("key", "c", "equal"), 0)])),
])
CHAIN_RECIPE = (CHAIN_DATA, ("dict", [("c", 5), ("d", ("function",))]))
CHAIN_TEXTS = ["a.b[0].c", "a.b[1].c", "$.a.b[-4].d", "a.b[3].c", "a.b[4][0]", "a.b[9].c", "r.c", "e.c", "a.b[*].c",
               "a.b[1:3].c", "`this`.a.b[0]", "a.b", "a"]
CHAIN_CALLS = {
    "delete": (dict_delete_path, [(1,), (2,), (Number(1),), (Number(2, raises=True),), (True,)]),
    "update": (dict_update_path, [(5,), ("callback",), (None,)]),
}


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@pytest.mark.parametrize("rebound", [False, True], ids=["own dict_update_path", "dict_update_path rebound"])
@pytest.mark.parametrize("name", CHAIN_CALLS)
@pytest.mark.parametrize("text", CHAIN_TEXTS)
def test_update_and_delete_along_a_chain_are_the_same_on_every_route(monkeypatch, text, name, rebound):
    """The three runs of the test above, for texts that lead along one chain of the data, with
    dict_update_path (which a deletion's marker write looks up by name) the module's own or a
    wrapper that logs its calls."""
    if rebound:
        own = dict_ops.dict_update_path

        def logged(json, path, value=None):
            LOG.append(("dict_update_path", path, type(value).__name__))
            return own(json, path, value)

        monkeypatch.setattr(dict_ops, "dict_update_path", logged)
    function, extras = CHAIN_CALLS[name]
    for extra in extras:
        runs = {route: run_route(route, function, CHAIN_RECIPE, text, extra) for route in ("values", "matches", "default")}
        assert runs["values"] == runs["matches"], (text, extra)
        assert runs["values"] == runs["default"], (text, extra)
        assert not rebound or name == "update" or any(entry[0] == "dict_update_path" for entry in runs["values"][2]) \
            or runs["values"][1] == canon(build(CHAIN_RECIPE)), (text, extra)


def test_a_deletion_writes_the_full_path_of_a_kept_expression_as_it_is_now(monkeypatch):
    """The text of a deletion's match is kept with the expression's plan: a node changed since
    gives a new plan, and the text of the match it finds now."""
    monkeypatch.setattr(dict_ops, "parse", paths.parse)
    text = "zq_kept.b"
    expression = paths.parse(text)
    first = {"zq_kept": {"b": 1, "c": 2}}
    dict_delete_path(first, text)
    assert first == {"zq_kept": {"c": 2}}
    expression.right = Fields("c")
    try:
        second = {"zq_kept": {"b": 1, "c": 2}}
        dict_delete_path(second, text)
        assert second == {"zq_kept": {"b": 1}}
    finally:
        expression.right = Fields("b")


def test_a_deletion_imports_jsonpath_ngs_extensions_again_once_they_are_gone():
    """A text written natively is written only while str(Child) would find the extensions loaded:
    once one is gone from sys.modules, the next deletion loads it again, as jsonpath-ng does."""
    script = """
import sys
from orvel import dict_ops, paths
if sys.argv[1] == "paths":
    dict_ops.parse = paths.parse
doc = {"a": {"b": [1, 2, 3]}}
dict_ops.dict_delete_path(doc, "a.b[0]")
del sys.modules["jsonpath_ng.ext.iterable"]
dict_ops.dict_delete_path(doc, "a.b[0]")
print(doc, "jsonpath_ng.ext.iterable" in sys.modules)
"""
    outputs = {route: subprocess.run([sys.executable, "-c", script, route], capture_output=True, text=True, check=True).stdout
               for route in ("default", "paths")}
    assert outputs["paths"] == outputs["default"] == "{'a': {'b': [3]}} True\n"


# ---- the full path text of a match ------------------------------------------------------

# Names at the edges of Fields' quoting: its pattern's `$` also matches before a trailing
# newline, an `@` may begin a name only before a letter or `_`, and only ASCII letters count.
RENDER_NAMES = ["a", "_", "a1", "a-b", "a@b", "@a", "@_x", "@", "@1", "@@a", "1a", "-a", "", " ", "a b", "a\n",
                "a\n\n", "\na", "a\nb", "a\r", "é", "aé", "it's", 'q"', "*", "$", "a.b", "[0]", "\x00", "\ud800"]
render_name = st.sampled_from(RENDER_NAMES) | st.text(st.sampled_from("a_@-1\n é'*"), max_size=4)


def chains():
    """Matches as jsonpath-ng would hand them out: a chain of contexts with Root, This, Fields and Index paths."""
    from jsonpath_ng.jsonpath import Fields, Index, Root, This

    def segment():
        return (
            st.lists(render_name, min_size=1, max_size=3).map(lambda names: Fields(*names))
            | st.lists(render_name, min_size=0, max_size=2).map(lambda names: Fields._compliant_constructor(*names))
            | st.lists(st.integers(-3, 10**30), min_size=1, max_size=3).map(lambda ints: Index(*ints))
            | st.sampled_from([Root, This]).map(lambda cls: cls())
            | st.sampled_from([0, "k", ("t",)]).map(lambda key: Fields(key) if not isinstance(key, tuple) else Fields(*key))
        )

    def build_chain(paths):
        datum = None
        for path in paths:
            datum = DatumInContext({}, path=path, context=datum)
        return datum

    return st.lists(segment(), min_size=1, max_size=5).map(build_chain)


@pytest.mark.filterwarnings("ignore:V2DEP06:DeprecationWarning")
@settings(max_examples=400, **SETTINGS)
@given(chains())
@example(DatumInContext(1, path=Fields("a\n"), context=DatumInContext({}, path=Fields("@x"))))
def test_the_native_full_path_text_is_jsonpath_ngs(match):
    expected = attempt(lambda m: "$.%s" % m.full_path, match)
    got = paths._full_path_text(match)
    if got is not None:  # None: jsonpath-ng's own code says it
        assert got == expected
    else:
        assert isinstance(expected, Raised) or any(not isinstance(f, str) for d in chain_of(match) for f in getattr(d.path, "fields", ()))


def chain_of(datum):
    while datum is not None:
        yield datum
        datum = datum.context


def test_a_deletion_loads_jsonpath_ngs_extensions_as_the_default_parse_does():
    """str() of a Child imports jsonpath_ng.ext.filter and .iterable: a deletion whose full path
    is a Child loads them, with paths.parse bound as with the default parse."""
    script = """
import sys
from orvel import dict_ops, paths
if sys.argv[1] == "paths":
    dict_ops.parse = paths.parse
before = sorted(name for name in sys.modules if name.startswith("jsonpath_ng.ext"))
doc = {"a": {"b": [1, 2]}}
dict_ops.dict_delete_path(doc, "a.b[0]")
after = sorted(name for name in sys.modules if name.startswith("jsonpath_ng.ext"))
print(doc, before, after)
"""
    outputs = {route: subprocess.run([sys.executable, "-c", script, route], capture_output=True, text=True, check=True).stdout
               for route in ("default", "paths")}
    assert outputs["paths"] == outputs["default"]
    assert "jsonpath_ng.ext.filter" in outputs["paths"]

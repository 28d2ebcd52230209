"""Differences a differential fuzzer found between the native routes and jsonpath-ng, each
checked against jsonpath-ng itself: through the expression's own `find` (parse_ext and
parse against jsonpath_ng.ext.parse and jsonpath_ng.parser.parse) and through the four
path functions of dict_ops with `dict_ops.parse = paths.parse_ext` bound (against the
same functions running jsonpath-ng's expression).

- a dict of candidates whose keys change during a filter while its size stays the same;
- user code (a key's `__eq__`, a value's comparisons) that a filter runs, in order and number;
- the recursion levels of `$.*`, `$[*]` and the like;
- a replaced `__init__` of an extended node, for texts the native reader starts and declines;
- a NaN compared with itself.
"""

import sys
import warnings

import jsonpath_ng.ext.arithmetic as arithmetic_module
import jsonpath_ng.ext.filter as filter_module
import jsonpath_ng.ext.iterable as iterable_module
import pytest
from jsonpath_ng.ext import parse as ext_parse
from jsonpath_ng.parser import parse as base_parse

import orvel.dict_ops as dict_ops
from orvel import paths
from orvel.dict_ops import dict_delete_path, dict_find_all_path, dict_find_path, dict_update_path
from paths_support import DictSub, Raised, armed_attempt, assert_same_matches, attempt, canon
from test_paths_ext import fresh_text

LOG = []
ARMED = []  # non-empty while a call under test runs: the user code below acts only then


def levels_left():
    """How many Python frames can still be pushed here before RecursionError."""
    count = 0

    def down():
        nonlocal count
        count += 1
        down()

    try:
        down()
    except RecursionError:
        pass
    return count


class Probe:
    """Where user code logs what it is asked; with `depth` on, also how deep it is asked."""

    depth = False

    @classmethod
    def note(cls, *entry):
        if ARMED:
            LOG.append((*entry, levels_left()) if cls.depth else entry)


class Key:
    """A key with the hash of `name`, never equal to it: every lookup of `name` compares with it."""

    def __init__(self, name, on_compare=None):
        self.name, self.on_compare = name, on_compare

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        Probe.note("key ==", repr(other))
        if ARMED and self.on_compare is not None:
            self.on_compare()
        return self is other

    def __repr__(self):
        return f"Key({self.name!r})"


class Float(float):
    """A float whose comparisons log (and may act once)."""

    on_compare = None

    def _log(self, op, other):
        Probe.note("float " + op, repr(other))
        if ARMED and self.on_compare is not None:
            self.on_compare()

    def __eq__(self, other):
        self._log("==", other)
        return float(self) == other

    def __ne__(self, other):
        self._log("!=", other)
        return float(self) != other

    def __lt__(self, other):
        self._log("<", other)
        return float(self) < other

    def __le__(self, other):
        self._log("<=", other)
        return float(self) <= other

    def __gt__(self, other):
        self._log(">", other)
        return float(self) > other

    def __ge__(self, other):
        self._log(">=", other)
        return float(self) >= other

    __hash__ = float.__hash__


class Disguised:
    """Not a number, but says it is one through `__class__`, which isinstance asks."""

    @property
    def __class__(self):
        Probe.note("__class__")
        return float

    def __eq__(self, other):
        Probe.note("disguised ==", repr(other))
        return False

    def __ne__(self, other):
        Probe.note("disguised !=", repr(other))
        return True

    def __lt__(self, other):
        Probe.note("disguised <", repr(other))
        return True

    __le__ = __gt__ = __ge__ = __lt__
    __hash__ = object.__hash__

    def __repr__(self):
        return "Disguised()"


class Text(str):
    pass


class Items(list):
    pass


def once(action):
    """`action`, run the first time the returned function is called."""
    done = []

    def run():
        if not done:
            done.append(True)
            action()

    return run


# ---- running a call both ways ------------------------------------------------------


def matches_of(found, memo):
    """What a caller sees of a find's result: each match's class, full path and value, the
    values related to the data through `memo` (the very objects of the data, or new ones)."""
    if isinstance(found, Raised):
        return found.key()
    return [(type(match), str(match.full_path), canon(match.value, memo)) for match in found]


def run_find(parse, text, make_data):
    """parse(text).find(data) on fresh data: (the matches, the data after, the log)."""
    expression = parse(text)
    data = make_data()
    LOG.clear()
    ARMED.append(True)
    try:
        found = attempt(expression.find, data)
    finally:
        ARMED.clear()
    memo = {}
    after = canon(data, memo)
    return matches_of(found, memo), after, list(LOG)


def assert_find_same(text, make_data, grammar="ext"):
    mine, theirs = (paths.parse_ext, ext_parse) if grammar == "ext" else (paths.parse, base_parse)
    assert run_find(mine, text, make_data) == run_find(theirs, text, make_data)


CALLS = [(dict_find_path, ()), (dict_find_all_path, ()), (dict_update_path, (7,)), (dict_delete_path, (1,))]


def run_function(function, args, text, make_data, parse):
    data = make_data()
    result = armed_attempt(LOG, ARMED, parse, function, data, text, *args)
    memo = {}
    result = "the data" if result is data else result.key() if isinstance(result, Raised) else canon(result, memo)
    return result, canon(data, memo), list(LOG)


class Parsed(dict):
    """Expressions of jsonpath-ng's by their texts: its `__getitem__` (a dict's, which pushes
    no frame) binds as dict_ops.parse; a text not held yet is read by jsonpath_ng.ext.parse
    and held, as parse_ext keeps what it reads."""

    def __missing__(self, text):
        self[text] = expression = ext_parse(text)
        return expression


def assert_functions_same(text, make_data, expression=None):
    """The four path functions with parse_ext bound give what they give with jsonpath-ng's
    expression for the text (`expression`, if given, read beforehand: no parse runs in the call)."""
    theirs = Parsed({text: expression or ext_parse(text)}).__getitem__
    for function, args in CALLS:
        got = run_function(function, args, text, make_data, paths.parse_ext)
        expected = run_function(function, args, text, make_data, theirs)
        assert got == expected, function.__name__


# ---- a dict of candidates whose keys change during a filter ----------------------------

# What user code does to the dict of candidates {"a", "b", "c"} while "a" is decided:
# each leaves its size as it was.
MUTATIONS = {
    # a member already met goes, a new one comes: the iterator raises
    "swap a member met": lambda items: (items.pop("a"), items.__setitem__("z", {"id": 5})),
    # a member met goes and comes back at the end: the iterator raises
    "re-insert a member met": lambda items: items.__setitem__("a", items.pop("a")),
    # a member not met yet goes, a new one comes: the iterator goes on to it
    "swap a member ahead": lambda items: (items.pop("b"), items.__setitem__("z", {"id": 5})),
    # a member ahead goes and comes back at the end: met once, there
    "re-insert a member ahead": lambda items: items.__setitem__("b", items.pop("b")),
    # a value changes: no key does
    "replace a value ahead": lambda items: items.__setitem__("c", {"id": 9}),
    # the size changes: the iterator raises
    "add a member": lambda items: items.__setitem__("z", {"id": 5}),
}


def changing_candidates(mutation, via):
    """Data whose user code, met first while record "a" is decided, applies `mutation` to
    the dict of candidates: through a key's `__eq__` (the lookup of `id`) or a value's
    comparison (the value of `id`)."""

    def make():
        items = {}
        act = once(lambda: MUTATIONS[mutation](items))
        if via == "key":
            first = {Key("id", act): 0, "id": 1}
        else:
            value = Float(1)
            value.on_compare = act
            first = {"id": value}
        items.update(a=first, b={"id": 2}, c={"id": 3})
        return {"items": items}

    return make


KEYS_TEXTS = ["items[?id > 0]", "items[?id > 0].id", "items[?@.id >= 1 || id == 9]", "items[?id && id != 9].id"]


@pytest.mark.parametrize("mutation", list(MUTATIONS))
@pytest.mark.parametrize("via", ["key", "value"])
@pytest.mark.parametrize("text", KEYS_TEXTS)
def test_a_dict_of_candidates_changed_by_a_decision_is_met_as_its_iterator_meets_it(text, via, mutation):
    make = changing_candidates(mutation, via)
    assert_find_same(text, make)
    assert_functions_same(text, make)


def test_keys_changed_while_the_size_stays_raise_the_iterators_error():
    found, _, _ = run_find(paths.parse_ext, "items[?id > 0]", changing_candidates("swap a member met", "key"))
    assert found[:2] == (RuntimeError, "dictionary keys changed during iteration")
    data = changing_candidates("swap a member met", "value")()
    with paths_bound():
        ARMED.append(True)
        try:
            assert dict_find_all_path(data, "items[?id > 0].id") is None
        finally:
            ARMED.clear()


class paths_bound:
    def __enter__(self):
        self.bound, dict_ops.parse = dict_ops.parse, paths.parse_ext

    def __exit__(self, *exc):
        dict_ops.parse = self.bound


# ---- user code that a filter runs: in order and number ----------------------------------


def record_values():
    return {
        "float subclass": lambda: Float(5),
        "NaN subclass": lambda: Float("nan"),
        "disguised": Disguised,
        "str subclass": lambda: Text("x"),
        "list subclass": lambda: Items([5]),
        "plain": lambda: 5.0,
    }


CONDITIONS = ["id == 5", "id != 5", "id < 6", "id >= 5", "id == 'x'", "id > 'a'", "id == true", "id != false",
              "id == null", "id", "!id", "@.id == 5", "b == 1 && id == 5", "id == 5 && b == 1",
              "id == 5 || b == 1", "b == 1 || id == 5", "(id == 5 && b == 2) || b == 1 && id > 4",
              "b == 2 || (b == 1 && (id <= 5 || id > 9))"]


@pytest.mark.parametrize("value", list(record_values()))
@pytest.mark.parametrize("condition", CONDITIONS)
def test_user_code_runs_in_the_same_order_and_number(condition, value):
    """A record holds a key that every lookup of `id` compares with, and `id` holds a
    value that is not a plain one: the native filter looks `id` up once, as jsonpath-ng."""
    text = f"items[?{condition}]"
    make_value = record_values()[value]

    def make():
        return {"items": [{Key("id"): 0, "id": make_value(), "b": 1}, {"id": 5, "b": 1}, 7]}

    assert_find_same(text, make)
    assert_functions_same(text, make)
    assert_find_same(f"items[*][?{condition}]", lambda: {"items": [make()["items"]]})
    assert_functions_same(f"items.*[?{condition}]", lambda: {"items": {"x": make()["items"][0]}})


@pytest.mark.parametrize("record", [dict, DictSub])
@pytest.mark.parametrize("value", ["float subclass", "disguised", "str subclass", "list subclass"])
@pytest.mark.parametrize("condition", ["id == 5", "id < 6", "id == 'x'", "id == true", "b == 2 || (b == 1 && id >= 5)",
                                       "@.id != 5"])
def test_user_code_runs_at_jsonpath_ngs_depth(monkeypatch, condition, value, record):
    """The levels left where a key's `__eq__` and a value's comparisons run are jsonpath-ng's
    (a record that is not a plain dict is decided by the expressions' own find)."""
    monkeypatch.setattr(Probe, "depth", True)
    make_value = record_values()[value]
    assert_find_same(f"items[?{condition}]", lambda: {"items": [record({Key("id"): 0, "id": make_value(), "b": 1})]})


# ---- recursion levels ----------------------------------------------------------------------

DATA = {"dict": {"a": {"b": [1]}, "c": 2}, "empty dict": {}, "list": [{"a": 1}, [2]], "empty list": [], "number": 3}


def lowest_limit(call):
    """The lowest recursion limit, counted from here, under which `call()` raises no
    RecursionError, and its outcome there."""
    for extra in range(1, 50):
        limit = sys.getrecursionlimit()
        sys.setrecursionlimit(len_of_stack() + extra)
        try:
            outcome = call()
        except RecursionError:
            continue
        except Exception as error:  # noqa: BLE001 - compared below
            outcome = error
        finally:
            sys.setrecursionlimit(limit)
        return extra, Raised(outcome) if isinstance(outcome, Exception) else outcome
    raise AssertionError("no limit found")


def at_limit(extra, call):
    """`call()` under the limit lowest_limit gives as `extra`."""
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(len_of_stack() + extra)
    try:
        return call()
    finally:
        sys.setrecursionlimit(limit)


def len_of_stack():
    frame, count = sys._getframe(1), 0
    while frame is not None:
        frame, count = frame.f_back, count + 1
    return count


@pytest.mark.parametrize("grammar", ["base", "ext"])
@pytest.mark.parametrize("data", list(DATA))
@pytest.mark.parametrize("text", ["$.*", "$[*]", "$.*.*", "$.*[0]", "$..*", "$.$", "$..$", "$.*.a", "$.a.*", "*",
                                  "$.`this`.*", "$.a[*]", "a.*.b", "$[0].*", "$.a", "$[0]"])
def test_an_expressions_find_takes_jsonpath_ngs_recursion_levels(text, data, grammar):
    mine, theirs = (paths.parse_ext, ext_parse) if grammar == "ext" else (paths.parse, base_parse)
    mine, theirs = mine(text), theirs(text)
    value = DATA[data]
    expected_limit, expected = lowest_limit(lambda: theirs.find(value))
    got_limit, got = lowest_limit(lambda: mine.find(value))
    assert got_limit == expected_limit
    assert_same_matches(got, expected)
    # At that limit, the path functions (which take fewer levels still) give jsonpath-ng's results.
    paths.parse_ext(text)  # kept: reading it takes no levels in the call
    for function, args in CALLS[:2]:
        with paths_bound():
            got = at_limit(expected_limit, lambda: function(value, text, *args))
        bound, dict_ops.parse = dict_ops.parse, Parsed({text: theirs}).__getitem__
        try:
            expected = at_limit(expected_limit, lambda: function(value, text, *args))
            assert at_limit(expected_limit - 1, lambda: function(value, text, *args)) is None
        finally:
            dict_ops.parse = bound
        assert got == expected


# ---- a replaced __init__ of an extended node ----------------------------------------------

EXTENDED_CLASSES = [(arithmetic_module, "Operation"), (iterable_module, "SortedThis"), (iterable_module, "Len"),
                    (iterable_module, "Keys"), (iterable_module, "Path"), (filter_module, "And"),
                    (filter_module, "Or"), (filter_module, "Expression"), (filter_module, "Filter")]
# Texts the native reader starts, making extended nodes, and then declines (a syntax error
# further on, or a named operator it leaves to jsonpath-ng), and texts it reads whole.
INIT_TEXTS = ["a + 1 ]", "(a + 1).`str()`", "(a * 2) ]", "$.a - 1 )", "a + b ]", "a[/b] ]", "a[/b].`str()`",
              "`sorted` ]", "a.`sorted` ]", "a.`len` ]", "a.`keys`.`split(,)`", "a.`path` +",
              "a[?b == 1 || c == 2] ]", "a[?b == 1 && c == 2 || d] )", "a[?b == 1 || c].`str()`", "a[?b][?c] ]",
              "a[?b + 1 > 2] ]", "a[?b == 1].`sub(/a/, b)`", "a + 1", "a[/b]", "a[?b + 1 > 2]",
              "a[?(b > 1 || c) && d]", "(a[/b]).`len`"]


@pytest.mark.parametrize(("module", "name"), EXTENDED_CLASSES)
def test_a_replaced_init_runs_once_per_node_as_in_jsonpath_ngs_parser(monkeypatch, module, name):
    made = []
    cls = getattr(module, name)
    original = cls.__init__

    def init(self, *args):
        made.append((name, repr(args)))
        original(self, *args)

    monkeypatch.setattr(cls, "__init__", init)
    data = {"a": [{"b": 2, "c": 1, "d": True}, {"b": 1}]}
    for text in INIT_TEXTS:
        outcomes = []
        for parse in (ext_parse, paths.parse_ext):
            made.clear()
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                read = attempt(parse, fresh_text(text))
            outcomes.append((read if isinstance(read, Raised) else repr(read), list(made)))
        assert outcomes[0] == outcomes[1], text
        # the same through the path functions that read the text once, each a text read afresh
        # (dict_delete_path reads it twice, and parse_ext keeps what it may keep)
        for function, args in CALLS[:3]:
            fresh = fresh_text(text)
            runs = []
            for parse in (ext_parse, paths.parse_ext):
                made.clear()
                runs.append((run_function(function, args, fresh, lambda: {"a": list(data["a"])}, parse), list(made)))
            assert runs[0] == runs[1], (text, function.__name__)


# ---- a NaN compared with itself ----------------------------------------------------------


@pytest.mark.parametrize("op", ["==", "=", "!=", "<", "<=", ">", ">="])
@pytest.mark.parametrize("target", ["id", "@.id", "@"])
def test_a_nan_is_not_equal_to_itself(op, target):
    """The literal is the very NaN object in the data: no identity shortcut makes them equal."""
    nan = float("nan")
    text = fresh_text(f"items[?{target} {op} 1.5]")
    mine, theirs = paths.parse_ext(text), ext_parse(text)
    for expression in (mine, theirs):
        expression.right.expressions[0].value = nan

    def make():
        return {"items": [{"id": nan}, nan, {"id": 1.5}, {"id": float("nan")}, 1.5]}

    data = make()
    assert_same_matches(mine.find(data), theirs.find(data))
    assert_functions_same(text, make, theirs)

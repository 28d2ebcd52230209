"""The values route over many elements: dict_find_all_path and dict_find_path walk
plain data keeping a value and where it came from per element, and make a
DatumInContext (with its contexts) only where a node's own find needs one.

Everything is compared with jsonpath-ng doing the same: the values by identity and
in order, the calls into user code with the datum each gets, the references held
after the call. Sizes straddle the walk's chunks (2048 values), the size from which
it asks for memory ahead (8192 values in a leaf) and its free list's bound.
"""

import os
import signal
import sys

import pytest
from jsonpath_ng.ext import parse as ext_parse
from jsonpath_ng.parser import parse as jsonpath_parse

from orvel import dict_ops, paths

SIZES = [0, 1, 2047, 2048, 2049, 8193]

# Run under AddressSanitizer (make asan), whose allocator keeps what is freed aside for a while.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.fixture
def parse_with(monkeypatch):
    """Sets the parse the path functions use."""

    def set_parse(parse):
        monkeypatch.setattr(dict_ops, "parse", parse)

    return set_parse


def items(n):
    """`a.b`: n dicts, each value an object of its own (so identity shows), `c` a
    dict with `d`, keys made at run time (not interned: their counts show)."""
    key = "".join(["k", "e", "y"])
    return {"a": {"b": [{"c": {"d": [i]}, "e": [-i], key: [i % 3], "n": i % 3} for i in range(n)], "x": [1]}}


def their_values(parse, text, data):
    return [match.value for match in parse(text).find(data)]


def same_objects(mine, theirs):
    return len(mine) == len(theirs) and all(a is b for a, b in zip(mine, theirs))


TEXTS = ["a.b[*].c", "a.b[*].c.d", "a.b[*]", "a.b[1:].e", "a.b[::-2].c", "a.b[*].*", "a.b[*].`this`.e",
         "a.b[*].c.d[0]", "a.b[*].'c','e'", "a.*[*].e", "a.b[*][0]"]


@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("text", TEXTS)
def test_values_are_jsonpath_ngs_by_identity_and_nothing_stays_held(parse_with, text, n):
    parse_with(paths.parse)
    data = items(n)
    elements = data["a"]["b"]
    counts = [sys.getrefcount(x) for x in elements[:3] + elements[-3:]]
    key_counts = [sys.getrefcount(k) for x in elements[:1] for k in x]
    theirs = their_values(jsonpath_parse, text, data)
    mine = dict_ops.dict_find_all_path(data, text)
    assert same_objects(mine, theirs)
    first = dict_ops.dict_find_path(data, text)
    assert first is (theirs[0] if theirs else None)
    del mine, theirs, first
    assert [sys.getrefcount(x) for x in elements[:3] + elements[-3:]] == counts
    assert [sys.getrefcount(k) for x in elements[:1] for k in x] == key_counts


@pytest.mark.parametrize("n", [0, 1, 2049, 8193])
@pytest.mark.parametrize("text", ["a.b[?n > 1].c", "a.b[?n > 1].c.d", "a.b[?n == 0]", "a.b[*][?d]", "a.b[?n > 0][?e]"])
def test_filtered_values_are_jsonpath_ngs_by_identity(parse_with, text, n):
    parse_with(paths.parse_ext)
    data = items(n)
    mine = dict_ops.dict_find_all_path(data, text)
    assert same_objects(mine, their_values(ext_parse, text, data))


# ---- values of another kind ------------------------------------------------------------

class Spy(dict):
    """A dict whose `get` (the one jsonpath-ng's Fields calls) records the key, the
    full path of the datum it is asked through and the value of its context."""

    log = []

    def get(self, key, default=None):
        datum = sys._getframe(1).f_locals.get("datum")
        context = datum.context if datum is not None else None
        Spy.log.append((key, str(datum.full_path) if datum is not None else None,
                        id(context.value) if context is not None else None))
        return super().get(key, default)


def spied(n, at):
    data = items(n)
    data["a"]["b"][at] = Spy(data["a"]["b"][at])
    return data


def run_logged(call):
    Spy.log = []
    result = call()
    return result, Spy.log


@pytest.mark.parametrize("where", ["first", "middle", "last"])
@pytest.mark.parametrize("text,ext", [("a.b[*].c", False), ("a.b[*].c.d", False), ("a.b[0:].c.d[0]", False),
                                      ("a.b[*].`this`.c", False), ("a.b[?n >= 0].c.d", True),
                                      ("a.b[?n >= 0].e", True)])
def test_a_value_of_another_kind_gets_the_datum_jsonpath_ng_gives_it(parse_with, text, ext, where):
    n = 3000
    at = {"first": 0, "middle": n // 2, "last": n - 1}[where]
    data = spied(n, at)
    parse = ext_parse if ext else jsonpath_parse
    parse_with(paths.parse_ext if ext else paths.parse)
    theirs, their_log = run_logged(lambda: their_values(parse, text, data))
    mine, my_log = run_logged(lambda: dict_ops.dict_find_all_path(data, text))
    assert same_objects(mine, theirs)
    assert my_log == their_log and my_log  # the Spy was asked, through the same datum


class Raising(dict):
    def get(self, key, default=None):
        raise ZeroDivisionError(key)


@pytest.mark.parametrize("text,parse", [("a.b[*].c", paths.parse), ("a.b[*].c.d", paths.parse),
                                        ("a.b[?n >= 0].c", paths.parse_ext)])
def test_an_exception_in_the_middle_of_a_walk_leaves_nothing_held(parse_with, text, parse):
    parse_with(parse)
    data = items(5000)
    elements = data["a"]["b"]
    elements[2500] = Raising(elements[2500])
    with pytest.raises(ZeroDivisionError):
        their_values(ext_parse, text, data)
    watched = elements[:3] + elements[2498:2503] + elements[-3:]
    counts = [sys.getrefcount(x) for x in watched]
    assert dict_ops.dict_find_all_path(data, text) is None  # as the path functions end on any failure
    assert [sys.getrefcount(x) for x in watched] == counts
    elements[2500] = dict(elements[2500])
    assert same_objects(dict_ops.dict_find_all_path(data, text), their_values(ext_parse, text, data))


# ---- a find within a find ----------------------------------------------------------------

class Calling(dict):
    """A dict whose `get` first runs `action` (a find of its own, or dropping
    the last reference to an object whose finaliser finds)."""

    action = None

    def get(self, key, default=None):
        Calling.action()
        return super().get(key, default)


class Finding:
    def __init__(self, run):
        self.run = run

    def __del__(self):
        self.run()


@pytest.mark.parametrize("how", ["own method", "finaliser"])
@pytest.mark.parametrize("text", ["a.b[*].c.d", "a.b[?n >= 0].c.d"])
def test_a_find_from_within_a_walk_takes_memory_of_its_own(parse_with, text, how):
    parse_with(paths.parse_ext)
    n = 5000
    data = items(n)
    for at in (10, n // 2, n - 10):
        data["a"]["b"][at] = Calling(data["a"]["b"][at])
    inner_data = items(3000)
    expected_inner = their_values(ext_parse, "a.b[*].c.d", inner_data)
    inner = []

    def find_inside():
        inner.append(same_objects(dict_ops.dict_find_all_path(inner_data, "a.b[*].c.d"), expected_inner))

    if how == "own method":
        Calling.action = find_inside
    else:
        held = []

        def refill():
            held.clear()  # the finaliser of the one before runs here
            held.append(Finding(find_inside))

        held.append(Finding(find_inside))
        Calling.action = refill
    theirs = their_values(ext_parse, text, data)
    asked = len(inner)  # as often as jsonpath-ng's own walk calls `get`
    inner.clear()
    mine = dict_ops.dict_find_all_path(data, text)
    assert same_objects(mine, theirs)
    assert asked >= 3 and inner == [True] * asked


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs signal.setitimer")
def test_a_signal_handler_that_finds_during_a_long_walk(parse_with):
    parse_with(paths.parse)
    outer = {"a": {"b": [{"c": [i]} for i in range(300_000)]}}
    inner_data = items(3000)
    expected_outer = [x["c"] for x in outer["a"]["b"]]
    expected_inner = [x["c"]["d"] for x in inner_data["a"]["b"]]
    inner = []
    walking = [False]

    def handler(signum, frame):
        inner.append((walking[0], same_objects(dict_ops.dict_find_all_path(inner_data, "a.b[*].c.d"), expected_inner)))

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        for _ in range(50):  # until the handler has run within a walk
            inner.clear()
            signal.setitimer(signal.ITIMER_REAL, 0.001)
            walking[0] = True
            mine = dict_ops.dict_find_all_path(outer, "a.b[*].c")
            walking[0] = False
            signal.setitimer(signal.ITIMER_REAL, 0)
            assert same_objects(mine, expected_outer)
            if inner and inner[0][0]:
                break
        assert inner == [(True, True)]
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


# ---- memory ----------------------------------------------------------------------------

@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator holds freed memory back")
def test_memory_stays_flat_over_many_walks_of_growing_size(run_python):
    result = run_python("""
        import resource
        from orvel import dict_ops, paths
        dict_ops.parse = paths.parse
        every = [{"c": i, "d": -i} for i in range(400_000)]
        sizes = [int(1000 * 1.5 ** k) for k in range(15)] + [400_000]

        def walk_all():
            for size in sizes:
                data = {"a": {"b": every[:size]}}
                assert len(dict_ops.dict_find_all_path(data, "a.b[*].c")) == size
                assert len(dict_ops.dict_find_all_path(data, "a.b[*]")) == size

        walk_all()
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        for _ in range(5):
            walk_all()
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
    """)
    grown_kib = int(result.stdout)
    assert grown_kib < 4096, f"{grown_kib} KiB more after five more rounds"


# ---- recursion ---------------------------------------------------------------------------

DEEP_FILTERS = ["items[?v > 1]", "items[?@.v > 1].w", "items[*][?@ == 2]", "e[?v]", "x.x.items[?v >= 0][?w]",
                "x.x.items[?@.v > 1].w", "x.items[?v == 1 || (w && (x || @.y))].w", "`this`.items[?v].w"]


@pytest.mark.parametrize("text", DEEP_FILTERS)
def test_a_walk_with_filters_uses_the_recursion_levels_of_jsonpath_ngs_finds(parse_with, text):
    from test_paths_limits import FILTER_DATA, levels_needed

    parse_with(paths.parse_ext)
    data = {**FILTER_DATA, "x": {"x": FILTER_DATA, **FILTER_DATA}}
    theirs = ext_parse(text)

    def mine():
        if dict_ops.dict_find_all_path(data, text) is None:  # the path functions end so on any failure
            raise RecursionError

    assert dict_ops.dict_find_all_path(data, text) == their_values(ext_parse, text, data)
    assert levels_needed(mine) == levels_needed(lambda: [m.value for m in theirs.find(data)])

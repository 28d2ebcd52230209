"""orvel.paths at the limits: recursion, signals, other threads, and changes made
while a call runs.

Each case is compared with jsonpath-ng doing the same, and timings only as
ratios to the time of the same whole call.
"""

import copy
import gc
import inspect
import json
import os
import signal
import statistics
import sys
import threading
import time

import jsonpath_ng.jsonpath as jp
import jsonpath_ng.parser as jparser
import pytest
from jsonpath_ng.parser import parse as jsonpath_parse

from orvel import dict_ops, paths
from paths_support import Raised, assert_same_matches, attempt, canon

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
PARSERS = {"jsonpath-ng": jsonpath_parse, "orvel": paths.parse}


# ---- recursion ---------------------------------------------------------------------

SELF_CONTAINING = """
import json, sys, threading
from jsonpath_ng.parser import parse as jsonpath_parse
from orvel import paths

parse = {"jsonpath-ng": jsonpath_parse, "orvel": paths.parse}[PARSER]
outcomes = {}

def run():
    calls = {
        "find": lambda e: e.find({"a": {"b": 1}}),
        "find_or_create": lambda e: e.find_or_create({"a": {"b": 1}}),
        "update": lambda e: e.update({"a": {"b": 1}}, 2),
        "filter": lambda e: e.filter(lambda v: False, {"a": {"b": 1}}),
    }
    for name, call in calls.items():
        e = parse("a.b")
        e.left = e
        try:
            call(e)
            outcomes[name] = "returned"
        except RecursionError as error:
            outcomes[name] = ["RecursionError", str(error)]

if STACK:
    threading.stack_size(STACK)
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
else:
    run()
print(json.dumps(outcomes))
"""


@pytest.mark.parametrize("mib", [0, 8, 4, 2, 1], ids=lambda mib: f"{mib} MiB thread" if mib else "main thread")
def test_an_expression_that_contains_itself_raises_as_jsonpath_ng_does(run_python, mib):
    outcomes = {}
    for name in PARSERS:
        child = run_python(f"PARSER, STACK = {name!r}, {mib << 20}\n" + SELF_CONTAINING, check=False)
        outcomes[name] = (child.returncode, child.stdout)
    assert outcomes["jsonpath-ng"][0] == 0
    assert outcomes["orvel"] == outcomes["jsonpath-ng"]
    assert json.loads(outcomes["orvel"][1])["find"] == ["RecursionError", "maximum recursion depth exceeded"]


DEEP_ON_A_SMALL_STACK = """
import json, sys, threading
from jsonpath_ng.parser import parse as jsonpath_parse
from orvel import dict_ops, paths

parse = {"jsonpath-ng": jsonpath_parse, "orvel": paths.parse}[PARSER]
outcomes = {}
kept = []  # freed on the main thread: freeing a deep tree takes stack of its own

def run():
    sys.setrecursionlimit(100_000)
    data = 1
    for _ in range(DEPTH):
        data = {"a": data}
    kept.append(data)
    expression = parse(TEXT)
    kept.append(expression)
    calls = {
        "find": lambda: [m.value for m in expression.find(data)],
        "find_or_create": lambda: [m.value for m in expression.find_or_create(data)],
        "update": lambda: expression.update(data, 1) is data,
        "filter": lambda: expression.filter(lambda value: False, data) is data,
    }
    for name, call in calls.items():
        try:
            outcomes[name] = call()
        except RecursionError:
            outcomes[name] = "RecursionError"
    dict_ops.parse = lambda text: expression
    outcomes["dict_find_all_path"] = dict_ops.dict_find_all_path(data, "read")

threading.stack_size(STACK)
thread = threading.Thread(target=run)
thread.start()
thread.join()
print(json.dumps(outcomes))
"""


@pytest.mark.parametrize("text", [
    ".".join(["a"] * 199),
    "a.(" * 198 + "a" + ")" * 198,
    "a.(" * 190 + "(a..a).a" + ")" * 190,
], ids=["a.a.a...", "a.(a.(a...))", "a.(a.(...(a..a)...))"])
def test_a_chain_as_deep_as_a_plan_goes_needs_no_more_stack_than_jsonpath_ng(run_python, text):
    # A plan runs its Child and Descendants steps over frames of its own:
    # however deep the plan, its walk takes no more of the thread's stack,
    # and a small stack with a raised recursion limit gives jsonpath-ng's
    # result, not a RecursionError of orvel's own.
    depth = text.count("a") + 1
    stack = (512 if UNDER_ASAN else 128) * 1024
    outcomes = {}
    for name in PARSERS:
        child = run_python(f"PARSER, TEXT, DEPTH, STACK = {name!r}, {text!r}, {depth}, {stack}\n" + DEEP_ON_A_SMALL_STACK)
        outcomes[name] = json.loads(child.stdout)
    assert outcomes["orvel"] == outcomes["jsonpath-ng"]
    assert "RecursionError" not in outcomes["orvel"].values()


def frame_depth():
    frame, depth = sys._getframe(1), 0
    while frame is not None:
        frame, depth = frame.f_back, depth + 1
    return depth


def levels_needed(call):
    """The fewest levels of recursion above the caller's frame with which `call()` returns."""
    limit = sys.getrecursionlimit()
    low, high = 1, 1200
    while low < high:
        middle = (low + high) // 2
        sys.setrecursionlimit(frame_depth() + middle)
        try:
            call()
            fits = True
        except RecursionError:
            fits = False
        finally:
            sys.setrecursionlimit(limit)
        low, high = (low, middle) if fits else (middle + 1, high)
    return low


def nested(depth, leaf):
    data = leaf
    for _ in range(depth):
        data = {"a": data}
    return data


DOCUMENT = {"a": {"b": [{"c": 1}, {"c": 2}], "x": "y"}, "l": [1, [2, 3]], "t": (1, 2), "e": {}, "f": []}
DEEP_TEXTS = [
    "a", "a,b", "nope", "[0]", "l[5]", "*", "$", "`this`", "a.b", "a.b[*].c", "a.x.c", "l[1][0]", "a.*",
    "a.`this`.b", "a.$", "l[0:1]", "l[::2]", "a..c", "$..b[0]", "*..*", "a.(b.c)", "e.*", "l[*][*]",
    ".".join(["a"] * 60), ".".join(["a"] * 300),  # the longer one read by jsonpath-ng's parser, its tail native
]
def values_of(expression, data):
    """dict_find_all_path(data, text) for the text `expression` was read from: the values route
    where `expression` is orvel's, jsonpath-ng's matches otherwise."""
    parse = dict_ops.parse
    dict_ops.parse = lambda text: expression
    try:
        return dict_ops.dict_find_all_path(data, "read")
    finally:
        dict_ops.parse = parse


CALLS = {
    "find": lambda e, data: e.find(data),
    "find_or_create": lambda e, data: e.find_or_create(data),
    "update": lambda e, data: e.update(data, 5),
    "update with a function": lambda e, data: e.update(data, lambda value, container, key: 5),
    "filter": lambda e, data: e.filter(lambda value: False, data),
}


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
@pytest.mark.parametrize("text", DEEP_TEXTS, ids=lambda text: text if len(text) < 20 else f"{text.count('.') + 1} names")
def test_native_steps_use_the_recursion_levels_of_jsonpath_ngs_methods(text, call):
    data = nested(300, DOCUMENT) if text.startswith("a.a.a") else DOCUMENT
    needed = {}
    for name, parse in PARSERS.items():
        expression = parse(text)
        copies = [copy.deepcopy(data) for _ in range(12)]
        needed[name] = levels_needed(lambda: call(expression, copies.pop()))
    assert needed["orvel"] == needed["jsonpath-ng"]


FILTER_TEXTS = [
    "items[?v > 1]", "items[?@.v > 1].w", "items[?@ > 1]", "items[?!v && w]", "items[?v > 1 || w]",
    "items[?@ > 5 && @.v]", "items[?v == 1 || (w && (x || @.y))]", "items[*][?@ == 2]", "$..[?v]", "e[?v]",
]
FILTER_DATA = {"items": [{"v": 2, "w": 1}, {"v": 0}, {"x": 0, "y": 1}, [1, 2], 3, "a", None], "e": []}


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
@pytest.mark.parametrize("text", FILTER_TEXTS)
def test_native_filters_use_the_recursion_levels_of_jsonpath_ngs_finds(text, call):
    import jsonpath_ng.ext

    needed = {}
    for name, parse in {"orvel": paths.parse_ext, "jsonpath-ng": jsonpath_ng.ext.parse}.items():
        expression = parse(text)
        copies = [copy.deepcopy(FILTER_DATA) for _ in range(12)]
        needed[name] = levels_needed(lambda: call(expression, copies.pop()))
    assert needed["orvel"] == needed["jsonpath-ng"]


def test_a_chain_too_deep_for_jsonpath_ng_finds_nothing_through_the_path_functions(monkeypatch):
    free = sys.getrecursionlimit() - frame_depth()
    results = {}
    for name, parse in PARSERS.items():
        monkeypatch.setattr(dict_ops, "parse", parse)
        for length in range(free - 20, free + 20, 2):
            results.setdefault(name, []).append(dict_ops.dict_find_path(nested(length, "leaf"), ".".join(["a"] * length)))
    assert results["orvel"] == results["jsonpath-ng"]
    assert "leaf" in results["orvel"] and None in results["orvel"]


# ---- the keep decision -------------------------------------------------------------


@pytest.mark.parametrize("grammar", ["base", "extended"])
def test_a_patch_made_and_undone_while_a_text_is_read_is_not_kept(grammar):
    import jsonpath_ng.ext

    ours, theirs = (paths.parse, jsonpath_parse) if grammar == "base" else (paths.parse_ext, jsonpath_ng.ext.parse)
    real = jparser.Fields

    class Blind(real):
        def find(self, datum):
            return []

    def trace(frame, event, arg):
        if event == "call" and frame.f_code.co_name == "p_fields_id":
            jparser.Fields = Blind
        elif event == "return" and frame.f_code.co_name == "parse_token_stream":
            jparser.Fields = real
        return trace

    text = "a\n.b"  # the newline: read by jsonpath-ng's own parser, which runs the trace
    sys.settrace(trace)
    try:
        ours(text)
    finally:
        sys.settrace(None)
        jparser.Fields = real
    data = {"a": {"b": 1}}
    assert_same_matches(ours(text).find(data), theirs(text).find(data))
    assert [match.value for match in ours(text).find(data)] == [1]


def test_a_patch_of_plys_lexer_is_seen_for_new_texts(monkeypatch):
    import jsonpath_ng._ply.lex as lex

    token = lex.Lexer.token

    def shouting(self):
        found = token(self)
        if found is not None and found.type == "ID":
            found.value = found.value.upper()
        return found

    monkeypatch.setattr(lex.Lexer, "token", shouting)
    assert paths.parse("lexed.patched") == jsonpath_parse("lexed.patched")
    assert str(paths.parse("lexed.patched")) == "LEXED.PATCHED"
    monkeypatch.undo()
    assert str(paths.parse("lexed.undone")) == "lexed.undone"


# ---- slices ------------------------------------------------------------------------

HUGE = 2**63 - 1


@pytest.mark.parametrize(
    "text",
    [f"a[4::{HUGE}]", f"a[4::{HUGE}].b", f"a[::{HUGE}]", f"a[-1::-{HUGE}]", f"a[::-{HUGE + 1}]", f"a[{HUGE}::-{HUGE}]",
     f"a[-{HUGE}:{HUGE}:{HUGE}]", f"a[1:{HUGE}:{HUGE - 1}].b"],
)
@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_slices_with_steps_near_the_largest_index(text, call):
    assert paths._native(paths.parse(text))
    data = {"a": [{"b": i} for i in range(8)]}
    (theirs, their_data), (mine, my_data) = [
        (attempt(call, parse(text), copied), copied) for parse, copied in
        ((parse, copy.deepcopy(data)) for parse in PARSERS.values())
    ]
    if isinstance(theirs, list):
        assert [(str(m.full_path), canon(m.value)) for m in mine] == [(str(m.full_path), canon(m.value)) for m in theirs]
    elif isinstance(theirs, Raised):
        assert mine == theirs
    else:
        assert (mine is my_data) == (theirs is their_data)
    assert canon(my_data) == canon(their_data)


# ---- signals and other threads ------------------------------------------------------


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


@pytest.fixture
def interrupting():
    """Arms a timer whose signal runs `action` (by default: raise KeyboardInterrupt) after
    `delay` seconds; yields arm(delay, action). Records when the handler ran."""
    ran = []

    def handler(signum, frame):
        if armed:  # not once the call under test is over
            ran.append(time.perf_counter())
            armed.pop()()

    def interrupt():
        raise KeyboardInterrupt

    armed = []

    def arm(delay, action=interrupt):
        armed.append(action)
        signal.setitimer(signal.ITIMER_REAL, delay)
        return time.perf_counter()

    def disarm():
        signal.setitimer(signal.ITIMER_REAL, 0)
        armed.clear()

    arm.ran = ran
    arm.disarm = disarm
    previous = signal.signal(signal.SIGALRM, handler)
    yield arm
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


@pytest.fixture
def no_gc():
    """The collector off: a full collection among the matches would stop every thread for a while."""
    gc.collect()
    gc.disable()
    yield
    gc.enable()


def long_list(n=100_000):
    return {"a": [{"b": i} for i in range(n)]}


FINDS = {"find": lambda e, data: e.find(data), "values": values_of}

# Run under AddressSanitizer (make asan), whose allocator makes timings unlike a release build's.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs signal.setitimer")
@pytest.mark.parametrize("find", FINDS.values(), ids=FINDS.keys())
@pytest.mark.parametrize("text", ["a[*]", "a[*].b", "$..b", "a[0:]", "$..[0]"])
def test_keyboard_interrupt_reaches_the_caller_of_a_long_find_at_once(interrupting, no_gc, text, find):
    expression = paths.parse(text)
    data = long_list(30_000 if ".." in text and find is not values_of else 100_000)
    assert paths._native(expression)
    full = statistics.median(timed(lambda: find(expression, data)) for _ in range(3))
    for share in (4, 8, 16):  # a shorter delay whenever the find was done before the signal came
        delay = full / share
        start = time.perf_counter()
        returned = False
        try:
            try:
                interrupting(delay)  # armed within: a busy machine may hold the process back past the delay
                find(expression, data)
                returned = True
            finally:
                interrupting.disarm()  # a signal that comes as this runs raises here: caught below
        except KeyboardInterrupt:
            if returned:
                continue
            caught = time.perf_counter()
            break
    else:
        pytest.fail("the find ended before the signal came")
    if SANITIZED:
        return  # the sanitizers slow freeing far more than walking: the bounds below hold for the release build
    # The handler runs at the next check of the loop (within milliseconds: the
    # values route takes a few of them in all, and a busy machine may hold the
    # process back for a few more); the find then ends, once what it made so
    # far is freed.
    assert interrupting.ran[0] - (start + delay) < max(full / 20, 0.02)
    assert caught - interrupting.ran[0] < full / 2


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs signal.setitimer")
@pytest.mark.parametrize("text", ["a[*].b", "a[*]"])
def test_an_interrupted_update_leaves_each_element_written_or_not(interrupting, text):
    expression = paths.parse(text)
    probe = long_list()
    full = timed(lambda: expression.update(probe, "new"))
    for share in (3, 6, 12, 24):  # a shorter delay whenever the update was done before the signal came
        data = long_list()
        try:
            try:
                interrupting(full / share)
                expression.update(data, "new")
            finally:
                interrupting.disarm()  # a signal that comes as this runs raises here: caught below
        except KeyboardInterrupt:
            break
    assert interrupting.ran
    written = [element == "new" if text == "a[*]" else element["b"] == "new" for element in data["a"]]
    done = written.index(False) if False in written else len(written)
    assert not any(written[done:])
    untouched = [{"b": i} for i in range(len(data["a"]))]
    assert data["a"][done:] == untouched[done:]


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs signal.setitimer")
@pytest.mark.parametrize(
    ("text", "data", "change", "expected"),
    [
        ("*", lambda: {str(i): i for i in range(300_000)}, lambda data: data.update(extra=1),
         Raised(RuntimeError("dictionary changed size during iteration"))),
        ("$..x", lambda: {str(i): i for i in range(100_000)}, lambda data: data.update(extra=1),
         Raised(RuntimeError("dictionary changed size during iteration"))),
        ("[0:]", lambda: list(range(300_000)), lambda data: data.clear(), Raised(IndexError("list index out of range"))),
    ],
    ids=["wildcard on a dict", "descendants of a dict", "slice of a list"],
)
@pytest.mark.parametrize("find", FINDS.values(), ids=FINDS.keys())
def test_a_change_made_by_a_signal_handler_during_a_find_is_met_as_jsonpath_ngs_loop_meets_it(
    interrupting, text, data, change, expected, find
):
    expected = expected if find is not values_of else None  # dict_find_all_path: None for any Exception
    expression = paths.parse(text)
    probe = data()
    full = min(timed(lambda: find(expression, probe)) for _ in range(3))
    for share in (4, 8, 16, 32):  # a shorter delay whenever the find was done before the change came
        value = data()
        interrupting(full / share, lambda: change(value))
        try:
            outcome = attempt(find, expression, value)
        finally:
            interrupting.disarm()
        if outcome == expected:
            break
    assert outcome == expected
    assert interrupting.ran


def test_a_list_cut_short_by_a_signal_handler_ends_a_wildcard_where_it_ends(interrupting):
    expression = paths.parse("[*]")
    probe = list(range(300_000))
    full = min(timed(lambda: expression.find(probe)) for _ in range(3))
    for share in (4, 8, 16, 32):  # a shorter delay whenever the find was done before the cut came
        value = list(range(300_000))
        interrupting(full / share, lambda: value.__delitem__(slice(len(value) // 2, None)))
        try:
            found = expression.find(value)
        finally:
            interrupting.disarm()
        if len(found) < 300_000:
            break
    assert interrupting.ran
    # What was matched before the cut stays; nothing after the cut is matched.
    assert len(value) <= len(found) < 300_000
    assert [match.value for match in found] == list(range(len(found)))


def test_another_thread_runs_during_a_long_find(no_gc):
    expression = paths.parse("a[*].b")
    data = long_list()
    full = statistics.median(timed(lambda: expression.find(data)) for _ in range(3))
    beats = []
    stop = threading.Event()

    def beat():
        while not stop.is_set():
            beats.append(time.perf_counter())
            sum(range(200))

    thread = threading.Thread(target=beat)
    thread.start()
    try:
        while not beats:
            time.sleep(0.001)
        start = time.perf_counter()
        found = expression.find(data)  # kept: freeing the matches is no part of the find
        end = time.perf_counter()
    finally:
        stop.set()
        thread.join()
    during = [start] + [t for t in beats if start < t < end] + [end]
    del found
    longest_wait = max(b - a for a, b in zip(during, during[1:]))
    assert longest_wait < min(end - start, full) / 4


# ---- changes made from inside a callback ---------------------------------------------


@pytest.mark.parametrize("method", ["update", "filter"])
def test_a_callback_that_changes_the_expression_is_seen_for_the_remaining_matches(method):
    outcomes = []
    for parse in PARSERS.values():
        expression = parse("a[*].b")
        data = {"a": [{"b": i, "c": -i} for i in range(4)]}
        seen = []

        def callback(*args):
            seen.append(args[0])
            if len(seen) == 2:
                expression.right = jp.Fields("c")
            return 10 if method == "update" else False

        right = expression.right
        try:
            if method == "update":
                expression.update(data, callback)
            else:
                expression.filter(callback, data)
        finally:
            expression.right = right  # orvel's expression is the one kept for the text
        outcomes.append((seen, data))
    assert outcomes[0] == outcomes[1]
    assert outcomes[1][0] == [0, 1, -2, -3]


@pytest.mark.parametrize("method", ["update", "filter"])
def test_a_callback_that_patches_jsonpath_ngs_fields_is_seen_for_the_remaining_matches(method, monkeypatch):
    target = "_update_base" if method == "update" else "filter"
    original = getattr(jp.Fields, target)
    outcomes = []
    for parse in PARSERS.values():
        expression = parse("a[*].b")
        data = {"a": [{"b": i} for i in range(4)]}
        seen = []

        def patched(self, *args, **kwargs):
            seen.append("patched")
            return original(self, *args, **kwargs)

        def callback(*args):
            seen.append(args[0])
            if len(seen) == 1:
                monkeypatch.setattr(jp.Fields, target, patched)
            return 10 if method == "update" else False

        if method == "update":
            expression.update(data, callback)
        else:
            expression.filter(callback, data)
        monkeypatch.undo()
        outcomes.append((seen, data))
    assert outcomes[0] == outcomes[1]
    assert "patched" in outcomes[1][0]


def test_an_update_asks_whether_the_value_is_callable_for_each_field():
    outcomes = []
    for parse in PARSERS.values():

        class Once:
            def __call__(self, value, container, key):
                del Once.__call__
                return "called"

        value = Once()
        data = {"a": 1, "b": 2}
        parse("a,b").update(data, value)
        outcomes.append((data["a"], data["b"] is value))
    assert outcomes[0] == outcomes[1] == ("called", True)


# ---- calls that do not match parse's parameters ------------------------------------------


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [((), {}), (("a", "b"), {}), (("a", "b", "c"), {}), ((), {"s": "a"}), (("a",), {"string": "a"}),
     ((), {"string": "a", "other": 1}), ((), {"string": "a"})],
)
def test_parse_called_wrongly_says_what_jsonpath_ngs_parse_says(args, kwargs):
    outcomes = [attempt(lambda: parse(*args, **kwargs)) for parse in PARSERS.values()]
    assert outcomes[1] == outcomes[0]
    assert inspect.signature(paths.parse) == inspect.signature(lambda string: None)


class Key:
    """A dict key that counts the calls of its `__hash__` and `__eq__`."""

    calls = 0

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        Key.calls += 1
        return hash(self.name)

    def __eq__(self, other):
        Key.calls += 1
        return isinstance(other, Key) and other.name == self.name


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # jsonpath-ng's own, for `|`
def test_descendants_of_deep_data_give_jsonpath_ngs_values():
    # A union below `..` runs jsonpath-ng's own find on a datum made for a place
    # thousands of levels deep, with all its contexts.
    data = nested(20_000, {"b": 1})
    expected = [match.value for match in jsonpath_parse("$..(b|zz)").find(data)]
    assert values_of(paths.parse("$..(b|zz)"), data) == expected == [1]


@pytest.mark.parametrize("find", FINDS.values(), ids=FINDS.keys())
def test_descendants_hash_no_key_when_the_loop_checks_its_pace(find):
    # Many members, so that the native walk checks its pace (signals, other
    # threads) in the middle of a dict: it reads on by position, as
    # `reversed(d.items())` does, never by key.
    data = {"d": {Key(i): {"c": i} for i in range(5000)}}
    Key.calls = 0
    found = find(paths.parse("$..c"), data)
    assert Key.calls == 0
    values = found if find is values_of else [match.value for match in found]
    assert values == [match.value for match in jsonpath_parse("$..c").find(data)]
    assert Key.calls == 0

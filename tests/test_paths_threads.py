"""orvel.paths used from 8 threads at once, and re-entered from inside its own calls.

Every result is compared with jsonpath-ng's; nothing may crash, hang, or mix up
the texts of different callers.
"""

import copy
import gc
import sys
import threading
import time
import warnings

import pytest
from jsonpath_ng.parser import parse as real_parse

from orvel import paths
from paths_support import Raised, assert_same_matches, attempt, canon, relative

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")

THREADS = 8
SECONDS = 2.0

SHARED_TEXTS = [
    "a.b[2].c",
    "a.b[*].c",
    "$..c",
    "a.b[0:2]",
    "a.*",
    "x.y.z",
    "a.b[-1].d",
    "a.b where c",
    "a.b[*] wherenot d",
    "`this`.a.b[1].`parent`",
    "a | y",
    "'x y'.z",
    "a[",
    "a.b.`nope`",
    "a..\n..c",
]


def document():
    return {"a": {"b": [{"c": 0}, {"c": 1}, {"c": 2, "d": 9}], "x": 1}, "y": 2, "x y": {"z": [3]}, "items": [{"name": n} for n in range(5)]}


def compare(text, data, failures, expected_expression=None, create=True):
    """paths.parse(text) against jsonpath-ng on `data`: parse, find, and update on copies
    (after find_or_create if `create`)."""
    try:
        mine = attempt(paths.parse, text)
        theirs = expected_expression if expected_expression is not None else attempt(real_parse, text)
        if isinstance(theirs, Raised) or isinstance(mine, Raised):
            assert mine == theirs
            return
        assert mine == theirs and str(mine) == str(theirs)
        assert_same_matches(attempt(mine.find, data), attempt(theirs.find, data))
        changed = []
        for expression in (mine, theirs):
            copied = copy.deepcopy(data)
            memo = {}
            if create:
                expression.find_or_create(copied)
            result = attempt(expression.update, copied, 7)
            changed.append((relative(result, copied, 7, memo), canon(copied, memo)))
        assert changed[0] == changed[1]
    except Exception as error:  # noqa: BLE001 - recorded for the main thread to report
        failures.append((text, repr(error)))


@pytest.fixture
def frequent_switches():
    """Threads switch every microsecond, so that they meet inside each other's calls."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def test_eight_threads_with_shared_and_distinct_texts_get_jsonpath_ng_s_results(frequent_switches):
    expected = {text: attempt(real_parse, text) for text in SHARED_TEXTS}
    shared_data = document()  # only read by every thread
    failures = []
    counts = [0] * THREADS
    barrier = threading.Barrier(THREADS)

    def work(number):
        own = document()
        barrier.wait()
        deadline = time.monotonic() + SECONDS
        i = 0
        while time.monotonic() < deadline:
            text = SHARED_TEXTS[i % len(SHARED_TEXTS)]
            compare(text, shared_data if i % 2 else own, failures, expected[text])
            # texts no other thread reads, each new: every one of them misses the cache
            distinct = number * 1_000_000 + i
            compare(f"items[{distinct % 7 - 3}].name", own, failures)
            compare(f"items[{distinct}].name", own, failures, create=False)
            compare(f"items[{distinct}].name where x{number}", own, failures, create=False)
            compare(f"items[{distinct}", own, failures)  # rejected, each with its own message
            i += 1
        counts[number] = i

    threads = [threading.Thread(target=work, args=(n,)) for n in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert not any(thread.is_alive() for thread in threads)
    assert failures == []
    assert all(count > 0 for count in counts)


def test_a_parse_inside_a_warning_hook_of_a_parse_gets_its_own_result():
    # `|` warns while it is being read: the hook runs in the middle of that reading
    inner = []
    depth = [0]

    def hook(message, category, filename, lineno, file=None, line=None):
        if depth[0] < 2:  # the inner `|` warns too: one level of that, then no more
            depth[0] += 1
            try:
                for text in ("c | d", "z[", f"items[{len(inner)}].name", "a.b[2].c"):
                    inner.append((text, attempt(paths.parse, text), attempt(real_parse, text)))
            finally:
                depth[0] -= 1

    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = hook
        for n in range(5):
            text = f"a.b[{n}] | y"
            mine, theirs = paths.parse(text), real_parse(text)
            assert mine == theirs and str(mine) == str(theirs)
            data = document()
            assert_same_matches(mine.find(data), theirs.find(data))
    assert inner
    for text, mine, theirs in inner:
        if isinstance(theirs, Raised):
            assert mine == theirs, text
        else:
            assert mine == theirs and str(mine) == str(theirs), text


def test_a_parse_from_a_garbage_collection_during_a_parse_gets_its_own_result():
    inner = []

    def collected(phase, info):
        if phase == "start" and len(inner) < 200:
            text = f"g[{len(inner)}].h" if len(inner) % 2 else f"g[{len(inner)}"
            inner.append((text, attempt(paths.parse, text), attempt(real_parse, text)))

    threshold = gc.get_threshold()
    gc.callbacks.append(collected)
    gc.set_threshold(1)  # a collection at nearly every allocation of a container
    try:
        outer = []
        for n in range(50):
            for text in (f"items[{n}].name", f"a.b[{n}:{n + 2}]", f"items[{n}", f"a | b{n}"):
                outer.append((text, attempt(paths.parse, text)))
    finally:
        gc.set_threshold(*threshold)
        gc.callbacks.remove(collected)
    assert inner
    for text, mine, theirs in inner + [(text, mine, attempt(real_parse, text)) for text, mine in outer]:
        if isinstance(theirs, Raised):
            assert mine == theirs, text
        else:
            assert mine == theirs and str(mine) == str(theirs), text


def test_callbacks_of_update_and_filter_may_use_the_same_expression():
    data = document()
    text = "a.b[*].c"

    def run(parse):
        copied = copy.deepcopy(data)
        seen = []

        def value(current, container, key):
            seen.append([m.value for m in parse(text).find(copied)])
            return current + 10

        def unwanted(current):
            seen.append(len(parse(text).find(copied)))
            return current == 11

        parse(text).update(copied, value)
        parse(text).filter(unwanted, copied)
        return canon(copied), seen

    assert run(paths.parse) == run(real_parse)

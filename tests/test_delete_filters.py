"""dict_delete_path where the removal pass on the caller's expression cannot see
the marker (a filter, `where`, `parent`): the chosen entry goes at its own place.

Each case runs with every parse that reads its grammar bound as `dict_ops.parse`:
orvel's and jsonpath-ng's own, which must leave the same data.
"""

import copy
import gc
import random
import types
import warnings
from collections import UserDict

import jsonpath_ng.ext.parser as ext_parser
import jsonpath_ng.parser as base_parser
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import orvel.dict_ops as dict_ops
import orvel.paths as paths
from orvel.dict_ops import dict_delete_path

BASE = {"paths.parse": paths.parse, "jsonpath_ng.parser.parse": base_parser.parse}
EXTENDED = {"paths.parse_ext": paths.parse_ext, "jsonpath_ng.ext.parser.parse": ext_parser.parse}


class Index:
    """An index equal to each of the given counts."""

    def __init__(self, *counts):
        self.counts = counts

    def __eq__(self, other):
        return other in self.counts

    def __repr__(self):
        return f"Index{self.counts}"


def priced(*prices):
    return {"items": [{"p": p} for p in prices]}


FILTERS = [
    # (data, path, index, the data after)
    (priced(1, 200, 300), "items[?p > 100]", 1, priced(1, 300)),
    (priced(1, 200, 300), "items[?p > 100]", 2, priced(1, 200)),
    (priced(1, 200, 300), "items[?p > 100]", 3, priced(1, 200, 300)),  # one past the last
    (priced(150, 1, 200, 2, 300), "items[?p > 100]", 2, priced(150, 1, 2, 300)),
    (priced(150, 1, 200, 2, 300), "items[?p > 100]", 3, priced(150, 1, 200, 2)),  # the last
    (priced(1, 200, 300), "items[?p > 100]", 0, priced(1, 200, 300)),
    (priced(1, 200, 300), "items[?p > 100]", -1, priced(1, 200, 300)),
    # the 2nd text, recorded at the first find, names 400 once 200 has gone: it goes back
    (priced(1, 200, 300, 400), "items[?p > 100]", Index(1, 2), priced(1, 300, 400)),
    (priced(200, 300, 1), "items[?p > 100]", Index(1, 2), priced(300, 1)),  # {"p": 1} never matched
    (priced(200, 300, 400), "items[?p > 100]", Index(1, 3), priced(300, 400)),  # the 3rd text names nothing
    (
        {"l": [{"n": "a"}, {"n": "b"}, {"n": "c"}, {"n": "b"}]},
        "l[?n == 'b']",
        2,
        {"l": [{"n": "a"}, {"n": "b"}, {"n": "c"}]},
    ),
    (
        {"l": [{"p": 200, "q": 2}, {"p": 200, "q": 1}, {"p": 5, "q": 1}]},
        "l[?p > 100 && q == 1]",
        1,
        {"l": [{"p": 200, "q": 2}, {"p": 5, "q": 1}]},
    ),
    (priced(1, 200, 300), "items[?p < 10 || p > 250]", 2, priced(1, 200)),
    (priced(1, 200, 300), "items[?(@.p > 100)]", 1, priced(1, 300)),
    ({"a": [1, 2, 3]}, "a[?@ > 1]", 2, {"a": [1, 2]}),
    ([{"p": 1}, {"p": 200}], "$[?p > 100]", 1, [{"p": 1}]),  # the data itself a list
    # a filter under `..`: the third match is the first of the second order
    (
        {"o": [priced(1, 200, 300), priced(400, 2)]},
        "$..items[?p > 100]",
        3,
        {"o": [priced(1, 200, 300), priced(2)]},
    ),
    # a dict of dicts: the filter runs over the values, the key goes
    (
        {"items": {"x": {"p": 1}, "y": {"p": 200}, "z": {"p": 300}}},
        "items[?p > 100]",
        2,
        {"items": {"x": {"p": 1}, "y": {"p": 200}}},
    ),
    # a field under a filter: the pass on the expression removes it already
    (priced(1, 200, 300), "items[?p > 100].p", 2, {"items": [{"p": 1}, {"p": 200}, {}]}),
]

WHERE = [
    ({"x": {"f": 1}, "y": {"g": 1}, "z": {"f": 2}}, "$.* where f", 2, {"x": {"f": 1}, "y": {"g": 1}}),
    ({"x": {"f": 1}, "y": {"g": 1}, "z": {"f": 2}}, "$.* wherenot f", 1, {"x": {"f": 1}, "z": {"f": 2}}),
    ({"a": {"b": 1}, "c": 2, "e": 3}, "a where b", 1, {"c": 2, "e": 3}),
    ({"a": {"b": 1}, "c": 2, "e": 3}, "a.b.`parent`", 1, {"c": 2, "e": 3}),
    ({"l": [{"k": 1}, {"j": 1}, {"k": 2}]}, "l[*] where k", 2, {"l": [{"k": 1}, {"j": 1}]}),
    # the 2nd text names {"j": 1} once {"k": 1} has gone: it goes back
    ({"l": [{"k": 1}, {"k": 2}, {"j": 1}]}, "l[*] where k", Index(1, 2), {"l": [{"k": 2}, {"j": 1}]}),
    # keys do not move: each chosen entry of a dict goes
    ({"x": {"f": 1}, "y": {"f": 2}, "z": {"g": 1}}, "$.* where f", Index(1, 2), {"z": {"g": 1}}),
    # `parent` of several matches: the first pass reaches a sibling, whose Parent has no
    # filter (NotImplementedError), which ends the deletion: nothing is removed
    ({"a": [{"b": 1}, {"b": 2}]}, "a[*].b.`parent`", 1, {"a": [{"b": 1}, {"b": 2}]}),
    ({"a": [{"b": 1}, {"b": 2}]}, "a[*].b.`parent`", 2, {"a": [{"b": 1}, {"b": 2}]}),
    # a match that its full path cannot remove (the field filter skips a UserDict) goes back
    ({"u": UserDict({"a": {"b": 1}})}, "u.a where b", 1, {"u": UserDict({"a": {"b": 1}})}),
]


def deleted(parse, data, path, index, monkeypatch):
    monkeypatch.setattr(dict_ops, "parse", parse)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        assert dict_delete_path(data, path, index) is data
    return data


@pytest.mark.parametrize("parse", EXTENDED.values(), ids=EXTENDED.keys())
@pytest.mark.parametrize(("data", "path", "index", "after"), FILTERS + WHERE)
def test_a_filtered_delete_removes_the_chosen_entry(parse, data, path, index, after, monkeypatch):
    assert deleted(parse, copy.deepcopy(data), path, index, monkeypatch) == after


@pytest.mark.parametrize("parse", BASE.values(), ids=BASE.keys())
@pytest.mark.parametrize(("data", "path", "index", "after"), WHERE)
def test_a_where_delete_removes_the_chosen_entry(parse, data, path, index, after, monkeypatch):
    assert deleted(parse, copy.deepcopy(data), path, index, monkeypatch) == after


@pytest.mark.parametrize("parse", EXTENDED.values(), ids=EXTENDED.keys())
def test_the_entries_left_are_the_callers_own_objects(parse, monkeypatch):
    items = [{"p": 1}, {"p": 200}, {"p": 300}]
    data = {"items": list(items)}
    deleted(parse, data, "items[?p > 100]", 1, monkeypatch)
    assert [id(item) for item in data["items"]] == [id(items[0]), id(items[2])]


class Recording:
    """A parse that records its texts, and whose expression read from `failing` raises in `filter`."""

    def __init__(self, parse, failing=None):
        self.parse, self.failing, self.texts = parse, failing, []

    def __call__(self, text):
        self.texts.append(text)
        expression = self.parse(text)
        if text != self.failing:
            return expression
        failing = types.SimpleNamespace(find=expression.find, update=expression.update)
        failing.find_or_create = expression.find_or_create

        def filter(fn, data):
            raise KeyboardInterrupt("in the second pass")

        failing.filter = filter
        return failing


@pytest.mark.parametrize("parse", EXTENDED.values(), ids=EXTENDED.keys())
def test_the_second_pass_is_addressed_by_the_full_path_text(parse, monkeypatch):
    recording = Recording(parse)
    data = priced(1, 200, 300)
    deleted(recording, data, "items[?p > 100]", 2, monkeypatch)
    assert data == priced(1, 200)
    texts = recording.texts
    assert texts[0] == texts[-4] == "items[?p > 100]"  # the matches, then the first pass
    # the check that the marker stands, the pass at its place, the check that it is gone
    assert texts[-3:] == ["$.items.[2]"] * 3


@pytest.mark.parametrize("parse", EXTENDED.values(), ids=EXTENDED.keys())
def test_a_place_that_no_longer_holds_the_match_gets_no_second_pass(parse, monkeypatch):
    recording = Recording(parse)
    data = priced(200, 300, 1)
    last = data["items"][2]
    deleted(recording, data, "items[?p > 100]", Index(1, 2), monkeypatch)
    assert data == priced(300, 1) and data["items"][1] is last
    texts = recording.texts
    # the first pass, then the check that the marker stands and the write that puts {"p": 1} back
    assert texts[-3:] == ["items[?p > 100]", "$.items.[1]", "$.items.[1]"]


def test_where_the_first_pass_removes_the_marker_there_is_no_second(monkeypatch):
    recording = Recording(paths.parse)
    data = {"a": [1, 2, 3]}
    deleted(recording, data, "a[*]", 2, monkeypatch)
    assert data == {"a": [1, 3]}
    assert recording.texts.count("a[*]") == 2
    assert recording.texts[-1] == "$.a.[1]"  # the check after the pass; no pass at the place


@pytest.mark.parametrize("parse", EXTENDED.values(), ids=EXTENDED.keys())
def test_a_second_pass_that_raises_puts_the_former_value_back(parse, monkeypatch):
    data = priced(1, 200, 300, 400)
    chosen = data["items"][1]
    deleted(Recording(parse, failing="$.items.[1]"), data, "items[?p > 100]", Index(1, 2), monkeypatch)
    # the deletion ends there: the second chosen match is not reached
    assert data == priced(1, 200, 300, 400) and data["items"][1] is chosen


@pytest.mark.parametrize("parse", EXTENDED.values(), ids=EXTENDED.keys())
def test_an_entry_that_holds_the_marker_string_is_an_entry_like_any_other(parse, monkeypatch):
    data = {"l": ["zq_delete", 5, "zq_delete"]}
    deleted(parse, data, "l[?@ == 5]", 1, monkeypatch)
    assert data == {"l": ["zq_delete", "zq_delete"]}


# ---- against the Python loop that the deletion stands for ------------------------------

_MARKER = object()


def _place(parse, json, full_path):
    matches = list(parse(full_path).find(json))
    if len(matches) == 1 and "$.%s" % (matches[0].full_path,) == full_path:
        return matches[0]
    return None


def _put_back(former, value, container, key):
    container[key] = former
    return former


def _unmark(parse, json, full_path, former):
    try:
        now = _place(parse, json, full_path)
        if now is not None and now.value is _MARKER:
            dict_ops.dict_update_path(json, full_path, types.MethodType(_put_back, former))
    except BaseException:
        pass


def _remove_left(parse, json, full_path):
    try:
        now = _place(parse, json, full_path)
    except BaseException:
        return False
    if now is None or now.value is not _MARKER:
        return False
    parse(full_path).filter(lambda x: x is _MARKER, json)
    return True


def python_delete(parse, json, path, index=1):
    try:
        number = 1
        for i in parse(path).find(json):
            if number == index:
                full_path = "$.%s" % (i.full_path,)
                here = _place(parse, json, full_path)
                if here is not None:
                    own = here.value is i.value
                    dict_ops.dict_update_path(json, full_path, _MARKER)
                    left = True
                    try:
                        parse(path).filter(lambda x: x is _MARKER, json)
                        if own:
                            left = _remove_left(parse, json, full_path)
                    finally:
                        if left:
                            _unmark(parse, json, full_path, here.value)
            number += 1
    except BaseException:
        pass
    return json


KEYS = ["a", "b", "p"]
records = st.dictionaries(
    st.sampled_from(KEYS), st.one_of(st.integers(0, 3), st.sampled_from(KEYS)), min_size=1, max_size=3
)
documents = st.recursive(
    records,
    lambda inner: st.one_of(
        st.lists(inner, min_size=1, max_size=4), st.dictionaries(st.sampled_from(KEYS), inner, min_size=1, max_size=3)
    ),
    max_leaves=12,
)
texts = st.tuples(
    st.sampled_from(["$.a", "$.a", "$..a", "$.*", "$", "$.a[*]", "$.*.*"]),
    st.sampled_from(
        ["[?p > 1]", "[?p == 2]", "[?@ > 1]", "[?a]", "[?p > 0 && a == 1]", "[?p < 1 || p > 2]", "[*]", ".*"]
    ),
    st.sampled_from(["", "", "", ".p", "[0]"]),
).map("".join)


@settings(max_examples=300, deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow])
@given(data=st.fixed_dictionaries({"a": documents}, optional={"b": documents}), path=texts, index=st.integers(1, 3))
def test_every_parse_deletes_as_the_python_loop_does(data, path, index):
    expected = python_delete(ext_parser.parse, copy.deepcopy(data), path, index)
    saved = dict_ops.parse
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            for parse in EXTENDED.values():
                dict_ops.parse = parse
                assert dict_delete_path(copy.deepcopy(data), path, index) == expected, (path, parse)
    finally:
        dict_ops.parse = saved


# ---- when the values go -------------------------------------------------------------

freed = []


class Value:
    def __init__(self, n):
        self.n = n

    def __del__(self):
        freed.append(self.n)


SHAPES = {
    "list": lambda: {"a": [Value(0), Value(1), Value(2)]},
    "dict": lambda: {"a": {"x": Value(0), "y": Value(1), "z": Value(2)}},
    "list of dicts": lambda: {"a": [{"b": Value(0)}, {"b": Value(1)}, {"b": Value(2)}]},
    "top": lambda: {"a": Value(0), "b": Value(1), "c": Value(2)},
}


@pytest.mark.parametrize("index", [1, 2, Index(1, 2), Index(1, 3), Index(1, 2, 3), Index(2, 3)], ids=repr)
@pytest.mark.parametrize(
    ("shape", "path"),
    [
        ("list", "a[*]"),
        ("list", "$..*"),
        ("dict", "a.*"),
        ("dict", "*.*"),
        ("list of dicts", "a[*].b"),
        ("list of dicts", "$..b"),
        ("list of dicts", "a[?b]"),
        ("top", "*"),
    ],
)
def test_values_are_freed_in_the_python_loops_order(shape, path, index, monkeypatch):
    def order(delete):
        freed.clear()
        delete(SHAPES[shape](), path, index)
        gc.collect()
        return list(freed)

    expected = order(lambda *args: python_delete(ext_parser.parse, *args))
    for parse in [*BASE.values(), *EXTENDED.values()] if "?" not in path else EXTENDED.values():
        monkeypatch.setattr(dict_ops, "parse", parse)
        assert order(dict_delete_path) == expected, parse


# ---- many orders --------------------------------------------------------------------


def orders(count, start=2000):
    rng = random.Random(start)  # the same prices on every run
    return {
        "orders": [
            {
                "id": n,
                "customer": {"name": f"c{n}", "address": {"city": rng.choice(["Lyon", "Oslo", "Lima"])}},
                "items": [{"sku": f"s{n}-{k}", "price": rng.randint(1, 300)} for k in range(rng.randint(1, 6))],
            }
            for n in range(count)
        ]
    }


@pytest.mark.parametrize("parse", EXTENDED.values(), ids=EXTENDED.keys())
def test_the_second_item_priced_over_100_goes(parse, monkeypatch):
    data = orders(200)
    expected = copy.deepcopy(data)
    over = [(o, k) for o, order in enumerate(expected["orders"]) for k, item in enumerate(order["items"])
            if item["price"] > 100]
    o, k = over[1]
    del expected["orders"][o]["items"][k]
    deleted(parse, data, "$.orders[*].items[?price > 100]", 2, monkeypatch)
    assert data == expected
    assert len(dict_ops.dict_find_all_path(data, "$.orders[*].items[?price > 100]")) == len(over) - 1

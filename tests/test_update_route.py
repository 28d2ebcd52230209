"""dict_update_path with `paths.parse` bound, against the same call with jsonpath-ng's own parse bound.

dict_update_path runs `parse(path).find_or_create(json)` then `.update(json, value)`; with
`paths.parse` bound both go through one route of the expression (one walk along a chain of
single names and indices on plain data). Every case runs on fresh data under both parsers and
compares what a caller can see: the data after (its structure, which parts are one object), and
a log of every call into the caller's code (callable values, keys' __eq__, finalisers, a list
value's pop), with what each saw when it ran (its arguments, the data, the recursion room left).
"""

import ctypes
import re
import sys
from collections import UserDict

import jsonpath_ng.parser
import pytest
from jsonpath_ng.jsonpath import NOT_SET

from orvel import dict_ops, paths
from orvel.dict_ops import dict_update_path
from paths_support import canon

PARSERS = {"orvel": paths.parse, "jsonpath-ng": jsonpath_ng.parser.parse}


def room():
    """How many more frames fit below the caller's before RecursionError."""

    def down(depth):
        try:
            return down(depth + 1)
        except RecursionError:
            return depth

    return down(0)


def run(parse, make, path, value_of):
    """dict_update_path(data, path, value) with `parse` bound: (data after, log, returned is data).

    `make(log)` and `value_of(log)` build the data and the value afresh for each run; the
    log starts empty once they are built, so only the call's own events are compared."""
    log = []
    data = make(log)
    value = value_of(log)
    del log[:]
    bound, dict_ops.parse = dict_ops.parse, parse
    try:
        returned = dict_update_path(data, path, value)
    finally:
        dict_ops.parse = bound
    del value
    # A copy: the data may hold itself (a Tracked holds its holder), and a collection
    # during a later run would log its finaliser into this log
    return canon(data), list(log), returned is data


def assert_same(make, path, value_of):
    mine, theirs = (run(parse, make, path, value_of) for parse in PARSERS.values())
    assert mine == theirs
    return mine


# ---- names, indices, padding, values of every kind ----------------------------------------


def small(log):
    return {"a": {"b": [{"c": 0}, {"c": 1}, {"c": 2, "d": 9}], "x": 1}, "y": 2, "l": [0, 1, {"k": 1}],
            "t": ({"k": 1}, 2), "e": {}, "n": None, "u": UserDict({"k": 1}), "s": NOT_SET}


PATHS = [
    "a.x", "a.b[2].c", "a.b[2].d", "a.b[0]", "y", "x", "x.y.z", "a.b[2].new.deeper", "$.a.x", "$.q.r",
    "a.`this`.x", "`this`.a.x",
    # indices: negative, past the end (the list padded with {}), out of range below
    "a.b[-1].c", "a.b[-3].c", "a.b[-4].c", "a.b[5].c", "a.b[5]", "l[1]", "l[-1]", "l[4]", "l[2].k", "[0]",
    # names and indices where the value is of the other kind, or of no kind a leaf goes into
    "l.k", "a.x.c", "y[0]", "a.b.c", "n.k", "n[0]", "e[0]", "e[2].k", "a[0]",
    # a tuple: read, but neither written nor padded (the pad raises and update never runs)
    "t[0].k", "t[1]", "t[0]", "t[5]", "t[5].k",
    # a UserDict part-way and at the end; a name bound to NOT_SET is made a new {}
    "u.k", "u.z.w", "u", "s.k", "s",
    # more than one value per leaf, and a chain longer than a walk on values takes
    "a['x','y']", "a.b[0,2].c", "a.b[*].c", "a.b[0:2].c", "a..c", ".".join(["z"] * 20),
]


def callable_value(returns):
    def make(log):
        def val(old, container, key):
            log.append(("val", canon(old), type(container).__name__, key, returns))
            return returns

        return val

    return make


class Popper(list):
    """A list value whose pop records each call."""

    log = None

    def pop(self, index=-1):
        Popper.log.append(("pop", index))
        return super().pop(index)


def popper(log):
    Popper.log = log
    return Popper([10, 20, 30])


class Disguised:
    """A value whose `__class__` logs each time it is asked for (isinstance asks for it)."""

    def __init__(self, log):
        self.log = log

    @property
    def __class__(self):
        self.log.append(("__class__",))
        return Disguised

    def __repr__(self):
        return "Disguised()"


VALUES = {
    "5": lambda log: 5,
    "None": lambda log: None,
    "a dict": lambda log: {"new": [1]},
    "a list": lambda log: [10, 20],
    "a list subclass": popper,
    "a tuple": lambda log: (1, 2),
    "callable -> 7": callable_value(7),
    "callable -> None": callable_value(None),
    "a class": lambda log: UserDict,
    "an object with a __class__ of its own": Disguised,
}


@pytest.mark.parametrize("value", VALUES.values(), ids=VALUES.keys())
@pytest.mark.parametrize("path", PATHS)
def test_an_update_is_what_jsonpath_ngs_two_calls_do(path, value):
    assert_same(small, path, value)


def test_the_route_pads_sets_and_creates_as_jsonpath_ng_does():
    # A few outcomes spelled out, so that a fault both sides shared would not pass unseen.
    data = small(None)
    dict_ops.parse, bound = paths.parse, dict_ops.parse
    try:
        dict_update_path(data, "a.b[-4].c", 6)  # out of range: nothing made, nothing written
        dict_update_path(data, "a.b[4].c", 5)
        dict_update_path(data, "x.y.z", 1)
        dict_update_path(data, "l[-1]", "last")
        dict_update_path(data, "s", 3)
    finally:
        dict_ops.parse = bound
    assert data["a"]["b"] == [{"c": 0}, {"c": 1}, {"c": 2, "d": 9}, {}, {"c": 5}]
    assert data["x"] == {"y": {"z": 1}}
    assert data["l"] == [0, 1, "last"]
    assert data["s"] == 3


def test_a_list_value_is_popped_one_item_per_index():
    mine = assert_same(small, "a.b[0,1]", popper)
    assert mine[1] == [("pop", 0), ("pop", 0)]


# ---- keys whose __eq__ and __hash__ run Python code --------------------------------------


class Key:
    """A key that stands beside the name `name` in a dict: the same hash, so every lookup of
    the name compares the two; each __eq__ and __hash__ is logged, `equal` says whether
    it is the name, and `then` runs at the first comparison."""

    def __init__(self, log, name, equal, then=None):
        self.log, self.name, self.equal, self.then = log, name, equal, then

    def __hash__(self):
        self.log.append(("hash", self.name))
        return hash(self.name)

    def __eq__(self, other):
        self.log.append(("eq", self.name, other if isinstance(other, str) else type(other).__name__))
        then, self.then = self.then, None
        if then is not None:
            then()
        return self.equal and other == self.name

    def __repr__(self):
        return f"Key({self.name!r})"


def with_key(name, equal, place="a", then=None):
    def make(log):
        data = small(log)
        holder = data if place == "top" else data[place] if place != "item" else data["a"]["b"][2]
        members = list(holder.items())
        holder.clear()  # the key first, so that a lookup of the name meets it before the name
        key = Key(log, name, equal)
        holder[key] = "key's"
        holder.update(members)
        key.then = then and (lambda: then(data))  # armed once the data is made
        return data

    return make


KEY_CASES = {
    # (name the key stands beside, whether it equals it, the dict it is in), paths through it
    "beside b, unequal": (("b", False, "a"), ["a.b[2].c", "a.b", "a.b[5].c"]),
    "beside b, equal": (("b", True, "a"), ["a.b[2].c", "a.b", "a.b[5]"]),
    "beside a missing name": (("z", False, "a"), ["a.z", "a.z.w"]),
    "the missing name itself": (("z", True, "a"), ["a.z", "a.z.w"]),
    "beside the last name": (("c", False, "item"), ["a.b[2].c", "a.b[2].z"]),
    "the last name itself": (("c", True, "item"), ["a.b[2].c"]),
    "in the data itself": (("a", False, "top"), ["a.x", "a.b[2].c", "q"]),
}


@pytest.mark.parametrize("value", ["5", "callable -> 7", "a list"])
@pytest.mark.parametrize("case", [(name, path) for name, (_, texts) in KEY_CASES.items() for path in texts],
                         ids=lambda case: f"{case[0]}: {case[1]}")
def test_keys_are_compared_as_often_and_in_the_order_jsonpath_ng_compares_them(case, value):
    (name, equal, place), _ = KEY_CASES[case[0]]
    mine = assert_same(with_key(name, equal, place), case[1], VALUES[value])
    # every lookup of the name meets the key: where the path names it, the key is compared
    assert any(entry[0] == "eq" for entry in mine[1]) == (name in re.findall(r"\w+", case[1]))


def replace_b(data):
    data["a"]["b"] = UserDict({"c": "swapped"})


def empty_the_data(data):
    data.clear()


def swap_item(data):
    data["a"]["b"][2] = [7]


@pytest.mark.parametrize("then", [replace_b, empty_the_data, swap_item])
@pytest.mark.parametrize("path", ["a.b[2].c", "a.b", "a.b[2]", "a.b[5].c"])
def test_a_key_that_changes_the_data_while_it_is_compared(then, path):
    assert_same(with_key("b", False, "a", then), path, VALUES["5"])


def test_a_key_that_changes_the_expression_while_find_or_create_runs():
    """The last name renamed from within find_or_create's walk: update sees the new name."""

    def outcome(parse):
        expression = parse("a.b[2].c")

        def rename(data):
            expression.right.fields = ("d",)

        try:
            return run(lambda text: expression, with_key("b", False, "a", rename), "a.b[2].c", VALUES["5"])
        finally:
            expression.right.fields = ("c",)  # the expression parse keeps for the text, as it was

    mine, theirs = outcome(paths.parse), outcome(jsonpath_ng.parser.parse)
    assert mine == theirs
    item = canon({"c": 2, "d": 5})[1]  # the item's members, as canon writes them
    assert repr(item)[1:-1] in repr(mine[0])


# ---- finalisers of replaced values, and the room a callable value has -------------------


class Tracked:
    """A value whose finaliser logs when it runs, what its dict then holds, and the room left."""

    def __init__(self, log, holder, key):
        self.log, self.holder, self.key = log, holder, key

    def __del__(self):
        self.log.append(("finalised", canon(self.holder[self.key]), room()))

    def __repr__(self):
        return "Tracked()"


def tracked(path_to_holder, key):
    def make(log):
        data = small(log)
        holder = data
        for step in path_to_holder:
            holder = holder[step]
        holder[key] = Tracked(log, holder, key)
        return data

    return make


def measuring(returns):
    def make(log):
        def val(old, container, key):
            log.append(("val", type(old).__name__, key, room()))
            return returns

        return val

    return make


TRACKED = [
    ((), "y", "y"), (("a",), "x", "a.x"), (("a", "b", 2), "c", "a.b[2].c"), (("l",), 1, "l[1]"),
    (("a", "b"), 0, "a.b[0]"), (("a", "b"), -1, "a.b[-1]"), (("a",), "x", "$.a.`this`.x"),
]


@pytest.mark.parametrize("value", [VALUES["5"], measuring(7), measuring(None), lambda log: [8, 9]],
                         ids=["5", "callable -> 7", "callable -> None", "a list"])
@pytest.mark.parametrize("where", TRACKED, ids=lambda where: where[2])
def test_replaced_values_are_finalised_where_jsonpath_ng_finalises_them(where, value):
    holder, key, path = where
    mine = assert_same(tracked(holder, key), path, value)
    events = [entry[0] for entry in mine[1]]
    assert "finalised" in events or "val" in events


# ---- recursion ----------------------------------------------------------------------------


def frame_depth():
    frame, depth = sys._getframe(1), 0
    while frame is not None:
        frame, depth = frame.f_back, depth + 1
    return depth


def fewest_levels(parse, path, value):
    """The fewest levels above this frame with which the update is made (dict_update_path
    discards the RecursionError of too few). The text is read beforehand: only the two calls
    on the expression count."""
    expression = parse(path)
    low, high, limit = 1, 400, sys.getrecursionlimit()
    while low < high:
        middle = (low + high) // 2
        data = small(None)
        bound, dict_ops.parse = dict_ops.parse, lambda text: expression
        sys.setrecursionlimit(frame_depth() + middle)
        try:
            dict_update_path(data, path, value)
        finally:
            sys.setrecursionlimit(limit)
            dict_ops.parse = bound
        made = run(jsonpath_ng.parser.parse, small, path, lambda log: value)[0] == canon(data)
        low, high = (low, middle) if made else (middle + 1, high)
    return low


@pytest.mark.parametrize("path", ["y", "a.b[2].c", "x.y.z", "a.b[5].c", "l[1]", ".".join(["z"] * 12), "a.b[*].c",
                                  "a.b[7,8].c", "x.y.`this`", ".".join(["z"] * 20)])
def test_the_update_needs_the_recursion_levels_jsonpath_ng_needs(path):
    needed = {name: fewest_levels(parse, path, 5) for name, parse in PARSERS.items()}
    assert needed["orvel"] == needed["jsonpath-ng"]


# ---- the kind of a dict's table, which says whether its lookups may call Python code ----------


def keys_kind(mapping):
    """The `dk_kind` byte of a dict's keys: PyDictObject's `ma_keys` after its head and two words,
    the byte after the keys' `dk_refcnt` and two bytes of sizes."""
    keys = ctypes.c_void_p.from_address(id(mapping) + 4 * ctypes.sizeof(ctypes.c_void_p)).value
    return ctypes.c_uint8.from_address(keys + ctypes.sizeof(ctypes.c_ssize_t) + 2).value


class Plain:
    pass


def test_the_kind_of_a_dicts_keys_is_where_the_update_route_reads_it():
    # 0: keys of any kind, whose lookups may call __eq__; 1: exact str only; 2: shared keys, str only.
    instance = Plain()
    instance.a = 1
    assert [keys_kind(mapping) for mapping in ({}, {"a": 1}, {1: 2}, {"a": 1, Key([], "a", False): 2})] == [1, 1, 0, 0]
    assert keys_kind(instance.__dict__) == 2
    grown = {"a": 1}
    grown[("t",)] = 2  # a key of another kind turns the table into one for keys of any kind
    assert keys_kind(grown) == 0

"""dict_delete_path with `paths.parse` bound: the deletion that the expression's type runs in one
walk (a chain of names, indices, slices, wildcards, `this` and `$` on plain data, an int index)
leaves what the whole marker deletion leaves, with jsonpath-ng's own parse bound, and makes the
same calls into the caller's code in the same order: the index's and the keys' `__eq__`, the
data's own methods, the finalisers of what goes. Where it cannot vouch for that, the whole
deletion runs, and the result is the same again.
"""

import ctypes
import subprocess
import sys
from collections import UserDict

import jsonpath_ng.parser as base_parser
import pytest
from jsonpath_ng.jsonpath import NOT_SET

import orvel.dict_ops as dict_ops
import orvel.paths as paths
from orvel.dict_ops import dict_delete_path

LOG = []  # every call into the caller's code, in order


class Value:
    """A value that logs its finaliser, with the data as it stands then."""

    watched = None

    def __init__(self, n):
        self.n = n

    def __del__(self):
        LOG.append(("freed", self.n, canon(Value.watched)))

    def __repr__(self):
        return f"Value({self.n})"


class Key:
    """A dict key sharing its hash with `name`: logs every comparison; equal to `name` or not."""

    def __init__(self, name, equal):
        self.name, self.equal = name, equal

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        LOG.append(("key ==", self.name, repr(other)))
        return self.equal and other == self.name

    def __repr__(self):
        return f"Key({self.name!r})"


class Number:
    """An index with an `__eq__` of its own: logs every comparison with the count."""

    def __init__(self, *counts):
        self.counts = counts

    def __eq__(self, other):
        LOG.append(("index ==", other))
        return other in self.counts

    __hash__ = None


class Logged(UserDict):
    """A mapping whose lookups jsonpath-ng makes through its own `get`."""

    def get(self, key, default=None):
        LOG.append(("get", key))
        return super().get(key, default)


def canon(value, memo=None):
    """The shape of `value` with every container numbered as first met: shows sharing and cycles."""
    memo = {} if memo is None else memo
    if isinstance(value, (dict, list, tuple, UserDict)):
        if id(value) in memo:
            return ("seen", memo[id(value)])
        memo[id(value)] = len(memo)
        if isinstance(value, (dict, UserDict)):
            items = tuple((repr(k), canon(v, memo)) for k, v in value.items())
        else:
            items = tuple(canon(v, memo) for v in value)
        return (type(value).__name__, items)
    return repr(value)  # dict_ops's own marker, should a deletion leave it, is one object in every run


def small():
    return {"a": {"b": [{"c": 0}, {"c": 1}, {"c": 2, "d": 9}], "x": 1}, "y": 2}


def freeing():
    return {"a": [Value(0), {"v": Value(1), "w": [Value(2)]}, Value(3)], "k": {"p": Value(4), "q": Value(5)}}


def shared():
    inner = {"x": 1, "y": 2}
    return {"a": [inner, inner], "b": inner}


def looped():
    loop = {"v": 1}
    loop["q"] = loop
    return {"p": loop}


def colliding():
    return {"a": {"b": [{"c": 0}, {Key("c", False): "k", "c": 1}, {"c": 2}]}}


def colliding_equal():
    return {"a": [{"c": 0}, {Key("c", True): "k"}]}


def other_kind_after():
    return {"a": {"b": [{"c": 0}, {"c": 1}, Logged(c=2)]}}


def other_kind_on_the_way():
    return {"a": Logged(b=[{"c": 0}, {"c": 1}])}


def odd_keys():
    return {"a": {"t\tb": 1, "where": 2, "x\n": 3, "a b": 4, "@at": 5, "a-b": 6, "1st": 7, "é": 8, "it's": 9}}


def other_keys():
    return {"a": {1: "one", "k": 2, None: 3}, "b": {"c": NOT_SET, "d": 4}}


def tuples():
    return {"a": ({"c": 0}, {"c": 1}), "b": [(1, 2), (3, 4)]}


def deep(levels):
    data = leaf = {}
    for _ in range(levels):
        leaf["n"] = {}
        leaf = leaf["n"]
    leaf["n"] = Value("deep")
    return data


DATA = {
    "small": small,
    "freeing": freeing,
    "shared": shared,
    "looped": looped,
    "colliding": colliding,
    "colliding equal": colliding_equal,
    "another kind after": other_kind_after,
    "another kind on the way": other_kind_on_the_way,
    "odd keys": odd_keys,
    "other keys": other_keys,
    "not set": lambda: {"a": NOT_SET, "l": [NOT_SET, 1]},
    "tuples": tuples,
    "a list": lambda: [{"c": 0}, [1, 2, {"c": 3}], {"c": 4}],
    "empty": dict,
    "deep 10": lambda: deep(10),
    "deep 20": lambda: deep(20),
}

CASES = [
    # (data, path, index)
    ("small", "a.b[1].c", 1),
    ("small", "a.b[1].c", 2),
    ("small", "a.b[-1].c", 1),
    ("small", "a.b[-1]", 1),
    ("small", "a.b[3].c", 1),  # past the end
    ("small", "a.b[-4]", 1),
    ("small", "a.x", 1),
    ("small", "a.nope.c", 1),
    ("small", "y", 1),
    # each match, the last (3), past the last, and counts no match has
    *[("small", "a.b[*].c", i) for i in (1, 2, 3, 4, 0, -1, 10**30, True)],
    ("small", "a.b[*].c", Number(2)),
    ("small", "a.b[*].c", Number(1, 3)),  # an index equal to two counts
    ("small", "a.b[*]", 2),
    ("small", "a.*", 1),
    ("small", "$.*", 2),
    ("small", "*.*", 2),
    ("small", "a.b[0,2].c", 2),
    ("small", "a.b[1:].c", 1),
    ("small", "a.b[::-1].d", 1),
    ("small", "a.b[0:0].c", 1),
    ("small", "a.b[::0].c", 1),
    ("small", "$.a.b[1].c", 1),
    ("small", "a.b[1].`this`", 1),
    ("small", "`this`.a.`this`.x", 1),
    ("small", "$", 1),
    ("small", "`this`", 1),
    ("freeing", "a[0]", 1),
    ("freeing", "a[1]", 1),  # a dict of values of its own goes
    ("freeing", "a[*]", 3),
    ("freeing", "k.*", 2),
    ("freeing", "a[1].w", 1),
    ("shared", "a[*].x", 2),  # the same dict reached twice
    ("shared", "a[0,1]", 2),
    ("shared", "b.y", 1),
    ("looped", "p.q", 1),
    ("looped", "p.q.q", 1),  # the place is within a container on its own way
    ("looped", "p.q.v", 1),
    ("colliding", "a.b[*].c", 2),
    ("colliding", "a.b[0].c", 1),
    ("colliding equal", "a[*].c", 2),
    ("another kind after", "a.b[*].c", 1),
    ("another kind after", "a.b[*].c", 3),
    ("another kind on the way", "a.b[1].c", 1),
    # each member of odd_keys() in turn: a tab, a reserved word, a trailing newline, a space, ...
    *[("odd keys", "a.*", i) for i in range(1, 10)],
    ("odd keys", "a.'t\\tb'", 1),
    ("other keys", "a.*", 1),
    ("other keys", "a.*", 2),
    ("other keys", "b.c", 1),  # a member bound to NOT_SET is no match
    ("other keys", "b.*", 1),  # a wildcard matches a member bound to NOT_SET, which its place does not
    ("other keys", "b.*", 2),
    ("not set", "*", 1),
    ("not set", "l[*]", 1),
    ("not set", "l[*]", 2),
    ("tuples", "a[1]", 1),
    ("tuples", "a[1].c", 1),
    ("tuples", "b[*][1]", 2),
    ("a list", "[*].c", 2),
    ("a list", "[1][2].c", 1),
    ("a list", "$[1][-1]", 1),
    ("empty", "a", 1),
    ("deep 10", "n.n.n.n.n.n.n.n.n.n.n", 1),
    ("deep 20", "n.n.n.n.n.n.n.n.n.n.n.n.n.n.n.n.n.n.n.n.n", 1),
]


def run(parse, make, path, index, monkeypatch):
    """The log and the data after `dict_delete_path(make(), path, index)` with `parse` bound."""
    monkeypatch.setattr(dict_ops, "parse", parse)
    LOG.clear()
    data = make()
    Value.watched = data
    result = dict_delete_path(data, path, index)
    after = canon(data)
    Value.watched = None
    assert result is data
    return after, list(LOG)


def data_ids(case):
    return f"{case[0]}-{case[1]}-{case[2]!r}" if not isinstance(case[2], Number) else f"{case[0]}-{case[1]}-Number{case[2].counts}"


@pytest.mark.parametrize("name, path, index", CASES, ids=[data_ids(case) for case in CASES])
def test_the_route_deletes_as_jsonpath_ng_does(name, path, index, monkeypatch):
    make = DATA[name]
    expected = run(base_parser.parse, make, path, index, monkeypatch)
    assert run(paths.parse, make, path, index, monkeypatch) == expected


@pytest.mark.parametrize("index", [1, 2, 3])
def test_what_goes_is_freed_once_the_data_is_changed(index, monkeypatch):
    """The value removed is freed last, after every change to the data, as the loop's `here` goes."""
    expected = run(base_parser.parse, freeing, "a[*]", index, monkeypatch)
    got = run(paths.parse, freeing, "a[*]", index, monkeypatch)
    assert got == expected
    freed = [entry for entry in got[1] if entry[0] == "freed"]
    assert freed and all(entry[2] == got[0] for entry in freed)


def test_the_entries_left_are_the_callers_own_objects(monkeypatch):
    monkeypatch.setattr(dict_ops, "parse", paths.parse)
    data = small()
    a, b, items = data["a"], data["a"]["b"], list(data["a"]["b"])
    dict_delete_path(data, "a.b[*].c", 2)
    assert data["a"] is a and data["a"]["b"] is b and all(x is y for x, y in zip(b, items))
    assert data == {"a": {"b": [{"c": 0}, {}, {"c": 2, "d": 9}], "x": 1}, "y": 2}


def test_a_list_entry_goes_and_the_later_ones_move_up(monkeypatch):
    monkeypatch.setattr(dict_ops, "parse", paths.parse)
    data = {"l": list(range(6))}
    dict_delete_path(data, "l[-2]")
    dict_delete_path(data, "l[1:]", 2)
    assert data == {"l": [0, 1, 3, 5]}


# The route is the deletion itself: the marker deletion parses the chosen match's full path text
# (paths.parse keeps it), the one walk never writes it. Run in a fresh interpreter, whose cache
# holds only what the script reads.
ROUTE_TAKEN = r"""
from orvel import dict_ops, paths
dict_ops.parse = paths.parse

class Number:
    def __init__(self, n):
        self.n = n
    def __eq__(self, other):
        return other == self.n
    __hash__ = None

# The first full path text written loads jsonpath_ng.ext.filter and .iterable (Child.__str__
# imports them): until then the marker deletion runs, and writes it.
import sys
print("jsonpath_ng.ext.filter" in sys.modules)
dict_ops.dict_delete_path({"a": [{"w": 0}, {"w": 1}]}, "a[*].w", 2)
print("jsonpath_ng.ext.filter" in sys.modules)
for key, index, data in [("k1", 2, None), ("k2", Number(2), None), ("k3", 2, {1: 1})]:
    items = [{key: 0}, {key: 1}]
    if data is not None:
        items[1].update(data)  # keys of another type: lookups could compare with Python code
    before = paths._cache_info()[0]
    dict_ops.dict_delete_path({"a": items}, f"a[*].{key}", index)
    print(paths._cache_info()[0] - before, key not in items[1])
"""


def test_the_one_walk_is_taken_where_it_applies_and_only_there():
    out = subprocess.run([sys.executable, "-c", ROUTE_TAKEN], capture_output=True, text=True, check=True)
    # one text kept (the path) for the one walk; the path and the full path text for the marker deletion
    assert out.stdout.split("\n")[:5] == ["False", "True", "1 True", "2 True", "2 True"]


def test_a_match_function_given_to_re_is_called_as_jsonpath_ng_calls_it(monkeypatch):
    """Fields.__str__ calls re.match: once it is not the one of the start, the full deletion runs."""
    import re

    own = re.match

    def match(pattern, string, *args):
        LOG.append(("re.match", string))
        return own(pattern, string, *args)

    def both():
        return [run(parse, small, "a.b[*].c", 2, monkeypatch) for parse in (base_parser.parse, paths.parse)]

    before = both()
    monkeypatch.setattr(re, "match", match)
    expected, got = both()
    assert got == expected and ("re.match", "c") in got[1]
    monkeypatch.setattr(re, "match", own)
    assert both() == before


# ---- the layouts the one walk reads (docs/internals.md) -----------------------------------------

WORD = ctypes.sizeof(ctypes.c_void_p)


def keys_kind(d):
    """dk_kind of the dict's keys: `ma_keys` after the header, `ma_used` and `ma_version_tag`."""
    keys = ctypes.c_void_p.from_address(id(d) + 4 * WORD).value
    return ctypes.c_uint8.from_address(keys + WORD + 2).value


def version_tag(d):
    return ctypes.c_uint64.from_address(id(d) + 3 * WORD).value


class Text(str):
    pass


@pytest.mark.parametrize(
    "make, only_str",
    [
        (dict, True),
        (lambda: {"a": 1, "b": 2}, True),
        (lambda: dict.fromkeys(f"k{i}" for i in range(100)), True),
        (lambda: vars(Plain()), True),
        (lambda: {1: 1}, False),
        (lambda: {"a": 1, 2: 2}, False),
        (lambda: {Text("a"): 1}, False),
        (lambda: {Key("a", True): 1}, False),
    ],
)
def test_the_kind_of_a_dicts_keys_says_whether_they_are_all_exact_str(make, only_str):
    assert (keys_kind(make()) != 0) is only_str


def test_dicts_whose_keys_become_general_are_seen_so():
    d = {"a": 1}
    d[1] = 2
    del d[1]  # the table stays general
    assert keys_kind(d) == 0


def test_every_change_to_a_dict_renews_its_version_tag_and_a_lookup_does_not():
    d = {"a": 1}
    tags = [version_tag(d)]
    for change in (lambda: d.__setitem__("a", 2), lambda: d.__setitem__("b", 3), lambda: d.pop("b"), d.clear):
        change()
        tags.append(version_tag(d))
    d.get("a")
    "a" in d
    assert version_tag(d) == tags[-1] and len(set(tags)) == len(tags)


class Plain:
    def __init__(self):
        self.a = 1

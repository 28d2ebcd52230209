"""Texts read for the first time over a full cache: the plans compiled for them, and what the
expressions evicted meanwhile leave behind (their nodes' watched dicts freed) against the
expressions still kept, whose node changes must all be seen."""

import jsonpath_ng.jsonpath as jp
import pytest
from jsonpath_ng.parser import parse as jsonpath_parse

from orvel import dict_ops, paths


def fill_cache(tag):
    """Reads a cache's worth of new texts, so that each one evicts the oldest kept."""
    _, bound, _ = paths._cache_info()
    for i in range(bound + 8):
        paths.parse(f"{tag}[{i}].name")


class Key(str):
    """A str key of another class: a dict holding one gives up its table of str keys."""


# How a node of a kept expression is changed after the expressions around it were evicted.
CHANGES = [
    ("a name set in place", lambda e: setattr(e.left.right, "fields", ("you",)), [3]),
    ("the dict replaced", lambda e: setattr(e.left.right, "__dict__", {"fields": ("you",), "_deprecated_wildcard_use": False}), [3]),
    ("the dict's value replaced", lambda e: e.left.right.__dict__.update(fields=("you",)), [3]),
    ("a key of another class added", lambda e: e.left.right.__dict__.__setitem__(Key("other"), 1), [1]),
    ("a key not a str added", lambda e: e.left.right.__dict__.__setitem__(7, 1), [1]),
]


@pytest.mark.parametrize("change, expected", [(c, x) for _, c, x in CHANGES], ids=[name for name, _, _ in CHANGES])
def test_a_kept_expression_changed_after_evictions_is_seen(monkeypatch, change, expected):
    monkeypatch.setattr(dict_ops, "parse", paths.parse)
    fill_cache("before")  # `text` read anew, whatever was done to an expression kept for it before
    text = "watch.me.here"
    data = {"watch": {"me": {"here": 1, "there": 2}, "you": {"here": 3}}}
    kept = paths.parse(text)
    assert dict_ops.dict_find_all_path(data, text) == [1]
    fill_cache("evicted")  # `text` is evicted too: `kept` is held here alone
    assert dict_ops.dict_find_path(data, "watch.me.there") == 2  # a new plan, compiled over the freed ones
    change(kept)
    expected_tree = jsonpath_parse(text)
    change(expected_tree)
    assert [m.value for m in kept.find(data)] == [m.value for m in expected_tree.find(data)] == expected
    assert str(kept.find(data)[0].full_path) == str(expected_tree.find(data)[0].full_path)


@pytest.mark.parametrize("key", [Key("fields"), Key("other"), 7], ids=["str subclass, same name", "str subclass", "int"])
def test_a_node_whose_dict_holds_a_key_not_an_exact_str_finds_what_jsonpath_ngs_does(key):
    data = {"a": {"b": 1, "x": 2}}
    found = []
    for expression in (paths.parse("a.b"), jsonpath_parse("a.b")):
        expression.find(data)  # compiled first, then changed
        attributes = vars(expression.right)
        saved = dict(attributes)
        attributes[key] = ("x",)
        found.append([(m.value, str(m.full_path)) for m in expression.find(data)])
        attributes.clear()  # the kept expression as it was
        attributes.update(saved)
    assert found[0] == found[1]
    assert paths._native(paths.parse("a.b"))


@pytest.mark.parametrize("length", [1, 2, 3, 7, 8, 9, 16])
def test_chains_of_every_length_read_anew_over_a_full_cache(monkeypatch, length):
    monkeypatch.setattr(dict_ops, "parse", paths.parse)
    fill_cache("filler")
    data = leaf = {}
    names = [f"k{i}" for i in range(length)]
    for name in names[:-1]:
        leaf[name] = leaf = {}
    leaf[names[-1]] = [10, 11, 12]
    for text in (".".join(names), ".".join(names) + "[1]", ".".join(names[:-1] + [f"{names[-1]}[2]"]) if length > 1 else "k0[0]"):
        expected = jsonpath_parse(text).find(data)
        assert dict_ops.dict_find_path(data, text) == expected[0].value
        assert dict_ops.dict_find_all_path(data, text) == [m.value for m in expected]
        assert [str(m.full_path) for m in paths.parse(text).find(data)] == [str(m.full_path) for m in expected]
        assert paths._native(paths.parse(text))


def test_the_nodes_a_plan_was_compiled_from_are_jsonpath_ngs_own_after_many_misses():
    fill_cache("seen")
    expression = paths.parse("p[3].q")
    assert expression == jsonpath_parse("p[3].q")
    assert type(expression.left.right) is jp.Index and vars(expression.left.right) == {"indices": (3,)}
    assert vars(expression.right) == {"fields": ("q",), "_deprecated_wildcard_use": False}


def rekeyed(node):
    """Stores every attribute of `node` and of the nodes below it again, under an equal key
    that is another object than the name, and in the reverse order."""
    attributes = vars(node)
    saved = list(attributes.items())
    attributes.clear()
    for key, value in reversed(saved):
        fresh = "".join(list(key))
        assert fresh == key and fresh is not key
        attributes[fresh] = value
    for side in ("left", "right"):
        if isinstance(saved_value := dict(saved).get(side), jp.JSONPath):
            rekeyed(saved_value)


@pytest.mark.parametrize("text", ["a.b[1]", "a[1:3]", "a[::2].b", "a..b", "$.a[*]", "a.'b'.c"])
def test_attributes_kept_under_keys_other_than_the_names_are_still_read(text):
    data = {"a": [{"b": 1}, {"b": 2, "c": {"b": 3}}, {"b": 4}], "b": 5}
    if "'b'" in text:
        data = {"a": {"b": {"c": 6}}}
    ours = paths.parse(text + " ")
    ours.find(data)
    rekeyed(ours)
    theirs = jsonpath_parse(text)
    assert [(m.value, str(m.full_path)) for m in ours.find(data)] == [(m.value, str(m.full_path)) for m in theirs.find(data)]
    assert paths._native(ours)

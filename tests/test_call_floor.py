"""What a path function may skip at each call, and what it must still see.

A path function looks `parse` (and a deletion `dict_update_path`) up by name
at every step, and takes what it found last time while the namespaces are
unchanged; paths.parse finds a text it read lately by identity; and the path
functions keep the verdict on a text the base grammar does not read, since
they discard the exception its reading raises. None of that may hide a
rebinding, a change to jsonpath-ng, a warning or an interrupted reading.
"""

import builtins
import collections
import ctypes
import operator
import sys
import warnings

import jsonpath_ng.exceptions
import jsonpath_ng.jsonpath as jp
import jsonpath_ng.parser
import pytest

from orvel import dict_ops, paths

jsonpath_parse = jsonpath_ng.parser.parse
UNREADABLE = "event.where.page"  # `where` is a keyword of the base grammar


def data():
    return {"a": {"b": [{"c": 0}, {"c": 1}, {"c": 2, "d": 9}], "x": 1}, "event": {"page": 1}}


# Each path function, called as its users call it, and what it returns or
# leaves for the text `path`.
CALLS = {
    "find": lambda path: dict_ops.dict_find_path(data(), path),
    "find_all": lambda path: dict_ops.dict_find_all_path(data(), path),
    "update": lambda path: dict_ops.dict_update_path(data(), path, 7),
    "delete": lambda path: dict_ops.dict_delete_path(data(), path),
}


class Counting:
    """A stand-in for a parse: counts the texts it is called with, and parses them as `parse` does."""

    def __init__(self, parse=jsonpath_parse):
        self.parse = parse
        self.texts = []

    def __call__(self, text):
        self.texts.append(text)
        return self.parse(text)


@pytest.fixture
def bound(monkeypatch):
    """paths.parse bound for the path functions (undone after the test)."""
    monkeypatch.setattr(dict_ops, "parse", paths.parse)
    return monkeypatch


# ---- rebinding between calls -------------------------------------------------------------


@pytest.mark.parametrize("call", list(CALLS))
def test_a_rebinding_of_parse_is_seen_by_the_next_call(bound, call):
    run = CALLS[call]
    expected = run("a.b[2].c")  # paths.parse, now trusted for the name
    stand_in = Counting()
    bound.setattr(dict_ops, "parse", stand_in)
    assert run("a.b[2].c") == expected
    assert stand_in.texts[:1] == ["a.b[2].c"]
    called = len(stand_in.texts)
    bound.setattr(dict_ops, "parse", paths.parse)
    assert run("a.b[2].c") == expected
    assert len(stand_in.texts) == called  # the stand-in is no longer what the name finds


@pytest.mark.parametrize("call", list(CALLS))
def test_parse_found_in_the_builtins_is_looked_up_again_when_they_change(bound, call):
    run = CALLS[call]
    bound.delattr(dict_ops, "parse")
    first, second = Counting(paths.parse), Counting(paths.parse)
    bound.setattr(builtins, "parse", first, raising=False)
    expected = run("a.b[2].c")
    assert first.texts[:1] == ["a.b[2].c"]
    bound.setattr(builtins, "parse", second)
    assert run("a.b[2].c") == expected
    assert second.texts[:1] == ["a.b[2].c"]
    # A module global now hides the builtin again.
    bound.setattr(dict_ops, "parse", paths.parse, raising=False)
    called = len(second.texts)
    assert run("a.b[2].c") == expected
    assert len(second.texts) == called


def test_no_parse_anywhere_is_a_failure_of_each_call(bound):
    bound.delattr(dict_ops, "parse")
    assert dict_ops.dict_find_path(data(), "a.x") is None  # NameError, discarded
    bound.setattr(dict_ops, "parse", paths.parse, raising=False)
    assert dict_ops.dict_find_path(data(), "a.x") == 1
    bound.delattr(dict_ops, "parse")
    assert dict_ops.dict_find_path(data(), "a.x") is None


def test_a_rebinding_of_dict_update_path_is_seen_by_the_next_deletion(bound):
    own = dict_ops.dict_update_path
    writes = []

    def recording(json, path, value=None):
        writes.append(path)
        return own(json, path, value)

    assert dict_ops.dict_delete_path(data(), "a.b[2].c")["a"]["b"][2] == {"d": 9}
    bound.setattr(dict_ops, "dict_update_path", recording)
    assert dict_ops.dict_delete_path(data(), "a.b[2].c")["a"]["b"][2] == {"d": 9}
    assert writes == ["$.a.b.[2].c"]  # the marker's write
    bound.setattr(dict_ops, "dict_update_path", own)
    assert dict_ops.dict_delete_path(data(), "a.b[2].c")["a"]["b"][2] == {"d": 9}
    assert writes == ["$.a.b.[2].c"]


# ---- rebinding in the middle of a call ---------------------------------------------------


class Rebinds:
    """Rebinds a name of dict_ops when its last reference goes."""

    def __init__(self, name, value):
        self.name, self.value = name, value

    def __del__(self):
        setattr(dict_ops, self.name, self.value)


class DroppingIndex:
    """An index equal to 1 that drops what it holds at its first comparison (a finaliser runs then)."""

    def __init__(self, held):
        self.held = held

    def __eq__(self, other):
        self.held = None
        return other == 1

    __hash__ = None


class RecordingUpdate:
    """A stand-in for dict_update_path: records the texts it writes at, and writes as dict_ops's own does."""

    def __init__(self):
        self.update = dict_ops.dict_update_path
        self.texts = []

    def __call__(self, json, path, value=None):
        self.texts.append(path)
        return self.update(json, path, value)


@pytest.mark.parametrize("name", ["parse", "dict_update_path"])
def test_a_finaliser_that_rebinds_mid_deletion_is_seen_by_the_later_steps(bound, name):
    # The same deletion with jsonpath-ng's parse bound is the reference: every
    # step there goes through the name as the Python code does.
    own = getattr(dict_ops, name)
    bound.setattr(dict_ops, name, own)  # put back after the test, whatever the finaliser bound
    seen = {}
    for parse in (jsonpath_parse, paths.parse):
        stand_in = Counting(parse) if name == "parse" else RecordingUpdate()
        dict_ops.parse = parse
        index = DroppingIndex(Rebinds(name, stand_in))
        result = dict_ops.dict_delete_path(data(), "a.b[*].c", index)
        seen[parse] = (result, stand_in.texts)
        setattr(dict_ops, name, own)
    assert seen[paths.parse] == seen[jsonpath_parse]
    assert seen[paths.parse][1], "the steps after the rebinding called the new binding"


class RebindingKey:
    """A key equal to "a" (and hashed as it is) that rebinds parse when a lookup compares it."""

    def __init__(self, stand_in):
        self.stand_in = stand_in

    def __hash__(self):
        return hash("a")

    def __eq__(self, other):
        dict_ops.parse = self.stand_in
        return other == "a"


@pytest.mark.parametrize("call", ["find", "find_all"])
def test_a_rebinding_made_by_the_data_mid_find_is_seen_by_the_next_call(bound, call):
    stand_in = Counting()
    data = {RebindingKey(stand_in): {"b": 1}}
    run = getattr(dict_ops, {"find": "dict_find_path", "find_all": "dict_find_all_path"}[call])
    expected = run({"a": {"b": 1}}, "a.b")
    assert run(data, "a.b") == expected  # the key's __eq__ runs inside the native find
    assert stand_in.texts == []
    assert run(data, "a.b") == expected
    assert stand_in.texts == ["a.b"]


def test_a_callable_value_that_rebinds_parse_is_seen_by_the_next_call(bound):
    # dict_update_path's update calls a callable value; that rebinding comes
    # between its update and the next call's lookup.
    stand_in = Counting()

    def value(current, container, key):
        dict_ops.parse = stand_in
        return 5

    assert dict_ops.dict_update_path(data(), "a.x", value)["a"]["x"] == 5
    assert stand_in.texts == []
    assert dict_ops.dict_find_path(data(), "a.x") == 1
    assert stand_in.texts == ["a.x"]


# ---- an update of a kept text -------------------------------------------------------------


def updated_by_jsonpath_ng(make_data, text):
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(dict_ops, "parse", jsonpath_parse)
        return dict_ops.dict_update_path(make_data(), text, 7)


LONG_TEXT = "a." + " " * 300 + "x"  # longer than a text parse keeps


@pytest.mark.parametrize("make_data, text", [
    (data, "a.b[2].c"),
    (data, "a.q.r"),
    (lambda: collections.UserDict(data()), "a.b[2].c"),  # not plain data: the expression's own methods
    (data, LONG_TEXT),
], ids=["kept", "created", "user dict", "not kept"])
def test_an_update_gives_what_jsonpath_ng_gives_at_every_call(bound, make_data, text):
    expected = updated_by_jsonpath_ng(make_data, text)
    assert [dict_ops.dict_update_path(make_data(), text, 7) for _ in range(3)] == [expected] * 3


def test_an_update_of_a_kept_text_calls_the_methods_the_expression_type_binds(bound):
    expression_type = type(paths.parse("a"))
    own = {name: expression_type.__dict__[name] for name in ("find_or_create", "update")}
    calls = []
    text = "a.b[1].c"
    expected = updated_by_jsonpath_ng(data, text)
    assert dict_ops.dict_update_path(data(), text, 7) == expected  # kept, its route taken
    for name, method in own.items():
        bound.setattr(expression_type, name,
                      (lambda name, method: lambda self, *args: calls.append(name) or method(self, *args))(name, method))
    assert dict_ops.dict_update_path(data(), text, 7) == expected
    assert calls == ["find_or_create", "update"]
    for name, method in own.items():
        bound.setattr(expression_type, name, method)
    assert dict_ops.dict_update_path(data(), text, 7) == expected
    assert calls == ["find_or_create", "update"]


# ---- a change to any node of a kept expression -------------------------------------------
#
# A call checks every node of a kept expression's plan: a class or a dict put in
# place of the node's own tells no watcher, and whichever node it is, the next
# call runs what jsonpath-ng would run.


def inert(cls):
    """A subclass of `cls` whose nodes match nothing and change nothing."""
    return type(f"Inert{cls.__name__}", (cls,), {
        "find": lambda self, datum: [],
        "find_or_create": lambda self, datum: [],
        "update": lambda self, data, val: data,
        "_update_with_root": lambda self, data, val, root: data,
    })


INERT = {cls: inert(cls) for cls in (jp.Child, jp.Fields, jp.Index)}


def another_dict(node):
    """A dict for `node` in place of its own: a node of the same class that reaches elsewhere."""
    if isinstance(node, jp.Child):
        return {"left": node.left, "right": jp.Fields("zz")}
    if isinstance(node, jp.Index):
        return {"indices": (0,)}
    return {"fields": ("zz",), "_deprecated_wildcard_use": False}


NODE_CHANGES = {
    "class": lambda node: setattr(node, "__class__", INERT[node.__class__]),
    "__dict__": lambda node: setattr(node, "__dict__", another_dict(node)),
}


def deep():
    return {"a": {"b": [0, 1, {"c": {"d": {"e": 5}}, "d": 9}]}}


# A plan of 7 nodes and one of 11, whose checks are made in a row and in a loop.
CHANGED_PATHS = {"a.b[2].c": data, "a.b[2].c.d.e": deep}


def node_paths(node, where=""):
    """The attribute path of every node of the tree `node` ("" for the top)."""
    yield where
    if isinstance(node, jp.Child):
        for side in ("left", "right"):
            yield from node_paths(getattr(node, side), f"{where}.{side}" if where else side)


def node_at(expression, where):
    return operator.attrgetter(where)(expression) if where else expression


PATH_CALLS = {
    "find": lambda make, path: dict_ops.dict_find_path(make(), path),
    "find_all": lambda make, path: dict_ops.dict_find_all_path(make(), path),
    "update": lambda make, path: dict_ops.dict_update_path(make(), path, 7),
}
CHANGE_CASES = [(path, call, change, node) for path in CHANGED_PATHS for call in PATH_CALLS for change in NODE_CHANGES
                for node in node_paths(jsonpath_parse(path))]


@pytest.mark.parametrize("path, call, change, node", CHANGE_CASES)
def test_a_change_to_any_node_of_a_kept_expression_is_seen_by_the_next_call(bound, path, call, change, node):
    make = CHANGED_PATHS[path]
    run = lambda text: PATH_CALLS[call](make, text)  # noqa: E731
    # A text of its own (the same path, spaced): no other case sees the changed expression.
    text = path.replace(".", ". " + " " * CHANGE_CASES.index((path, call, change, node)), 1)
    before = run(text)
    assert run(text) == before  # kept, its plan found current at the call before
    NODE_CHANGES[change](node_at(paths.parse(text), node))
    theirs = jsonpath_parse(path)
    NODE_CHANGES[change](node_at(theirs, node))
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(dict_ops, "parse", lambda text: theirs)
        expected = run(text)
    assert expected != before
    assert run(text) == expected
    assert run(text) == expected


# ---- paths.parse finds a recent text by identity -----------------------------------------


def test_a_recent_text_finds_its_expression_again_only_while_it_is_kept(run_python):
    run_python("""
from orvel import paths
from jsonpath_ng.parser import parse as jsonpath_parse
size, BOUND, _ = paths._cache_info()
text = "recent.text"
copy = "".join(["recent", ".text"])  # equal, another object
first = paths.parse(text)
assert paths.parse(text) is first and paths.parse(copy) is first
for i in range(BOUND):  # the text is evicted
    paths.parse(f"evict[{i}].x")
again = paths.parse(text)
assert again is not first and again == jsonpath_parse(text)
assert paths.parse(copy) is again
""")


# ---- texts the base grammar does not read ------------------------------------------------


def reference(call, text):
    """What the path function gives for `text` with jsonpath-ng's parse bound."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(dict_ops, "parse", jsonpath_parse)
        return CALLS[call](text)


def expected_for_unreadable(call):
    return reference(call, UNREADABLE)


@pytest.mark.parametrize("call", list(CALLS))
def test_an_unreadable_text_gives_what_jsonpath_ng_gives_every_time(bound, call):
    expected = expected_for_unreadable(call)
    assert [CALLS[call](UNREADABLE) for _ in range(5)] == [expected] * 5


@pytest.mark.parametrize("call", list(CALLS))
def test_a_kept_verdict_hides_no_rebinding_of_parse(bound, call):
    run = CALLS[call]
    expected = expected_for_unreadable(call)
    for _ in range(3):
        assert run(UNREADABLE) == expected
    stand_in = Counting()
    bound.setattr(dict_ops, "parse", stand_in)
    for _ in range(4):
        assert run(UNREADABLE) == expected
    assert stand_in.texts == [UNREADABLE] * 4
    bound.setattr(dict_ops, "parse", paths.parse)
    assert run(UNREADABLE) == expected
    assert len(stand_in.texts) == 4


@pytest.mark.parametrize("call", list(CALLS))
def test_a_kept_verdict_hides_no_change_to_jsonpath_ng(bound, call):
    run = CALLS[call]
    expected = expected_for_unreadable(call)
    run(UNREADABLE)  # the verdict is kept
    counting = Counting()
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(jsonpath_ng.parser, "parse", counting)
        for _ in range(4):
            assert run(UNREADABLE) == expected
        assert counting.texts == [UNREADABLE] * 4
    assert run(UNREADABLE) == expected
    assert len(counting.texts) == 4  # undone: the native reading's verdict again


@pytest.mark.parametrize("base", [False, True])
def test_a_kept_verdict_hides_no_code_that_makes_the_exception(bound, base):
    # A class given an __init__ (or one of its bases given one) runs that at
    # every reading that raises it.
    made = []
    cls = jsonpath_ng.exceptions.JSONPathError if base else jsonpath_ng.exceptions.JsonPathParserError

    def __init__(self, *args):
        made.append(args)
        Exception.__init__(self, *args)

    assert dict_ops.dict_find_path(data(), UNREADABLE) is None  # the verdict is kept
    bound.setattr(cls, "__init__", __init__, raising=False)
    for _ in range(3):
        assert dict_ops.dict_find_path(data(), UNREADABLE) is None
    assert len(made) == 3
    assert made[0] == ("Parse error at 1:6 near token where (WHERE)",)
    bound.undo()
    bound.setattr(dict_ops, "parse", paths.parse)
    assert dict_ops.dict_find_path(data(), UNREADABLE) is None
    assert len(made) == 3


def test_paths_parse_raises_a_new_exception_every_time(bound):
    dict_ops.dict_find_path(data(), UNREADABLE)  # the path functions' verdict is kept
    raised = []
    for _ in range(3):
        with pytest.raises(jsonpath_ng.exceptions.JsonPathParserError) as caught:
            paths.parse(UNREADABLE)
        raised.append(caught.value)
    with pytest.raises(jsonpath_ng.exceptions.JsonPathParserError) as reference:
        jsonpath_parse(UNREADABLE)
    assert len({id(error) for error in raised}) == 3
    assert {str(error) for error in raised} == {str(reference.value)}
    assert all(error.__traceback__ is not None for error in raised)


@pytest.mark.parametrize("call", list(CALLS))
def test_a_text_whose_reading_warns_warns_at_every_call(bound, call):
    text = "a | b |"  # a `|` read (which warns), then a text that does not read
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        expected = reference(call, text)
        assert [warning.category for warning in caught] == [DeprecationWarning]
        caught.clear()
        assert [CALLS[call](text) for _ in range(4)] == [expected] * 4
    assert [warning.category for warning in caught] == [DeprecationWarning] * 4


@pytest.mark.parametrize("call", ["find", "find_all"])
def test_a_warning_raised_as_an_error_is_not_kept_as_a_verdict(bound, call):
    text = "a | b"  # reads, and warns
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        assert CALLS[call](text) is None  # the warning, raised, is discarded
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert CALLS[call](text) is not None  # it reads
    assert [warning.category for warning in caught] == [DeprecationWarning]


def interrupting_trace(frame, event, arg):
    # The reading of a text the native reader declines runs jsonpath-ng's parser.
    if event == "call" and frame.f_code.co_name == "parse_token_stream":
        raise KeyboardInterrupt
    return None


@pytest.mark.parametrize("call", list(CALLS))
def test_an_interrupted_reading_is_not_kept(bound, call):
    text = f"interrupted_{call}.where.page"  # a text no other test reads
    calls = []

    def counting_trace(frame, event, arg):
        if event == "call" and frame.f_code.co_name == "parse_token_stream":
            calls.append(frame.f_code.co_name)
        return None

    previous = sys.gettrace()
    sys.settrace(interrupting_trace)
    try:
        if call in ("find", "find_all"):
            with pytest.raises(KeyboardInterrupt):
                CALLS[call](text)
        else:
            assert CALLS[call](text) == data()  # dict_update_path and dict_delete_path discard it
    finally:
        sys.settrace(previous)
    expected = expected_for_unreadable(call)
    sys.settrace(counting_trace)
    try:
        result = CALLS[call](text)
    finally:
        sys.settrace(previous)
    assert result == expected
    assert calls == ["parse_token_stream"], "read again: the interruption was not kept"


def test_the_verdicts_are_bounded(run_python):
    run_python("""
import tracemalloc
from orvel import dict_ops, paths
dict_ops.parse = paths.parse
_, BOUND, _ = paths._cache_info()
d = {"a": 1}
def churn(count):
    for i in range(count):
        assert dict_ops.dict_find_path(d, f"e{i % (2 * BOUND)}.where.x") is None
tracemalloc.start()
churn(4 * BOUND)  # the process's own tables (the interned names among them) settle here
first = tracemalloc.get_traced_memory()[0]
churn(4 * BOUND)
second = tracemalloc.get_traced_memory()[0]
assert second - first < 256 * 1024, (first, second)
assert paths._cache_info()[0] == 0  # the expressions' cache holds none of them
""")


# ---- the layout the lookups read (docs/internals.md) ---------------------------------------


def test_the_version_tag_is_where_the_lookups_read_it_and_moves_at_every_change():
    # ma_version_tag: after the object header and ma_used.
    def tag(dictionary):
        return ctypes.c_uint64.from_address(id(dictionary) + 3 * ctypes.sizeof(ctypes.c_void_p)).value

    namespace = {"parse": jsonpath_parse}
    seen = [tag(namespace)]
    for change in (
        lambda: namespace.__setitem__("parse", paths.parse),
        lambda: namespace.__setitem__("other", 1),
        lambda: namespace.pop("other"),
        lambda: namespace.update(parse=jsonpath_parse),
        lambda: namespace.setdefault("more", 2),
        lambda: namespace.clear(),
        lambda: exec("parse = 3", namespace),
    ):
        change()
        seen.append(tag(namespace))
    assert len(set(seen)) == len(seen), seen
    before = tag(namespace)
    namespace["parse"] = namespace["parse"]  # the same object: no change
    assert tag(namespace) == before

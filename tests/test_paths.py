"""orvel.paths as a module: its namespace, the cache, the expressions it returns, and the routes its find takes.

The broad comparison with jsonpath-ng over generated texts and data lives in
test_paths_sameness.py; here every route is taken on purpose (native, and each
reason to hand a node or a whole call to jsonpath-ng) and shown to give what
jsonpath-ng gives.
"""

import copy
import inspect
import sys
import warnings

import jsonpath_ng.jsonpath as jp
import pytest
from jsonpath_ng.parser import parse as jsonpath_parse

from orvel import dict_ops, paths

def small():
    return {"a": {"b": [{"c": 0}, {"c": 1}, {"c": 2, "d": 9}], "x": 1}, "y": 2}


def describe(matches):
    """Everything a caller sees of a list of matches, values by identity."""
    seen = []
    for match in matches:
        try:
            full_path = str(match.full_path)
        except TypeError as error:  # a Fields path of a key that is not a str cannot render
            full_path = repr(error)
        entry = [type(match), id(match.value), repr(match), full_path]
        chain = match
        while isinstance(chain, jp.DatumInContext) and not isinstance(chain, jp.AutoIdForDatum):
            entry.append((type(chain.path), vars(chain.path) if hasattr(chain.path, "__dict__") else chain.path,
                          list(vars(chain))))
            chain = chain.context
        seen.append(entry)
    return seen


def assert_same_find(text, data):
    ours = paths.parse(text).find(data)
    theirs = jsonpath_parse(text).find(data)
    assert type(ours) is list
    assert describe(ours) == describe(theirs)
    assert ours == theirs


# ---- the module -------------------------------------------------------------------------


def test_the_module_registers_no_bare_name_and_adds_nothing_to_the_others(run_python):
    run_python(
        """
        import sys
        from orvel import dict_ops, list_ops, number_ops, type_patch, function
        before = {m.__name__: sorted(vars(m)) for m in (dict_ops, list_ops, number_ops, type_patch, function)}
        from orvel import paths
        assert "paths" not in sys.modules, "bare name registered"
        assert sys.modules["orvel.paths"] is paths
        after = {m.__name__: sorted(vars(m)) for m in (dict_ops, list_ops, number_ops, type_patch, function)}
        assert before == after
        assert dict_ops.parse is __import__("jsonpath_ng.parser").parser.parse
        public = sorted(name for name in vars(paths) if not name.startswith("_"))
        assert public == ["Expression", "explain", "native_routes", "parse", "parse_ext"], public
        # The extended grammar is imported by the first parse_ext call only.
        assert "jsonpath_ng.ext" not in sys.modules
        paths.parse_ext("a[?b]")
        assert "jsonpath_ng.ext" in sys.modules and "paths" not in sys.modules
        assert type(paths.parse("a.b")) is paths.Expression and isinstance(paths.parse("a.b"), paths.Expression)
        """
    )


def test_a_module_of_that_name_of_the_users_own_stays_importable(run_python, tmp_path):
    (tmp_path / "paths.py").write_text("MINE = True\n")
    run_python("import orvel.paths, paths; assert paths.MINE")


def test_parse_is_a_native_function_with_a_signature():
    assert repr(paths.parse) == "<native function paths.parse>"
    assert paths.parse.__doc__.startswith("parse(string)\n\n")
    assert str(inspect.signature(paths.parse)) == "(string)"
    assert paths.parse.__module__ == "paths"
    with pytest.raises(TypeError, match=r"^parse\(\) missing 1 required positional argument: 'string'$"):
        paths.parse()  # jsonpath_ng.parser.parse's own words (see test_paths_limits.py)
    assert paths.parse(string="a") == paths.parse("a")


def test_the_stub_is_true_to_the_module(tmp_path):
    import subprocess

    pytest.importorskip("mypy")
    (tmp_path / "none.ini").write_text("[mypy]\n")
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", str(tmp_path / "none.ini"), "orvel.paths"],
        capture_output=True, text=True, cwd=tmp_path, timeout=240,
    )
    assert result.returncode == 0, result.stdout + result.stderr


# ---- loading ------------------------------------------------------------------------
#
# A failed load leaves nothing behind: the next import, in this interpreter or
# after a failure in another one, loads the module afresh, with the native
# reader and native find on and watching jsonpath-ng for changes.

# What makes a load fail, and at which step: before anything is captured,
# once the reader has captured and watches jsonpath-ng, once find watches it too.
# (Something of jsonpath-ng's missing does not fail the load: the native routes
# stay off, see test_paths_fidelity.py. `re.match` is orvel's own need.)
FAILING_LOADS = {
    "parser-blocked": ("import sys; sys.modules['jsonpath_ng.parser'] = None",
                       "ModuleNotFoundError import of jsonpath_ng.parser halted; None in sys.modules"),
    "find-fails": ("import jsonpath_ng.parser, re; re_match = re.match; del re.match",
                   "AttributeError module 're' has no attribute 'match'", "re.match = re_match"),
    "parse-missing": ("import jsonpath_ng.parser; del jsonpath_ng.parser.parse",
                      "AttributeError module 'jsonpath_ng.parser' has no attribute 'parse'"),
}

# Run in the interpreter that has the module: every part of it works.
LOADED_AND_WORKING = """
import jsonpath_ng.jsonpath, jsonpath_ng.parser
from orvel import dict_ops, paths

def python_calls(function, *args):
    names = []
    sys.setprofile(lambda frame, event, arg: names.append(frame.f_code.co_qualname) if event == "call" else None)
    try:
        function(*args)
    finally:
        sys.setprofile(None)
    return names

expression = paths.parse("a.b[0]")
assert [match.value for match in expression.find({"a": {"b": [1]}})] == [1]
assert paths.parse("a.b[0]") is expression
assert paths._native(expression)
assert python_calls(paths._read, "a.b") == [], "the native reader is off"
dict_ops.parse = paths.parse
assert dict_ops.dict_find_path({"a": {"b": [1, 2]}}, "a.b[1]") == 2
# The watchers see changes, and their undoing.
child = jsonpath_ng.parser.Child
jsonpath_ng.parser.Child = type("Mine", (child,), {})
assert type(paths._read("a.b")) is jsonpath_ng.parser.Child
jsonpath_ng.parser.Child = child
assert python_calls(paths._read, "a.b") == []
jsonpath_ng.jsonpath.Fields.extra = 1
assert not paths._native(expression)
del jsonpath_ng.jsonpath.Fields.extra
assert paths._native(expression)
"""


@pytest.mark.parametrize("failure", list(FAILING_LOADS))
def test_failed_loads_leave_the_next_load_whole(run_python, failure):
    # More failures than an interpreter has watcher ids.
    change, message, *undo = FAILING_LOADS[failure]
    result = run_python(f"""
import sys
for attempt in range(10):
    {change}
    try:
        import orvel.paths
    except (ImportError, AttributeError) as error:
        print(type(error).__name__, error)
    {undo[0] if undo else "pass"}
    assert "orvel.paths" not in sys.modules
    for name in [name for name in sys.modules if name.startswith("jsonpath_ng")]:
        del sys.modules[name]
""" + LOADED_AND_WORKING)
    assert result.stdout.splitlines() == [message] * 10


@pytest.mark.parametrize("config", ["legacy", "isolated"])
@pytest.mark.parametrize("failure", list(FAILING_LOADS))
def test_a_failed_load_in_another_interpreter_leaves_the_module_free(run_python, config, failure):
    change, message, *_ = FAILING_LOADS[failure]
    result = run_python(f"""
import sys, _interpreters
interpreter = _interpreters.create(_interpreters.new_config({config!r}))
failure = _interpreters.run_string(interpreter, {change + chr(10) + "import orvel.paths"!r})
print(failure.type.__name__, failure.msg)
_interpreters.destroy(interpreter)
""" + LOADED_AND_WORKING + f"""
# From now on this interpreter has it.
other = _interpreters.create(_interpreters.new_config({config!r}))
refused = _interpreters.run_string(other, "import orvel.paths")
print(refused.type.__name__, refused.msg)
_interpreters.destroy(other)
""")
    assert result.stdout.splitlines() == [
        message,
        "ImportError Interpreter change detected - this module can only be loaded into one interpreter per process.",
    ]


# ---- the cache ----------------------------------------------------------------------
#
# In a child process each: whether a text is kept also depends on the reader,
# which keeps nothing for good once jsonpath-ng or the builtins it reads were
# changed in the process (other tests of the suite rebind builtins).

CACHE = """
import gc, tracemalloc, warnings
from jsonpath_ng.parser import parse as jsonpath_parse
from orvel import paths
size, BOUND, TEXT_LIMIT = paths._cache_info()
"""


def test_a_text_is_read_once_and_the_same_expression_comes_back(run_python):
    run_python(CACHE + """
first = paths.parse("cache.once[3].here")
assert paths.parse("cache.once[3].here") is first
assert paths.parse("".join(["cache.once", "[3].here"])) is first  # an equal text made anew
assert paths.parse(string="cache.once[3].here") is first
""")


@pytest.mark.parametrize("text", ["a.b", "$..c", "a[1:2]"])
def test_texts_that_are_not_exact_str_go_to_jsonpath_ng_unchanged(text):
    class Text(str):
        pass

    ours = paths.parse(Text(text))
    assert type(ours) is type(jsonpath_parse(text))  # jsonpath-ng's own object, not wrapped
    assert ours == jsonpath_parse(text)
    assert paths.parse(Text(text)) is not ours


def test_a_non_text_fails_as_in_jsonpath_ng():
    with pytest.raises(Exception) as theirs:
        jsonpath_parse(12)
    with pytest.raises(type(theirs.value)) as ours:
        paths.parse(12)
    assert str(ours.value) == str(theirs.value)


def test_a_rejected_text_raises_afresh_every_time_and_is_not_kept(run_python):
    run_python(CACHE + """
try:
    jsonpath_parse("a.[")
except Exception as error:
    theirs = error
errors = []
for _ in range(2):
    try:
        paths.parse("a.[")
    except Exception as error:
        errors.append(error)
assert errors[0] is not errors[1]
assert [(type(e), str(e)) for e in errors] == [(type(theirs), str(theirs))] * 2
assert paths._cache_info()[0] == size
""")


def test_a_text_that_warns_warns_on_every_call():
    for _ in range(2):
        with pytest.warns(DeprecationWarning, match="V2DEP01"):
            paths.parse("a | b")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert paths.parse("a | b") is not paths.parse("a | b")
        assert paths.parse("a | b") == jsonpath_parse("a | b")


def test_long_texts_are_read_every_time(run_python):
    run_python(CACHE + """
text = ".".join(["k"] * (TEXT_LIMIT // 2 + 1))
assert len(text) > TEXT_LIMIT
assert paths.parse(text) is not paths.parse(text)
assert paths.parse(text) == jsonpath_parse(text)
at_limit = ("k." * TEXT_LIMIT)[:TEXT_LIMIT].rstrip(".")
assert paths.parse(at_limit) is paths.parse(at_limit)
""")


def test_the_cache_keeps_the_newest_texts_up_to_its_bound(run_python):
    run_python(CACHE + """
assert (BOUND, TEXT_LIMIT) == (4096, 256)
kept = [paths.parse(f"bound[{i}].name") for i in range(BOUND + 100)]
assert paths._cache_info()[0] == BOUND
# The first hundred went first; the rest, newest last, are still there.
assert all(paths.parse(f"bound[{i}].name") is kept[i] for i in range(BOUND + 99, 99, -1))
assert paths.parse("bound[0].name") is not kept[0]
assert paths.parse("bound[0].name") == kept[0]
""")


def test_memory_stays_flat_once_the_cache_is_full(run_python):
    run_python(CACHE + """
def churn(start):
    for i in range(start, start + BOUND):
        paths.parse(f"flat[{i}].name").find({"flat": [{"name": 1}] * 3})

churn(0)
gc.collect()
tracemalloc.start()
churn(BOUND)
gc.collect()
first = tracemalloc.get_traced_memory()[0]
for round in range(2, 6):
    churn(round * BOUND)
gc.collect()
second = tracemalloc.get_traced_memory()[0]
assert paths._cache_info()[0] == BOUND
assert second - first < 256 * 1024, (first, second)
""")


def test_an_evicted_expression_whose_finaliser_parses_leaves_the_cache_consistent(run_python):
    # Dropping an evicted expression may run code: here, a finaliser that parses.
    run_python(CACHE + """
seen = []

class Probe:
    def __del__(self):
        seen.append(paths.parse("finaliser.parse"))

first = paths.parse("evicted.first")
first.probe = Probe()  # lands on the wrapped expression
del first
for i in range(BOUND + 10):
    paths.parse(f"evict[{i}].x")
gc.collect()
assert seen and seen[0] == jsonpath_parse("finaliser.parse")
assert paths._cache_info()[0] == BOUND
assert paths.parse("finaliser.parse") is paths.parse("finaliser.parse")
""")


# ---- the expressions ------------------------------------------------------------------


@pytest.mark.parametrize("text", ["a.b[2].c", "$..c", "`this`", "$", "a[1:]", "*", "a.b where c", "a.`parent`"])
def test_an_expression_behaves_as_jsonpath_ngs(text):
    ours, theirs = paths.parse(text), jsonpath_parse(text)
    assert isinstance(ours, jp.JSONPath) and isinstance(ours, type(theirs))
    assert ours.__class__ is type(theirs)
    assert ours == theirs and theirs == ours and not (ours != theirs)
    assert hash(ours) == hash(theirs)
    if " object at " not in repr(theirs):  # Where has no repr of its own
        assert repr(ours) == repr(theirs)
    assert str(ours) == str(theirs)
    assert vars(ours) == vars(theirs)
    assert dir(ours) == dir(theirs)
    assert ours.child(jp.Fields("z")) == theirs.child(jp.Fields("z"))


def test_a_missing_attribute_and_bad_calls_fail_as_on_jsonpath_ngs():
    ours, theirs = paths.parse("a.b"), jsonpath_parse("a.b")
    for action in (lambda e: e.nothing, lambda e: e.find(), lambda e: e.find(1, 2), lambda e: e.find(data={}),
                   lambda e: e.update({}), lambda e: e.filter(None)):
        with pytest.raises(Exception) as expected:
            action(theirs)
        with pytest.raises(type(expected.value)) as got:
            action(ours)
        assert str(got.value) == str(expected.value)
    assert ours.find(datum={"a": {"b": 1}})[0].value == 1


def test_setting_an_attribute_changes_the_wrapped_expression_and_what_find_sees():
    expression = paths.parse("watch.me.here")
    data = {"watch": {"me": {"here": 1, "there": 2}, "you": {"here": 3}}}
    assert [m.value for m in expression.find(data)] == [1]
    expression.right = jp.Fields("there")
    assert [m.value for m in expression.find(data)] == [2]
    # A node deeper down, changed in place.
    expression.left.right.fields = ("you",)
    assert [m.value for m in expression.find(data)] == []
    expression.right = jp.Fields("here")
    assert [m.value for m in expression.find(data)] == [3]
    assert paths._native(expression)
    expression.left.right.fields = ["you"]  # a list: not what the parser makes, so jsonpath-ng runs that node
    assert [m.value for m in expression.find(data)] == [3]
    expression.left.right.__dict__ = {"fields": ("me",), "_deprecated_wildcard_use": False}
    assert [m.value for m in expression.find(data)] == [1]
    # A method of the node's own, as jsonpath-ng's Child would call it.
    expression.left.right.find = lambda datum: [jp.DatumInContext("own", context=datum)]
    assert [m.value for m in expression.find(data)] == []
    assert [m.value for m in jp.Child(expression.left, jp.This()).find(data)] == ["own"]
    del expression.left.right.find
    assert [m.value for m in expression.find(data)] == [1]


class FieldsOfMyOwn(jp.Fields):
    pass


# Each change to a node of a kept expression, and what a.b.c then finds in DATA. Every case reads
# a text of its own (the same path, spaced), so no other test sees the changed expression.
NODE_CHANGES = [
    ("the right side replaced", lambda e: setattr(e, "right", jp.Fields("there")), [2]),
    ("a name changed in place", lambda e: setattr(e.left.right, "fields", ("you",)), [3]),
    ("a name changed through __dict__", lambda e: e.left.right.__dict__.update(fields=("you",)), [3]),
    ("__dict__ replaced", lambda e: setattr(e.left.right, "__dict__", {"fields": ("you",), "_deprecated_wildcard_use": False}), [3]),
    ("the class replaced", lambda e: setattr(e.left.right, "__class__", FieldsOfMyOwn), [1]),
    ("an attribute added", lambda e: setattr(e.left.right, "find", lambda datum: [jp.DatumInContext("own", context=datum)]), []),
    ("an attribute removed", lambda e: delattr(e.left.right, "_deprecated_wildcard_use"), "raises"),
]


@pytest.mark.parametrize("position, change, expected", [(i, c, x) for i, (_, c, x) in enumerate(NODE_CHANGES)],
                         ids=[name for name, _, _ in NODE_CHANGES])
def test_a_change_to_a_node_of_a_kept_expression_is_seen_by_the_path_functions(monkeypatch, position, change, expected):
    monkeypatch.setattr(dict_ops, "parse", paths.parse)
    text = "watch." + " " * position + "me.here"
    data = {"watch": {"me": {"here": 1, "there": 2}, "you": {"here": 3}}}
    expression = paths.parse(text)
    assert dict_ops.dict_find_all_path(data, text) == [1]
    change(expression)
    assert dict_ops.dict_find_all_path(data, text) == (None if expected == "raises" else expected)
    assert attempt_find(expression, data) == attempt_find(jsonpath_parse("watch.me.here"), data, change)


def attempt_find(expression, data, change=None):
    if change is not None:
        change(expression)
    try:
        return [m.value for m in expression.find(data)]
    except Exception as error:  # noqa: BLE001 - the exception is the result
        return type(error)


def test_the_nodes_the_reader_builds_keep_one_dict():
    expression = paths._read("a.b[1]")
    for node in (expression, expression.left, expression.right, expression.left.left):
        assert node.__dict__ is node.__dict__
        assert id(vars(node)) == id(node.__dict__)
    assert vars(expression.left.right) == {"fields": ("b",), "_deprecated_wildcard_use": False}


def test_a_method_given_to_the_expression_type_is_what_the_path_functions_call(monkeypatch):
    expression_type = type(paths.parse("a"))
    own = expression_type.__dict__["find"]
    calls = []
    monkeypatch.setattr(dict_ops, "parse", paths.parse)
    data = {"a": {"b": 1}}
    with monkeypatch.context() as patch:
        patch.setattr(expression_type, "find", lambda self, json: calls.append(json) or own(self, json))
        assert dict_ops.dict_find_path(data, "a.b") == 1
        assert dict_ops.dict_find_all_path(data, "a.b") == [1]
        assert calls == [data, data]
    assert dict_ops.dict_find_path(data, "a.b") == 1
    assert calls == [data, data]


def test_jsonpath_ngs_own_nodes_can_hold_an_expression():
    data = small()
    inner = paths.parse("a.b")
    outer = jp.Child(inner, jp.Index(2))
    assert describe(outer.find(data)) == describe(jsonpath_parse("a.b[2]").find(data))
    jp.Child(inner, jp.Fields("x")).update(data["a"]["b"][1], 5)
    jp.Child(inner, jp.Index(0)).update(data, 7)
    jp.Child(inner, jp.Index(1)).filter(lambda v: True, data)
    expected = small()
    jsonpath_parse("a.b[0]").update(expected, 7)
    jsonpath_parse("a.b[1]").filter(lambda v: True, expected)
    assert data == expected
    assert jp.Descendants(paths.parse("a"), jp.Fields("c")).find(small()) == jsonpath_parse("a..c").find(small())


# ---- find: the native route ------------------------------------------------------------


# Indices of one digit of an int and past it, at the edge: an index of two digits whose low one
# names an item, or one that does not fit a machine word, reaches nothing in a short sequence.
EDGE_INDICES = [2, -1, -3, -4, 3, 2**30 - 1, 2**30, 2**30 + 1, 2**30 + 2, -(2**30), -(2**30) - 1, -(2**30) - 3,
                2**62 + 1, 2**64 + 1, -(2**64) - 1]


@pytest.mark.parametrize("sequence", [list, tuple])
@pytest.mark.parametrize("index", EDGE_INDICES)
def test_an_index_finds_what_jsonpath_ng_finds_at_the_edges_of_an_ints_digits(monkeypatch, sequence, index):
    data = {"a": sequence([{"c": 0}, {"c": 1}, {"c": 2}])}
    text = f"a[{index}].c"
    expected = [m.value for m in jsonpath_parse(text).find(data)]
    assert [m.value for m in paths.parse(text).find(data)] == expected
    monkeypatch.setattr(dict_ops, "parse", paths.parse)
    assert dict_ops.dict_find_all_path(data, text) == expected
    assert dict_ops.dict_find_path(data, text) == (expected[0] if expected else None)
    if abs(index) < 8:  # a larger one would pad the list to its length
        theirs = copy.deepcopy(data)
        try:
            jsonpath_parse(text).find_or_create(theirs)
            jsonpath_parse(text).update(theirs, 7)
        except Exception:  # noqa: BLE001 - dict_update_path discards it too
            pass
        assert dict_ops.dict_update_path(data, text, 7) == theirs


class Key:
    """A dict key equal to a str, hashed alike, counting the comparisons (Python code in a lookup)."""

    calls = 0

    def __init__(self, text):
        self.text = text

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        Key.calls += 1
        return other == self.text

    def __repr__(self):
        return f"Key({self.text!r})"


SHARED = {"s": 1}

DATA = {
    "small": small,
    "shared": lambda: {"a": [SHARED, SHARED, (SHARED, [SHARED])], "b": {"c": SHARED, "d": (1, "x", None)}},
    "list": lambda: [[1, {"c": 2}], {"c": [3, {"c": 4}]}, (5, 6), "str"],
    "tuple": lambda: ({"a": 1, "c": 2}, [{"c": 3}], ()),
    "keys": lambda: {1: {"c": 1}, (1, 2): "t", None: {"a": 2}, "a": {1: 3, "c": 4}, 2.5: [1]},
    "not_set": lambda: {"a": jp.NOT_SET, "b": [jp.NOT_SET], "c": {"c": jp.NOT_SET}},
    "scalars": lambda: {"a": "text", "b": b"bytes", "c": 1.5, "d": True, "e": None, "f": 7},
}

TEXTS = ["a", "a.b[2].c", "a.b[*].c", "$..c", "a..c", "$..*", "*", "[*]", "a.*", "[0]", "[-1]", "[0,2,0]",
         "[5]", "[-9]", "[1:]", "[::-1]", "[:2]", "[::0]", "[-2:0:-1]", "a[1:3]", "$", "$.a", "`this`",
         "`this`.a", "a.`this`", "c", "a,b", "a.c,b", "a[*][*]", "a..*", "$..[0]", "b..d", "['c']", "a.$",
         "a.b.`this`.c", "(a.b)[0]", "a.(b[0].c)", "$..b[*]"]


@pytest.mark.parametrize("name", sorted(DATA))
@pytest.mark.parametrize("text", TEXTS)
def test_find_gives_what_jsonpath_ng_gives(text, name):
    assert paths._native(paths.parse(text)) != (text in ())  # every one of these has native steps
    assert_same_find(text, DATA[name]())


def test_python_code_in_a_lookup_runs_as_often_as_in_jsonpath_ng():
    data = {Key("a"): {Key("b"): [1, {Key("c"): 5}]}, "z": {Key("a"): 1}}
    counts = []
    for expression in (paths.parse("a.b[1].c"), jsonpath_parse("a.b[1].c"), paths.parse("$..a"), jsonpath_parse("$..a")):
        Key.calls = 0
        values = [m.value for m in expression.find(data)]
        counts.append((Key.calls, values))
    assert counts[0] == counts[1] and counts[0][0] > 0
    assert counts[2] == counts[3]


def test_an_exception_in_a_lookup_is_handled_as_in_jsonpath_ng():
    class Bad(Key):
        def __init__(self, text, error):
            super().__init__(text)
            self.error = error

        def __eq__(self, other):
            raise self.error("no")

        __hash__ = Key.__hash__

    for error in (TypeError, AttributeError):  # caught by jsonpath-ng: no match
        assert_same_find("a", {Bad("a", error): 1})
    with pytest.raises(ValueError, match="no"):
        paths.parse("a").find({Bad("a", ValueError): 1})


# ---- find: jsonpath-ng's own route ---------------------------------------------------------


class DictSub(dict):
    def get(self, key, default=None):
        return "sub"


class ListSub(list):
    def __iter__(self):
        return iter(reversed(list(super().__iter__())))


class Getter:
    calls = 0

    def __init__(self):
        self.made = {}

    def get(self, key, default=None):
        Getter.calls += 1
        return self.made.setdefault(key, {"c": key})

    def keys(self):
        return ["k"]


class ItemsDict(dict):
    def items(self):
        return [("y", 1), ["x", 2]]


@pytest.mark.parametrize(
    "data",
    [
        DictSub(a={"b": [1, 2, 3]}),
        {"a": DictSub(b=[1, 2, 3])},
        {"a": {"b": ListSub([{"c": 1}, {"c": 2}, {"c": 3}])}},
        ListSub([{"a": 1}]),
        {"a": Getter(), "b": [Getter()]},
        {"a": {"b": ItemsDict(x=1)}},
        jp.DatumInContext({"a": {"b": [0, 1, {"c": 2}]}}),
        jp.DatumInContext({"a": 1}, path=jp.Fields("q"), context=jp.DatumInContext({"q": {"a": 1}})),
    ],
    ids=["dict-sub", "dict-sub-inside", "list-sub-inside", "list-sub", "own-get", "own-items", "datum", "datum-deep"],
)
@pytest.mark.parametrize("text", ["a", "a.b", "a.b[2]", "a.b[*].c", "$..c", "a.*", "$..b", "*", "[0].a", "$", "`this`.a"])
def test_data_of_other_kinds_takes_jsonpath_ngs_route(text, data):
    Getter.calls = 0
    ours = paths.parse(text).find(data)
    ours_calls, Getter.calls = Getter.calls, 0
    theirs = jsonpath_parse(text).find(data)
    assert describe(ours) == describe(theirs)
    assert ours_calls == Getter.calls


@pytest.mark.parametrize("text", ["a.b where c", "a.`parent`", "a.(b | c)", "a.b[*] where d"])
def test_nodes_without_a_native_step_are_run_by_jsonpath_ng(text):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        assert_same_find(text, small())
        assert_same_find(text, {"a": {"b": {"c": 1, "d": 2}}})


def test_a_subclass_node_is_run_by_jsonpath_ng():
    class Upper(jp.Fields):
        def find(self, datum):
            return [jp.DatumInContext("upper", path=self, context=datum)]

    expression = paths.parse("subclass.node")
    expression.right = Upper("node")
    assert [m.value for m in expression.find({"subclass": {"node": 1}})] == ["upper"]


# Changes to jsonpath-ng stay in a child process: the reader, too, notices them, for good.
CHANGED = """
import copy, pickle, warnings
import jsonpath_ng.jsonpath as jp
from jsonpath_ng.parser import parse as jsonpath_parse
from orvel import paths

data = {"a": {"b": [{"c": 0, "id": 5}, {"c": 1}, {"c": 2, "d": 9}], "x": 1}, "y": 2}

def same(text):
    ours, theirs = paths.parse(text).find(data), jsonpath_parse(text).find(data)
    assert [type(m) for m in ours] == [type(m) for m in theirs], (ours, theirs)
    assert [m.value for m in ours] == [m.value for m in theirs], (ours, theirs)
    assert [str(m.full_path) for m in ours] == [str(m.full_path) for m in theirs]

expression = paths.parse("a.b[*].c")
assert paths._native(expression)
"""


def test_auto_id_field_takes_jsonpath_ngs_route(run_python):
    run_python(CHANGED + """
jp.auto_id_field = "id"
assert not paths._native(expression)
for text in ("a.b[*].id", "a.*", "$..id", "a.b[*].c"):
    same(text)
jp.auto_id_field = None
assert paths._native(expression)
""")


@pytest.mark.parametrize("when", ["before", "after"])
def test_a_modified_class_is_seen(run_python, when):
    run_python(CHANGED + f"""
if {when!r} == "after":
    late = paths.parse("a.b[2].c")
    assert paths._native(late)
original = jp.Fields.find
jp.Fields.find = lambda self, datum: [m for m in original(self, datum) if m.value != 2]
late = paths.parse("a.b[2].c")
assert not paths._native(late)
assert late.find(data) == [] == jsonpath_parse("a.b[2].c").find(data)
jp.Fields.find = original
assert paths._native(late) and late.find(data)[0].value == 2
""")


CHANGES = {
    "class-replaced": "jp.DatumInContext = type('DatumInContext', (original,), {})",
    "global-replaced": "jp.NOT_SET = object()",
    "builtin-shadowed": "jp.isinstance = lambda *a: False",
    "init-set": "jp.DatumInContext.__init__ = lambda self, *a, **k: original.__init__(self, *a, **k)",
    "class-attribute": "jp.Index.extra = 1",
    "base-class": "jp.JSONPath.find_or_create = lambda self, data: self.find(data)",
    "builtin-replaced": "import builtins; builtins.len = lambda x: 0",
}
UNDO = {
    "class-replaced": "jp.DatumInContext = original",
    "global-replaced": "jp.NOT_SET = original_not_set",
    "builtin-shadowed": "del jp.isinstance",
    "init-set": "del jp.DatumInContext.__init__; jp.DatumInContext.__init__ = original_init",
    "class-attribute": "del jp.Index.extra",
    "base-class": "jp.JSONPath.find_or_create = original_find_or_create",
    "builtin-replaced": "builtins.len = original_len",
}


@pytest.mark.parametrize("change", sorted(CHANGES))
def test_any_change_to_what_find_relies_on_takes_jsonpath_ngs_route(run_python, change):
    run_python(CHANGED + f"""
import builtins
original, original_not_set, original_len = jp.DatumInContext, jp.NOT_SET, builtins.len
original_init, original_find_or_create = jp.DatumInContext.__init__, jp.JSONPath.find_or_create
{CHANGES[change]}
assert not paths._native(expression)
{UNDO[change]}
assert paths._native(expression)
same("a.b[2].c")
""")


def test_class_changes_are_seen_however_often_they_come(run_python):
    run_python(CHANGED + """
for i in range(50):
    jp.Fields.marker = i
    assert not paths._native(expression)
    del jp.Fields.marker
    assert paths._native(expression)
""")


def test_copying_and_pickling_give_jsonpath_ngs_expressions_and_change_nothing(run_python):
    # copyreg caches __slotnames__ on the classes of what it copies: not a change.
    run_python(CHANGED + """
for text in ("a.b[2].c", "$..c", "a[1:]", "`this`"):
    ours = paths.parse(text)
    for copied in (copy.deepcopy(ours), pickle.loads(pickle.dumps(ours)), copy.copy(ours)):
        assert copied == jsonpath_parse(text) and type(copied) is type(jsonpath_parse(text))
assert paths._native(expression)
same("a.b[2].c")
""")


def test_dict_find_path_with_paths_bound(monkeypatch):
    monkeypatch.setattr(dict_ops, "parse", paths.parse)
    data = small()
    assert dict_ops.dict_find_path(data, "a.b[2].c") == 2
    assert dict_ops.dict_find_all_path(data, "$..c") == [0, 1, 2]
    assert dict_ops.dict_find_path(data, "a.[") is None
    assert dict_ops.dict_update_path(data, "x.y.z", 3)["x"] == {"y": {"z": 3}}
    assert dict_ops.dict_delete_path(data, "a.b[2].c") == {
        "a": {"b": [{"c": 0}, {"c": 1}, {"d": 9}], "x": 1}, "y": 2, "x": {"y": {"z": 3}}}


# ---- find_or_create, update and filter ------------------------------------------------


class Recorder:
    """A callable update value that records its calls and returns a replacement (or None)."""

    def __init__(self, result):
        self.result, self.calls = result, []

    def __call__(self, value, container, key):
        self.calls.append((repr(value), key))
        return self.result

    def __repr__(self):
        return f"Recorder({self.result!r})"


VALUES = {
    "plain": lambda: 5,
    "list": lambda: [7, 8, 9],  # popped, one item per index matched
    "list-short": lambda: [7],
    "list-sub": lambda: ListSub([1, 2]),
    "callable": lambda: Recorder("new"),
    "callable-none": lambda: Recorder(None),
    "dict": lambda: {"z": 1},
}

CHANGE_DATA = {
    "small": small,
    "list": lambda: [1, {"a": 2}, [3]],
    "empty": lambda: {"q": [], "a": {}, "e": {}},
    "tuple": lambda: {"q": {}, "a": {"b": (1, 2)}},
    "not-set": lambda: {"a": {"b": jp.NOT_SET}},
    "sub": lambda: {"a": DictSub(b=[1, {"c": 2}]), "q": ListSub([1, 2, 3])},
    "bool": lambda: {"a": True},
}

CHANGE_TEXTS = ["a.b[2].c", "a.b[*].c", "x.y.z", "a.b[5].c", "a.b[0,1]", "a", "[0]", "[-1,0,-1]", "a.b[-1]",
                "a.x.q", "q[2]", "e[0].k", "a.b", "a.b[1:].c", "$..c", "a.b[3].c.d", "$.a.b", "q[1]", "a.*",
                "`this`.a"]


def outcome(action):
    try:
        return ("ok", action())
    except Exception as error:
        return ("raised", type(error), str(error))


def change_both(text, data, act):
    """Runs act(expression, data) on copies with both parsers; returns what each saw and left."""
    seen = []
    for parse in (paths.parse, jsonpath_parse):
        copied = copy.deepcopy(data, {id(jp.NOT_SET): jp.NOT_SET})
        result = outcome(lambda: act(parse(text), copied))
        seen.append((repr(result), repr(copied)))
    return seen


@pytest.mark.parametrize("name", sorted(CHANGE_DATA))
@pytest.mark.parametrize("text", CHANGE_TEXTS)
def test_find_or_create_then_update_change_the_data_as_jsonpath_ng(text, name):
    for value_name, make in VALUES.items():
        values = []

        def act(expression, data):
            value = make()
            values.append(value)
            created = [repr(m) for m in expression.find_or_create(data)]
            updated = expression.update(data, value)
            return created, updated is data, repr(value), getattr(value, "calls", None)

        ours, theirs = change_both(text, CHANGE_DATA[name](), act)
        assert ours == theirs, value_name


@pytest.mark.parametrize("name", sorted(CHANGE_DATA))
@pytest.mark.parametrize("text", CHANGE_TEXTS)
def test_filter_changes_the_data_as_jsonpath_ng(text, name):
    def act(expression, data):
        calls = []
        result = expression.filter(lambda x: calls.append(repr(x)) or x in (2, 0, 3) or isinstance(x, dict), data)
        return result is data, calls

    ours, theirs = change_both(text, CHANGE_DATA[name](), act)
    assert ours == theirs


def test_filter_of_many_indices_rebuilds_the_list_as_jsonpath_ng():
    text = "[" + ",".join(str(i) for i in range(100)) + ",-1,3]"
    ours, theirs = change_both(text, list(range(120)), lambda e, d: (e.filter(lambda x: x % 3, d), None)[1])
    assert ours == theirs


def test_changes_through_dict_ops_with_paths_bound(monkeypatch):
    expected = {}
    for parse in (jsonpath_parse, paths.parse):
        monkeypatch.setattr(dict_ops, "parse", parse)
        data = small()
        dict_ops.dict_update_path(data, "a.b[2].c", 7)
        dict_ops.dict_update_path(data, "a.b[*].d", [1, 2])
        dict_ops.dict_update_path(data, "x.y.z", 3)
        dict_ops.dict_update_path(data, "a.b[4].n", 1)
        dict_ops.dict_delete_path(data, "a.b[0].c")
        dict_ops.dict_delete_path(data, "$..c", 2)
        dict_ops.dict_delete_path(data, "a.b[1]")
        expected[parse] = repr(data)
    assert expected[paths.parse] == expected[jsonpath_parse]


class Seen(dict):
    """A dict whose lookups jsonpath-ng makes through its own `get`, recording what it saw."""

    log = []

    def get(self, key, default=None):
        Seen.log.append(key)
        return super().get(key, default)


@pytest.mark.parametrize("text", ["a.b[1].c", "a.b[*].c", "a.*.c", "$.a.b[0:2].c", "a.`this`.b[1].c"])
def test_update_and_filter_run_the_data_s_own_code_as_jsonpath_ng(text):
    def data():
        return {Key("a"): {"b": [Seen(c=1), {Key("c"): 2}, Seen(c=3)]}, "z": {"b": [Seen(c=4), {"c": 5}]}}

    def act(expression, value):
        Key.calls, Seen.log = 0, []
        expression.update(value, 9)
        expression.filter(lambda x: x == 9, value)
        return Key.calls, list(Seen.log)

    for make in (data, lambda: {"a": {"b": [Seen(c=1), {"c": 2}]}}):
        ours, theirs = change_both(text, make(), lambda e, d: act(e, d))
        assert ours == theirs

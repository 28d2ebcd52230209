"""OrvelTypePatch: installing the package's functions into the built-in types.

An installation lasts for the whole process, so everything that constructs
`OrvelTypePatch` or runs a step does it in a fresh interpreter (`patched`
below); this process itself must stay unpatched, which a module fixture
checks at the end.
"""

import gc
import json
import textwrap

import pytest

from orvel import function, type_patch

# The installation tables, step by step: (target type, [(key, function name), ...]).
STEPS = {
    "_extend_dict": ("dict", [
        ("find", "dict_find_path"),
        ("find_all", "dict_find_all_path"),
        ("modify", "dict_update_path"),
        ("delete", "dict_delete_path"),
        ("write_yaml", "dict_write_yaml"),
    ]),
    "_extend_list": ("list", [
        ("set", "list_set"),
        ("diff", "list_diff"),
        ("inter", "list_intersect"),
        ("intersect", "list_intersect"),
    ]),
    "_extend_str": ("str", [
        ("int", "str_int"),
        ("float", "str_float"),
        ("timestamp", "str_time"),
        ("f", "str_format"),
        ("s", "str_format_s"),
        ("yaml", "str_read_yaml"),
        ("read", "str_read_file"),
        ("read_line", "str_read_line"),
        ("read_lines", "str_read_lines"),
        ("write", "str_write_file"),
    ]),
    "_extend_file": ("str", [
        ("isfile", "str_isfile"),
        ("remove", "str_file_delete"),
        ("copy", "str_copy"),
        ("move", "str_move"),
    ]),
    "_extend_dir": ("str", [
        ("isdir", "str_isdir"),
        ("files_dict", "str_files_dict"),
        ("files", "str_files_list"),
        ("files_list", "str_files_list"),
        ("delete", "str_dir_delete"),
        ("rmtree", "str_dir_delete"),
        ("copy", "str_copy"),
        ("move", "str_move"),
    ]),
    "_extend_int": ("int", [
        ("str", "number_str"),
        ("int", "number_int"),
        ("float", "number_float"),
        ("time", "number_time"),
    ]),
    "_extend_float": ("float", [
        ("str", "number_str"),
        ("int", "number_int"),
        ("float", "number_float"),
        ("time", "number_time"),
    ]),
}
STEP_NAMES = list(STEPS)
TYPE_NAMES = ["dict", "list", "str", "int", "float"]
BUILTIN_TYPES = {"dict": dict, "list": list, "str": str, "int": int, "float": float}
ROWS = [(type_name, key, name) for type_name, rows in STEPS.values() for key, name in rows]


def keys_after(*steps):
    """The new keys, per type, that running `steps` in order leaves."""
    keys = {name: set() for name in TYPE_NAMES}
    for step in steps:
        type_name, rows = STEPS[step]
        keys[type_name].update(key for key, _ in rows)
    return {name: sorted(found) for name, found in keys.items()}


ALL_KEYS = keys_after(*STEP_NAMES)
NOTHING = keys_after()

# Runs first in every child. `added()` reports the keys that each built-in
# type gained since the child started, `wrong_rows()` the rows whose key does
# not hold the object that `function` exports; whatever the test's code
# leaves in `result` is sent back as JSON.
PRELUDE = """\
import builtins, gc, json, sys, threading, types
from orvel import function, type_patch
from orvel.type_patch import OrvelTypePatch
TYPES = {"dict": dict, "list": list, "str": str, "int": int, "float": float}
ROWS = %r
BEFORE = {name: set(t.__dict__) for name, t in TYPES.items()}
def added():
    return {name: sorted(set(t.__dict__) - BEFORE[name]) for name, t in TYPES.items()}
def wrong_rows():
    return [(t, key, name) for t, key, name in ROWS if TYPES[t].__dict__.get(key) is not getattr(function, name)]
def error(call):
    try:
        call()
    except BaseException as e:
        return [type(e).__name__, str(e)]
    return None
result = {}
""" % (ROWS,)
EPILOGUE = "\nprint(json.dumps(result))\n"


@pytest.fixture
def patched(run_python):
    """Runs `code` after PRELUDE in a fresh interpreter and returns its `result`."""

    def run(code):
        child = run_python(PRELUDE + textwrap.dedent(code) + EPILOGUE)
        return json.loads(child.stdout.strip().splitlines()[-1])

    return run


@pytest.fixture(scope="module", autouse=True)
def this_process_stays_unpatched():
    yield
    assert keys_in_types() == NOTHING


def keys_in_types():
    return {name: sorted(key for key in ALL_KEYS[name] if key in t.__dict__) for name, t in BUILTIN_TYPES.items()}


# ---- the module and the class, as imported -------------------------------------------

def test_importing_installs_nothing():
    assert keys_in_types() == NOTHING
    assert "find" not in dict.__dict__
    assert "diff" not in list.__dict__


def test_module_namespace():
    module_attributes = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__",
                         "__builtins__", "__test__"}
    names = set(vars(type_patch)) - module_attributes
    assert names == {"gc", "OrvelTypePatch", *function.__all__}
    assert len(function.__all__) == 30
    assert type_patch.gc is gc
    assert [name for name in function.__all__ if getattr(type_patch, name) is not getattr(function, name)] == []


def test_the_class():
    cls = type_patch.OrvelTypePatch
    assert type(cls) is type
    assert cls.__bases__ == (object,)
    assert cls.__mro__ == (cls, object)
    assert cls.__doc__ is None
    assert cls.__module__ == "type_patch"
    assert cls.__name__ == cls.__qualname__ == "OrvelTypePatch"
    # type() takes __qualname__ out of the namespace and adds __dict__, __weakref__ and __doc__ after it.
    assert list(cls.__dict__) == ["__module__", "__init__", *STEP_NAMES, "__dict__", "__weakref__", "__doc__"]
    assert [name for name in STEP_NAMES if type(cls.__dict__[name]) is not staticmethod] == []
    assert not isinstance(cls.__dict__["__init__"], (staticmethod, classmethod))


@pytest.mark.parametrize(
    ("name", "doc"),
    [("__init__", "OrvelTypePatch.__init__(self, *args, **kwargs)")]
    + [(step, f"OrvelTypePatch.{step}()") for step in STEP_NAMES],
)
def test_method_attributes(name, doc):
    method = getattr(type_patch.OrvelTypePatch, name)
    assert method.__name__ == name
    assert method.__qualname__ == f"OrvelTypePatch.{name}"
    assert method.__doc__ == doc
    assert method.__module__ == "type_patch"


def test_rows_name_the_exports():
    # Every row's function name is exported by `function`, and the keys come to 37 over five types.
    assert {name for _, _, name in ROWS} == set(function.__all__)
    assert len(ROWS) == 39
    assert sum(len(keys) for keys in ALL_KEYS.values()) == 37


# ---- construction ----------------------------------------------------------------------

@pytest.mark.parametrize("construct", ["OrvelTypePatch()", "OrvelTypePatch(1, 2, key=3)"])
def test_construction_installs_every_row(patched, construct):
    result = patched(f"""
        instance = {construct}
        result["instance"] = [type(instance) is OrvelTypePatch, vars(instance)]
        result["added"] = added()
        result["wrong_rows"] = wrong_rows()
        result["init_returns"] = repr(OrvelTypePatch.__init__(instance, 4, x=5))
        result["step_returns"] = [repr(getattr(OrvelTypePatch, name)()) for name in {STEP_NAMES!r}]
        second = OrvelTypePatch()
        del instance, second
        gc.collect()
        result["added_again"] = added()
        result["wrong_rows_again"] = wrong_rows()
    """)
    assert result["instance"] == [True, {}]
    assert result["added"] == ALL_KEYS
    assert result["wrong_rows"] == []
    assert result["init_returns"] == "None"
    assert result["step_returns"] == ["None"] * 7
    assert result["added_again"] == ALL_KEYS
    assert result["wrong_rows_again"] == []


@pytest.mark.parametrize("step", STEP_NAMES)
def test_a_step_installs_only_its_own_rows(patched, step):
    result = patched(f"""
        result["returns"] = repr(OrvelTypePatch.{step}())
        result["added"] = added()
        # Through an instance that was never initialised: the same step, nothing more.
        result["through_instance"] = repr(OrvelTypePatch.__new__(OrvelTypePatch).{step}())
        result["added_again"] = added()
        result["wrong_rows"] = [row for row in wrong_rows() if row[1] in result["added"][row[0]]]
    """)
    assert result["returns"] == result["through_instance"] == "None"
    assert result["added"] == result["added_again"] == keys_after(step)
    # The shared `copy` and `move` on str are the same function from either step.
    assert result["wrong_rows"] == []


@pytest.mark.parametrize(
    ("call", "message"),
    [
        ("OrvelTypePatch._extend_dict(1)", "_extend_dict() takes exactly 0 positional arguments (1 given)"),
        ("OrvelTypePatch._extend_int(None, None)", "_extend_int() takes exactly 0 positional arguments (2 given)"),
        ("OrvelTypePatch._extend_dir(x=1)", "_extend_dir() got an unexpected keyword argument 'x'"),
    ],
)
def test_a_step_with_arguments_raises_and_installs_nothing(patched, call, message):
    result = patched(f"""
        result["error"] = error(lambda: {call})
        result["added"] = added()
    """)
    assert result["error"] == ["TypeError", message]
    assert result["added"] == NOTHING


@pytest.mark.parametrize(
    ("missing", "installed"),
    [
        # The first row of a step: the steps before it stay, nothing of it or after it.
        ("list_set", keys_after("_extend_dict")),
        # A row in the middle: the rows before it in that step stay written.
        ("str_read_yaml", {
            **keys_after("_extend_dict", "_extend_list"),
            "str": ["f", "float", "int", "s", "timestamp"],
        }),
        # Second row of the int step (the float step would need it too).
        ("number_int", {**keys_after(*STEP_NAMES[:-2]), "int": ["str"]}),
        ("gc", NOTHING),
    ],
)
def test_a_missing_name_stops_the_construction(patched, missing, installed):
    result = patched(f"""
        delattr(type_patch, {missing!r})
        result["error"] = error(OrvelTypePatch)
        result["added"] = added()
        # Nothing was undone: what is there is what the namespace held.
        result["wrong_rows"] = [row for row in wrong_rows() if row[1] in result["added"][row[0]]]
    """)
    assert result["error"] == ["NameError", f"name '{missing}' is not defined"]
    assert result["added"] == installed
    assert result["wrong_rows"] == []


@pytest.mark.parametrize(
    ("gc_setup", "error_type"),
    [
        ("type_patch.gc = object()", "AttributeError"),
        ("type_patch.gc = types.SimpleNamespace(get_referents=lambda proxy: [])", "IndexError"),
        # The proxy itself refuses item assignment.
        ("type_patch.gc = types.SimpleNamespace(get_referents=lambda proxy: [proxy])", "TypeError"),
        ("type_patch.gc = types.SimpleNamespace(get_referents=len)", "TypeError"),
    ],
)
def test_a_failing_platform_call_stops_the_construction(patched, gc_setup, error_type):
    result = patched(f"""
        {gc_setup}
        result["error"] = error(OrvelTypePatch)
        result["added"] = added()
    """)
    assert result["error"][0] == error_type
    assert result["added"] == NOTHING


@pytest.mark.parametrize("step", ["_extend_list", "_extend_dict"])
def test_a_failing_type_watcher_leaves_the_steps_own_outcome(patched, step):
    # The step announces its change to the type's watchers; one that fails
    # is reported as unraisable, and the step still raises its own NameError
    # (or, having written every row, returns normally).
    pytest.importorskip("_testcapi")
    result = patched(f"""
        import _testcapi
        del type_patch.list_set
        unraisable = []
        sys.unraisablehook = lambda report: unraisable.append(type(report.exc_value).__name__)
        watcher = _testcapi.add_type_watcher(1)  # the watcher that raises
        _testcapi.watch_type(watcher, list)
        _testcapi.watch_type(watcher, dict)
        _testcapi.type_assign_version(list)
        _testcapi.type_assign_version(dict)
        result["error"] = error(OrvelTypePatch.{step})
        result["unraisable"] = unraisable
        _testcapi.clear_type_watcher(watcher)
    """)
    if step == "_extend_list":
        assert result["error"] == ["NameError", "name 'list_set' is not defined"]
    else:
        assert result["error"] is None
    assert result["unraisable"] == ["RuntimeError"]


# What a stand-in get_referents returns around the dictionary: element 0 is `result[0]`, as Python subscripts it.
@pytest.mark.parametrize(
    "referents", ["[sink, 'ignored']", "(sink,)", "{0: sink, 1: 'ignored'}", "collections.UserList([sink])"]
)
def test_a_step_writes_into_element_0_of_get_referents(patched, referents):
    # A stand-in for gc: each step's rows land, in table order, in the dictionary it hands back.
    result = patched(f"""
        import collections
        seen, sinks = [], []
        def get_referents(*args):
            seen.append([type(arg).__name__ for arg in args])
            seen[-1].append(next(name for name, t in TYPES.items() if args[0] == t.__dict__))
            sinks.append({{}})
            sink = sinks[-1]
            return {referents}
        type_patch.gc = types.SimpleNamespace(get_referents=get_referents)
        OrvelTypePatch()
        result["seen"] = seen
        result["sinks"] = [[[key, value.__name__] for key, value in sink.items()] for sink in sinks]
        result["same_objects"] = all(
            value is getattr(function, value.__name__) for sink in sinks for value in sink.values()
        )
        result["added"] = added()
    """)
    assert result["seen"] == [["mappingproxy", type_name] for type_name, _ in STEPS.values()]
    assert result["sinks"] == [[list(row) for row in rows] for _, rows in STEPS.values()]
    assert result["same_objects"] is True
    assert result["added"] == NOTHING


@pytest.mark.parametrize(
    ("setup", "name", "origin"),
    [
        ("type_patch.dict_find_path = other", "dict_find_path", "other"),
        # Both number steps take the rebound object.
        ("type_patch.number_time = other", "number_time", "other"),
        # Absent from the module namespace, found among the builtins.
        ("del type_patch.list_diff; builtins.list_diff = other", "list_diff", "other"),
        # The module namespace comes before the builtins.
        ("builtins.str_isdir = other", "str_isdir", "function"),
    ],
)
def test_rows_install_what_the_name_is_bound_to_now(patched, setup, name, origin):
    result = patched(f"""
        def other(*args):
            return ["other", *args]
        {setup}
        OrvelTypePatch()
        origins = set()
        for t, key, row_name in ROWS:
            if row_name == {name!r}:
                found = TYPES[t].__dict__[key]
                origins.add("other" if found is other else "function" if found is getattr(function, row_name) else "?")
        result["origins"] = sorted(origins)
        result["others"] = [row for row in wrong_rows() if row[2] != {name!r}]
    """)
    assert result["origins"] == [origin]
    assert result["others"] == []


def test_rebound_function_is_what_the_method_calls(patched):
    result = patched("""
        def other(json, path):
            return ["other", json, path]
        type_patch.dict_find_path = other
        OrvelTypePatch()
        result["find"] = {"a": 1}.find("a")
        result["find_all"] = {"a": 1}.find_all("a")
        result["function_untouched"] = function.dict_find_path({"a": 1}, "a")
    """)
    assert result == {"find": ["other", {"a": 1}, "a"], "find_all": [1], "function_untouched": 1}


def test_a_subclass_runs_its_own_steps_in_order(patched):
    result = patched(f"""
        log = []
        def logged(name, install):
            def step():
                log.append(name)
                if install:
                    getattr(OrvelTypePatch, name)()
            return staticmethod(step)
        namespace = {{name: logged(name, name != "_extend_list") for name in {STEP_NAMES!r}}}
        Sub = type("Sub", (OrvelTypePatch,), namespace)
        result["instance"] = type(Sub(1, k=2)).__name__
        result["log"] = log
        result["added"] = added()
    """)
    assert result["instance"] == "Sub"
    assert result["log"] == STEP_NAMES
    assert result["added"] == {**ALL_KEYS, "list": []}


def test_a_failing_step_of_a_subclass_ends_the_construction(patched):
    result = patched("""
        class Failing(OrvelTypePatch):
            @staticmethod
            def _extend_str():
                raise RuntimeError("refused")
        result["error"] = error(Failing)
        result["added"] = added()
    """)
    assert result["error"] == ["RuntimeError", "refused"]
    assert result["added"] == keys_after("_extend_dict", "_extend_list")


# ---- the installed methods -------------------------------------------------------------

def test_a_cached_miss_does_not_hide_the_new_method(patched):
    result = patched("""
        def probe(x):
            try:
                return x.time
            except AttributeError:
                return None
        def find(d):
            return d.find("a")
        result["before"] = [hasattr(1, "time"), hasattr(1.5, "str"), hasattr("x", "isdir")]
        for _ in range(2000):  # warm up, so the attribute access is specialised
            probe(1)
        OrvelTypePatch()
        result["after"] = [(1).time("%Y") == function.number_time(1, "%Y"), (1.5).str(), "x".isdir()]
        result["probe"] = probe(1) is not None and probe(1)("%Y") == function.number_time(1, "%Y")

        # A replaced entry is not kept either, also by a specialised method call.
        def first(json, path):
            return "first"
        def second(json, path):
            return "second"
        type_patch.dict_find_path = first
        OrvelTypePatch._extend_dict()
        for _ in range(2000):
            find({})
        type_patch.dict_find_path = second
        OrvelTypePatch._extend_dict()
        result["replaced"] = find({})
    """)
    assert result["before"] == [False, False, False]
    assert result["after"] == [True, "1.5", False]
    assert result["probe"] is True
    assert result["replaced"] == "second"


def test_methods_dispatch_to_the_right_functions(patched):
    result = patched("""
        OrvelTypePatch()
        F = function
        def func(bound):
            return [name for name in F.__all__ if getattr(F, name) is bound.__func__]
        result["funcs"] = {
            "{}.delete": func({}.delete),
            "'x'.delete": func("x".delete),
            "'x'.rmtree": func("x".rmtree),
            "'x'.files": func("x".files),
            "'x'.files_list": func("x".files_list),
            "'x'.copy": func("x".copy),
            "'x'.move": func("x".move),
            "(2).float": func((2).float),
            "(2.0).float": func((2.0).float),
            "'2'.float": func("2".float),
            "(2).int": func((2).int),
            "'2'.int": func("2".int),
            "(2).time": func((2).time),
            "(2.0).time": func((2.0).time),
            "'2'.timestamp": func("2".timestamp),
            "[3, 1].inter": func([3, 1].inter),
            "[3, 1].intersect": func([3, 1].intersect),
        }
        d = {"a": {"b": 1}, "l": [1, 2, 3]}
        same = d.modify("a.c", 2)
        kw = d.modify(path="x.y", value=[7])
        result["dict"] = {
            "find": d.find("a.b"),
            "find rooted": d.find("$.a.b"),
            "find_all": d.find_all("l[*]"),
            "find miss": d.find("nope"),
            "modify returns self": same is d and kw is d,
            "after modify": json.loads(json.dumps(d)),
            "delete returns self": d.delete("l") is d,
            "after delete": sorted(d),
            "delete by keyword": d.delete(path="a.c", index=1) is d and d["a"],
        }
        result["list"] = {
            "inter": sorted([3, 1].inter([1, 5])),
            "intersect": sorted([3, 1].intersect(list2=[3])),
            "set": sorted([3, 1, 3].set()),
            "diff": sorted([5, 3, 1].diff([3])),
        }
        result["numbers"] = {
            "(3.5).time()": (3.5).time() == F.number_time(3.5),
            "(0).time(fmt=...)": (0).time(fmt="%Y") == F.number_time(0, "%Y"),
            "(7.9).int()": (7.9).int(),
            "(2).float()": repr((2).float()),
            "(5).str()": (5).str(),
            "(2.5).str()": (2.5).str(),
            "'ff'.int(16)": "ff".int(16),
            "'2.5'.float()": "2.5".float(),
        }
    """)
    assert result["funcs"] == {
        "{}.delete": ["dict_delete_path"],
        "'x'.delete": ["str_dir_delete"],
        "'x'.rmtree": ["str_dir_delete"],
        "'x'.files": ["str_files_list"],
        "'x'.files_list": ["str_files_list"],
        "'x'.copy": ["str_copy"],
        "'x'.move": ["str_move"],
        "(2).float": ["number_float"],
        "(2.0).float": ["number_float"],
        "'2'.float": ["str_float"],
        "(2).int": ["number_int"],
        "'2'.int": ["str_int"],
        "(2).time": ["number_time"],
        "(2.0).time": ["number_time"],
        "'2'.timestamp": ["str_time"],
        "[3, 1].inter": ["list_intersect"],
        "[3, 1].intersect": ["list_intersect"],
    }
    assert result["dict"] == {
        "find": 1,
        "find rooted": 1,
        "find_all": [1, 2, 3],
        "find miss": None,
        "modify returns self": True,
        "after modify": {"a": {"b": 1, "c": 2}, "l": [1, 2, 3], "x": {"y": [7]}},
        "delete returns self": True,
        "after delete": ["a", "x"],
        "delete by keyword": {"b": 1},
    }
    assert result["list"] == {"inter": [1], "intersect": [3], "set": [1, 3], "diff": [1, 5]}
    assert result["numbers"] == {
        "(3.5).time()": True,
        "(0).time(fmt=...)": True,
        "(7.9).int()": 7,
        "(2).float()": "2.0",
        "(5).str()": "5",
        "(2.5).str()": "2.5",
        "'ff'.int(16)": 255,
        "'2.5'.float()": 2.5,
    }


def test_method_argument_errors_name_the_function(patched):
    result = patched("""
        OrvelTypePatch()
        result["errors"] = [
            error(lambda: {}.find()),
            error(lambda: [1].diff()),
            error(lambda: (1).str(2)),
            error(lambda: {}.find("a", json={})),
        ]
    """)
    assert result["errors"] == [
        ["TypeError", "dict_find_path() takes exactly 2 positional arguments (1 given)"],
        ["TypeError", "list_diff() takes exactly 2 positional arguments (1 given)"],
        ["TypeError", "number_str() takes exactly 1 positional argument (2 given)"],
        ["TypeError", "dict_find_path() got multiple values for keyword argument 'json'"],
    ]


def test_methods_reach_every_object_of_the_type(patched):
    # Objects made before the construction, and in other modules, answer too.
    result = patched("""
        import json as other_module
        early = {"a": 1}
        OrvelTypePatch()
        result["early"] = early.find("a")
        result["other module"] = other_module.loads('{"b": [2]}').find("b[0]")
        result["subclass"] = type("D", (dict,), {})(a=3).find("a")
    """)
    assert result == {"early": 1, "other module": 2, "subclass": 3}


def test_construction_while_other_threads_call_methods(patched):
    result = patched("""
        OrvelTypePatch()
        sys.setswitchinterval(1e-5)  # switch threads often
        errors, wrong = [], []
        def worker():
            try:
                for _ in range(100):
                    if ({"a": {"b": 1}}.find("a.b"), [1, 2].diff([2]), (1).str(), (2.5).int()) != (1, [1], "1", 2):
                        wrong.append(1)
            except BaseException as e:
                errors.append(repr(e))
        threads = [threading.Thread(target=worker) for _ in range(4)]
        for thread in threads:
            thread.start()
        constructions = 0
        while constructions < 20000 and any(thread.is_alive() for thread in threads):
            OrvelTypePatch()
            constructions += 1
        for thread in threads:
            thread.join()
        result["errors"] = errors
        result["wrong"] = len(wrong)
        result["wrong_rows"] = wrong_rows()
        result["interleaved"] = constructions > 1
    """)
    assert result == {"errors": [], "wrong": 0, "wrong_rows": [], "interleaved": True}


# ---- what the patch does to the standard library ------------------------------------
#
# Standard-library functions that tell a file object from a path with
# hasattr(x, "read") or hasattr(x, "write") (or by trying x.write) take every
# path string for an open file once str has those methods. Each case defines
# use(x) and names its argument: a path string (or, for http.client, a str
# body); then what use gives after the patch. The README lists these
# functions, and the rule for users: a pathlib.Path (bytes, for the body)
# works as before.
STDLIB_SETUP = """
import http.client, os, pathlib, stat, tarfile, zipapp, zipfile
import xml.etree.ElementTree as ET
with open("in.xml", "w") as file:
    file.write("<r><a>1</a></r>")
with tarfile.open("in.tar", "w") as archive:
    archive.add("in.xml")
with zipfile.ZipFile("in.zip", "w") as archive:
    archive.write("in.xml")
os.mkdir("app")
with open("app/__main__.py", "w") as file:
    file.write("print(1)\\n")
def written(name):
    with open(name) as file:
        return file.read()
class Socket:  # what http.client sends, without a network
    sent = b""
    def sendall(self, data):
        self.sent += bytes(data)
    def close(self):
        pass
"""
STDLIB = {
    "ElementTree.write, text": ("""
        def use(target):
            ET.ElementTree(ET.fromstring("<r><a>1</a></r>")).write(target, encoding="unicode")
            return written("out.xml")
    """, "out.xml", ["ok", "</r>"]),  # each chunk replaced the file: data lost
    "ElementTree.write": ("""
        def use(target):
            ET.ElementTree(ET.fromstring("<r/>")).write(target)
            return written("out.xml")
    """, "out.xml", ["TypeError"]),
    "parse": ("def use(source): return ET.tostring(ET.parse(source).getroot(), encoding='unicode')",
              "in.xml", ["TypeError"]),
    "ElementTree(file=...)": ("def use(source): return ET.ElementTree(file=source).getroot().tag", "in.xml",
                              ["TypeError"]),
    "ElementTree().parse": ("def use(source): return ET.ElementTree().parse(source).tag", "in.xml", ["TypeError"]),
    "iterparse": ("def use(source): return [element.tag for _, element in ET.iterparse(source)]", "in.xml",
                  ["TypeError"]),
    "canonicalize(from_file=...)": ("def use(source): return ET.canonicalize(from_file=source)", "in.xml",
                                    ["TypeError"]),
    "tarfile.is_tarfile": ("def use(name): return tarfile.is_tarfile(name)", "in.tar", ["AttributeError"]),
    "zipfile.is_zipfile": ("def use(name): return zipfile.is_zipfile(name)", "in.zip", ["AttributeError"]),
    "zipapp.create_archive": ("""
        def use(target):
            if os.path.exists("app.pyz"):
                os.remove("app.pyz")
            zipapp.create_archive("app", target, interpreter="/usr/bin/python3")
            return bool(os.stat("app.pyz").st_mode & stat.S_IXUSR)
    """, "app.pyz", ["ok", False]),  # written, but not made executable
    "HTTPConnection.request": ("""
        def use(body):
            connection = http.client.HTTPConnection("example.invalid")
            connection.sock = Socket()
            connection.request("POST", "/", body=body)
            return connection.sock.sent.decode()
    """, "hello", ["ok", "POST / HTTP/1.1\r\nHost: example.invalid\r\nAccept-Encoding: identity\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"]),  # not Content-Length: 5
}


@pytest.mark.parametrize("case", list(STDLIB))
def test_stdlib_functions_that_take_a_path_string_for_a_file_after_the_patch(patched, case):
    code, argument, after = STDLIB[case]
    remedy = "b'hello'" if case == "HTTPConnection.request" else f"pathlib.Path({argument!r})"
    result = patched(STDLIB_SETUP + textwrap.dedent(code) + f"""
def outcome(x):
    try:
        return ["ok", use(x)]
    except Exception as e:
        return [type(e).__name__, str(e)]
result["before"] = outcome({argument!r})
OrvelTypePatch()
result["after"] = outcome({argument!r})
result["remedy"] = outcome({remedy})
""")
    assert result["before"][0] == "ok", result
    assert result["after"][: len(after)] == after and result["after"] != result["before"], result
    assert result["remedy"] == result["before"]

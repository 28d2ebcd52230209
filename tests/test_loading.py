"""How the four native modules load.

Each module loads once per process and into one interpreter only; its
namespace holds exactly its own names; a failed load leaves nothing behind.
Whatever needs an interpreter in which a module has not loaded yet, or would
disturb the modules of this process, runs in a fresh interpreter
(`run_python`).
"""

import builtins
import importlib.machinery
import importlib.util
import json
import os
import sys

import pytest

import orvel.dict_ops as dict_ops
import orvel.function as function
import orvel.list_ops as list_ops
import orvel.number_ops as number_ops
import orvel.type_patch as type_patch

MODULES = {
    "dict_ops": dict_ops,
    "number_ops": number_ops,
    "list_ops": list_ops,
    "type_patch": type_patch,
}

# The 30 names that type_patch installs, all of which orvel.function exports.
INSTALLED_NAMES = {
    "dict_find_path", "dict_find_all_path", "dict_update_path", "dict_delete_path", "dict_write_yaml",
    "list_set", "list_diff", "list_intersect",
    "number_str", "number_int", "number_float", "number_time",
    "str_int", "str_float", "str_time", "str_format", "str_format_s", "str_read_yaml", "str_read_file",
    "str_read_line", "str_read_lines", "str_write_file", "str_isfile", "str_file_delete", "str_copy", "str_move",
    "str_isdir", "str_files_dict", "str_files_list", "str_dir_delete",
}


def exported(module):
    """The names that `from module import *` binds, in the order it binds them."""
    names = getattr(module, "__all__", None)
    return list(names) if names is not None else [name for name in vars(module) if not name.startswith("_")]


# What each module's own loading steps bind, in order; a star import yields these names.
BINDINGS = {
    "dict_ops": ["yaml", "parse", "dict_find_path", "dict_find_all_path", "dict_update_path", "dict_delete_path",
                 "dict_write_yaml"],
    "number_ops": ["datetime", "number_str", "number_int", "number_float", "number_time"],
    "list_ops": ["list_diff", "list_set", "list_intersect"],
    "type_patch": ["gc", *exported(function), "OrvelTypePatch"],
}
STAR = {name: set(names) for name, names in BINDINGS.items()}

# What every module has, besides its own names.
COMMON = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__builtins__", "__test__"}

EACH = pytest.mark.parametrize("name", list(MODULES))


# ---- the loaded modules of this process -----------------------------------------------------------


@EACH
def test_module_attributes_come_from_the_import_spec(name):
    module = MODULES[name]
    spec = module.__spec__
    assert module.__name__ == spec.name == f"orvel.{name}"
    assert module.__package__ == spec.parent == "orvel"
    assert module.__file__ == spec.origin
    assert os.path.isfile(module.__file__)
    assert os.path.dirname(module.__file__) == os.path.dirname(function.__file__)
    assert module.__file__.endswith(importlib.machinery.EXTENSION_SUFFIXES[0])
    assert module.__loader__ is spec.loader
    assert isinstance(module.__loader__, importlib.machinery.ExtensionFileLoader)
    assert not hasattr(module, "__path__")
    assert sys.modules[f"orvel.{name}"] is module
    assert getattr(sys.modules["orvel"], name) is module


@EACH
def test_the_bare_name_in_sys_modules(name):
    assert sys.modules[name] is MODULES[name]


@EACH
def test_builtins_and_test_dict(name):
    module = MODULES[name]
    assert module.__builtins__ is builtins
    assert type(module.__test__) is dict
    assert module.__test__ == {}


def test_each_module_has_its_own_test_dict():
    assert len({id(module.__test__) for module in MODULES.values()}) == len(MODULES)


@EACH
def test_namespace_holds_exactly_its_names(name):
    assert set(vars(MODULES[name])) == COMMON | STAR[name]


def test_the_loading_steps_run_in_order(run_python):
    # __builtins__ first, then the module's own steps, __test__ last. (A
    # fresh interpreter: rebinding a name in a loaded module moves it to the end.)
    result = run_python("""
        import json
        import orvel.dict_ops, orvel.number_ops, orvel.list_ops, orvel.type_patch
        print(json.dumps({name: list(vars(getattr(orvel, name))) for name in
                          ("dict_ops", "number_ops", "list_ops", "type_patch")}))
    """)
    for name, names in json.loads(result.stdout).items():
        assert names[names.index("__builtins__"):] == ["__builtins__", *BINDINGS[name], "__test__"]


def test_type_patch_brings_in_what_function_exports():
    assert INSTALLED_NAMES <= set(exported(function))
    for name in exported(function):
        assert getattr(type_patch, name) is getattr(function, name)
    import gc

    assert type_patch.gc is gc


def test_what_the_loading_steps_bind():
    import datetime

    import yaml
    from jsonpath_ng.parser import parse

    assert dict_ops.yaml is yaml
    assert dict_ops.parse is parse
    assert number_ops.datetime is datetime
    cls = type_patch.OrvelTypePatch
    assert type(cls) is type and cls.__bases__ == (object,)
    assert cls.__module__ == "type_patch" and cls.__qualname__ == "OrvelTypePatch"


@EACH
def test_star_import_yields_exactly_the_public_names(name):
    namespace = {}
    exec(f"from orvel.{name} import *", namespace)
    del namespace["__builtins__"]
    assert set(namespace) == STAR[name]
    for key, value in namespace.items():
        assert value is getattr(MODULES[name], key)


@EACH
def test_a_new_module_from_the_spec_is_the_loaded_module(name):
    module = MODULES[name]
    spec = importlib.util.find_spec(f"orvel.{name}")
    assert importlib.util.module_from_spec(spec) is module


# ---- fresh interpreters ------------------------------------------------------------------------------

# A name that each module's own loading steps bind, so that a step which ran
# again would be seen rebinding it.
REBOUND = {"dict_ops": "yaml", "number_ops": "datetime", "list_ops": "list_set", "type_patch": "gc"}


@EACH
def test_reload_and_reimport_give_the_same_object_and_run_nothing_again(run_python, name):
    run_python(f"""
        import importlib, sys
        import orvel.{name} as module
        functions = dict(vars(module))
        test_dict = module.__test__
        module.{REBOUND[name]} = "rebound"

        assert importlib.reload(module) is module
        assert module.{REBOUND[name]} == "rebound"
        assert module.__test__ is test_dict

        del sys.modules["orvel.{name}"]
        import orvel.{name} as again
        assert again is module
        assert sys.modules["orvel.{name}"] is module
        assert again.{REBOUND[name]} == "rebound"
        assert again.__test__ is test_dict
        assert {{k: v for k, v in vars(again).items() if k != "{REBOUND[name]}"}} == \\
            {{k: v for k, v in functions.items() if k != "{REBOUND[name]}"}}
    """)


def test_a_taken_bare_name_is_left_alone(run_python):
    run_python("""
        import sys
        taken = {name: object() for name in ("dict_ops", "number_ops", "list_ops", "type_patch")}
        sys.modules.update(taken)
        import orvel.dict_ops, orvel.number_ops, orvel.list_ops, orvel.type_patch
        for name, value in taken.items():
            assert sys.modules[name] is value, name
        assert orvel.list_ops.list_set([1, 1]) == [1]
        assert orvel.list_ops.list_set.__module__ == "list_ops"
    """)


def test_the_exec_step_refuses_another_module_object(run_python):
    result = run_python("""
        import ctypes, types
        import orvel.dict_ops, orvel.number_ops, orvel.list_ops, orvel.type_patch
        api = ctypes.pythonapi
        api.PyModule_GetDef.restype = ctypes.c_void_p
        api.PyModule_GetDef.argtypes = [ctypes.py_object]
        api.PyModule_ExecDef.restype = ctypes.c_int
        api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
        for name in ("dict_ops", "number_ops", "list_ops", "type_patch"):
            module = getattr(orvel, name)
            other = types.ModuleType("other")
            try:
                api.PyModule_ExecDef(other, api.PyModule_GetDef(module))
            except RuntimeError as error:
                print(error)
            assert vars(other).keys() == {"__name__", "__doc__", "__package__", "__loader__", "__spec__"}
    """)
    assert result.stdout.splitlines() == [
        f"Module '{name}' has already been imported. Re-initialisation is not supported." for name in MODULES
    ]


INTERPRETER_CHANGE = "Interpreter change detected - this module can only be loaded into one interpreter per process."


@pytest.mark.parametrize("config", ["legacy", "isolated"])
def test_a_second_interpreter_is_refused(run_python, config):
    result = run_python(f"""
        import json, _interpreters
        import orvel.dict_ops, orvel.number_ops, orvel.list_ops, orvel.type_patch
        interpreter = _interpreters.create(_interpreters.new_config({config!r}))
        outcomes = []
        for name in ("dict_ops", "number_ops", "list_ops", "type_patch", "list_ops"):
            failure = _interpreters.run_string(interpreter, f"import orvel.{{name}}")
            outcomes.append(None if failure is None else [failure.type.__name__, failure.msg])
        assert _interpreters.run_string(interpreter, '''if 1:
            import sys
            assert not any(name.endswith(("dict_ops", "number_ops", "list_ops", "type_patch"))
                           for name in sys.modules), sorted(sys.modules)
        ''') is None
        _interpreters.destroy(interpreter)
        assert orvel.list_ops.list_set([1, 1]) == [1]
        print(json.dumps(outcomes))
    """)
    assert json.loads(result.stdout) == [["ImportError", INTERPRETER_CHANGE]] * 5


def test_the_first_interpreter_to_load_keeps_the_module(run_python):
    result = run_python("""
        import sys, _interpreters
        interpreter = _interpreters.create(_interpreters.new_config("legacy"))
        assert _interpreters.run_string(interpreter, "import orvel.list_ops") is None
        try:
            import orvel.list_ops
        except ImportError as error:
            print(error)
        assert "orvel.list_ops" not in sys.modules and "list_ops" not in sys.modules
        _interpreters.destroy(interpreter)
    """)
    assert result.stdout == INTERPRETER_CHANGE + "\n"


# Each native module, with a call that needs what its load made.
USES = {
    "dict_ops": "module.dict_find_path({'a': [1, 2]}, 'a[1]') == 2",
    "number_ops": "module.number_int('7') == 7 and isinstance(module.number_time(0), str)",
    "list_ops": "module.list_set([1, 1]) == [1]",
    "type_patch": "module.OrvelTypePatch() is not None and [2, 2].set() == [2]",
    "paths": "[m.value for m in module.parse('a.b').find({'a': {'b': 1}})] == [1]",
}


@pytest.mark.parametrize("config", ["legacy", "isolated"])
@pytest.mark.parametrize("name", list(USES))
def test_once_the_loading_interpreter_has_ended_the_next_one_loads_afresh(run_python, name, config):
    # While the subinterpreter that loaded the module lives, it keeps the
    # module; once it is destroyed, this interpreter loads it afresh and
    # keeps it in turn.
    result = run_python(f"""
        import sys, _interpreters
        first = _interpreters.create(_interpreters.new_config({config!r}))
        assert _interpreters.run_string(first, "import orvel.{name} as module\\nassert {USES[name]}") is None
        try:
            import orvel.{name}
        except ImportError as error:
            print(error)
        assert "orvel.{name}" not in sys.modules
        _interpreters.destroy(first)

        import orvel.{name} as module
        assert sys.modules["orvel.{name}"] is module
        assert module.__test__ == {{}}
        assert {USES[name]}
        second = _interpreters.create(_interpreters.new_config({config!r}))
        refused = _interpreters.run_string(second, "import orvel.{name}")
        print(refused.type.__name__, refused.msg)
        _interpreters.destroy(second)
        assert {USES[name]}
    """)
    assert result.stdout.splitlines() == [INTERPRETER_CHANGE, f"ImportError {INTERPRETER_CHANGE}"]



@pytest.mark.parametrize("name", list(USES))
def test_an_interpreter_that_only_created_the_module_frees_it_as_it_ends(run_python, name):
    # module_from_spec runs the create step alone, which records the
    # interpreter; its end lets the next interpreter load the module.
    run_python(f"""
        import _interpreters
        first = _interpreters.create(_interpreters.new_config("isolated"))
        failure = _interpreters.run_string(first, "import importlib.util\\n"
                                           "importlib.util.module_from_spec(importlib.util.find_spec('orvel.{name}'))")
        assert failure is None, (failure.type.__name__, failure.msg)
        _interpreters.destroy(first)
        import orvel.{name} as module
        assert {USES[name]}
    """)


@pytest.mark.parametrize("name", list(USES))
def test_an_import_racing_the_end_of_the_loading_interpreter_is_refused_until_it_is_gone(run_python, name):
    # An isolated interpreter has its own GIL: it ends in another thread
    # while this one imports again and again.
    run_python(f"""
        import importlib, threading, _interpreters
        first = _interpreters.create(_interpreters.new_config("isolated"))
        assert _interpreters.run_string(first, "import orvel.{name}") is None
        ending = threading.Thread(target=_interpreters.destroy, args=(first,))
        ending.start()
        while True:
            gone = not ending.is_alive()
            try:
                module = importlib.import_module("orvel.{name}")
                break
            except ImportError as error:
                assert str(error) == {INTERPRETER_CHANGE!r} and not gone, error
        ending.join()
        assert module.__test__ == {{}}
        assert {USES[name]}
    """)

def test_each_ended_interpreter_hands_every_module_on(run_python):
    # Interpreters in turn, each loading every module once the one before it
    # has ended, the main interpreter last.
    code = "\n".join(f"import orvel.{name} as module\nassert {use}, {name!r}" for name, use in USES.items())
    run_python(f"""
        import _interpreters
        code = {code!r}
        for config in ("isolated", "legacy", "isolated"):
            interpreter = _interpreters.create(_interpreters.new_config(config))
            failure = _interpreters.run_string(interpreter, code)
            assert failure is None, (failure.type.__name__, failure.msg)
            _interpreters.destroy(interpreter)
        exec(code)
    """)


@pytest.mark.parametrize("name", list(USES))
def test_the_state_block_a_create_step_drops_is_ours_to_free(run_python, name):
    # When the create step hands back the loaded module, the interpreter sets
    # the module's state pointer to null without freeing the block, and the
    # exec step allocates another: the loader frees the dropped one. Under
    # the allocator's debug hooks a live block carries its domain's mark just
    # before it, which a free wipes, and a second free is a fatal error.
    result = run_python(f"""
        import ctypes, importlib, importlib.util, sys
        import orvel.{name} as module
        api = ctypes.pythonapi
        api.PyModule_GetState.restype = api.PyModule_GetDef.restype = ctypes.c_void_p
        api.PyModule_GetState.argtypes = api.PyModule_GetDef.argtypes = [ctypes.py_object]
        api.PyModule_FromDefAndSpec2.restype = ctypes.py_object
        api.PyModule_FromDefAndSpec2.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
        LIVE = b"m" + b"\\xfd" * 7  # a live PyMem block, to the debug hooks
        mark = lambda block: ctypes.string_at(block - 8, 8)

        block = api.PyModule_GetState(module)
        assert mark(block) == LIVE
        # The create step alone, as importlib's module_from_spec runs it.
        again = api.PyModule_FromDefAndSpec2(api.PyModule_GetDef(module), module.__spec__, sys.api_version)
        assert again is module and api.PyModule_GetState(module) is None
        assert mark(block) == LIVE, "the interpreter freed the block it dropped"
        # The loader frees it at the next create or exec step; the module
        # then holds a live block of its own.
        for _ in range(100):
            del sys.modules["orvel.{name}"]
            assert importlib.import_module("orvel.{name}") is module
            assert importlib.util.module_from_spec(module.__spec__) is module
        del sys.modules["orvel.{name}"]
        assert importlib.import_module("orvel.{name}") is module
        assert mark(api.PyModule_GetState(module)) == LIVE
        assert {USES[name]}
        print("ok")
    """, env={"PYTHONMALLOC": "malloc_debug"})
    assert (result.stdout, result.stderr) == ("ok\n", "")


# A module whose import fails: (module, what is blocked, the ImportError text).
BLOCKED = [
    ("dict_ops", ["yaml"], "import of yaml halted; None in sys.modules"),
    ("dict_ops", ["jsonpath_ng.parser"], "import of jsonpath_ng.parser halted; None in sys.modules"),
    # yaml comes first, so it is the one reported.
    ("dict_ops", ["jsonpath_ng", "yaml"], "import of yaml halted; None in sys.modules"),
    ("number_ops", ["datetime"], "import of datetime halted; None in sys.modules"),
    ("type_patch", ["gc"], "import of gc halted; None in sys.modules"),
    ("type_patch", ["orvel.function"], "import of orvel.function halted; None in sys.modules"),
]


@pytest.mark.parametrize("taken", [False, True], ids=["bare name free", "bare name taken"])
@pytest.mark.parametrize(("name", "blocked", "message"), BLOCKED)
def test_a_failed_load_leaves_nothing_behind(run_python, name, blocked, message, taken):
    result = run_python(f"""
        import json, sys
        import orvel
        taken = object()
        if {taken}:
            sys.modules["{name}"] = taken
        saved = {{key: sys.modules.pop(key, None) for key in {blocked!r}}}
        sys.modules.update(dict.fromkeys({blocked!r}))
        try:
            import orvel.{name}
        except ImportError as error:
            print(error)
        assert "orvel.{name}" not in sys.modules
        assert sys.modules.get("{name}") is (taken if {taken} else None)
        assert not hasattr(orvel, "{name}")

        # Once the cause is gone, the next import loads the module afresh.
        for key, value in saved.items():
            del sys.modules[key]
            if value is not None:
                sys.modules[key] = value
        import orvel.{name} as module
        assert sys.modules["orvel.{name}"] is module
        assert sys.modules["{name}"] is (taken if {taken} else module)
        assert module.__test__ == {{}}
        print(json.dumps([name for name in vars(module) if not name.startswith("_")]))
    """)
    error, names = result.stdout.splitlines()
    assert error == message
    assert json.loads(names) == BINDINGS[name]


def test_a_missing_parse_fails_the_load(run_python):
    result = run_python("""
        import sys
        import jsonpath_ng.parser
        parse = jsonpath_ng.parser.parse
        del jsonpath_ng.parser.parse
        try:
            import orvel.dict_ops
        except ImportError as error:
            print(type(error).__name__, error)
        assert "orvel.dict_ops" not in sys.modules and "dict_ops" not in sys.modules

        # As the import statement does, a module registered as
        # "jsonpath_ng.parser.parse" stands in for the missing attribute.
        stand_in = sys.modules["jsonpath_ng.parser.parse"] = type(sys)("stand_in")
        import orvel.dict_ops
        assert orvel.dict_ops.parse is stand_in
    """)
    assert result.stdout == "ImportError cannot import name parse\n"


def test_loading_and_calling_everything_warns_of_nothing(run_python):
    # -X dev turns on ResourceWarning and the other warnings meant for
    # developers; -W error makes each of them fail the run. A warning raised
    # where it cannot propagate (a finaliser) still shows on stderr.
    result = run_python("""
        import orvel.dict_ops as d, orvel.number_ops as n, orvel.list_ops as l, orvel.type_patch as t
        data = {"a": [1, 2, 3]}
        assert d.dict_find_path(data, "a[0]") == 1
        assert d.dict_find_all_path(data, "a[*]") == [1, 2, 3]
        assert d.dict_update_path(data, "b.c", 4) is data
        assert d.dict_delete_path(data, "a[*]", 2) is data
        assert d.dict_write_yaml(data, "out.yaml") is None
        assert n.number_str(1) == "1" and n.number_int("2") == 2 and n.number_float(3) == 3.0
        assert isinstance(n.number_time(0), str)
        assert isinstance(n.number_time("not a number"), TypeError)
        assert l.list_diff([1, 2], [2]) == [1] and l.list_set([1, 1]) == [1] and l.list_intersect([1], [1]) == [1]
        t.OrvelTypePatch()
        assert {"a": 1}.find("a") == 1 and (2).float() == 2.0 and [1, 1].set() == [1]
        import gc
        gc.collect()
    """, "-X", "dev", "-W", "error")
    assert result.stderr == ""


# What a failed load in another interpreter blocks, and a call that needs what
# the module's load binds (its scope, its names, its objects).
FAILED_ELSEWHERE = [
    ("number_ops", "datetime", "isinstance(module.number_time(0), str)"),
    ("dict_ops", "yaml", "module.dict_find_path({'a': [1]}, 'a[0]') == 1"),
    ("dict_ops", "jsonpath_ng.parser",
     "module.dict_delete_path({'a': {'b': 1}, 'c': 2}, 'a where b', 1) == {'c': 2}"),
    ("type_patch", "orvel.function", "module.OrvelTypePatch._extend_list() is None and [1, 1].set() == [1]"),
]


@pytest.mark.parametrize("config", ["legacy", "isolated"])
@pytest.mark.parametrize(("name", "blocked", "check"), FAILED_ELSEWHERE,
                         ids=[f"{name}-{blocked}" for name, blocked, _ in FAILED_ELSEWHERE])
def test_a_failed_load_in_another_interpreter_leaves_the_module_free(run_python, config, name, blocked, check):
    result = run_python(f"""
        import sys, _interpreters
        interpreter = _interpreters.create(_interpreters.new_config({config!r}))
        failure = _interpreters.run_string(
            interpreter, "import sys; sys.modules[{blocked!r}] = None\\nimport orvel.{name}")
        print(failure.type.__name__, failure.msg)
        _interpreters.destroy(interpreter)
        import orvel.{name} as module
        assert sys.modules["orvel.{name}"] is module
        assert {check}
        # From now on this interpreter has it.
        other = _interpreters.create(_interpreters.new_config({config!r}))
        refused = _interpreters.run_string(other, "import orvel.{name}")
        print(refused.type.__name__, refused.msg)
        _interpreters.destroy(other)
    """)
    assert result.stdout.splitlines() == [
        f"ModuleNotFoundError import of {blocked} halted; None in sys.modules",
        f"ImportError {INTERPRETER_CHANGE}",
    ]


def test_the_loading_imports_pass_the_module_namespace_as_globals_and_locals(run_python):
    result = run_python("""
        import builtins, json
        original = builtins.__import__
        calls = []
        def hook(name, globals=None, locals=None, fromlist=(), level=0):
            if globals is not None and globals.get("__name__") in ("orvel.dict_ops", "orvel.number_ops",
                                                                   "orvel.type_patch"):
                calls.append([globals["__name__"], name, list(fromlist or ()), level,
                              locals is globals, globals is vars(sys.modules[globals["__name__"]])])
            return original(name, globals, locals, fromlist, level)
        import sys
        builtins.__import__ = hook
        import orvel.dict_ops, orvel.number_ops, orvel.type_patch
        builtins.__import__ = original
        print(json.dumps(calls))
    """)
    assert json.loads(result.stdout) == [
        ["orvel.dict_ops", "yaml", [], 0, True, True],
        ["orvel.dict_ops", "jsonpath_ng.parser", ["parse"], 0, True, True],
        ["orvel.number_ops", "datetime", [], 0, True, True],
        ["orvel.type_patch", "gc", [], 0, True, True],
        ["orvel.type_patch", "function", ["*"], 1, True, True],
    ]


# An import that each module's loading steps make, during which a hook imports the module again.
FIRST_IMPORT = {"dict_ops": "yaml", "number_ops": "datetime", "type_patch": "gc"}


@pytest.mark.parametrize("name", list(FIRST_IMPORT))
def test_a_nested_load_of_a_loading_module_is_refused(run_python, name):
    result = run_python(f"""
        import builtins, importlib, importlib.util, sys, types
        original = builtins.__import__
        nested = []
        def hook(name, globals=None, locals=None, fromlist=(), level=0):
            if name == {FIRST_IMPORT[name]!r} and not nested and (globals or {{}}).get("__name__") == "orvel.{name}":
                nested.append("entered")
                outer = sys.modules.pop("orvel.{name}")
                try:
                    importlib.import_module("orvel.{name}")
                except ImportError as error:
                    nested.append(str(error))
                finally:
                    sys.modules["orvel.{name}"] = outer
            return original(name, globals, locals, fromlist, level)
        builtins.__import__ = hook
        import orvel.{name} as module
        builtins.__import__ = original
        print(*nested[1:], sep="\\n")
        assert sys.modules["orvel.{name}"] is module
        assert importlib.util.module_from_spec(importlib.util.find_spec("orvel.{name}")) is module
        # The functions look their names up in this module's namespace.
        module.{FIRST_IMPORT[name]} = None
        if {name!r} == "number_ops":
            assert isinstance(module.number_time(0), AttributeError)
        elif {name!r} == "type_patch":
            try:
                module.OrvelTypePatch._extend_list()
            except AttributeError:
                pass
            else:
                raise AssertionError("the step did not use the rebound gc")
        else:
            module.dict_write_yaml({{}}, "out.yaml")
    """, check=False)
    assert result.stdout.splitlines() == [f"Module {name!r} is being loaded. A nested load is not supported."]
    if name == "dict_ops":
        assert "AttributeError: 'NoneType' object has no attribute 'dump'" in result.stderr
    else:
        assert result.returncode == 0, result.stderr


@EACH
def test_reimports_leave_no_memory_behind(run_python, name):
    # Each import after removal from sys.modules hands the loaded module a
    # new state block; the one it replaces is freed.
    result = run_python(f"""
        import gc, importlib, sys, tracemalloc
        def reimport(times):
            for _ in range(times):
                del sys.modules["orvel.{name}"]
                importlib.import_module("orvel.{name}")
        importlib.import_module("orvel.{name}")
        reimport(50)
        tracemalloc.start()
        reimport(50)
        growth = []
        for _ in range(5):
            gc.collect()
            before = len(tracemalloc.take_snapshot().traces)
            reimport(200)
            gc.collect()
            growth.append(len(tracemalloc.take_snapshot().traces) - before)
        print(min(growth), growth)
    """)
    assert int(result.stdout.split()[0]) < 100, result.stdout

"""orvel in worker processes: `orvel.workers.initializer` under each start
method, what a forked child inherits, the native modules' loading rules in a
forked child, and the functions sent through a pool by name.

What a worker starts with depends on its parent, so each pool runs in a fresh
parent process (a script written to a temporary directory, which `spawn` and
`forkserver` workers import as their main module).
"""

import copy
import json
import multiprocessing
import pkgutil
import subprocess
import sys
from concurrent.futures import ProcessPoolExecutor

import jsonpath_ng.jsonpath
import jsonpath_ng.parser
import pytest

from orvel import dict_ops, function, list_ops, number_ops, paths, workers
from orvel.dict_ops import dict_delete_path, dict_find_all_path, dict_find_path, dict_update_path

POOL_PARENT = """
import json, multiprocessing, sys
from concurrent.futures import ProcessPoolExecutor
from orvel import dict_ops, paths, workers


def state(_):
    # What the worker runs with, and that a lookup there gives the right answer.
    doc = {"a": {"b": [1, 2]}}
    return {
        "fast parse": dict_ops.parse is paths.parse,
        "methods": "find" in vars(dict),
        "lookup": dict_ops.dict_find_path(doc, "a.b[1]"),
    }


if __name__ == "__main__":
    method, pool, parent, initargs = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
    if parent != "default":
        workers.initializer(patch=parent == "patched")
    options = {} if initargs is None else {"initializer": workers.initializer, "initargs": tuple(initargs)}
    context = multiprocessing.get_context(method)
    if pool == "ProcessPoolExecutor":
        with ProcessPoolExecutor(2, mp_context=context, **options) as executor:
            states = list(executor.map(state, range(6)))
    else:
        with context.Pool(2, **options) as workers_pool:
            states = workers_pool.map(state, range(6), chunksize=1)
    print(json.dumps(states))
"""

FAST_AND_METHODS = {"fast parse": True, "methods": True, "lookup": 2}
FAST_ONLY = {"fast parse": True, "methods": False, "lookup": 2}
AFRESH = {"fast parse": False, "methods": False, "lookup": 2}


# (start method, pool, what the parent ran before starting the pool:
#  "default", "bound" (the fast parse) or "patched" (both), the initializer's
#  initargs or None for no initializer, what every worker has)
POOLS = [
    # A forked worker is a copy of its parent; the others start afresh.
    ("fork", "ProcessPoolExecutor", "patched", None, FAST_AND_METHODS),
    ("fork", "Pool", "bound", None, FAST_ONLY),
    ("fork", "ProcessPoolExecutor", "default", None, AFRESH),
    ("spawn", "ProcessPoolExecutor", "patched", None, AFRESH),
    ("forkserver", "Pool", "patched", None, AFRESH),
    # The initializer gives every worker the same state, however it starts.
    ("fork", "ProcessPoolExecutor", "default", [], FAST_ONLY),
    ("fork", "Pool", "default", [True], FAST_AND_METHODS),
    ("spawn", "ProcessPoolExecutor", "default", [], FAST_ONLY),
    ("spawn", "Pool", "default", [True], FAST_AND_METHODS),
    ("forkserver", "ProcessPoolExecutor", "default", [True], FAST_AND_METHODS),
    ("forkserver", "Pool", "default", [], FAST_ONLY),
    # With the fast parse inherited, the initializer still adds the methods.
    ("fork", "ProcessPoolExecutor", "bound", [True], FAST_AND_METHODS),
]


def run_script(script, *args):
    result = subprocess.run(
        [sys.executable, str(script), *args], capture_output=True, text=True, cwd=script.parent, timeout=120
    )
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def pool_id(case):
    method, pool, parent, initargs, _ = case
    initializer = "no initializer" if initargs is None else f"initializer{tuple(initargs)}"
    return f"{method}-{pool}-parent {parent}-{initializer}"


@pytest.mark.parametrize(("method", "pool", "parent", "initargs", "expected"), POOLS, ids=map(pool_id, POOLS))
def test_what_each_worker_starts_with(tmp_path, method, pool, parent, initargs, expected):
    script = tmp_path / "pool_parent.py"
    script.write_text(POOL_PARENT)
    assert json.loads(run_script(script, method, pool, parent, json.dumps(initargs))) == [expected] * 6


def test_the_initializer_can_run_again(run_python):
    run_python("""
        import jsonpath_ng.parser
        from orvel import dict_ops, paths, workers
        workers.initializer()
        workers.initializer(True)
        installed = vars(dict)["find"]
        dict_ops.parse = jsonpath_ng.parser.parse
        workers.initializer(patch=True)
        assert dict_ops.parse is paths.parse
        assert vars(dict)["find"] is installed is dict_ops.dict_find_path
        assert {"a": [1]}.find("a[0]") == 1
    """)


INTERPRETER_CHANGE = "Interpreter change detected - this module can only be loaded into one interpreter per process."


def test_a_forked_child_keeps_the_parents_modules_and_their_rules(run_python):
    # The parent loads dict_ops and paths and binds the fast parse; the child
    # inherits the binding and the kept expressions, still has each module
    # once (a re-import or a reload gives the parent's object), loads a module
    # the parent never loaded, and refuses every loaded module to another
    # interpreter. What the child does stays in the child.
    result = run_python("""
        import importlib, json, os, sys, traceback, _interpreters
        from orvel import dict_ops, paths, workers
        workers.initializer()
        kept = paths.parse("a.b")
        assert "orvel.list_ops" not in sys.modules
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                seen = {"inherited": [dict_ops.parse is paths.parse, paths.parse("a.b") is kept]}
                del sys.modules["orvel.dict_ops"]
                import orvel.dict_ops as again
                seen["once"] = [again is dict_ops, importlib.reload(paths) is paths]
                workers.initializer(patch=True)  # loads list_ops, number_ops and type_patch here first
                seen["first load"] = [{"a": [3, 3]}.find("a"), [3, 3].set()]
                interpreter = _interpreters.create(_interpreters.new_config("legacy"))
                seen["other interpreter"] = [
                    _interpreters.run_string(interpreter, f"import orvel.{name}").msg
                    for name in ("dict_ops", "paths", "list_ops")
                ]
                _interpreters.destroy(interpreter)
                print(json.dumps(seen))
                code = 0
            except BaseException:
                traceback.print_exc()
            finally:
                sys.stdout.flush()
                sys.stderr.flush()
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        assert "find" not in vars(dict) and "orvel.list_ops" not in sys.modules
    """)
    assert json.loads(result.stdout) == {
        "inherited": [True, True],
        "once": [True, True],
        "first load": [[3, 3], [3]],
        "other interpreter": [INTERPRETER_CHANGE] * 3,
    }


@pytest.fixture(scope="module")
def spawned_pool():
    # Workers that start afresh: everything sent to them must be found by name.
    context = multiprocessing.get_context("spawn")
    with ProcessPoolExecutor(2, mp_context=context, initializer=workers.initializer) as pool:
        yield pool


SENT_BY_NAME = [dict_find_path, dict_update_path, paths.parse, number_ops.number_int, list_ops.list_set,
                function.str_read_file, workers.initializer]


@pytest.mark.parametrize("sent", SENT_BY_NAME, ids=lambda f: f.__qualname__)
def test_the_functions_go_to_a_worker_and_back_by_name(spawned_pool, sent):
    assert spawned_pool.submit(copy.copy, sent).result() is sent


DOCS = [
    {"a": {"b": [{"c": 1}, {"c": 2}]}, "d": "x"},
    {"a": {"b": []}},
    {"a": [1, 2]},
    {},
]
TEXTS = ["a.b[1].c", "a.b[*].c", "$..c", "d", "a[0]", "a.b["]


@pytest.mark.parametrize("lookup", [dict_find_path, dict_find_all_path])
def test_lookups_in_workers_give_what_they_give_here(spawned_pool, lookup):
    # Here with jsonpath-ng's parse, there with the fast parse the initializer bound.
    assert dict_ops.parse is jsonpath_ng.parser.parse
    pairs = [(doc, text) for doc in DOCS for text in TEXTS]
    here = [lookup(doc, text) for doc, text in pairs]
    there = list(spawned_pool.map(lookup, *zip(*pairs), chunksize=4))
    assert there == here
    assert spawned_pool.submit(pkgutil.resolve_name, "orvel.dict_ops:parse").result() is paths.parse


@pytest.mark.parametrize(("change", "args"), [(dict_update_path, ("a.b[0].c", 9)), (dict_delete_path, ("a.b[0]",))])
def test_a_change_in_a_worker_comes_back_as_a_changed_copy(spawned_pool, change, args):
    doc = {"a": {"b": [{"c": 1}, {"c": 2}]}}
    sent = copy.deepcopy(doc)
    returned = spawned_pool.submit(change, sent, *args).result()
    assert sent == doc  # the worker changed its own copy
    assert returned == change(copy.deepcopy(doc), *args) != doc


def test_an_expression_goes_to_a_worker_as_jsonpath_ngs_own(spawned_pool):
    expression = paths.parse("a.b[0]")
    returned = spawned_pool.submit(paths.parse, "a.b[0]").result()
    assert type(returned) is jsonpath_ng.jsonpath.Child and returned == expression
    found = spawned_pool.submit(expression.find, {"a": {"b": [5]}}).result()
    assert [match.value for match in found] == [5]


# ---- filters in workers ---------------------------------------------------------------

FILTER_PARENT = """
import functools, json, multiprocessing, sys
from concurrent.futures import ProcessPoolExecutor
import jsonpath_ng.ext.parser
from orvel import dict_ops, paths, workers
from orvel.dict_ops import dict_find_all_path, dict_find_path

DOCS = [
    {"items": [{"p": 1, "n": "a"}, {"p": 200, "n": "b"}, {"p": 300, "n": "c"}]},
    {"items": [{"p": 150, "n": "d"}], "tags": {"x": {"p": 5}, "y": {"p": 500}}},
    {"items": []},
]
PATHS = ["items[?p > 100].n", "items[?p == 1 || p == 300].n", "$..[?p > 100].p", "items[?p > 100 && n = 'c'].n"]


def lookups(doc):
    return [[dict_find_path(doc, path), dict_find_all_path(doc, path)] for path in PATHS]


if __name__ == "__main__":
    method, pool, form = sys.argv[1:]
    dict_ops.parse = paths.parse_ext  # the parent, as the Filters section binds it
    here = [lookups(doc) for doc in DOCS]
    options = {
        # The forms that the README shows, and jsonpath-ng's own extended parse.
        "partial": {"initializer": functools.partial(workers.initializer, parse=paths.parse_ext)},
        "initargs": {"initializer": workers.initializer, "initargs": (False, paths.parse_ext)},
        "jsonpath-ng": {"initializer": functools.partial(workers.initializer, parse=jsonpath_ng.ext.parser.parse)},
        "patch and parse": {"initializer": workers.initializer, "initargs": (True, paths.parse_ext)},
        # The base grammar reads no filter: every filter lookup gives None.
        "default": {"initializer": workers.initializer},
    }[form]
    context = multiprocessing.get_context(method)
    if pool == "ProcessPoolExecutor":
        with ProcessPoolExecutor(2, mp_context=context, **options) as executor:
            there = list(executor.map(lookups, DOCS))
    else:
        with context.Pool(2, **options) as workers_pool:
            there = workers_pool.map(lookups, DOCS, chunksize=1)
    print(json.dumps({"here": here, "there": there}))
"""

FILTERS_FOUND = [
    [["b", ["b", "c"]], ["a", ["a", "c"]], [200, [200, 300]], ["c", ["c"]]],
    [["d", ["d"]], [None, []], [150, [150, 500]], [None, []]],
    [[None, []], [None, []], [None, []], [None, []]],
]


@pytest.mark.parametrize(
    ("method", "pool", "form"),
    [
        ("spawn", "ProcessPoolExecutor", "partial"),
        ("forkserver", "ProcessPoolExecutor", "partial"),
        ("fork", "ProcessPoolExecutor", "partial"),
        ("spawn", "Pool", "initargs"),
        ("forkserver", "ProcessPoolExecutor", "initargs"),
        ("fork", "Pool", "initargs"),
        ("spawn", "ProcessPoolExecutor", "jsonpath-ng"),
        ("forkserver", "Pool", "patch and parse"),
    ],
)
def test_a_filter_lookup_in_a_worker_gives_what_it_gives_in_the_parent(tmp_path, method, pool, form):
    script = tmp_path / "filter_parent.py"
    script.write_text(FILTER_PARENT)
    result = json.loads(run_script(script, method, pool, form))
    assert result["here"] == FILTERS_FOUND
    assert result["there"] == result["here"]


@pytest.mark.parametrize("method", ["spawn", "fork"])
def test_the_default_initializer_reads_no_filter(tmp_path, method):
    # What a worker gets without the parse: even a forked copy of a parent
    # that bound parse_ext, since the initializer binds paths.parse again.
    script = tmp_path / "filter_parent.py"
    script.write_text(FILTER_PARENT)
    result = json.loads(run_script(script, method, "ProcessPoolExecutor", "default"))
    assert result["here"] == FILTERS_FOUND
    assert result["there"] == [[[None, None]] * len(FILTERS_FOUND[0])] * len(FILTERS_FOUND)


def test_the_initializer_binds_the_parse_it_is_given(run_python):
    run_python("""
        import functools, pickle
        import jsonpath_ng.ext.parser
        from orvel import dict_ops, paths, workers
        workers.initializer(False, paths.parse_ext)
        assert dict_ops.parse is paths.parse_ext
        workers.initializer(parse=jsonpath_ng.ext.parser.parse)
        assert dict_ops.parse is jsonpath_ng.ext.parser.parse
        workers.initializer()
        assert dict_ops.parse is paths.parse
        # What a spawned worker gets: the partial and its parse, by name.
        ext = functools.partial(workers.initializer, parse=paths.parse_ext)
        again = pickle.loads(pickle.dumps(ext))
        assert again.func is workers.initializer and again.keywords == {"parse": paths.parse_ext}
    """)

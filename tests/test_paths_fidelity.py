"""orvel.paths and the jsonpath-ng that is installed: which releases the
native routes run on, what happens on any other (or with something missing),
and the native code's bounds where jsonpath-ng's own code raises
RecursionError or lets a signal handler run.

Most cases run in a child interpreter: what they change (jsonpath-ng's
metadata, the process's watcher ids, the recursion limit, small thread
stacks) must not reach the other tests.
"""

import importlib.metadata
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from orvel import paths
from paths_support import taking_watcher_ids

JSONPATH_NG = importlib.metadata.version("jsonpath-ng")
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


# ---- which release: the version check ----------------------------------------------

# Makes a folder holding jsonpath-ng's package (a link to the installed one)
# beside the metadata that `DIST_INFOS` gives, and puts it first on sys.path.
FAKE_SITE = """
import importlib.util, os, sys, tempfile
site = tempfile.mkdtemp()
os.symlink(importlib.util.find_spec("jsonpath_ng").submodule_search_locations[0], os.path.join(site, "jsonpath_ng"))
for folder, metadata in DIST_INFOS:
    os.mkdir(os.path.join(site, folder))
    if metadata is not None:
        with open(os.path.join(site, folder, "METADATA"), "w") as f:
            f.write(metadata)
sys.path.insert(0, site)
"""

# After `paths` is imported (and jsonpath-ng's parse bound as `jsonpath_parse`):
# paths.parse keeps its expressions, and parse, parse_ext, find and the four
# path functions give what jsonpath-ng's own code gives.
SAME_AS_JSONPATH_NG = """
import copy, warnings
import jsonpath_ng.ext
from jsonpath_ng import parse as jsonpath_parse
from orvel import dict_ops

def outcome(call):
    try:
        result = call()
    except Exception as error:
        return ("raised", type(error), str(error))
    if isinstance(result, list):
        return [(repr(m.value), str(m.full_path)) if hasattr(m, "full_path") else repr(m) for m in result]
    return repr(result)

data = {"a": [{"b": 1, "c": [1, 2]}, {"b": 2}, {"d": {"b": 3}}], "e": {"f": "g"}}
for mine, theirs, texts in [
    (paths.parse, jsonpath_parse, ["a.b", "a[*].b", "$..b", "a[1:].b", "e.f", "a[0].c[1]", "a.[", "x"]),
    (paths.parse_ext, jsonpath_ng.ext.parse, ["a[?b > 1].b", "a[*].c[0]", "$..b", "a[?(b)]", "e.f"]),
]:
    for text in texts:
        expected = outcome(lambda: theirs(text))
        if expected[0] == "raised":
            assert outcome(lambda: mine(text)) == expected, text
            continue
        assert mine(text) is mine(text), text  # kept
        assert mine(text) == theirs(text), text
        assert outcome(lambda: mine(text).find(data)) == outcome(lambda: theirs(text).find(data)), text
        for name, args in [("dict_find_path", ()), ("dict_find_all_path", ()), ("dict_update_path", (7,)),
                           ("dict_delete_path", ())]:
            results = []
            for parse in (mine, theirs):
                dict_ops.parse = parse
                changed = copy.deepcopy(data)
                results.append((outcome(lambda: getattr(dict_ops, name)(changed, text, *args)), changed))
            assert results[0] == results[1], (name, text, results)
"""


def metadata(version):
    return f"Metadata-Version: 2.1\nName: jsonpath-ng\nVersion: {version}\nSummary: x\n\nVersion: 1.18.0\n"


@pytest.mark.parametrize(
    "dist_infos, native",
    [
        ([("jsonpath_ng-1.18.0.dist-info", metadata("1.18.0"))], True),
        ([("jsonpath-ng-1.18.0.dist-info", metadata("1.18.0"))], True),  # another spelling of the name
        ([("jsonpath_ng-1.17.0.dist-info", metadata("1.17.0"))], False),
        ([("jsonpath_ng-1.18.1.dist-info", metadata("1.18.1"))], False),
        ([("jsonpath_ng-1.18.0.dist-info", metadata("1.18.0.post1"))], False),
        ([("jsonpath_ng-1.18.0.dist-info", metadata("1.18"))], False),
        ([], False),  # vendored: no metadata at all
        ([("jsonpath_ng-1.18.0.dist-info", None)], False),  # no METADATA file
        ([("jsonpath_ng-1.18.0.dist-info", "Metadata-Version: 2.1\nName: jsonpath-ng\n")], False),
        # Two installations' metadata: which one the package is cannot be told.
        ([("jsonpath_ng-1.18.0.dist-info", metadata("1.18.0")), ("jsonpath_ng-1.17.0.dist-info", metadata("1.17.0"))],
         False),
        # Metadata of another project does not count.
        ([("jsonpath_ng-1.18.0.dist-info", metadata("1.18.0")), ("jsonpath_ng_ext-1.0.dist-info", metadata("1.0"))],
         True),
    ],
)
def test_the_native_routes_run_on_the_checked_release_alone(run_python, dist_infos, native):
    code = f"DIST_INFOS = {dist_infos!r}\n" + FAKE_SITE + f"""
from orvel import paths
import jsonpath_ng
assert jsonpath_ng.__file__.startswith(site), jsonpath_ng.__file__
assert paths.native_routes() is {native}
assert paths._native(paths.parse("a.b")) is {native}
""" + SAME_AS_JSONPATH_NG
    run_python(code)


def test_the_native_routes_are_on_with_the_release_installed_here():
    assert paths.native_routes() is (JSONPATH_NG == "1.18.0")


def test_the_import_reads_the_version_without_importlib_metadata(run_python):
    # importlib.metadata costs about as much to import as jsonpath-ng itself.
    run_python("""
import sys
import orvel.paths, orvel.workers
assert orvel.paths.native_routes() in (True, False)
assert "importlib.metadata" not in sys.modules
""")


# Before orvel.paths is imported: something it relies on is missing or not
# as expected. The module imports all the same, and everything is jsonpath-ng's.
@pytest.mark.parametrize(
    "change",
    [
        # A class missing (as Wildcard is before jsonpath-ng 1.16), or not a class
        # (jsonpath-ng's own code needs neither while auto_id_field is None).
        "import jsonpath_ng.jsonpath as j\ndel j.AutoIdForDatum",
        "import jsonpath_ng.jsonpath as j\nj.AutoIdForDatum = 3",
        # A production of the parse table whose length is not what its text says.
        "import jsonpath_ng._ply_tables.parser_table as t\n"
        # (`fields -> fields , fields`, which none of the texts below needs.)
        "p = t._lr_productions[21]\nassert p[0] == 'fields -> fields , fields'\n"
        "t._lr_productions[21] = (p[0], p[1], 2, *p[3:])",
        # ... or whose left side is another one (`idx -> NUMBER`).
        "import jsonpath_ng._ply_tables.parser_table as t\n"
        "p = t._lr_productions[22]\nassert p[0] == 'idx -> NUMBER'\nt._lr_productions[22] = (p[0], 'fields', *p[2:])",
    ],
)
def test_something_missing_at_import_turns_the_native_routes_off(run_python, change):
    code = change + """
import orvel.workers
from orvel import paths
assert paths.native_routes() is False
assert paths._native(paths.parse("a.b")) is False
""" + SAME_AS_JSONPATH_NG
    run_python(code)


# The process has only a few dict and type watcher ids (8 of each).
@pytest.mark.parametrize("kind", ["Dict", "Type"])
@pytest.mark.parametrize("left", [0, 1])
def test_no_watcher_ids_left_turns_the_native_routes_off(run_python, kind, left):
    code = taking_watcher_ids(kind, left) + """
import orvel.workers
from orvel import paths
assert paths.native_routes() is False
""" + SAME_AS_JSONPATH_NG
    run_python(code)


def test_native_routes_says_when_jsonpath_ng_was_changed_and_when_that_is_undone(run_python):
    if not paths.native_routes():
        pytest.skip(f"the native routes do not run on jsonpath-ng {JSONPATH_NG}")
    run_python("""
import jsonpath_ng.jsonpath as j
from orvel import paths
find = j.Fields.find
j.Fields.find = lambda self, datum: find(self, datum)
assert paths.native_routes() is False
assert [m.value for m in paths.parse("a.b").find({"a": {"b": 1}})] == [1]
j.Fields.find = find
assert paths.native_routes() is True
""")


def test_native_routes_is_a_documented_function():
    assert paths.native_routes.__name__ == "native_routes"
    assert "jsonpath-ng" in paths.native_routes.__doc__
    with pytest.raises(TypeError):
        paths.native_routes(1)


# ---- other releases, installed: every module imports and everything is jsonpath-ng's ----

OTHER_RELEASE = """
import importlib.metadata, sys
import orvel, orvel.dict_ops, orvel.list_ops, orvel.number_ops, orvel.function, orvel.type_patch, orvel.workers
from orvel import paths
assert importlib.metadata.version("jsonpath-ng") == sys.argv[1]
assert paths.native_routes() is False
assert paths._native(paths.parse("a.b")) is False
""" + SAME_AS_JSONPATH_NG


@pytest.mark.parametrize("release", ["1.8.0", "1.17.0"])  # the oldest that pyproject allows, and the one before 1.18
def test_another_release_of_jsonpath_ng_installed(tmp_path, release):
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True)
    python = venv / "bin" / "python"
    site = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
                          capture_output=True, text=True, check=True).stdout.strip()
    install = subprocess.run(
        [sys.executable, "-m", "pip", "install", "--quiet", "--disable-pip-version-check", "--no-input",
         "--target", site, f"jsonpath-ng=={release}", "PyYAML"],
        capture_output=True, text=True, timeout=600,
    )
    if install.returncode != 0:
        if "No matching distribution" in install.stderr or "Could not find a version" in install.stderr:
            pytest.skip(f"pip cannot reach jsonpath-ng {release}: {install.stderr.strip()[-300:]}")
        pytest.fail(install.stderr)
    # The orvel built for these tests, as it is installed.
    shutil.copytree(os.path.dirname(paths.__file__), os.path.join(site, "orvel"),
                    ignore=shutil.ignore_patterns("__pycache__"))
    result = subprocess.run([python, "-c", OTHER_RELEASE, release], capture_output=True, text=True, timeout=300,
                            cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


# ---- the stack: RecursionError, never a crash -----------------------------------------

STACK_PROBE = """
import sys, threading
import jsonpath_ng, jsonpath_ng.ext
from orvel import paths, dict_ops

def attempts(parse):
    e = parse("a.b")
    e.left = e
    data = {"a": {"b": 1}}
    yield "find", lambda: e.find(data)
    yield "find_or_create", lambda: e.find_or_create(data)
    yield "update", lambda: e.update(data, 2)
    yield "update_or_create", lambda: e.update_or_create(data, 2)
    yield "filter", lambda: e.filter(lambda value: True, data)

def run(out):
    for limit in (10_000, 100_000):
        sys.setrecursionlimit(limit)
        for parse in (paths.parse, paths.parse_ext, jsonpath_ng.parse, jsonpath_ng.ext.parse):
            for name, call in attempts(parse):
                try:
                    call()
                    out.append((limit, parse.__module__, name, "returned"))
                except RecursionError:
                    out.append((limit, parse.__module__, name, "RecursionError"))
    sys.setrecursionlimit(1000)

out = []
size = int(sys.argv[1])
if size:
    threading.stack_size(size)
    thread = threading.Thread(target=run, args=(out,))
    thread.start()
    thread.join()
else:
    run(out)
assert len(out) == 40, out
assert all(outcome == "RecursionError" for *_, outcome in out), out
print("ok")
"""


@pytest.mark.parametrize("stack", [512 * 1024, 2 * 1024 * 1024, 4 * 1024 * 1024, 0],
                         ids=["512KiB", "2MiB", "4MiB", "main"])
def test_an_expression_that_contains_itself_raises_recursion_error_on_any_stack(tmp_path, stack):
    # Under a raised recursion limit the C stack runs short before the levels
    # do: that raises the same RecursionError jsonpath-ng raises.
    result = subprocess.run([sys.executable, "-c", STACK_PROBE, str(stack)], capture_output=True, text=True,
                            timeout=300, cwd=tmp_path)
    assert result.returncode == 0 and result.stdout.strip() == "ok", (result.returncode, result.stdout, result.stderr[-3000:])


# ---- a match's contexts: the walk of full_path -----------------------------------------

CONTEXT_PROBE = """
import copy, resource
from jsonpath_ng.jsonpath import JSONPath, DatumInContext, Fields, Child
from orvel import paths, dict_ops
if not UNDER_ASAN:
    # The walk once grew without bound: keep a fault from taking the machine's memory.
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))

class Loop(JSONPath):
    # An extension node: its one match is its own context.
    def find(self, datum):
        datum = DatumInContext.wrap(datum)
        match = DatumInContext(datum.value["b"], path=Fields("b"), context=datum)
        match.context = match
        return [match]

    def __eq__(self, other):
        return isinstance(other, Loop)

    def __str__(self):
        return "loop"

def outcome(call):
    try:
        return call()
    except Exception as error:
        return ("raised", type(error).__name__)

match = Loop().find({"b": 1})[0]
assert outcome(lambda: match.full_path) == ("raised", "RecursionError")
assert outcome(lambda: paths._full_path_text(match)) == ("raised", "RecursionError")

results = []
for route in ("jsonpath-ng", "orvel"):
    if route == "jsonpath-ng":
        expression = Child(Fields("a"), Loop())
        dict_ops.parse = lambda text: expression
    else:
        dict_ops.parse = paths.parse
        paths.parse("a.b").right = Loop()
    for function, args in [("dict_delete_path", ()), ("dict_find_path", ()), ("dict_update_path", (5,))]:
        data = {"a": {"b": 1}}
        results.append((route, function, outcome(lambda: getattr(dict_ops, function)(data, "a.b", *args)), data))
half = len(results) // 2
assert [r[1:] for r in results[:half]] == [r[1:] for r in results[half:]], results

# A chain of contexts: below the recursion limit the text is jsonpath-ng's;
# beyond it, both raise.
def chain(depth):
    datum = DatumInContext.wrap({})
    for i in range(depth):
        datum = DatumInContext(i, path=Fields(f"k{i}"), context=datum)
    return datum

for depth in (1, 5, 200, 5000):
    match = chain(depth)
    expected = outcome(lambda: "$.%s" % match.full_path)
    got = outcome(lambda: paths._full_path_text(match))
    assert got == expected or got is None, (depth, got, expected)
    assert (expected == ("raised", "RecursionError")) is (depth == 5000), (depth, expected)
print("ok")
"""


def test_a_match_whose_context_loops_raises_recursion_error_at_once(run_python):
    result = run_python(f"UNDER_ASAN = {UNDER_ASAN}\n" + CONTEXT_PROBE)
    assert result.stdout.strip() == "ok"


# ---- signals during a long find ----------------------------------------------------------

# Run in a child: `longest_gap(call, check)` is the shortest, over three
# calls, of the longest wait in ms of a handler due every millisecond,
# `check` given each call's result before it is dropped.
GAP_TIMER = """
import gc, signal, time
stamps = []
signal.signal(signal.SIGALRM, lambda signum, frame: stamps.append(time.perf_counter()))

def longest_gap(call, check):
    longest = []
    for _ in range(3):
        stamps.clear()
        start = time.perf_counter()
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
        result = call()
        end = time.perf_counter()
        signal.setitimer(signal.ITIMER_REAL, 0)
        check(result)
        del result
        points = [start, *stamps, end]
        assert len(stamps) >= 3, len(stamps)
        longest.append(max(b - a for a, b in zip(points, points[1:])) * 1000)
    return min(longest)
"""


def test_a_signal_handler_runs_all_through_a_find_of_millions_of_values(run_python):
    # Every phase of the call is paced: the places made, the list of values
    # built, the places dropped. The bound is generous (the handler is due
    # every millisecond); a phase that holds the handler off grows with the data.
    bound_ms = 200 if UNDER_ASAN else 20
    run_python(GAP_TIMER + f"""
from orvel import paths, dict_ops
dict_ops.parse = paths.parse
data = {{"a": list(range(2_000_000)), "b": [{{"d": i}} for i in range(500_000)]}}
for text, count in [("a[*]", 2_000_000), ("$..d", 500_000), ("b[*].d", 500_000)]:
    def check(values):
        assert len(values) == count, (text, len(values))
    gap = longest_gap(lambda: dict_ops.dict_find_all_path(data, text), check)
    assert gap < {bound_ms}, (text, gap)
""")


def test_a_signal_handler_runs_all_through_an_expressions_find_of_a_million_matches(run_python):
    # The phases of a find: the matches made, the left side's matches
    # dropped, a list's children reversed on the descent's stack, the result
    # list filled. The collector is off: its own pauses are not the find's.
    bound_ms = 200 if UNDER_ASAN else 15
    run_python(GAP_TIMER + f"""
from orvel import paths
gc.disable()
data = {{"a": [{{"b": i, "d": i}} for i in range(1_000_000)]}}
for text in ["a[*].b", "$..d"]:
    expression = paths.parse(text)
    def check(matches):
        assert len(matches) == 1_000_000, (text, len(matches))
        assert matches[-1].value == 999_999 and str(matches[-1].full_path) == "a.[999999].d" if text == "$..d" else True
    gap = longest_gap(lambda: expression.find(data), check)
    assert gap < {bound_ms}, (text, gap)
""")


@pytest.mark.parametrize(("call", "texts"), [
    ("dict_ops.dict_find_all_path(data, text)", ["a[*].b", "$..b"]),
    ("paths.parse(text).find(data)", ["a[*].b", "$..b", "a[*]"]),
], ids=["dict_find_all_path", "Expression.find"])
def test_an_exception_a_signal_handler_raises_ends_a_long_find(run_python, call, texts):
    run_python(f"""
import signal
from orvel import paths, dict_ops
dict_ops.parse = paths.parse
data = {{"a": [{{"b": i}} for i in range(1_000_000)]}}

def interrupt(signum, frame):
    raise KeyboardInterrupt

signal.signal(signal.SIGALRM, interrupt)
for text in {texts!r}:
    signal.setitimer(signal.ITIMER_REAL, 0.002)
    try:
        for _ in range(21):
            {call}
    except KeyboardInterrupt:
        pass
    else:
        raise AssertionError("the interrupt did not land")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
assert len(paths.parse("a[*].b").find(data)) == 1_000_000
""")


# Sizes about the edges of the room a find keeps its matches in (the first
# few within, then chunks that double, then chunks of a fixed size).
@pytest.mark.parametrize("size", [0, 1, 8, 9, 16, 1023, 1024, 1025, 2049, 5000])
@pytest.mark.parametrize("text", ["a[*].b", "$..b", "a[*]", "a[1:]", "a[*].c", "$..a[*]"])
def test_many_matches_are_jsonpath_ngs_own(size, text):
    import jsonpath_ng

    def make():
        return {"a": [{"b": i} if i % 3 else {"b": i, "c": [i]} for i in range(size)]}

    def chain(match):
        while match is not None:
            yield match
            match = match.context

    data = make()
    got, expected = paths.parse(text).find(data), jsonpath_ng.parse(text).find(data)
    assert type(got) is list and len(got) == len(expected)
    for mine, theirs in zip(got, expected):
        assert str(mine.full_path) == str(theirs.full_path)
        pairs = list(zip(chain(mine), chain(theirs), strict=True))
        assert all(type(a) is type(b) and a.value is b.value and a.path == b.path for a, b in pairs)
    if "$" not in text:
        ours, theirs = make(), make()
        got = paths.parse(text).find_or_create(ours)
        expected = jsonpath_ng.parse(text).find_or_create(theirs)
        assert [m.value for m in got] == [m.value for m in expected]
        assert [str(m.full_path) for m in got] == [str(m.full_path) for m in expected]
        assert ours == theirs


# ---- parse_ext called wrongly ----------------------------------------------------------

@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        (("a", None, 3), {}),
        ((), {"debug": None}),
        (("a",), {"path": "b"}),
        (("a",), {"other": 1}),
        ((), {"path": "a", "debug": None, "x": 2}),
    ],
)
def test_parse_ext_called_wrongly_raises_jsonpath_ngs_own_message(args, kwargs):
    import jsonpath_ng.ext

    errors = []
    for parse in (paths.parse_ext, jsonpath_ng.ext.parse):
        with pytest.raises(TypeError) as caught:
            parse(*args, **kwargs)
        errors.append(str(caught.value))
    assert errors[0] == errors[1]

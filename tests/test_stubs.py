"""The type stubs: installed with the package, true to the built modules, and useful to a checker."""

import importlib.util
import json
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import orvel

MODULES = ["dict_ops", "number_ops", "list_ops", "type_patch", "function", "workers"]

needs_mypy = pytest.mark.skipif(
    importlib.util.find_spec("mypy") is None,
    reason="mypy is not installed (it comes with the test extras: pip install '.[test]')",
)
needs_pyright = pytest.mark.skipif(
    importlib.util.find_spec("pyright") is None,
    reason="pyright is not installed (it comes with the test extras: pip install '.[test]')",
)


def run_mypy(directory, *args):
    """mypy's output lines for `args`, with no configuration from elsewhere."""
    (directory / "none.ini").write_text("[mypy]\n")
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", str(directory / "none.ini"), "--no-incremental",
         "--no-error-summary", *args],
        capture_output=True, text=True, cwd=directory, timeout=240,
    )
    assert result.returncode in (0, 1) and not result.stderr, result.stdout + result.stderr
    return result.stdout.splitlines()


def run_pyright(directory, *args):
    """pyright's JSON report for `args`, checked against the packages of this interpreter."""
    env = dict(os.environ, PATH=os.pathsep.join([os.path.dirname(sys.executable), os.environ.get("PATH", "")]))
    if sys.prefix != sys.base_prefix:
        env["VIRTUAL_ENV"] = sys.prefix  # pyright reads the installed packages from here
    # --outputjson also keeps pyright from asking the index for a newer version.
    result = subprocess.run(
        [sys.executable, "-m", "pyright", "--outputjson", *args],
        capture_output=True, text=True, cwd=directory, env=env, timeout=240,
    )
    try:
        return json.loads(result.stdout)
    except ValueError:
        pytest.fail(f"pyright gave no report (exit {result.returncode})\n{result.stdout}\n{result.stderr}")


def test_stubs_are_installed_with_the_package():
    installed = Path(orvel.__file__).parent
    assert (installed / "py.typed").is_file()
    assert [name for name in MODULES if not (installed / f"{name}.pyi").is_file()] == []


@needs_mypy
def test_stubtest_finds_the_stubs_true_to_the_modules(tmp_path):
    (tmp_path / "none.ini").write_text("[mypy]\n")  # no configuration from elsewhere
    # stubtest imports the modules and compares every name, parameter, kind and default with the stubs.
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", str(tmp_path / "none.ini"),
         *(f"orvel.{name}" for name in MODULES)],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=240,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success: no issues found in 6 modules" in result.stdout


# What a checker makes of calls through the stubs: (expression, revealed type).
REVEALED = [
    ("dict_find_path(data, 'a.b')", "Any"),
    ("dict_find_all_path(data, 'a[*]')", "list[Any] | None"),
    ("dict_update_path(data, 'a', value=1)", "dict[str, int]"),
    ("dict_delete_path(data, 'a', index=2)", "dict[str, int]"),
    ("dict_write_yaml(data, 'out.yaml', sort_keys=True)", "None"),
    ("number_str(1.5)", "str"),
    ("number_int('3')", "int"),
    ("number_float(2)", "float"),
    ("number_time(0, fmt='%Y')", "str | Exception"),
    ("list_set([3, 1])", "list[int]"),
    ("list_diff(['a'], [1])", "list[str]"),
    ("list_intersect([1], [1.0])", "list[int | float]"),
    ("str_time('1970-01-01 00:00:00.000000')", "float"),
    ("str_format('{}-{x}', 1, x=2)", "str"),
    ("str_read_line('notes.txt', 2)", "str | None"),
    ("str_read_lines('notes.txt')", "list[str]"),
    ("str_write_file('notes.txt', 'text', mode='a')", "None"),
    ("str_files_dict('.')", "dict[str, str]"),
    ("str_copy('a', 'b')", "str"),
    ("OrvelTypePatch(1, key=2)", "orvel.type_patch.OrvelTypePatch"),
    ("OrvelTypePatch._extend_int()", "None"),
    # The star import re-exports the functions through type_patch.
    ("type_patch.list_set(['x'])", "list[str]"),
]

# Calls that a checker must refuse: (statement, part of the error).
REFUSED = [
    ("dict_find_path({}, 'a', 3)", 'Too many arguments for "dict_find_path"'),
    ("dict_update_path({}, 'a', valu=1)", 'Unexpected keyword argument "valu" for "dict_update_path"'),
    ("list_set([[1]])", 'Value of type variable "_T" of "list_set" cannot be "list[int]"'),
    ("number_time('0')", 'Argument 1 to "number_time" has incompatible type "str"'),
    ("str_write_file('notes.txt', 'text', mode='x')", 'Argument "mode" to "str_write_file" has incompatible type'),
    ("OrvelTypePatch._extend_dict(1)", 'Too many arguments for "_extend_dict"'),
]

HEADER = """\
from orvel import type_patch
from orvel.dict_ops import dict_delete_path, dict_find_all_path, dict_find_path, dict_update_path, dict_write_yaml
from orvel.function import str_copy, str_files_dict, str_format, str_read_line, str_read_lines, str_time, str_write_file
from orvel.list_ops import list_diff, list_intersect, list_set
from orvel.number_ops import number_float, number_int, number_str, number_time
from orvel.type_patch import OrvelTypePatch

data: dict[str, int] = {}
"""


@pytest.fixture(scope="module")
def checked(tmp_path_factory):
    """Runs mypy once over every case; returns its (kind, message) pairs by case."""
    directory = tmp_path_factory.mktemp("checked")
    lines = HEADER.splitlines()
    first = len(lines) + 1
    lines += [f"reveal_type({expression})" for expression, _ in REVEALED]
    lines += [statement for statement, _ in REFUSED]
    (directory / "use.py").write_text("\n".join(lines) + "\n")
    output = run_mypy(directory, "--hide-error-context", "use.py")
    messages = {}
    for line in output:
        match = re.match(r"use\.py:(\d+): (note|error): (.*)", line)
        assert match, "\n".join(output)
        # Older mypy versions name the builtins in full.
        messages.setdefault(int(match[1]) - first, []).append((match[2], match[3].replace("builtins.", "")))
    return messages


@needs_mypy
def test_the_module_is_checked_cleanly_apart_from_the_cases(checked):
    # Nothing is reported on the imports and the header.
    assert [messages for index, messages in checked.items() if index < 0] == []


@needs_mypy
@pytest.mark.parametrize(("index", "expression", "revealed"), [(i, *case) for i, case in enumerate(REVEALED)])
def test_revealed_types(checked, index, expression, revealed):
    assert checked.get(index) == [("note", f'Revealed type is "{revealed}"')]


@needs_mypy
@pytest.mark.parametrize(
    ("index", "statement", "error"), [(len(REVEALED) + i, *case) for i, case in enumerate(REFUSED)]
)
def test_refused_calls(checked, index, statement, error):
    errors = [message for kind, message in checked.get(index, []) if kind == "error"]
    assert len(errors) == 1 and error in errors[0], errors


# The fast parse bound and unbound, as the README shows it, with the other
# names that the modules bind; the last line must be refused.
BINDINGS = """\
import datetime

import jsonpath_ng.parser

from orvel import dict_ops, number_ops, paths

dict_ops.parse = paths.parse
expression: paths.Expression = paths.parse("a.b")
assert isinstance(expression, paths.Expression) and expression.find({"a": {"b": 1}})[0].value == 1
dict_ops.parse = jsonpath_ng.parser.parse
number_ops.datetime = datetime
print(dict_ops.yaml.safe_dump({"a": 1}), paths._cache_info()[0])
reveal_type(paths.parse("a"))
dict_ops.parse = len
"""
REFUSED_LINE = len(BINDINGS.splitlines())


@needs_mypy
def test_mypy_accepts_binding_and_unbinding_the_fast_parse(tmp_path):
    (tmp_path / "use.py").write_text(BINDINGS)
    lines = run_mypy(tmp_path, "use.py")
    assert lines == [
        f'use.py:{REFUSED_LINE - 1}: note: Revealed type is "orvel.paths.Expression"',
        f'use.py:{REFUSED_LINE}: error: Incompatible types in assignment (expression has type "Callable[[Sized], int]", '
        'variable has type "Callable[[str], JSONPath]")  [assignment]',
    ]


@needs_pyright
def test_pyright_accepts_binding_and_unbinding_the_fast_parse(tmp_path):
    (tmp_path / "use.py").write_text(BINDINGS)
    report = run_pyright(tmp_path, "use.py")
    # pyright does not check what is assigned to another module's names: the
    # refused line may pass; anything else reported is a fault of the stubs.
    reported = [(d["severity"], d["range"]["start"]["line"] + 1, d["message"]) for d in report["generalDiagnostics"]]
    assert [d for d in reported if d[1] != REFUSED_LINE] == [
        ("information", REFUSED_LINE - 1, 'Type of "paths.parse("a")" is "Expression"'),
    ]


@needs_pyright
def test_every_function_and_class_of_the_stubs_has_a_docstring(tmp_path):
    # The public names of every module, as an editor shows them. Names that the
    # modules take from elsewhere (gc's functions, jsonpath-ng's classes) are
    # documented by their own stubs, or not: --ignoreexternal leaves them out.
    report = run_pyright(tmp_path, "--verifytypes", "orvel", "--ignoreexternal")
    completeness = report["typeCompleteness"]
    undocumented = [s["name"] for s in completeness["symbols"] if any(
        "No docstring" in d["message"] for d in s["diagnostics"])]
    assert undocumented == []
    assert completeness["missingFunctionDocStringCount"] == completeness["missingClassDocStringCount"] == 0
    assert completeness["exportedSymbolCounts"]["withUnknownType"] == 0
    assert {m["name"] for m in completeness["modules"]} >= {f"orvel.{name}" for name in [*MODULES, "paths"]}

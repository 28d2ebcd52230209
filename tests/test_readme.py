"""The README's examples and docs/'s, and the claims next to them that an example cannot show."""

import importlib.util
import inspect
import re
import subprocess
import sys
from pathlib import Path

import pytest

from orvel import paths, workers

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
DOCS = sorted((ROOT / "docs").glob("*.md"))


def python_blocks(path):
    """(line number, text) of each ```python block of a Markdown file."""
    found = []
    lines = path.read_text(encoding="utf-8").splitlines(keepends=True)
    start = None
    for number, line in enumerate(lines, 1):
        if start is None and line.startswith("```python"):
            start = number
        elif start is not None and line.startswith("```"):
            found.append((start, "".join(lines[start : number - 1])))
            start = None
    return found


# A block that needs what this checkout may not have yet says so by skipping.
def needs(block):
    if "import dask" in block or "from distributed" in block:
        pytest.importorskip("distributed")
    if "initializer, parse=" in block or "initializer(parse=" in block:
        if "parse" not in inspect.signature(workers.initializer).parameters:
            pytest.skip("workers.initializer takes no parse= here")
    if "native_routes()" in block and not hasattr(paths, "native_routes"):
        pytest.skip("orvel.paths has no native_routes() here")


DOCTEST_ONE_BLOCK = """
import doctest, sys
text, line = sys.argv[1], int(sys.argv[2])
test = doctest.DocTestParser().get_doctest(text, {"__name__": "__main__"}, "block", "README.md", line)
result = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS).run(test)
sys.exit(1 if result.failed or not result.attempted else 0)
"""


@pytest.mark.parametrize(("line", "block"), python_blocks(README), ids=lambda value: str(value) if type(value) is int else "")
def test_each_block_runs_by_itself_in_a_fresh_interpreter(line, block, tmp_path):
    # As a reader copies it: its own imports, nothing from the blocks above.
    needs(block)
    if ">>> " in block:
        command = [sys.executable, "-c", DOCTEST_ONE_BLOCK, block, str(line)]
    else:  # a script, run as a file, so that spawned workers can import it
        (tmp_path / "block.py").write_text(block, encoding="utf-8")
        command = [sys.executable, "block.py"]
    result = subprocess.run(command, capture_output=True, text=True, cwd=tmp_path, timeout=240)
    assert result.returncode == 0, f"README.md line {line}\n" + result.stdout + result.stderr


@pytest.mark.parametrize("document", DOCS, ids=lambda path: path.name)
def test_the_examples_of_each_document_print_what_they_show(document, run_python):
    result = run_python(
        f"""
        import doctest, sys
        failed, tried = doctest.testfile({str(document)!r}, module_relative=False, optionflags=doctest.ELLIPSIS)
        sys.exit(1 if failed else 0)
        """,
        check=False,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_the_docs_are_there_and_the_readme_names_each():
    text = README.read_text(encoding="utf-8")
    names = {path.name for path in DOCS}
    assert {"paths.md", "speed.md", "development.md"} <= names
    for name in names | {"internals.md"}:
        assert f"`docs/{name}`" in text, name


def test_the_wheel_tag_is_stated_once():
    # The wheel test compares the one tag it finds here with the built wheel's.
    text = README.read_text(encoding="utf-8")
    assert len(re.findall(r"manylinux_\d+_\d+_x86_64", text)) == 1


def test_the_readme_examples_print_what_they_show(run_python):
    # Every `>>>` example of the file, in order, in one fresh process (the
    # top example patches the built-in types) and in an empty directory (the
    # examples write files).
    result = run_python(
        f"""
        import doctest, sys
        failed, tried = doctest.testfile({str(README)!r}, module_relative=False, optionflags=doctest.ELLIPSIS)
        print(f"{{failed}} failed of {{tried}}")
        sys.exit(1 if failed or not tried else 0)
        """,
        check=False,
    )
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("document", [README, *DOCS], ids=lambda path: path.name)
def test_every_example_block_is_one_that_doctest_reads(document):
    # An example's output runs up to the first blank line, so a fence right
    # after it would be read as output; and a `>>>` outside a python block
    # would run without the reader seeing it as code.
    text = document.read_text(encoding="utf-8")
    blocks = text.split("```")
    assert len(blocks) % 2 == 1, "a fence is not closed"
    for number, block in enumerate(blocks):
        if number % 2 == 0:
            assert ">>> " not in block, block
        elif ">>> " in block:
            assert block.startswith("python\n") and block.endswith("\n\n"), block


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed")
def test_a_checker_does_not_see_the_installed_methods_but_sees_the_functions(tmp_path):
    (tmp_path / "none.ini").write_text("[mypy]\n")  # no configuration from elsewhere
    (tmp_path / "use.py").write_text(
        "from orvel.function import dict_find_path\n"
        "from orvel.type_patch import OrvelTypePatch\n"
        "OrvelTypePatch()\n"
        "{'a': 1}.find('a')\n"
        "dict_find_path({'a': 1}, 'a')\n"
    )
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", "none.ini", "--no-incremental", "use.py"],
        capture_output=True, text=True, cwd=tmp_path, timeout=240,
    )
    assert result.stdout.splitlines()[0] == 'use.py:4: error: "dict[str, int]" has no attribute "find"  [attr-defined]'
    assert "Found 1 error in 1 file" in result.stdout, result.stdout


def test_every_link_leads_somewhere_away_from_the_repository_too():
    # An index shows this text as the package's description, far from the
    # files beside it: a relative link, or an anchor that its renderer may not
    # make, would lead nowhere there.
    text = README.read_text(encoding="utf-8")
    targets = re.findall(r"\]\(([^)\s]*)\)", text) + re.findall(r"^\[[^\]]+\]:\s*(\S+)", text, re.MULTILINE)
    assert targets and [target for target in targets if not target.startswith("https://")] == []


def test_the_tour_shows_both_parses_and_a_pool_of_workers(tmp_path):
    # What `make demo` runs, as a script.
    tour = ROOT / "examples" / "tour.py"
    needs(tour.read_text(encoding="utf-8"))
    result = subprocess.run([sys.executable, str(tour)], capture_output=True, text=True, cwd=tmp_path, timeout=240)
    assert result.returncode == 0, result.stdout + result.stderr
    shown = {}
    for line in result.stdout.splitlines():
        if " -> " in line:
            label, value = line.split(" -> ", 1)
            shown[label.strip()] = value
    assert shown["dict_find_all_path(doc, 'books[?price > 8].title')"] == "['Dune']"  # the later one wins: parse_ext
    assert shown["the parse each worker has bound"] == "['paths.parse_ext']"
    assert shown["pool.map(dict_find_all_path, documents, [filter] * 2)"] == "[['Dune'], []]"
    assert "filters need the extended grammar" in result.stdout

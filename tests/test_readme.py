"""The README's examples, and the claims next to them that an example cannot show."""

import importlib.util
import re
import subprocess
import sys
from pathlib import Path

import pytest

README = Path(__file__).resolve().parent.parent / "README.md"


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


def test_every_example_block_is_one_that_doctest_reads():
    # An example's output runs up to the first blank line, so a fence right
    # after it would be read as output; and a `>>>` outside a python block
    # would run without the reader seeing it as code.
    text = README.read_text(encoding="utf-8")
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

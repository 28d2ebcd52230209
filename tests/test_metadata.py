"""What pip and an index see of the installed package: version, licence, classifiers."""

import importlib.metadata
import importlib.util
import re
import subprocess
import sys
from pathlib import Path

import pytest

import orvel

METADATA = importlib.metadata.metadata("orvel")


def test_the_version_is_one():
    assert orvel.__version__ == METADATA["Version"] == importlib.metadata.version("orvel")


def test_the_version_is_the_changelogs_latest():
    # The newest version the changelog names (its "Unreleased" part is not one yet).
    changelog = Path(__file__).resolve().parent.parent / "CHANGELOG.md"
    versions = re.findall(r"^## (\d+\.\d+\.\d+)\s*$", changelog.read_text(encoding="utf-8"), re.MULTILINE)
    assert versions and versions[0] == METADATA["Version"]


def test_the_licence_is_an_expression_with_its_file_installed():
    assert METADATA["License-Expression"] == "MIT"
    assert METADATA.get_all("License-File") == ["LICENSE"]
    assert "License" not in METADATA  # the old field is not written beside the expression
    # A licence classifier beside License-Expression is refused by indexes.
    assert not [c for c in METADATA.get_all("Classifier") if c.startswith("License ::")]
    files = [f for f in importlib.metadata.files("orvel") if f.name == "LICENSE"]
    assert [str(f) for f in files] == [f"orvel-{orvel.__version__}.dist-info/licenses/LICENSE"]
    assert "MIT License" in files[0].read_text()


@pytest.mark.skipif(importlib.util.find_spec("trove_classifiers") is None, reason="trove-classifiers is not installed")
def test_the_classifiers_are_known_and_say_what_is_built():
    from trove_classifiers import classifiers

    given = METADATA.get_all("Classifier")
    assert [c for c in given if c not in classifiers] == []
    assert {
        "Programming Language :: Python :: 3.13",
        "Programming Language :: Python :: Implementation :: CPython",
        "Operating System :: POSIX :: Linux",
    } <= set(given)
    assert [c for c in given if c.startswith("Development Status ::")] != []
    assert METADATA["Requires-Python"] == "<3.14,>=3.13"


def test_pip_show_names_the_licence_and_warns_of_nothing():
    result = subprocess.run([sys.executable, "-m", "pip", "show", "orvel"], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    lines = result.stdout.splitlines()
    assert f"Version: {orvel.__version__}" in lines and "License-Expression: MIT" in lines
    assert "Requires: jsonpath-ng, PyYAML" in lines

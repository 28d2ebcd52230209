"""The Makefile's refusal of a venv that it must not reuse, before pip or anything else runs in it."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

MAKEFILE = Path(__file__).resolve().parent.parent / "Makefile"
THIS_PYTHON = os.path.realpath(sys._base_executable)

pytestmark = pytest.mark.skipif(shutil.which("make") is None or not MAKEFILE.is_file(), reason="needs make and the Makefile")


# What an outer make (`make test PYTHON=...`) hands the makes it starts: its
# command-line variables and flags, which would override these makes' own;
# and the Makefile's own variables, which a make takes from the environment.
OUTER_MAKE = ("MAKEFLAGS", "MAKEOVERRIDES", "MFLAGS", "MAKELEVEL", "MAKE_TERMOUT", "MAKE_TERMERR",
              "PYTHON", "VENV", "BUILD", "SANITIZE", "WERROR", "AGAINST")


def make_env(env=None):
    """The environment of a make that these tests start: this process's own, or `env`, less an outer make's."""
    base = dict(os.environ if env is None else env)
    return {key: value for key, value in base.items() if key not in OUTER_MAKE}


def make(directory, *args):
    return subprocess.run(
        ["make", "--no-print-directory", "-f", str(MAKEFILE), *args],
        capture_output=True, text=True, cwd=directory, timeout=120, env=make_env(),
    )


def venv(directory, **settings):
    (directory / ".venv").mkdir()
    if settings:
        lines = [f"{key} = {value}" for key, value in settings.items()]
        (directory / ".venv" / "pyvenv.cfg").write_text("\n".join(lines) + "\n")


REFUSED = [
    ({}, [], ".venv was not made by python -m venv (it has no pyvenv.cfg); run make clean to remove it"),
    (
        {"home": "/opt/py312/bin", "version": "3.12.1", "executable": "/opt/py312/bin/python3.12"},
        [],
        ".venv was made by /opt/py312/bin/python3.12 (Python 3.12.1), not by a Python 3.13; run make clean, then make again",
    ),
    (  # made by a Python older than 3.11, which wrote no "executable"
        {"home": "/opt/py38/bin", "version": "3.8.18"},
        [],
        ".venv was made by /opt/py38/bin/python3.8 (Python 3.8.18), not by a Python 3.13; run make clean, then make again",
    ),
    (
        {"home": "/gone/bin", "version": "3.13.0", "executable": "/gone/bin/python3.13"},
        [],
        ".venv was made by /gone/bin/python3.13 (Python 3.13.0), which no longer runs; run make clean, then make again",
    ),
    (
        {"home": "/gone/bin", "version": "3.13.0", "executable": "/gone/bin/python3.13"},
        [f"PYTHON={THIS_PYTHON}"],
        f".venv was made by /gone/bin/python3.13 (Python 3.13.0), not by PYTHON={THIS_PYTHON}; run make clean, then make again",
    ),
]


@pytest.mark.parametrize("target", ["check-venv", "install"])
@pytest.mark.parametrize(("settings", "args", "message"), REFUSED)
def test_a_venv_of_another_python_is_refused_in_one_line(tmp_path, settings, args, message, target):
    venv(tmp_path, **settings)
    result = make(tmp_path, target, *args)
    assert result.returncode != 0
    # One line of ours, then make's own; nothing ran in the venv, pip included.
    assert result.stderr.splitlines()[0] == f"error: {message}"
    assert len(result.stderr.splitlines()) == 2 and result.stdout == ""
    assert sorted(os.listdir(tmp_path / ".venv")) == (["pyvenv.cfg"] if settings else [])


def test_the_refusal_names_the_venv_given(tmp_path):
    (tmp_path / "env").mkdir()
    result = make(tmp_path, "check-venv", "VENV=env")
    assert result.stderr.splitlines()[0] == "error: env was not made by python -m venv (it has no pyvenv.cfg); run make clean VENV=env to remove it"


@pytest.mark.parametrize("args", [[], [f"PYTHON={THIS_PYTHON}"]])
def test_a_venv_of_the_python_in_use_is_accepted(tmp_path, args):
    venv(tmp_path, home=os.path.dirname(THIS_PYTHON), version="3.13.0", executable=THIS_PYTHON)
    result = make(tmp_path, "check-venv", *args)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")


def test_help_lists_every_target(tmp_path):
    result = make(tmp_path, "help")
    listed = {line.split()[0] for line in result.stdout.splitlines()[1:]}
    assert listed == {"help", "install", "demo", "test", "bench", "asan", "wheel", "wheel-test", "clean"}


# Without a C++ compiler the build stops in one line of ours, before the venv
# is made and long before pip and CMake would fail deep in their output.
NO_COMPILER = [
    ({"CXX": "/no/such/c++"}, "CXX=/no/such/c++ is not a C++ compiler on PATH; set CXX to one (GCC 10+ or Clang 12+), or unset it"),
    ({}, "no C++ compiler found (c++, g++ or clang++ on PATH, or CXX): install GCC 10+ or Clang 12+ (Debian: apt-get install g++)"),
]


@pytest.mark.parametrize("target", ["install", "wheel"])
@pytest.mark.parametrize(("env", "message"), NO_COMPILER)
def test_without_a_compiler_the_build_stops_in_one_line(tmp_path, env, message, target):
    # A PATH with no compiler on it: only the tools that the venv's check uses.
    tools = tmp_path / "tools"
    tools.mkdir()
    for tool in ("sed", "head", "realpath"):
        (tools / tool).symlink_to(shutil.which(tool))
    if target == "wheel":  # a venv with the wheel's tools, up to date
        venv(tmp_path, home=os.path.dirname(THIS_PYTHON), version="3.13.0", executable=THIS_PYTHON)
        (tmp_path / ".venv" / "bin").mkdir()
        (tmp_path / ".venv" / "bin" / "python").symlink_to(THIS_PYTHON)
        for stamp in (".tools", ".wheel-tools"):
            (tmp_path / ".venv" / stamp).touch()
    before = sorted(os.listdir(tmp_path))
    result = subprocess.run(
        [shutil.which("make"), "--no-print-directory", "-f", str(MAKEFILE), target],
        capture_output=True, text=True, cwd=tmp_path, timeout=120, env=make_env({"PATH": str(tools), **env}),
    )
    assert result.returncode != 0
    assert result.stderr.splitlines()[0] == f"error: {message}"
    assert len(result.stderr.splitlines()) == 2 and result.stdout == ""
    assert f"[{MAKEFILE}:" in result.stderr and result.stderr.rstrip().endswith("Error 1")
    assert sorted(os.listdir(tmp_path)) == before  # no venv made, nothing built


def test_the_outer_make_s_variables_do_not_reach_these_makes(tmp_path, monkeypatch):
    # As under `make test PYTHON=/elsewhere/python3.13`: the venv is this
    # Python's, and the PYTHON that the outer make was given stays out.
    venv(tmp_path, home=os.path.dirname(THIS_PYTHON), version="3.13.0", executable=THIS_PYTHON)
    monkeypatch.setenv("MAKEFLAGS", " -- PYTHON=/no/such/python3.13")
    monkeypatch.setenv("MAKEOVERRIDES", "${-*-command-variables-*-}")
    monkeypatch.setenv("MAKELEVEL", "1")
    monkeypatch.setenv("PYTHON", "/no/such/python3.13")
    monkeypatch.setenv("VENV", "elsewhere")
    result = make(tmp_path, "check-venv")
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")

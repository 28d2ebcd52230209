"""The package in a program that embeds the interpreter and starts it twice.

The test compiles tests/embed_reinit.c against this interpreter's own headers
and library (its sysconfig flags) and runs it; without a C compiler it is
skipped.
"""

import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig

import pytest

SOURCE = pathlib.Path(__file__).with_name("embed_reinit.c")


def compiler():
    found = shutil.which(os.environ.get("CC", "cc")) or shutil.which("gcc") or shutil.which("clang")
    if found is None:
        pytest.skip("no C compiler to build the embedding program")
    return found


def link_flags():
    libdir = sysconfig.get_config_var("LIBDIR")
    flags = [f"-L{libdir}", f"-lpython{sysconfig.get_config_var('LDVERSION')}"]
    if sysconfig.get_config_var("Py_ENABLE_SHARED"):
        flags.append(f"-Wl,-rpath,{libdir}")
    else:  # a static library: extension modules take their symbols from the program
        flags = [f"-L{sysconfig.get_config_var('LIBPL')}", *flags, *sysconfig.get_config_var("LINKFORSHARED").split()]
    return flags + sysconfig.get_config_var("LIBS").split() + sysconfig.get_config_var("SYSLIBS").split()


@pytest.fixture(scope="module")
def program(tmp_path_factory):
    cc = compiler()
    include = sysconfig.get_config_var("INCLUDEPY")
    if not os.path.isfile(os.path.join(include, "Python.h")):
        pytest.skip(f"no Python.h in {include} to build the embedding program")
    executable = tmp_path_factory.mktemp("embed") / "embed_reinit"
    command = [cc, str(SOURCE), "-o", str(executable), f"-I{include}", *link_flags()]
    # The compiler runs without the sanitizer runtimes that `make asan` preloads.
    env = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
    built = subprocess.run(command, capture_output=True, text=True, env=env, timeout=120)
    assert built.returncode == 0, f"{' '.join(command)}\n{built.stderr}"
    return executable


def test_a_second_runtime_loads_every_module_afresh(program, tmp_path):
    # The program's interpreter finds the installed package where this one does.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path for path in sys.path if path))
    result = subprocess.run([str(program)], capture_output=True, text=True, env=env, cwd=tmp_path, timeout=120)
    assert (result.returncode, result.stdout) == (0, "round ok\nround ok\n"), result.stderr

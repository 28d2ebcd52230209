"""The package in a program that embeds the interpreter and starts it twice,
and the package's build and layouts against the interpreter's.

The test compiles tests/embed_reinit.c against this interpreter's own headers
and library (its sysconfig flags) and runs it; without a C compiler it is
skipped. The header test needs a C++ compiler and the source tree. The layout
tests check, on the interpreter that runs them, what docs/internals.md says
the native code reads.
"""

import ctypes
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig

import pytest

SOURCE = pathlib.Path(__file__).with_name("embed_reinit.c")
CORE = pathlib.Path(__file__).resolve().parent.parent / "core"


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


FREE_THREADED = ("error: #error \"orvel cannot be built for a free-threaded CPython (Py_GIL_DISABLED, python3.13t): "
                 "build it with a CPython 3.13 that has the GIL.\"")


@pytest.mark.parametrize("free_threaded", [False, True], ids=["with the GIL", "free-threaded"])
def test_a_free_threaded_build_stops_at_the_first_header(tmp_path, free_threaded):
    # Every source of the package reaches Python.h through core/ref.hpp only;
    # Py_GIL_DISABLED is what a free-threaded build's pyconfig.h defines.
    cxx = os.environ.get("CXX", "").split()[:1] or [shutil.which(name) for name in ("c++", "g++", "clang++")]
    cxx = next((path for path in cxx if path and shutil.which(path)), None)
    include = sysconfig.get_config_var("INCLUDEPY")
    if cxx is None or not (CORE / "ref.hpp").is_file() or not os.path.isfile(os.path.join(include, "Python.h")):
        pytest.skip("needs a C++ compiler, the source tree and Python.h")
    source = tmp_path / "uses_core.cpp"
    source.write_text('#include "loading.hpp"\n')
    command = [cxx, "-std=c++20", "-fsyntax-only", f"-I{include}", f"-I{CORE}", str(source)]
    env = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
    built = subprocess.run(command + ["-DPy_GIL_DISABLED=1"] * free_threaded, capture_output=True, text=True,
                           env=env, timeout=120)
    if not free_threaded:
        assert (built.returncode, built.stderr) == (0, "")
        return
    assert built.returncode != 0
    errors = [line for line in built.stderr.splitlines() if "error" in line]
    assert errors[0].endswith(FREE_THREADED) and "ref.hpp" in errors[0], built.stderr


def test_cmake_refuses_a_free_threaded_interpreter(tmp_path):
    # A stand-in for a free-threaded interpreter: this one, except that its
    # sysconfig says Py_GIL_DISABLED. CMake stops before anything is built.
    cmake = shutil.which("cmake", path=os.pathsep.join([os.path.dirname(sys.executable), os.environ.get("PATH", "")]))
    lists = CORE.parent / "CMakeLists.txt"
    if cmake is None or not lists.is_file():
        pytest.skip("needs cmake and the source tree")
    python = tmp_path / "python3.13t"
    python.write_text(f"#!/bin/sh\ncase \"$*\" in *Py_GIL_DISABLED*) echo 1; exit 0;; esac\nexec {sys.executable} \"$@\"\n")
    python.chmod(0o755)
    env = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
    result = subprocess.run([cmake, "-S", str(CORE.parent), "-B", str(tmp_path / "build"), f"-DPython_EXECUTABLE={python}"],
                            capture_output=True, text=True, env=env, timeout=120)
    assert result.returncode != 0
    message = " ".join(result.stderr.split())
    assert (f"orvel cannot be built for a free-threaded CPython ({python} is built with Py_GIL_DISABLED): "
            "build it with a CPython 3.13 that has the GIL.") in message, result.stderr
    assert not list((tmp_path / "build").glob("**/*.so"))


# ---- the layouts that the native code reads (docs/internals.md) ----------------------------------

WORD = ctypes.sizeof(ctypes.c_void_p)


def word_at(address):
    return ctypes.c_void_p.from_address(address).value


class Plain:
    pass


def managed_dict_and_values(obj):
    """The dict pointer three words before `obj`, and its dict's `ma_values`
    (after the object header, `ma_used`, `ma_version_tag` and `ma_keys`)."""
    dict_address = word_at(id(obj) - 3 * WORD)
    return dict_address, word_at(dict_address + 5 * WORD) if dict_address else None


def test_the_managed_dict_and_its_values_are_where_the_plans_read_them():
    inline = Plain()
    inline.a = 1
    shared = inline.__dict__
    address, values = managed_dict_and_values(inline)
    assert address == id(shared) and values is not None  # a dict over the inline values
    own = Plain()
    own.__dict__ = {"a": 1}
    assert managed_dict_and_values(own) == (id(own.__dict__), None)  # a table of its own


def test_a_dict_set_as_the_managed_dict_has_a_table_of_its_own():
    # As the native reader makes each node.
    api = ctypes.pythonapi
    api._PyObject_SetManagedDict.restype = ctypes.c_int
    api._PyObject_SetManagedDict.argtypes = [ctypes.py_object, ctypes.py_object]
    node = object.__new__(Plain)
    attributes = {"left": 1, "right": 2}
    assert api._PyObject_SetManagedDict(node, attributes) == 0
    assert node.__dict__ is attributes and node.left == 1
    assert managed_dict_and_values(node) == (id(attributes), None)

"""The built distributions, as a user elsewhere gets them: `make wheel-test`.

`make wheel` builds the sdist and a manylinux wheel from it; these tests read
them (ORVEL_WHEEL and ORVEL_SDIST name the files) and install the wheel into a
fresh venv whose PATH holds no compiler, so nothing can be built there.
"""

import email.parser
import os
import re
import shutil
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest

WHEEL = os.environ.get("ORVEL_WHEEL") and os.path.abspath(os.environ["ORVEL_WHEEL"])
SDIST = os.environ.get("ORVEL_SDIST") and os.path.abspath(os.environ["ORVEL_SDIST"])

pytestmark = pytest.mark.skipif(not WHEEL or not SDIST, reason="no built distributions: run make wheel-test")

NATIVE = ["dict_ops", "list_ops", "number_ops", "paths", "type_patch"]

# One import and one call of every module, in a process that can reach only
# the installed wheel.
SMOKE = """
import jsonpath_ng.parser
import orvel
from orvel import dict_ops, function, list_ops, number_ops, paths, type_patch

assert orvel.__file__.startswith(sys.prefix), orvel.__file__
assert dict_ops.dict_find_path({"a": {"b": [1, 2]}}, "a.b[1]") == 2
assert number_ops.number_int(3.99) == 3
assert sorted(list_ops.list_diff([3, 1, 2], [2])) == [1, 3]
doc = {"a": {"b": 1}, "x": {"b": 2}}
found = [match.value for match in paths.parse("a.b").find(doc)]
assert found == [match.value for match in jsonpath_ng.parser.parse("a.b").find(doc)] == [1], found
assert function.str_format_s("%s-%s", 1, 2) == "1-2"
type_patch.OrvelTypePatch()
assert {"a": [5]}.find("a[0]") == 5 and (2.5).int() == 2
print("smoke ok")
"""


def test_the_wheel_is_manylinux_and_holds_the_package_and_its_licence():
    name = Path(WHEEL).name
    assert re.fullmatch(r"orvel-[\w.]+-cp313-cp313-manylinux_\d+_\d+_x86_64(\.manylinux\w+)*\.whl", name), name
    with zipfile.ZipFile(WHEEL) as wheel:
        names = set(wheel.namelist())
        dist_info = next(n.split("/")[0] for n in names if n.endswith(".dist-info/METADATA"))
        metadata = email.parser.Parser().parsestr(wheel.read(f"{dist_info}/METADATA").decode())
    package = {n for n in names if not n.startswith(dist_info)}
    native = {re.sub(r"\.cpython-313-x86_64-linux-gnu\.so$", ".so", n) for n in package if n.endswith(".so")}
    assert native == {f"orvel/{module}.so" for module in NATIVE}
    assert {n for n in package if not n.endswith(".so")} == {
        "orvel/", "orvel/__init__.py", "orvel/function.py", "orvel/workers.py", "orvel/_writing.py", "orvel/_explain.py",
        "orvel/py.typed",
        *(f"orvel/{module}.pyi" for module in [*NATIVE, "function", "workers"]),
    }
    assert f"{dist_info}/licenses/LICENSE" in names
    assert metadata["License-Expression"] == "MIT" and metadata["License-File"] == "LICENSE"
    assert metadata["Description-Content-Type"] == "text/markdown"


README = Path(__file__).resolve().parent.parent / "README.md"
MANYLINUX = re.compile(r"manylinux_(\d+)_(\d+)_x86_64")


def test_the_readme_states_the_tag_the_wheel_has():
    # The README names the wheel's tag once, literally; the wheel's own floor
    # is the oldest manylinux tag in its name (auditwheel may add aliases).
    stated = MANYLINUX.findall(README.read_text(encoding="utf-8"))
    assert len(stated) == 1, f"README.md names {len(stated)} manylinux_<major>_<minor>_x86_64 tags, not one"
    platforms = Path(WHEEL).name.removesuffix(".whl").split("-")[-1].split(".")
    built = min((int(major), int(minor)) for major, minor in (MANYLINUX.fullmatch(p).groups() for p in platforms
                                                               if MANYLINUX.fullmatch(p)))
    assert tuple(map(int, stated[0])) == built, (
        f"README.md says manylinux_{'_'.join(stated[0])}_x86_64, the wheel is {Path(WHEEL).name}"
    )


def test_the_sdist_holds_the_sources_licence_and_changelog():
    with tarfile.open(SDIST) as sdist:
        names = {name.split("/", 1)[1] for name in sdist.getnames() if "/" in name}
    assert {"LICENSE", "CHANGELOG.md", "README.md", "pyproject.toml", "CMakeLists.txt", "PKG-INFO"} <= names
    assert {"core/ref.hpp", "paths/paths.cpp", "package/orvel/function.py", "tests/test_readme.py"} <= names
    assert not [name for name in names if name.startswith((".venv", "build/", "dist/")) or ".so" in name]


def test_the_wheel_installs_and_runs_where_there_is_no_compiler(tmp_path):
    venv = tmp_path / "elsewhere"
    subprocess.run([sys._base_executable, "-m", "venv", venv], check=True, timeout=120)
    bin_dir = venv / "bin"
    # Only the fresh venv's own programs: no cc, gcc, c++ or make to fall back on.
    env = {key: value for key, value in os.environ.items() if not key.startswith(("PYTHON", "VIRTUAL_ENV"))}
    env["PATH"] = str(bin_dir)
    assert [c for c in ["cc", "gcc", "c++", "g++", "clang", "make"] if shutil.which(c, path=env["PATH"])] == []
    install = subprocess.run(
        [bin_dir / "python", "-m", "pip", "install", "--quiet", "--only-binary", ":all:", WHEEL],
        capture_output=True, text=True, env=env, cwd=tmp_path, timeout=300,
    )
    assert install.returncode == 0, install.stdout + install.stderr
    smoke = subprocess.run(
        [bin_dir / "python", "-I", "-c", "import sys\n" + SMOKE],
        capture_output=True, text=True, env=env, cwd=tmp_path, timeout=120,
    )
    assert smoke.returncode == 0, smoke.stdout + smoke.stderr
    assert smoke.stdout == "smoke ok\n"
    # The venv's own pip may predate the License-Expression field: ask this one.
    show = subprocess.run(
        [sys.executable, "-m", "pip", "--python", bin_dir / "python", "show", "orvel"],
        capture_output=True, text=True, timeout=120,
    )
    assert show.returncode == 0 and show.stderr == "", show.stdout + show.stderr
    assert "License-Expression: MIT" in show.stdout.splitlines(), show.stdout

import os
import subprocess
import sys
import textwrap

import pytest


@pytest.fixture
def run_python(tmp_path):
    """Runs a snippet in a fresh interpreter (the one running the tests).

    Returns the completed process; `check=True` (the default) fails the test
    with the child's output when it exits non-zero.
    """

    def run(code, *args, check=True, env=None, cwd=None):
        child_env = dict(os.environ)
        child_env.update(env or {})
        result = subprocess.run(
            [sys.executable, *args, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            env=child_env,
            cwd=cwd or tmp_path,
            timeout=120,
        )
        if check and result.returncode != 0:
            pytest.fail(f"child exited {result.returncode}\n--- stdout\n{result.stdout}\n--- stderr\n{result.stderr}")
        return result

    return run


@pytest.fixture
def shadow_builtins(monkeypatch):
    """Rebinds built-in names, in `builtins` and in given modules, to stand-ins
    that record every call; yields the list of the names that were called.

    Call `shadow(modules, *originals)`; call `monkeypatch.undo()` right after
    the code under test, since pytest itself needs the real builtins.
    """
    import builtins

    looked_up = []

    def stand_in(original):
        def call(*args):
            looked_up.append(original.__name__)
            return original(*args)

        return call

    def shadow(modules, *originals):
        for original in originals:
            for module in modules:
                monkeypatch.setattr(module, original.__name__, stand_in(original), raising=False)
        for original in originals:  # give str last: setattr itself needs it
            monkeypatch.setattr(builtins, original.__name__, stand_in(original))

    shadow.looked_up = looked_up
    return shadow

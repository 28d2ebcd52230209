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

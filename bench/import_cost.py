"""Import cost: `make bench`.

What `import orvel.function` costs in a fresh interpreter, from
`python -X importtime`, and how much of it is the package's own: everything
that importing its dependencies (jsonpath-ng's parser, PyYAML, datetime)
would not cost anyway. The same import with `secrets` and `shutil` imported
eagerly beside it, as orvel.function did up to 0.1.0, shows what leaving them
out saves. Figures are microseconds, the best of many fresh processes (the
cases take turns, so a busy moment of the machine hits them all alike).
"""

import subprocess
import sys

RUNS = 21

CASES = [
    ("the dependencies: jsonpath_ng.parser, yaml, datetime", "import jsonpath_ng.parser, yaml, datetime"),
    ("import orvel.function", "import orvel.function"),
    ("import orvel.function, with secrets and shutil (0.1.0)", "import secrets, shutil, orvel.function"),
    ("import jsonpath_ng", "import jsonpath_ng"),
    ("import orvel.paths", "import orvel.paths"),
]


def startup_modules():
    """The names of the modules that the interpreter imports before running any code."""
    return {name for _, _, name in importtime("pass")}


def importtime(code):
    """(self µs, cumulative µs, name) of every module that `code` imports, nesting shown by indentation."""
    result = subprocess.run([sys.executable, "-X", "importtime", "-c", code], capture_output=True, text=True, check=True)
    rows = []
    for line in result.stderr.splitlines():
        if not line.startswith("import time:") or "[us]" in line:
            continue
        own, cumulative, name = line.removeprefix("import time:").split("|")
        rows.append((int(own), int(cumulative), name[1:].rstrip()))
    return rows


def total(code, startup):
    """The cumulative µs of the top-level imports that `code` causes, beyond the interpreter's start-up."""
    return sum(cumulative for _, cumulative, name in importtime(code)
               if not name.startswith(" ") and name not in startup)


def main():
    startup = startup_modules()
    for _, code in CASES:  # warm the file system caches
        importtime(code)
    runs = [[] for _ in CASES]
    for _ in range(RUNS):
        for times, (_, code) in zip(runs, CASES):
            times.append(total(code, startup))
    best = [min(times) for times in runs]
    dependencies = best[0]
    print(f"\nimport cost (python -X importtime, best of {RUNS} fresh processes each)")
    print(f"{'':<58}{'µs':>8}  orvel's own share")
    print(f"{CASES[0][0]:<58}{dependencies:8.0f}")
    for (label, _), fastest in zip(CASES[1:3], best[1:3]):
        own = fastest - dependencies
        print(f"{label:<58}{fastest:8.0f}  {own:8.0f} µs = {own / fastest:4.0%}")

    jsonpath, paths = best[3], best[4]
    print(f"{CASES[3][0]:<58}{jsonpath:8.0f}")
    print(f"{CASES[4][0]:<58}{paths:8.0f}  {paths / jsonpath:.2f}x import jsonpath_ng (the aim: at most 1.2x)")

    own = [(own, name.strip()) for own, _, name in importtime("import orvel.function") if "orvel" in name]
    print("orvel's modules themselves (self µs, one run): " + ", ".join(f"{name} {us}" for us, name in own))


if __name__ == "__main__":
    main()

"""Benchmark of orvel.paths.parse_ext: filters through the path functions with
`dict_ops.parse = paths.parse_ext`, side by side with jmespath (compiled),
python-jsonpath (compiled), jsonpath-rust-bindings (its Finder built once) and
jsonpath_ng.ext with the expression parsed beforehand, each on the same query
in its own syntax.

    make bench                  (or: python bench/paths_ext.py [--rounds N] [--baseline PYTHON])

Rounds, medians and ratios as in bench/paths.py (whose harness this uses): in
each round every participant runs once, one after the other, in one process,
gc on; a ratio is orvel's time over the fastest peer's in the same round.

--baseline PYTHON also times the default parse and paths.parse in a process of
that interpreter (another build of orvel, say the one before parse_ext) and in
this one, in turns, and prints this build's time over that one's.
"""

import argparse
import datetime
import os
import statistics
import subprocess
import sys
import timeit

import jmespath
import jsonpath as python_jsonpath
import jsonpath_rust_bindings
from jsonpath_ng.ext import parse as ext_parse
from paths import Case, ratio_row, run_case, timer

from orvel import dict_ops, paths
from orvel.dict_ops import dict_find_all_path, dict_find_path

PEERS = ["jmespath", "python-jsonpath", "jsonpath-rust", "jsonpath_ng.ext"]


def items(count):
    return [{"id": i, "c": i % 4, "d": i, "name": f"n{i}"} for i in range(count)]


def environment(data):
    return {
        "d": data,
        "find": dict_find_path,
        "find_all": dict_find_all_path,
        "j_all": jmespath.compile("a.b[?c > `1`].d"),
        "j_one": jmespath.compile("a.b[?id == `5`].name | [0]"),
        "pj_all": python_jsonpath.compile("$.a.b[?@.c > 1].d"),
        "pj_one": python_jsonpath.compile("$.a.b[?@.id == 5].name"),
        "finder": jsonpath_rust_bindings.Finder(data),
        "ng_all": ext_parse("a.b[?c > 1].d"),
        "ng_one": ext_parse("a.b[?id == 5].name"),
    }


def filter_cases(size):
    return [
        Case(
            f"dict_find_all_path(d, 'a.b[?c > 1].d')  {size}",
            (0.5, "fastest peer"),
            "find_all(d, 'a.b[?c > 1].d')",
            {
                "jmespath": "j_all.search(d)",
                "python-jsonpath": "pj_all.findall(d)",
                "jsonpath-rust": "[r.data for r in finder.find('$.a.b[?@.c > 1].d')]",
                "jsonpath_ng.ext": "[m.value for m in ng_all.find(d)]",
            },
        ),
        Case(
            f"dict_find_path(d, 'a.b[?id == 5].name')  {size}",
            (0.5, "fastest peer"),
            "find(d, 'a.b[?id == 5].name')",
            {
                "jmespath": "j_one.search(d)",
                "python-jsonpath": "pj_one.match(d).obj",
                "jsonpath-rust": "finder.find('$.a.b[?@.id == 5].name')[0].data",
                "jsonpath_ng.ext": "ng_one.find(d)[0].value",
            },
        ),
    ]


def agree(case, env):
    expected = eval(case.orvel, env)
    wrong = [peer for peer, statement in case.peers.items() if eval(statement, env) != expected]
    return "" if not wrong else f"  (other results: {', '.join(wrong)})"


def show(case, times, note=""):
    median, fastest, ratio = ratio_row(case, times)
    target = case.target[0]
    met = "yes" if ratio <= target else "NO"
    print(f"\n{case.name}{note}")
    print(f"  {'orvel (paths.parse_ext bound)':<34}{median['orvel']:>12.0f} ns")
    for peer in PEERS:
        peer_ratio = statistics.median(o / p for o, p in zip(times["orvel"], times[peer]))
        print(f"  {peer:<34}{median[peer]:>12.0f} ns  orvel/peer {peer_ratio:6.3f}")
    print(f"  => {ratio:.3f}x the fastest peer ({fastest}); target <= {target}x: {met}")
    return case.name, ratio, fastest, target, met


def by_hand(rounds, target=1.2):
    """The filter over 1000 items against the same comprehension written in Python."""
    env = environment({"a": {"b": items(1000)}})
    case = Case("dict_find_all_path(d, 'a.b[?c > 1].d')  1000 items, by hand", (target, "by hand"),
                "find_all(d, 'a.b[?c > 1].d')", {"by hand": "[x['d'] for x in d['a']['b'] if x['c'] > 1]"})
    assert eval(case.orvel, env) == eval(case.peers["by hand"], env)
    times = run_case(case, rounds, lambda r: env)
    ratio = statistics.median(o / h for o, h in zip(times["orvel"], times["by hand"]))
    met = "yes" if ratio <= target else "NO"
    print(f"\n{case.name}")
    print(f"  {'orvel (paths.parse_ext bound)':<34}{statistics.median(times['orvel']):>12.0f} ns")
    print(f"  {'by hand':<34}{statistics.median(times['by hand']):>12.0f} ns")
    print(f"  => {ratio:.3f}x by hand; target <= {target}x: {met}")
    return case.name, ratio, "by hand", target, met


def distinct_texts(count, rounds):
    """Per-call ns of `count` filter texts never seen before, for every participant, round by round.

    Round r takes the numbers from r * count on, so no round reads a text again
    (jmespath keeps 512 compiled texts, each gone before it comes back)."""
    data = {"items": items(20)}
    finder = jsonpath_rust_bindings.Finder(data)
    spell = {
        "orvel": ("find(d, t)", "items[?id == {}].name"),
        "jmespath": ("jmespath.search(t, d)", "items[?id == `{}`].name | [0]"),
        "python-jsonpath": ("python_jsonpath.findall(t, d)", "$.items[?@.id == {}].name"),
        "jsonpath-rust": ("finder.find(t)", "$.items[?@.id == {}].name"),
        "jsonpath_ng.ext": ("ext_parse(t).find(d)", "items[?id == {}].name"),
    }
    env = {"d": data, "find": dict_find_path, "jmespath": jmespath, "python_jsonpath": python_jsonpath,
           "finder": finder, "ext_parse": ext_parse}
    times = {name: [] for name in spell}
    names = list(spell)
    for r in range(rounds):
        shift = r % len(names)
        for name in names[shift:] + names[:shift]:
            call, form = spell[name]
            # jsonpath_ng.ext takes about 1 ms a text: it is timed on a tenth of them
            limit = count // 10 if name == "jsonpath_ng.ext" else count
            run_env = dict(env, texts=[form.format(r * count + i) for i in range(limit)])
            times[name].append(timer(f"for t in texts: {call}", run_env).timeit(1) / limit * 1e9)
    return times


# ---- this build against another: the default parse and paths.parse --------------------------

CHILD = """
import sys, timeit
from orvel import dict_ops, paths
small = {'a': {'b': [{'c': 0}, {'c': 1}, {'c': 2, 'd': 9}], 'x': 1}, 'y': 2}
find = dict_ops.dict_find_path
which = sys.argv[1]
if which == "default":
    timer = timeit.Timer("f(small, 'a.b[2].c')", "import gc; gc.enable()", globals={"f": find, "small": small})
    timer.timeit(20)
    print(min(timer.repeat(5, 40)) / 40)
elif which == "hit":
    dict_ops.parse = paths.parse
    timer = timeit.Timer("f(small, 'a.b[2].c')", "import gc; gc.enable()", globals={"f": find, "small": small})
    timer.timeit(2000)
    print(min(timer.repeat(7, 20000)) / 20000)
else:
    texts = [f"items[{i}].name" for i in range(4000)]
    print(min(timeit.Timer("for t in texts: p(t)", "import gc; gc.enable()",
                            globals={"p": paths._read, "texts": texts}).repeat(5, 1)) / 4000)
"""


def against(baseline, rounds):
    """Median of this build's time over the baseline's, for each kind, children in turns."""
    ratios = {}
    for kind in ("default", "hit", "miss"):
        mine, theirs = [], []
        for r in range(rounds):
            for python, into in ((sys.executable, mine), (baseline, theirs))[:: 1 if r % 2 == 0 else -1]:
                out = subprocess.run([python, "-c", CHILD, kind], capture_output=True, text=True, check=True)
                into.append(float(out.stdout))
        ratios[kind] = statistics.median(a / b for a, b in zip(mine, theirs))
    return ratios


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--distinct", type=int, default=10_000)
    parser.add_argument("--baseline", help="another Python with orvel installed, to compare parse and paths.parse with")
    options = parser.parse_args()
    rounds = max(11, options.rounds)
    print(f"orvel.paths.parse_ext benchmark, {datetime.date.today().isoformat()}: {rounds} rounds, medians, "
          f"{os.cpu_count()} cores, Python {sys.version.split()[0]}")
    saved = dict_ops.parse
    dict_ops.parse = paths.parse_ext
    summary = []
    try:
        for size, count in (("small (6 items)", 6), ("1000 items", 1000)):
            env = environment({"a": {"b": items(count)}})
            for case in filter_cases(size):
                # agree() makes the first calls (orvel's first reads its text and sets parse_ext up), so
                # that the calibration times calls as they go from then on
                note = agree(case, env)
                summary.append(show(case, run_case(case, rounds, lambda r: env), note))
        summary.append(by_hand(rounds))
        count = options.distinct
        times = distinct_texts(count, rounds)
        case = Case(f"{count} distinct texts items[?id == i].name, every call a miss, per call", (0.3, ""), "", {
            peer: "" for peer in PEERS})
        summary.append(show(case, times))
    finally:
        dict_ops.parse = saved
    if options.baseline:
        ratios = against(options.baseline, rounds)
        print("\nthis build over the baseline (medians of the time ratios; target <= 1.02):")
        for kind, label in (("default", "dict_find_path with the default parse"),
                            ("hit", "dict_find_path with paths.parse bound (a kept text)"),
                            ("miss", "paths._read of a new base text")):
            print(f"  {label:<54}{ratios[kind]:.3f}  {'yes' if ratios[kind] <= 1.02 else 'NO'}")
    print("\nsummary")
    for name, ratio, fastest, target, met in summary:
        print(f"  {name:<76}{ratio:7.3f}x {fastest:<16} <= {target}: {met}")


if __name__ == "__main__":
    main()

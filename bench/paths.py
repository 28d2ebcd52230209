"""Benchmark of orvel.paths: the path functions with `dict_ops.parse = paths.parse`, side by side
with python-benedict, glom, dpath, pydash, jmespath, python-jsonpath and jsonpath-rust-bindings
(its Finder built once per document, outside the timing) doing the same work, and with the same
work written by hand.

    make bench                  (or: python bench/paths.py [--rounds N])
    make bench AGAINST=/path/to/python      (also: the [*] rows against another build)

Every figure is a median over rounds; in each round every participant of a case
runs once, one after the other, in one process, with the collector on (`timer`). A ratio is orvel's time over
the fastest peer's time in the same round, and the table shows its median.
Peers are compared only where their own path syntax says the same thing; a
composition of their calls is shown, marked `composed`, but is not a peer's
path and does not count for the targets. `-` means the peer has no way to say it.

The targets are what orvel.paths sets out to reach; "met" says whether this run's
ratio is within its target ("NO": it is not, a shortfall measured, not a failure of
the run). They are printed with the table (TARGETS).
"""

import argparse
import copy
import datetime
import json
import os
import statistics
import subprocess
import sys
import timeit

import dpath
import glom
import jmespath
import jsonpath
import jsonpath_rust_bindings
import pydash
from benedict import benedict

from orvel import dict_ops, paths
from orvel.dict_ops import dict_delete_path, dict_find_all_path, dict_find_path, dict_update_path

TARGETS = """\
targets, as ratios of times (below 1, orvel is faster); "met" says whether this run is within one:
  <= 0.5x the fastest peer, for every lookup and change, and for texts that come once each (0.25x the
  Rust engine for a.b[*].c over 1000 items);
  by hand, the same work written in Python: <= 2x for dict_find_path on small data, 1.8x for a.b[*].c over
  1000 items, 2.5x over 100000 (and per element <= 1.3x the cost at 1000), 2.5x for an update or a create,
  3x for a delete, the expression kept in each;
  <= 1.02x the default parse's time before orvel.paths is loaded, once it is (loading slows nothing)."""

DEFAULT_PARSE = dict_ops.parse
TARGET_PER_CALL_SECONDS = 0.002  # each measurement runs a statement this long or once


def small_data():
    return {"a": {"b": [{"c": 0}, {"c": 1}, {"c": 2, "d": 9}], "x": 1}, "y": 2}


def medium_data():
    # 500 items of 20 keys; `c` once in each item, so every path below does the same work for every peer
    items = [{**{f"k{j}": i * 20 + j for j in range(18)}, "c": i, "d": -i} for i in range(500)]
    return {"a": {"b": items, "x": 1}, "y": 2}


class Case:
    def __init__(self, name, target, orvel, peers, setup=None, check=True):
        self.name = name
        self.target = target  # (ratio, basis) or None
        self.orvel = orvel  # statement
        self.peers = peers  # {peer: statement, or None where it cannot, or ("composed", statement)}
        self.setup = setup or {}
        self.check = check


def counted(statement):
    return isinstance(statement, str)


def statement_of(statement):
    return statement[1] if isinstance(statement, tuple) else statement


def timer(statement, env):
    """A timeit.Timer of `statement` that runs with the collector on, as programs do (timeit turns it off)."""
    return timeit.Timer(statement, "import gc; gc.enable()", globals=env)


def calibrate(statement, env):
    """How many runs of `statement` take about TARGET_PER_CALL_SECONDS (at least one)."""
    measured = timer(statement, env)
    number = 1
    while True:
        took = measured.timeit(number)
        if took >= TARGET_PER_CALL_SECONDS:
            return number
        number = min(number * 10, max(number + 1, int(number * TARGET_PER_CALL_SECONDS / max(took, 1e-9))))


def run_case(case, rounds, make_env):
    """Per-call nanoseconds of every participant, round by round."""
    assert exact(make_env(0)["d"])
    participants = {"orvel": case.orvel}
    participants.update({peer: statement_of(s) for peer, s in case.peers.items() if s is not None})
    env = make_env(0)
    for statement in participants.values():  # first calls (a text read, a module jsonpath-ng imports) stay out
        timer(statement, env).timeit(1)
    numbers = {name: calibrate(statement, env) for name, statement in participants.items()}
    times = {name: [] for name in participants}
    names = list(participants)
    for r in range(rounds):
        env = make_env(r)
        # a different order in every round, so no participant always runs first or last
        shift = r % len(names)
        for name in names[shift:] + names[:shift]:
            times[name].append(timer(participants[name], env).timeit(numbers[name]) / numbers[name] * 1e9)
    return times


def ratio_row(case, times):
    median = {name: statistics.median(values) for name, values in times.items()}
    peers = [p for p, s in case.peers.items() if counted(s)]
    fastest = min(peers, key=median.__getitem__) if peers else None
    ratio = statistics.median(o / f for o, f in zip(times["orvel"], times[fastest])) if fastest else None
    return median, fastest, ratio


def exact(value):
    """Only exact dicts, lists and scalars in `value` (no peer left its own types in orvel's data)."""
    if type(value) is dict:
        return all(exact(v) for v in value.values())
    if type(value) is list:
        return all(exact(v) for v in value)
    return not isinstance(value, (dict, list))


def results_agree(case, env):
    """Each peer's own result equals orvel's (lookups), so that the work compared is the same."""
    if not case.check:
        return ""
    expected = eval(case.orvel, env)
    wrong = []
    for peer, statement in case.peers.items():
        if statement is None:
            continue
        got = eval(statement_of(statement), env)
        if peer == "benedict" and case.name.startswith("$..c"):
            got = [value for _, _, value in got]
        if got != expected:
            same_values = sorted(got, key=repr) == sorted(expected, key=repr)
            wrong.append(f"{peer}: {'the same values in another order' if same_values else 'other values'}")
    return "" if not wrong else "  (" + "; ".join(wrong) + ")"


PEERS = ["benedict", "glom", "dpath", "pydash", "jmespath", "python-jsonpath", "rust"]


def lookup_cases(size):
    return [
        Case(
            f"a.b[2].c  {size}",
            (0.5, "fastest peer"),
            "find(d, 'a.b[2].c')",
            {
                "benedict": "b['a.b[2].c']",
                "glom": "glom.glom(d, 'a.b.2.c')",
                "dpath": "dpath.get(d, 'a/b/2/c')",
                "pydash": "pydash.get(d, 'a.b[2].c')",
                "jmespath": "j_index.search(d)",
                "python-jsonpath": "jp_index.findall(d)[0]",
                "rust": "rust.find('$.a.b[2].c')[0].data",
            },
        ),
        Case(
            f"a.b[*].c  {size}",
            (0.5, "fastest peer"),
            "find_all(d, 'a.b[*].c')",
            {
                "benedict": "b.match('a.b[*].c')",
                "glom": "glom.glom(d, 'a.b.*.c')",
                "dpath": "dpath.values(d, 'a/b/*/c')",
                "pydash": ("composed", "pydash.map_(pydash.get(d, 'a.b'), 'c')"),
                "jmespath": "j_star.search(d)",
                "python-jsonpath": "jp_star.findall(d)",
                "rust": "[r.data for r in rust.find('$.a.b[*].c')]",
            },
        ),
        Case(
            f"$..c  {size}",
            (0.5, "fastest peer"),
            "find_all(d, '$..c')",
            {
                "benedict": "b.search('c', in_keys=True, in_values=False, exact=True, case_sensitive=True)",
                "glom": "glom.glom(d, '**.c')",
                "dpath": "dpath.values(d, '**/c')",
                "pydash": None,
                "jmespath": None,
                "python-jsonpath": "jp_descend.findall(d)",
                "rust": "[r.data for r in rust.find('$..c')]",
            },
        ),
    ]


def change_cases():
    reset_c = "d['a']['b'][2]['c'] = 2"
    return [
        Case(
            "update a.b[2].c  small",
            (0.5, "fastest peer"),
            "update(d, 'a.b[2].c', 5)",
            {
                "benedict": "b['a.b[2].c'] = 5",
                "glom": "glom.assign(d, 'a.b.2.c', 5)",
                "dpath": "dpath.set(d, 'a/b/2/c', 5)",
                "pydash": "pydash.set_(d, 'a.b[2].c', 5)",
                "jmespath": None,
            },
            check=False,
        ),
        Case(
            "update a.b[*].c  small",
            (0.5, "fastest peer"),
            "update(d, 'a.b[*].c', 5)",
            {
                "benedict": None,
                "glom": "glom.assign(d, 'a.b.*.c', 5)",
                "dpath": "dpath.set(d, 'a/b/*/c', 5)",
                "pydash": ("composed", "for item in pydash.get(d, 'a.b'): pydash.set_(item, 'c', 5)"),
                "jmespath": None,
            },
            check=False,
        ),
        Case(
            "create x.y.z  small",
            (0.5, "fastest peer"),
            "update(d, 'x.y.z', 1); del d['x']",
            {
                "benedict": "b['x.y.z'] = 1; del bd['x']",
                "glom": "glom.assign(d, 'x.y.z', 1, missing=dict); del d['x']",
                "dpath": "dpath.new(d, 'x/y/z', 1); del d['x']",
                "pydash": "pydash.set_(d, 'x.y.z', 1); del d['x']",
                "jmespath": None,
            },
            check=False,
        ),
        Case(
            "delete a.b[2].c  small",
            (0.5, "fastest peer"),
            f"delete(d, 'a.b[2].c'); {reset_c}",
            {
                "benedict": f"del b['a.b[2].c']; {reset_c.replace('d[', 'bd[')}",
                "glom": f"glom.delete(d, 'a.b.2.c'); {reset_c}",
                "dpath": f"dpath.delete(d, 'a/b/2/c'); {reset_c}",
                "pydash": f"pydash.unset(d, 'a.b[2].c'); {reset_c}",
                "jmespath": None,
            },
            check=False,
        ),
    ]


def distinct_texts_case(count):
    return Case(
        f"{count} distinct items[i].name, each a new text, per call",
        (0.5, "fastest peer"),
        "find(d, t)",
        {peer: "" for peer in ("benedict", "glom", "dpath", "pydash", "jmespath")},
        check=False,
    )


def environment(data):
    return {
        "d": data,
        # benedict turns the dicts it touches into its own type: it works on a copy of its own, `bd`
        "bd": (own := copy.deepcopy(data)),
        "b": benedict(own, keypath_separator="."),
        "glom": glom,
        "dpath": dpath,
        "pydash": pydash,
        "jmespath": jmespath,
        "j_index": jmespath.compile("a.b[2].c"),
        "j_star": jmespath.compile("a.b[*].c"),
        "jp_index": jsonpath.compile("$.a.b[2].c"),
        "jp_star": jsonpath.compile("$.a.b[*].c"),
        "jp_descend": jsonpath.compile("$..c"),
        "jsonpath": jsonpath,
        "rust": jsonpath_rust_bindings.Finder(data),
        "find": dict_find_path,
        "find_all": dict_find_all_path,
        "update": dict_update_path,
        "delete": dict_delete_path,
        "small": data,
    }


# ---- the same work by hand --------------------------------------------------------------------


def items_data(count, keys=2):
    """`a.b`: `count` items, each with `c` and `d` and keys up to `keys` in all."""
    extra = {f"k{j}": j for j in range(keys - 2)}
    return {"a": {"b": [{"c": i, "d": -i, **extra} for i in range(count)], "x": 1}, "y": 2}


def tree_data():
    """A tree of several hundred nodes: dicts and lists three levels deep, `c` at every level."""
    def node(depth):
        if depth == 0:
            return {"c": depth, "e": "leaf"}
        return {"c": depth, "k": [node(depth - 1) for _ in range(3)], "m": {"n": node(depth - 1), "c": [depth]}}
    return {"root": node(4)}


def count_nodes(value):
    if isinstance(value, dict):
        return 1 + sum(count_nodes(v) for v in value.values())
    if isinstance(value, list):
        return 1 + sum(count_nodes(v) for v in value)
    return 1


def hand_rows(rounds):
    """Each row: orvel against the same work written by hand (and, where a target names them, peers)."""
    reset_2 = "d['a']['b'][2]['c'] = 2"
    reset_1 = "d['a']['b'][1]['c'] = 1"
    patch = "jsonpath.JSONPatch()"
    rows = [
        # (name, data, orvel, by hand, target over hand, peers, target over the fastest of them)
        ("find a.b[2].c  small", small_data(), "find(d, 'a.b[2].c')", "d['a']['b'][2]['c']", 2.0,
         {"jmespath": "j_index.search(d)", "python-jsonpath": "jp_index.findall(d)[0]",
          "rust": "rust.find('$.a.b[2].c')[0].data", "pydash": "pydash.get(d, 'a.b[2].c')",
          "glom": "glom.glom(d, 'a.b.2.c')", "dpath": "dpath.get(d, 'a/b/2/c')", "benedict": "b['a.b[2].c']"}, 0.5),
        ("find_all a.b[*].c  1000 items", items_data(1000), "find_all(d, 'a.b[*].c')", "[x['c'] for x in d['a']['b']]",
         1.8, {"jmespath": "j_star.search(d)", "rust": "[r.data for r in rust.find('$.a.b[*].c')]"}, 0.25),
        ("find_all a.b[*].c  1000 items of 5 keys", items_data(1000, 5), "find_all(d, 'a.b[*].c')",
         "[x['c'] for x in d['a']['b']]", 1.8,
         {"jmespath": "j_star.search(d)", "rust": "[r.data for r in rust.find('$.a.b[*].c')]"}, 0.25),
        ("find_all a.b[*].c  100000 items of 5 keys", items_data(100_000, 5), "find_all(d, 'a.b[*].c')",
         "[x['c'] for x in d['a']['b']]", 2.5,
         {"jmespath": "j_star.search(d)", "rust": "[r.data for r in rust.find('$.a.b[*].c')]"}, 0.5),
        (f"find_all $..c  tree of {count_nodes(tree_data())} nodes", tree_data(), "find_all(d, '$..c')", None, None,
         {"rust": "[r.data for r in rust.find('$..c')]"}, 1.0),
        ("update a.b[2].c  small", small_data(), "update(d, 'a.b[2].c', 5)", "d['a']['b'][2]['c'] = 5", 2.5,
         {"python-jsonpath": f"{patch}.replace('/a/b/2/c', 5).apply(d)"}, None),
        ("create x.y.z  small", small_data(), "update(d, 'x.y.z', 1); del d['x']",
         "d.setdefault('x', {}).setdefault('y', {})['z'] = 1; del d['x']", 2.5, {}, None),
        ("delete a.b[1].c  small", small_data(), f"delete(d, 'a.b[1].c'); {reset_1}",
         f"del d['a']['b'][1]['c']; {reset_1}", 3.0,
         {"python-jsonpath": f"{patch}.remove('/a/b/1/c').apply(d); {reset_1}",
          "pydash": f"pydash.unset(d, 'a.b[1].c'); {reset_1}", "glom": f"glom.delete(d, 'a.b.1.c'); {reset_1}",
          "dpath": f"dpath.delete(d, 'a/b/1/c'); {reset_1}"}, 0.5),
        ("delete the 2nd match of a.b[*].c  small", small_data(), f"delete(d, 'a.b[*].c', 2); {reset_1}",
         f"del d['a']['b'][1]['c']; {reset_1}", 3.0,
         {"python-jsonpath": f"{patch}.remove('/a/b/1/c').apply(d); {reset_1}"}, 0.5),
        ("delete a.b[2].c  small", small_data(), f"delete(d, 'a.b[2].c'); {reset_2}",
         f"del d['a']['b'][2]['c']; {reset_2}", 3.0,
         {"python-jsonpath": f"{patch}.remove('/a/b/2/c').apply(d); {reset_2}",
          "pydash": f"pydash.unset(d, 'a.b[2].c'); {reset_2}", "glom": f"glom.delete(d, 'a.b.2.c'); {reset_2}",
          "dpath": f"dpath.delete(d, 'a/b/2/c'); {reset_2}"}, 0.5),
    ]
    summary = []
    per_element = {}
    for name, data, orvel, hand, hand_target, peers, peer_target in rows:
        env = environment(data)
        participants = dict(peers)
        if hand is not None:
            participants["by hand"] = hand
        case = Case(name, None, orvel, participants)
        times = run_case(case, rounds, lambda r: env)
        median = {who: statistics.median(values) for who, values in times.items()}
        per_element[name] = median["orvel"]
        print(f"\n{name}")
        print(f"  {'orvel (paths.parse bound)':<30}{median['orvel']:>12.0f} ns")
        for who in participants:
            ratio = statistics.median(o / p for o, p in zip(times["orvel"], times[who]))
            print(f"  {who:<30}{median[who]:>12.0f} ns  orvel/{who} {ratio:6.3f}")
        if hand is not None:
            ratio = statistics.median(o / h for o, h in zip(times["orvel"], times["by hand"]))
            met = "yes" if ratio <= hand_target else "NO"
            print(f"  => {ratio:.2f}x by hand; target <= {hand_target}x: {met}")
            summary.append((name, ratio, "by hand", hand_target, met))
        if peers:
            ratio = statistics.median(
                o / min(times[p][r] for p in peers) for r, o in enumerate(times["orvel"])
            )
            fastest = min(peers, key=median.__getitem__)
            if peer_target is None:
                print(f"  => {ratio:.3f}x the fastest of {', '.join(peers)} ({fastest}); no target")
                continue
            met = "yes" if ratio <= peer_target else "NO"
            print(f"  => {ratio:.3f}x the fastest of {', '.join(peers)} ({fastest}); target <= {peer_target}x: {met}")
            summary.append((name, ratio, fastest, peer_target, met))
    small, large = per_element["find_all a.b[*].c  1000 items of 5 keys"], per_element[
        "find_all a.b[*].c  100000 items of 5 keys"]
    ratio = (large / 100_000) / (small / 1000)
    met = "yes" if ratio <= 1.3 else "NO"
    print(f"\nfind_all a.b[*].c, items of 5 keys: per element at 100000 over per element at 1000: {ratio:.2f}; "
          f"target <= 1.3: {met}")
    summary.append(("find_all a.b[*].c  per element, 100000 over 1000 items", ratio, "1000 items", 1.3, met))
    return summary


# ---- the default parse in a process without orvel.paths and in one with it ------------------

# Each child times the default parse, then (for "loaded") loads orvel.paths and times it again;
# a "control" child times it twice with nothing loaded between, to show the order's own effect.
CHILD = """
import sys, timeit
from orvel import dict_ops
small = {'a': {'b': [{'c': 0}, {'c': 1}, {'c': 2, 'd': 9}], 'x': 1}, 'y': 2}
timer = timeit.Timer("f(small, 'a.b[2].c')", "import gc; gc.enable()",
                     globals={"f": dict_ops.dict_find_path, "small": small})

def best():
    timer.timeit(20)
    return min(timer.repeat(5, 40)) / 40

first = best()
if sys.argv[1] == "loaded":
    from orvel import paths
second = best()
print(second / first)
"""


# The rows over many elements, timed alone in a child process of a given interpreter:
# per-call nanoseconds, as JSON.
STAR_CHILD = r"""
import json, timeit
from orvel import dict_ops, paths
from orvel.dict_ops import dict_find_all_path as find_all, dict_update_path as update

dict_ops.parse = paths.parse
small = {"a": {"b": [{"c": 0}, {"c": 1}, {"c": 2, "d": 9}], "x": 1}, "y": 2}
medium = {"a": {"b": [{**{f"k{j}": i * 20 + j for j in range(18)}, "c": i, "d": -i} for i in range(500)], "x": 1}, "y": 2}
rows = {
    "find a.b[*].c  small": ("find_all(d, 'a.b[*].c')", small),
    "find a.b[*].c  medium": ("find_all(d, 'a.b[*].c')", medium),
    "update a.b[*].c  small": ("update(d, 'a.b[*].c', 5)", small),
    "update a.b[*].c  medium": ("update(d, 'a.b[*].c', 5)", medium),
    "find $..c  medium": ("find_all(d, '$..c')", medium),
}
times = {}
for name, (statement, d) in rows.items():
    timer = timeit.Timer(statement, "import gc; gc.enable()", globals=dict(d=d, find_all=find_all, update=update))
    number = max(1, int(0.02 / max(timer.timeit(1), 1e-9)))
    times[name] = min(timer.timeit(number) / number for _ in range(7)) * 1e9
print(json.dumps(times))
"""


def star_rows_against(other, rounds):
    """The [*] rows with this interpreter's orvel over `other`'s: median ratios of runs taken alternately."""
    runs = {"this": [], "other": []}
    for r in range(rounds):
        for kind in ("this", "other") if r % 2 == 0 else ("other", "this"):
            python = sys.executable if kind == "this" else other
            out = subprocess.run([python, "-c", STAR_CHILD], capture_output=True, text=True, check=True)
            runs[kind].append(json.loads(out.stdout))
    print(f"\nthe rows over many elements, this build / the build of {other} ({rounds} runs each, alternately)")
    for name in runs["this"][0]:
        this = statistics.median(run[name] for run in runs["this"])
        that = statistics.median(run[name] for run in runs["other"])
        ratio = statistics.median(a[name] / b[name] for a, b in zip(runs["this"], runs["other"]))
        print(f"  {name:<28}{this:>12.0f} ns  {that:>12.0f} ns  => {ratio:.3f}x")


def default_parse_ratio(rounds):
    """Median ratios of the default parse's time after loading orvel.paths to before, and of the control."""
    ratios = {"loaded": [], "control": []}
    for r in range(rounds):
        for kind in ("loaded", "control") if r % 2 == 0 else ("control", "loaded"):
            out = subprocess.run([sys.executable, "-c", CHILD, kind], capture_output=True, text=True, check=True)
            ratios[kind].append(float(out.stdout))
    return statistics.median(ratios["loaded"]), statistics.median(ratios["control"])


# ---- the table -------------------------------------------------------------------------------


def show(case, times, note=""):
    median, fastest, ratio = ratio_row(case, times)
    target, basis = case.target
    met = "yes" if ratio is not None and ratio <= target else "NO"
    print(f"\n{case.name}{note}")
    print(f"  {'orvel (paths.parse bound)':<30}{median['orvel']:>12.0f} ns")
    for peer in PEERS:
        statement = case.peers.get(peer)
        if statement is None:
            print(f"  {peer:<30}{'-':>12}    cannot say this")
            continue
        mark = "  composed, not counted" if not counted(statement) else ""
        peer_ratio = statistics.median(o / p for o, p in zip(times["orvel"], times[peer]))
        print(f"  {peer:<30}{median[peer]:>12.0f} ns  orvel/peer {peer_ratio:6.3f}{mark}")
    print(f"  => {ratio:.3f}x the fastest peer ({fastest}); target <= {target}x: {met}")
    return (case.name, ratio, fastest, target, met)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--distinct", type=int, default=10_000)
    parser.add_argument("--against", metavar="PYTHON", help="an interpreter with another build of orvel installed")
    options = parser.parse_args()
    rounds = max(15, options.rounds)
    if options.against:
        star_rows_against(options.against, rounds)

    today = datetime.date.today().isoformat()
    print(f"orvel.paths benchmark, {today}: {rounds} rounds, medians, {os.cpu_count()} cores, Python {sys.version.split()[0]}")
    print(TARGETS)
    dict_ops.parse = paths.parse
    summary = []

    for size, make in (("small", small_data), ("medium", medium_data)):
        data = make()
        env = environment(data)
        for case in lookup_cases(size):
            note = results_agree(case, env)
            summary.append(show(case, run_case(case, rounds, lambda r: env), note))

    # the same work written by hand, and the values route's rows against their peers
    summary.extend(hand_rows(rounds))

    # where the time of a point lookup goes
    data = small_data()
    env = environment(data)
    env.update(expression=paths.parse("a.b[2].c"), parse=paths.parse)
    print("\nwhere dict_find_path(small, 'a.b[2].c') spends its time")
    parts = {
        "dict_find_path(small, 'a.b[2].c')": "find(small, 'a.b[2].c')",
        "paths.parse('a.b[2].c')  (cache hit)": "parse('a.b[2].c')",
        "expression.find(small)  (the matches)": "expression.find(small)",
        "[m.value for m in expression.find(small)]": "[m.value for m in expression.find(small)]",
        "small['a']['b'][2]['c']": "small['a']['b'][2]['c']",
    }
    for label, statement in parts.items():
        measured = timer(statement, env)
        number = calibrate(statement, env)
        took = statistics.median(measured.timeit(number) / number * 1e9 for _ in range(rounds))
        print(f"  {label:<46}{took:>8.0f} ns")

    # changes, on small data (the statements put back what they change)
    data = small_data()
    env = environment(data)
    for case in change_cases():
        summary.append(show(case, run_case(case, rounds, lambda r: env)))
    # the same updates on medium data
    data = medium_data()
    env = environment(data)
    for case in change_cases()[:2]:
        case.name = case.name.replace("small", "medium")
        summary.append(show(case, run_case(case, rounds, lambda r: env)))

    # distinct texts, every one a miss. orvel reads each round's texts with one more trailing
    # space than the round before, so no round reads a text again; jmespath keeps 512 texts
    # (every one gone before it comes back), glom keeps the first 10000 it sees and no more:
    # its store is filled first, as in a process that has read that many. A peer whose
    # 10^4 calls would take long is timed on the first of them only; the figure is per call.
    count = options.distinct
    data = {"items": [{"name": i} for i in range(count)]}
    base = environment(data)
    glom_store = glom.Path._CACHE[True]
    while len(glom_store) <= glom.Path._MAX_CACHE:
        glom.Path.from_text(f"filler{len(glom_store)}")
    spell = {
        "orvel": ("find(d, t)", "items[{}].name{}"),
        "benedict": ("b[t]", "items[{}].name"),
        "glom": ("glom.glom(d, t)", "items.{}.name"),
        "dpath": ("dpath.get(d, t)", "items/{}/name"),
        "pydash": ("pydash.get(d, t)", "items[{}].name"),
        "jmespath": ("jmespath.search(t, d)", "items[{}].name"),
    }

    def timed(name, r, limit):
        call, form = spell[name]
        env = dict(base, texts=[form.format(i, " " * r) for i in range(limit)])
        return timer(f"for t in texts: {call}", env).timeit(1) / limit * 1e9

    limits = {}
    for name in spell:  # round 0: how many calls fit in about a quarter of a second (orvel: all)
        per_call = timed(name, 0, 3) / 1e9
        limits[name] = count if name == "orvel" else max(3, min(count, int(0.25 / per_call)))
    case = distinct_texts_case(count)
    names = list(spell)
    times = {name: [] for name in names}
    for r in range(rounds):
        shift = r % len(names)
        for name in names[shift:] + names[:shift]:
            times[name].append(timed(name, r + 1, limits[name]))
    sampled = [f"{name} {limits[name]}" for name in names if limits[name] < count]
    summary.append(show(case, times, "  (timed on the first calls only: " + ", ".join(sampled) + ")" if sampled else ""))

    # the default parse, as loading binds it, in a process with orvel.paths loaded and one without
    dict_ops.parse = DEFAULT_PARSE
    loaded, control = default_parse_ratio(rounds)
    ratio = loaded / control
    met = "yes" if ratio <= 1.02 else "NO"
    print("\ndict_find_path(small, 'a.b[2].c') with the default parse: after loading orvel.paths / before")
    print(f"  loaded {loaded:.3f}x, control (nothing loaded between) {control:.3f}x => {ratio:.3f}x; target <= 1.02x: {met}")
    summary.append(("default parse, after loading orvel.paths / before", ratio, "today", 1.02, met))

    print("\nsummary")
    print(TARGETS)
    print(f"  {'case':<64}{'ratio':>8}  {'to':<14}{'target':>7}  met")
    for name, ratio, basis, target, met in summary:
        print(f"  {name:<64}{ratio:>8.3f}  {basis:<14}{target:>7}  {met}")


if __name__ == "__main__":
    main()

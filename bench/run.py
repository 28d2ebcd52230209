"""Benchmarks: `make bench`.

Times every native function against the same function written in Python,
shows what a method call through an installed built-in type costs, and counts
the memory blocks left allocated by calls on the argument-matching fast path.

Figures are nanoseconds per call, medians over rounds. The two sides of a row
are timed in the same round, one right after the other (which one goes first
alternates), so a slow spell of the machine falls on both; the ratio is the
median of the rounds' orvel/Python ratios, below 1 where orvel is faster.
"""

import datetime
import statistics
import sys
import timeit

from jsonpath_ng.parser import parse

from orvel import dict_ops, list_ops, number_ops


# ---- the same functions written in Python -------------------------------------

def py_find_path(json, path):
    try:
        result = [i.value for i in parse(path).find(json)]
        return result[0] if result else None
    except Exception:
        return None


def py_update_path(json, path, value=None):
    try:
        parse_json = parse(path)
        parse_json.find_or_create(json)
        parse_json.update(json, value)
    except BaseException:
        pass
    return json


def py_number_int(x):
    return x if type(x) is int else int(x)


def py_number_float(x):
    return x if type(x) is float else float(x)


def py_number_str(x):
    return x if type(x) is str else str(x)


def py_number_time(x, fmt="%Y-%m-%d %H:%M:%S.%f"):
    try:
        return datetime.datetime.fromtimestamp(x).strftime(fmt)
    except Exception as e:
        return e


def py_list_diff(list1, list2):
    return list(set(list1) - set(list2))


def py_list_set(list1):
    return list(set(list1))


def py_list_intersect(list1, list2):
    return list(set(list1) & set(list2))


# ---- measuring ------------------------------------------------------------------------

ROUNDS = 15
ROUND_SECONDS = 0.01  # each side of a row runs about this long in each round


def calls_per_round(timer):
    number, took = timer.autorange()  # at least 0.2 s
    return max(1, round(number * ROUND_SECONDS / took))


def row(label, native, python, env):
    """Prints the medians of `native` and `python`, timed in alternating order round by round, and their ratio."""
    timers = [timeit.Timer(native, globals=env), timeit.Timer(python, globals=env)]
    numbers = [calls_per_round(timer) for timer in timers]
    times = ([], [])
    for r in range(ROUNDS):
        for side in (0, 1) if r % 2 == 0 else (1, 0):
            times[side].append(timers[side].timeit(numbers[side]) / numbers[side] * 1e9)
    ratio = statistics.median(n / p for n, p in zip(*times))
    print(f"{label:<46}{statistics.median(times[0]):12.0f}{statistics.median(times[1]):12.0f}{ratio:14.2f}")


def per_call(statement, env):
    """The median time of one call of `statement`, in nanoseconds."""
    timer = timeit.Timer(statement, globals=env)
    number = calls_per_round(timer)
    return statistics.median(timer.timeit(number) / number * 1e9 for _ in range(ROUNDS))


def main():
    small = list(range(100))
    other = list(range(50, 150))
    doc = {"a": {"b": 1}, "items": [{"id": i} for i in range(10)]}
    env = dict(globals(), small=small, other=other, doc=doc, d=dict_ops, n=number_ops, l=list_ops)

    print(f"{ROUNDS} rounds, medians; Python {sys.version.split()[0]}")
    print(f"{'call':<46}{'orvel ns':>12}{'Python ns':>12}{'orvel/Python':>14}")
    cases = [
        ("number_int(7)", "n.number_int(7)", "py_number_int(7)"),
        ("number_int(3.99)", "n.number_int(3.99)", "py_number_int(3.99)"),
        ("number_float(7)", "n.number_float(7)", "py_number_float(7)"),
        ("number_str(2.5)", "n.number_str(2.5)", "py_number_str(2.5)"),
        ("number_time(0)", "n.number_time(0)", "py_number_time(0)"),
        ("number_time(0, fmt='%H:%M')", "n.number_time(0, fmt='%H:%M')", "py_number_time(0, fmt='%H:%M')"),
        ("number_time('x')  (returns the error)", "n.number_time('x')", "py_number_time('x')"),
        ("list_set(100 ints)", "l.list_set(small)", "py_list_set(small)"),
        ("list_diff(100 ints, 100 ints)", "l.list_diff(small, other)", "py_list_diff(small, other)"),
        ("list_intersect(100 ints, 100 ints)", "l.list_intersect(small, other)", "py_list_intersect(small, other)"),
        ("list_diff(list1=[1, 2], list2=[2])", "l.list_diff(list1=[1, 2], list2=[2])", "py_list_diff(list1=[1, 2], list2=[2])"),
        ("dict_find_path(doc, 'a.b')", "d.dict_find_path(doc, 'a.b')", "py_find_path(doc, 'a.b')"),
        ("dict_update_path(doc, 'a.c', 2)", "d.dict_update_path(doc, 'a.c', 2)", "py_update_path(doc, 'a.c', 2)"),
    ]
    for label, native, python in cases:
        row(label, native, python, env)

    expression = parse("a.b")
    find_only = per_call("expression.find(doc)", dict(env, expression=expression))
    parse_only = per_call("parse('a.b')", env)
    print(f"\njsonpath-ng itself: parse('a.b') {parse_only:.0f} ns, find() {find_only:.0f} ns;"
          " every lookup parses its path afresh, so parsing dominates.")

    # Fast-path calls allocate nothing: no blocks are left behind either.
    for statement in ("n.number_int(7)", "n.number_float(2.5)", "l.list_set(small)"):
        code = compile(statement, "<bench>", "eval")
        eval(code, env)
        before = sys.getallocatedblocks()
        for _ in range(100_000):
            eval(code, env)
        print(f"allocated blocks after 100000 x {statement}: {sys.getallocatedblocks() - before:+d}")

    # Installed as methods: a call through the instance makes no bound method.
    from orvel.type_patch import OrvelTypePatch

    OrvelTypePatch()
    print()
    row("(7).int()  (installed method)", "(7).int()", "n.number_int(7)", env)
    row("[1, 2].diff([2])  (installed method)", "[1, 2].diff([2])", "l.list_diff([1, 2], [2])", env)
    print("(the second column is the plain function call here)")


if __name__ == "__main__":
    main()

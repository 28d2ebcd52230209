"""Signal gaps: `python bench/signal_gaps.py`.

How long a signal handler waits while `dict_find_all_path` (with
`paths.parse` bound) finds many values, and while `Expression.find` makes
as many matches: a handler that records the time
runs every millisecond (setitimer), and the figure is the longest stretch
between two of its runs, the call's start and end included. A native loop
lets a handler in every few thousand elements; a phase that does not (a
buffer grown by copying, a result built or freed in one go) shows as a gap
that grows with the data. The aim is a gap under 5 ms at any size.

Figures are milliseconds, the median of five calls (the data built once per
size; the result is dropped after the timer stops, so its freeing, which is
the caller's, is not counted), with the garbage collector off.
"""

import gc

import signal
import statistics
import sys
import time

from orvel import dict_ops, paths

SIZES = [250_000, 1_000_000, 4_000_000]
RUNS = 5


def longest_gap(call):
    stamps = []
    signal.signal(signal.SIGALRM, lambda signum, frame: stamps.append(time.perf_counter()))
    start = time.perf_counter()
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    result = call()
    end = time.perf_counter()
    signal.setitimer(signal.ITIMER_REAL, 0)
    del result
    points = [start, *stamps, end]
    return max(b - a for a, b in zip(points, points[1:])) * 1000, (end - start) * 1000


def main():
    dict_ops.parse = paths.parse
    sizes = [int(arg) for arg in sys.argv[1:]] or SIZES
    gc.disable()
    print("\nlongest gap between runs of a 1 ms signal handler (ms, median of 5)")
    print(f"{'call':<22}{'path':<10}{'elements':>12}{'longest gap':>14}{'whole call':>14}")
    for n in sizes:
        data = {"a": [{"b": i, "d": i} for i in range(n)]}
        for text in ["a[*].b", "$..d"]:
            expression = paths.parse(text)
            calls = {
                "dict_find_all_path": lambda: dict_ops.dict_find_all_path(data, text),
                "Expression.find": lambda: expression.find(data),
            }
            for name, call in calls.items():
                runs = [longest_gap(call) for _ in range(RUNS)]
                gap = statistics.median(run[0] for run in runs)
                whole = statistics.median(run[1] for run in runs)
                print(f"{name:<22}{text:<10}{n:>12,}{gap:>14.1f}{whole:>14.1f}")
        del data
    gc.enable()


if __name__ == "__main__":
    main()

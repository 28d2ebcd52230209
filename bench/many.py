"""Benchmark of one job over many small records, in one process and across cores.

    make bench      (or: python bench/many.py [--records N] [--batch B] [--workers 2,4,all])

The job is examples/many_documents.py's: for each JSON line, parse it, look up
three paths, add one, and write it back as a line, with `dict_ops.parse =
paths.parse` bound in every process (`orvel.workers.initializer`). It runs
over N records (10^6 by default; ORVEL_BENCH_RECORDS=N or --records N for a
quick run), each task taking a batch of B lines and returning one text:

- in this process alone, the baseline;
- in a ProcessPoolExecutor (forkserver) of 2, 4 and all cores, the lines sent
  from this process;
- a filter lookup (paths.parse_ext bound by `workers.initializer`'s parse)
  over 200 000 of the records, in this process and in a pool of all cores;
- on a Dask LocalCluster of as many worker processes (one thread each), the
  lines read by the workers from JSON-lines files of B records each and the
  results written by them, a file for each task; on all cores also with the
  results brought back here; and, on 50 000 records, with each task's result
  sent back as a list of lines instead of one text.

Pools and clusters are started and warmed before the clock starts; every run
must give the baseline's text. Speed-up is the baseline's time over the run's.
Then the break-even batch: the pool of all cores over a sample, at batch sizes
from 1 up (1500 tasks or --sample records for each size, whichever is fewer);
below the break-even the pool is slower than one process. The
records are 10 000 distinct ones, repeated (a batch never holds one twice).
"""

import argparse
import functools
import json
import multiprocessing
import os
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))

from many_documents import (  # noqa: E402
    batches, dask_cluster, on_dask, on_dask_to_files, record, transform_batch, write_parts,
)

import dask.bag  # noqa: E402

from orvel import dict_ops, paths, workers  # noqa: E402
from orvel.dict_ops import dict_find_all_path  # noqa: E402

DISTINCT = 10_000
FILTER = "items[?qty > 1].sku"  # the filter row's lookup, read by paths.parse_ext
FILTER_RECORDS = 200_000
SWEEP = [1, 2, 4, 8, 16, 32, 64, 256, 2000]
TASKS_PER_SIZE = 1500
LIST_SAMPLE = 50_000


def load():
    return "load average {:.1f} {:.1f} {:.1f}".format(*os.getloadavg())


def pool_of(processes, lines, initializer=workers.initializer, task=transform_batch):
    context = multiprocessing.get_context("forkserver")
    pool = ProcessPoolExecutor(processes, mp_context=context, initializer=initializer)
    list(pool.map(task, batches(lines[: processes * 4], 1)))  # every worker started and warm
    return pool


def filter_batch(lines):
    """The filter row's task: for each line, the skus of its items of more than one piece."""
    return "".join(json.dumps(dict_find_all_path(json.loads(line), FILTER)) + "\n" for line in lines)


def timed(run, *args):
    start = time.perf_counter()
    result = run(*args)
    return time.perf_counter() - start, result


def on_pool(pool, tasks):
    return "".join(pool.map(transform_batch, tasks))


def row(label, processes, seconds, count, baseline=None, target=None):
    rate = count / seconds
    cells = [f"{label:<22}", f"{processes:>3}", f"{seconds:8.2f} s", f"{rate:>10,.0f}/s"]
    if baseline is not None:
        speedup = baseline / seconds
        cells.append(f"{speedup:6.2f}x")
        if target is not None:
            cells.append(f"target >= {target:.1f}x: {'met' if speedup >= target else 'NOT met'}")
    print("  ".join(cells), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--records", type=int, default=int(os.environ.get("ORVEL_BENCH_RECORDS", 1_000_000)))
    parser.add_argument("--batch", type=int, default=2000)
    parser.add_argument("--workers", default="2,4,all")
    parser.add_argument("--sample", type=int, default=60_000,
                        help="at most this many records for each batch size of the break-even sweep")
    options = parser.parse_args()
    cores = os.cpu_count() or 1
    counts = sorted({cores if w == "all" else int(w) for w in options.workers.split(",")})
    n, batch = options.records, options.batch

    distinct = [json.dumps(record(i)) for i in range(min(DISTINCT, n))]
    lines = [distinct[i % len(distinct)] for i in range(n)]
    tasks = batches(lines, batch)
    print(f"many documents: {n:,} records of about {sum(map(len, distinct)) // len(distinct)} bytes, "
          f"{len(tasks)} tasks of {batch}, {cores} cores, Python {sys.version.split()[0]}; {load()}")

    # The baseline, and what a worker without the initializer would do.
    per_record_default = timed(transform_batch, lines[:200])[0] / 200
    workers.initializer()
    baseline, expected = timed(transform_batch, lines)
    print(f"\n(a worker without the fast parse, as spawn and forkserver start one: {1 / per_record_default:,.0f} "
          f"records/s, {per_record_default * n / baseline:.0f} times slower than with it)\n")
    row("one process", 1, baseline, n)

    for processes in counts:
        with pool_of(processes, lines) as pool:
            seconds, text = timed(on_pool, pool, tasks)
        assert text == expected
        row("ProcessPoolExecutor", processes, seconds, n, baseline, 0.7 * processes)

    # One filter row: the extended parse bound here and, by the initializer
    # with its parse, in every worker (without it, every lookup there is None).
    some = lines[:FILTER_RECORDS]
    dict_ops.parse = paths.parse_ext
    filter_baseline, filtered = timed(filter_batch, some)
    assert filtered.count("[]") < len(some)  # the filter matches
    ext = functools.partial(workers.initializer, parse=paths.parse_ext)
    with pool_of(cores, lines, ext, filter_batch) as pool:
        seconds, text = timed(lambda: "".join(pool.map(filter_batch, batches(some, batch))))
    assert text == filtered
    print(f"\na filter, {FILTER!r} with paths.parse_ext, over {len(some):,} records:")
    row("one process", 1, filter_baseline, len(some))
    row("ProcessPoolExecutor", cores, seconds, len(some), filter_baseline, 0.7 * cores)
    workers.initializer()
    print()

    with tempfile.TemporaryDirectory() as folder:
        files = write_parts(folder, lines, batch)
        for processes in counts:
            with dask_cluster(processes):
                on_dask(files[:processes])  # warm
                out = tempfile.mkdtemp(dir=folder)
                seconds, _ = timed(on_dask_to_files, files, out)
                row("Dask LocalCluster", processes, seconds, n, baseline, 0.7 * processes)
                if processes == counts[-1]:
                    seconds, text = timed(on_dask, files)
                    row("  results gathered here", processes, seconds, n, baseline, 0.7 * processes)
                    assert text == expected
            written = "".join(Path(out, name).read_text(encoding="utf-8") for name in sorted(os.listdir(out)))
            assert written == expected
        some = files[: -(-LIST_SAMPLE // batch)]
        print(f"\nDask, {min(LIST_SAMPLE, n):,} records on 4 workers: each task's result as one text, "
              "or as a list of its lines")
        as_lines = dask.bag.read_text(some).map_partitions(lambda lines: transform_batch(lines).splitlines())
        with dask_cluster(4):
            on_dask(some[:4])  # warm
            as_text, _ = timed(on_dask, some)
            as_list, _ = timed(as_lines.compute)
        print(f"  one text {as_text:.2f} s, a list of lines {as_list:.2f} s: {as_list / as_text:.1f} times as long")
    del expected, text
    print(f"  ({load()})")

    per_record = baseline / n
    print(f"\nbreak-even: ProcessPoolExecutor of {cores}, batches of 1 to {SWEEP[-1]} records, "
          f"{TASKS_PER_SIZE} tasks or {options.sample:,} records for each size")
    even = None
    with pool_of(cores, lines) as pool:
        for size in SWEEP:
            sample = lines[: min(options.sample, size * TASKS_PER_SIZE, n)]
            seconds, _ = timed(on_pool, pool, batches(sample, size))
            speedup = per_record * len(sample) / seconds
            if speedup >= 1 and even is None:
                even = size
            print(f"  batch {size:>5}  {len(sample):>7,} records  {seconds:6.2f} s  {len(sample) / seconds:>10,.0f}/s"
                  f"  {speedup:6.2f}x", flush=True)
    print(f"  => a pool loses below a batch of {even} records" if even else "  => the pool lost at every batch size")
    print(f"  ({load()})")


if __name__ == "__main__":
    main()

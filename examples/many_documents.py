"""Many documents: one job over JSON-lines records, in one process, in a pool
of worker processes and on a Dask cluster, each worker with the fast parse.

    python examples/many_documents.py [RECORDS]

needs dask for its last part: pip install 'dask[bag,distributed]'. The job
reads a record from its line, looks up three paths, adds one and writes the
record back as a line; the three runs must give the same lines.
"""

import contextlib
import json
import logging
import os
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor

from orvel import workers
from orvel.dict_ops import dict_find_path, dict_update_path

try:
    import dask.bag
    from distributed import Client, LocalCluster, WorkerPlugin
except ImportError:
    sys.exit("this example needs dask: pip install 'dask[bag,distributed]'")

BATCH = 2000  # records per task: a task must cost far more than sending it (see the README)


def record(i):
    """A small log record, about 200 bytes as JSON."""
    return {
        "id": i,
        "ts": 1_700_000_000 + i,
        "user": {"id": i % 997, "name": f"user{i % 997}", "country": ["DE", "FR", "NO", "US", "JP"][i % 5]},
        "request": {"method": "GET", "path": f"/api/items/{i % 5000}", "status": [200, 200, 404, 500][i % 4]},
        "items": [{"sku": f"A-{i % 50}", "qty": 1 + i % 3, "price": 9.5}],
    }


def transform(line):
    """The job for one record: three lookups and one change."""
    doc = json.loads(line)
    country = dict_find_path(doc, "user.country")
    status = dict_find_path(doc, "request.status")
    price = dict_find_path(doc, "items[0].price")
    dict_update_path(doc, "summary", {"country": country, "error": status >= 500, "price": price})
    return json.dumps(doc)


def transform_batch(lines):
    """The job for one task: lines in, one text of lines out.

    One text rather than a list of lines: every object in a task's result is
    sent back on its own, and a list of thousands of small strings costs
    Dask more than the job itself.
    """
    return "".join(transform(line) + "\n" for line in lines)


def batches(lines, size=BATCH):
    return [lines[start:start + size] for start in range(0, len(lines), size)]


class FastPaths(WorkerPlugin):
    """Binds the fast parse on every Dask worker as it starts, a worker that
    replaces a lost one included."""

    def setup(self, worker):
        workers.initializer()


def in_a_pool(lines, processes):
    # `initializer` binds the fast parse in each worker, whatever the start method.
    with ProcessPoolExecutor(processes, initializer=workers.initializer) as pool:
        return "".join(pool.map(transform_batch, batches(lines)))


@contextlib.contextmanager
def dask_cluster(processes):
    """A client of a Dask cluster of worker processes on this machine, one
    thread each, with the fast parse bound on every worker."""
    with (
        LocalCluster(n_workers=processes, threads_per_worker=1, processes=True, host="127.0.0.1",
                     dashboard_address=None, silence_logs=logging.CRITICAL) as cluster,
        Client(cluster) as client,
    ):
        client.register_plugin(FastPaths())
        yield client


def dask_job(files):
    """The job over JSON-lines files as a Dask bag: one partition for each
    file, and one text out of each."""
    return dask.bag.read_text(files).map_partitions(lambda lines: [transform_batch(lines)])


def on_dask(files):
    """The job on the current Dask cluster, its texts brought back here."""
    return "".join(dask_job(files).compute())


def on_dask_to_files(files, folder):
    """The job on the current Dask cluster, each worker writing its texts into
    `folder` (a file for each partition, 00000.jsonl, 00001.jsonl, ...)."""
    dask_job(files).to_textfiles(os.path.join(folder, "*.jsonl"), name_function="{:05}".format)


def write_parts(folder, lines, size=BATCH):
    """Writes `lines` into JSON-lines files of `size` lines each; returns their paths."""
    files = []
    for number, batch in enumerate(batches(lines, size)):
        files.append(os.path.join(folder, f"part-{number:05}.jsonl"))
        with open(files[-1], "w", encoding="utf-8") as file:
            file.writelines(line + "\n" for line in batch)
    return files


def on_a_new_dask_cluster(files, processes):
    with dask_cluster(processes):
        return on_dask(files)


def timed(label, run, *args):
    start = time.perf_counter()
    result = run(*args)
    print(f"{label:<34} {time.perf_counter() - start:6.2f} s")
    return result


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    processes = min(4, os.cpu_count() or 1)
    lines = [json.dumps(record(i)) for i in range(count)]
    workers.initializer()  # this process too
    with tempfile.TemporaryDirectory() as folder:
        files = write_parts(folder, lines)
        print(f"{count} records, {len(files)} tasks of up to {BATCH}, {processes} worker processes")
        alone = timed("one process", transform_batch, lines)
        pooled = timed("ProcessPoolExecutor", in_a_pool, lines, processes)
        dasked = timed("Dask (cluster start included)", on_a_new_dask_cluster, files, processes)
    print("the same lines from all three:", alone == pooled == dasked)


if __name__ == "__main__":
    main()

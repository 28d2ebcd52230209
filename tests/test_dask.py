"""orvel on a Dask cluster of worker processes, started here on the loopback
interface and shut down after: JSON-lines files read as a bag of records and
mapped through the path functions, with the fast parse bound on every worker
by a worker plugin."""

import json
import os
import sys
import time

import pytest

pytest.importorskip(
    "distributed", reason="dask.distributed is not installed (it comes with the test extra: pip install '.[test]')"
)

import cloudpickle  # noqa: E402  (distributed's own dependency)
import dask  # noqa: E402
import dask.bag  # noqa: E402
import psutil  # noqa: E402  (distributed's own dependency)
from distributed import Client, LocalCluster  # noqa: E402
from distributed.diagnostics.plugin import WorkerPlugin  # noqa: E402

from orvel import dict_ops, paths, workers  # noqa: E402
from orvel.dict_ops import dict_find_all_path, dict_find_path, dict_update_path  # noqa: E402


class FastPaths(WorkerPlugin):
    """Runs on every worker as it starts, a worker that replaces a lost one included."""

    def setup(self, worker):
        workers.initializer()


class FilterPaths(WorkerPlugin):
    """The README's plugin for paths with filters: the extended parse on every worker."""

    def setup(self, worker):
        workers.initializer(parse=paths.parse_ext)


def fast_parse_bound():
    return dict_ops.parse is paths.parse


def job(record):
    # Three lookups and one change, as a job over log records would do them.
    country = dict_find_path(record, "user.address.country")
    prices = dict_find_all_path(record, "items[*].price")
    status = dict_find_path(record, "status")
    return dict_update_path(record, "summary", {"country": country, "total": sum(prices), "ok": status == "ok"})


def record(i):
    return {
        "id": i,
        "user": {"name": f"user{i}", "address": {"country": ["DE", "FR", "NO"][i % 3]}},
        "items": [{"sku": f"s{i}-{k}", "price": i + k} for k in range(i % 4)],
        "status": "ok" if i % 5 else "failed",
    }


@pytest.fixture
def by_value():
    # The plugin and the job are defined here, in a module that the workers
    # cannot import: send them by value, as a script's own functions are sent.
    module = sys.modules[__name__]
    cloudpickle.register_pickle_by_value(module)
    yield
    cloudpickle.unregister_pickle_by_value(module)


def test_a_bag_of_json_lines_maps_through_the_path_functions_on_every_worker(tmp_path, by_value):
    files = [tmp_path / f"part-{n}.jsonl" for n in range(4)]
    for n, file in enumerate(files):
        file.write_text("".join(json.dumps(record(i)) + "\n" for i in range(n * 50, n * 50 + 50)))
    # A single-process run, with jsonpath-ng's own parse.
    assert dict_ops.parse is not paths.parse
    expected = [job(json.loads(line)) for file in files for line in file.read_text().splitlines()]

    with (
        LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                     dashboard_address=None, worker_dashboard_address=None) as cluster,
        Client(cluster) as client,
    ):
        pids = set(client.run(os.getpid).values())
        # Each worker is a fresh interpreter, with the default parse.
        assert list(client.run(fast_parse_bound).values()) == [False, False]
        client.register_plugin(FastPaths())
        assert list(client.run(fast_parse_bound).values()) == [True, True]

        records = dask.bag.read_text(str(tmp_path / "part-*.jsonl")).map(json.loads)
        assert records.npartitions == 4
        done, skus, bound = dask.compute(
            records.map(job),
            records.map(dict_find_all_path, "items[*].sku"),  # orvel's function itself, sent by name
            records.map(lambda _: fast_parse_bound()),
        )
        assert done == expected
        assert skus == [[item["sku"] for item in r["items"]] for r in expected]
        assert set(bound) == {True}

        # New worker processes get the plugin too.
        client.restart()
        assert list(client.run(fast_parse_bound).values()) == [True, True]
        pids |= set(client.run(os.getpid).values())

    assert len(pids) == 4
    assert still_running(pids) == []


def still_running(pids, wait=10.0):
    """The processes of `pids` that have not ended within `wait` seconds."""
    deadline = time.monotonic() + wait
    while (running := [pid for pid in pids if psutil.pid_exists(pid)]) and time.monotonic() < deadline:
        time.sleep(0.05)
    return running


FILTERS = ["items[?price > 2].sku", "items[?price >= 2 && price < 4].price", "$..[?price == 1].sku"]


def filter_lookups(record):
    return [[dict_find_path(record, path), dict_find_all_path(record, path)] for path in FILTERS]


@pytest.mark.parametrize("processes", [True, False], ids=["worker processes", "worker threads"])
def test_a_filter_lookup_on_every_worker_gives_what_it_gives_here(tmp_path, by_value, processes):
    file = tmp_path / "part-0.jsonl"
    file.write_text("".join(json.dumps(record(i)) + "\n" for i in range(40)))
    default = dict_ops.parse
    try:
        dict_ops.parse = paths.parse_ext  # here, as the Filters section binds it
        expected = [filter_lookups(json.loads(line)) for line in file.read_text().splitlines()]
        assert [r for r in expected if r[0][1]] and [r for r in expected if r[2][1]]  # the filters match
        with (
            LocalCluster(n_workers=2, threads_per_worker=1, processes=processes, dashboard_address=None,
                         worker_dashboard_address=None, **({"host": "127.0.0.1"} if processes else {})) as cluster,
            Client(cluster) as client,
        ):
            client.register_plugin(FilterPaths())
            records = dask.bag.read_text(str(file), blocksize=400).map(json.loads)
            assert records.npartitions > 1
            found, bound = dask.compute(records.map(filter_lookups), records.map(lambda _: dict_ops.parse))
        assert found == expected
        assert all(parse is paths.parse_ext for parse in bound)  # sent back by name from a worker process
    finally:
        dict_ops.parse = default

"""A short tour of orvel: run it with `make demo`.

Each step prints the call and what it returned: the default parse, then
`paths.parse_ext` bound (a lookup, a filter, a change, a delete), a pool of
workers started with `workers.initializer`, then YAML, numbers, lists and the
methods on the built-in types.
"""

import functools
import multiprocessing
import os
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor

from jsonpath_ng.parser import parse

from orvel import dict_ops, paths, workers
from orvel.dict_ops import (
    dict_delete_path,
    dict_find_all_path,
    dict_find_path,
    dict_update_path,
    dict_write_yaml,
)
from orvel.list_ops import list_diff, list_intersect, list_set
from orvel.number_ops import number_float, number_int, number_str, number_time

DOCUMENT = {
    "shop": "Corner Books",
    "books": [
        {"title": "Dune", "price": 9.5, "tags": ["sf", "classic"]},
        {"title": "Emma", "price": 7.0, "tags": ["classic"]},
        {"title": "Solaris", "price": 0, "tags": []},
    ],
    "owner": {"name": "Zoë", "since": 1998},
}


FILTER = "books[?price > 8].title"


def show(label, value):
    print(f"  {label:<62} -> {value!r}")


def section(title):
    print(f"\n{title}")


def per_call(path):
    runs = 200
    start = time.perf_counter()
    for _ in range(runs):
        dict_find_path(DOCUMENT, path)
    return f"{(time.perf_counter() - start) / runs * 1e6:.1f} µs a call"


def bound_parse(_):
    """Run in a worker: the name of the parse bound there."""
    return f"{dict_ops.parse.__module__}.{dict_ops.parse.__name__}"


def main():
    os.environ["TZ"] = "UTC"  # the timestamps below read the same everywhere
    time.tzset()

    section("The default parse: jsonpath-ng reads every path afresh (orvel.dict_ops)")
    show("dict_find_path(doc, 'owner.name')", dict_find_path(DOCUMENT, "owner.name"))
    show("dict_find_path(doc, '$.books[0].title')", dict_find_path(DOCUMENT, "$.books[0].title"))
    show("dict_find_all_path(doc, 'books[*].title')", dict_find_all_path(DOCUMENT, "books[*].title"))
    show("dict_find_path(doc, 'books[2].price')  (a 0 counts)", dict_find_path(DOCUMENT, "books[2].price"))
    show("dict_find_path(doc, 'owner.email')  (no match)", dict_find_path(DOCUMENT, "owner.email"))
    show("dict_find_all_path(doc, 'owner.email')", dict_find_all_path(DOCUMENT, "owner.email"))
    show("dict_find_all_path(doc, 'books[')  (bad path)", dict_find_all_path(DOCUMENT, "books["))
    show("dict_find_all_path(doc, 'books[?price > 8].title')", dict_find_all_path(DOCUMENT, FILTER))
    show("paths.explain(doc, 'books[?price > 8].title')", paths.explain(DOCUMENT, FILTER))
    show("paths.explain(doc, 'owner.email')", paths.explain(DOCUMENT, "owner.email"))
    show("one lookup, 'books[1].title'", per_call("books[1].title"))

    section("dict_ops.parse = paths.parse_ext: each path read once and kept, filters included (orvel.paths)")
    dict_ops.parse = paths.parse_ext
    show("paths.native_routes()  (True on jsonpath-ng 1.18.0)", paths.native_routes())
    show("dict_find_path(doc, 'books[1].title')", dict_find_path(DOCUMENT, "books[1].title"))
    show("dict_find_all_path(doc, 'books[?price > 8].title')", dict_find_all_path(DOCUMENT, FILTER))
    show("dict_find_path(doc, \"books[?title == 'Emma'].price\")", dict_find_path(DOCUMENT, "books[?title == 'Emma'].price"))
    show("one lookup, 'books[1].title'", per_call("books[1].title"))
    data = {"books": [{"title": "Dune", "price": 9.5}, {"title": "Emma", "price": 7.0}]}
    show("dict_update_path(data, \"books[?title == 'Emma'].price\", 6.5)",
         dict_update_path(data, "books[?title == 'Emma'].price", 6.5))
    show("dict_update_path(data, 'books[*].stock', 3)", dict_update_path(data, "books[*].stock", 3))
    show("dict_update_path(data, 'owner.name', 'Ada')  (created)", dict_update_path(data, "owner.name", "Ada"))
    show("dict_delete_path(data, 'books[?price > 9]')  (the 1st match)", dict_delete_path(data, "books[?price > 9]"))
    show("dict_delete_path(data, 'owner')", dict_delete_path(data, "owner"))
    show("paths.explain(data, 'books[3].title')", paths.explain(data, "books[3].title"))
    dict_ops.parse = parse

    section("A pool of workers, each with paths.parse_ext bound (orvel.workers)")
    spawn = multiprocessing.get_context("spawn")  # each worker a fresh interpreter, with the default parse
    fast = functools.partial(workers.initializer, parse=paths.parse_ext)
    documents = [DOCUMENT, {"books": [{"title": "Emma", "price": 7.0}]}]
    with ProcessPoolExecutor(2, mp_context=spawn, initializer=fast) as pool:
        show("the parse each worker has bound", sorted(set(pool.map(bound_parse, range(4)))))
        show("pool.map(dict_find_all_path, documents, [filter] * 2)",
             list(pool.map(dict_find_all_path, documents, [FILTER] * 2)))

    section("Writing YAML")
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "owner.yaml")
        show("dict_write_yaml(doc['owner'], path)", dict_write_yaml(DOCUMENT["owner"], path))
        with open(path, encoding="utf-8") as file:
            for line in file.read().splitlines():
                print(f"      | {line}")

    section("Numbers (orvel.number_ops)")
    show("number_str(2.5)", number_str(2.5))
    show("number_int(' 42 ')", number_int(" 42 "))
    show("number_int(-3.99)", number_int(-3.99))
    show("number_float('1e3')", number_float("1e3"))
    show("number_time(0)", number_time(0))
    show("number_time(86400.25, '%d/%m %H:%M:%S.%f')", number_time(86400.25, "%d/%m %H:%M:%S.%f"))
    show("number_time('soon')  (the error is returned)", number_time("soon"))

    section("Lists through the set type (orvel.list_ops)")
    show("list_diff([1, 2, 2, 3], [2])", list_diff([1, 2, 2, 3], [2]))
    show("sorted(list_set([3, 1, 2, 1]))", sorted(list_set([3, 1, 2, 1])))
    show("list_intersect([1, 2, 2], [2, 2, 3])", list_intersect([1, 2, 2], [2, 2, 3]))
    show("list_intersect([1], [1.0])", list_intersect([1], [1.0]))

    # From here on every dict, list, str, int and float in this process has
    # the methods: patching built-in types lasts until the process ends.
    section("Methods on the built-in types, after OrvelTypePatch()")
    from orvel.type_patch import OrvelTypePatch

    OrvelTypePatch()
    doc = {"owner": {"name": "Zoë"}, "tags": ["sf", "classic"]}
    show("doc.find('owner.name')", doc.find("owner.name"))
    show("doc.find_all('tags[*]')", doc.find_all("tags[*]"))
    show("doc.modify('owner.since', 1998)", doc.modify("owner.since", 1998))
    show("doc.delete('tags[*]', 1)", doc.delete("tags[*]", 1))
    show("[1, 2, 2, 3].diff([2])", [1, 2, 2, 3].diff([2]))
    show("[3, 1].inter([1, 5])", [3, 1].inter([1, 5]))
    show("(3.99).int()", (3.99).int())
    show("(7).float()", (7).float())
    show("(1.5).time()", (1.5).time())
    show("'1970-01-01 00:00:01.500000'.timestamp()", "1970-01-01 00:00:01.500000".timestamp())
    show("'ff'.int(16)", "ff".int(16))
    show("'{} has {n} books'.f('Ada', n=3)", "{} has {n} books".f("Ada", n=3))
    show("'%s: %d'.s('pages', 12)", "%s: %d".s("pages", 12))
    with tempfile.TemporaryDirectory() as folder:
        notes = os.path.join(folder, "notes.txt")
        show("notes.write('first\\nsecond\\n')", notes.write("first\nsecond\n"))
        show("notes.read_line(2)", notes.read_line(2))
        show("notes.read_lines()", notes.read_lines())
        show("notes.isfile(), folder.isdir()", (notes.isfile(), folder.isdir()))
        show("folder.files_dict()", {key: "..." for key in folder.files_dict()})
        show("notes.remove()", notes.remove())


if __name__ == "__main__":
    main()

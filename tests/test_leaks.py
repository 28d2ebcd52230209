"""No native function leaks memory, on its success paths or its error paths.

Fresh interpreters (with the interpreter's own allocator, whatever the
environment asks for, so that `sys.getallocatedblocks()` counts) call each
case over and over: after a warm-up, several rounds of calls, each measured
in allocated blocks. A leak of even one block per call grows every round by
the number of calls; caches and free lists that settle grow none after the
first. So the smallest growth of the rounds must stay within a small
tolerance. The installation steps change the built-in types, which is one
more reason for a process of its own.
"""

import json
import os
import subprocess
import sys

import pytest
from jsonpath_ng.exceptions import JsonPathParserError

WARM_UP = 300  # calls before the first round
# Opening and writing files after a YAML dump fills caches of the interpreter
# for about 2000 calls (a loop of the same Python code does it too).
LONG_WARM_UP = {"dict_write_yaml": 2500}
# A new text on every call: the cache of the extended grammar is full first (4096 texts).
LONG_WARM_UP.update(dict.fromkeys(["paths.parse_ext: new texts, found", "paths.parse_ext: new texts, their nodes",
                                   "paths.parse_ext: new texts with ||"], 4500))
CALLS = 100  # per round
ROUNDS = 5
CHILDREN = 4  # the cases are shared out among this many processes, run at once
# Blocks per round. A leak of one block per call shows as CALLS; the
# interpreter's own free lists and caches, still filling, show as a dozen at
# most (the YAML writer, and a loop of the same Python code likewise).
TOLERANCE = 30
# Failing to open the file after the dump allocates a few blocks now and then
# for some 15000 calls: 5 to 45 a round were measured, never one a call. A
# write that replaces the file through a temporary one grows in bursts, even
# after 30000 calls: rounds of 2 and of 88 in the same run, the smallest of
# five rounds up to 35; a leak of one block a call would be 100 in each.
TOLERANCES = {"dict_write_yaml: cannot open": 60, "dict_write_yaml": 60}

# name -> (setup, the call, the exception it raises or None). `setup` runs
# once, before the warm-up; `o` holds what the calls share.
NEW_TEXTS = "import itertools; o.count = itertools.count()"
BOUND = "d.parse = p.parse_ext"
CASES = {
    # dict_ops
    "dict_find_path": ("", "d.dict_find_path(o.nested, 'a[1].b')", None),
    "dict_find_path: no match": ("", "d.dict_find_path(o.nested, 'z')", None),
    "dict_find_path: parse fails": ("", "d.dict_find_path(o.nested, 'a[')", None),
    "dict_find_path: arguments": ("", "d.dict_find_path(o.nested)", TypeError),
    "dict_find_all_path": ("", "d.dict_find_all_path(o.nested, 'a[*].b')", None),
    "dict_find_all_path: parse fails": ("", "d.dict_find_all_path(o.nested, None)", None),
    "dict_find_all_path: arguments": ("", "d.dict_find_all_path(o.nested, 'a', bogus=1)", TypeError),
    "dict_update_path": ("", "d.dict_update_path({'a': 1}, 'b.c', o.value)", None),
    "dict_update_path: parse fails": ("", "d.dict_update_path({'a': 1}, 'b[', o.value)", None),
    "dict_update_path: arguments": ("", "d.dict_update_path({'a': 1}, path='a', json={})", TypeError),
    "dict_delete_path": ("", "d.dict_delete_path({'a': [1, 2, 3]}, 'a[*]', 2)", None),
    "dict_delete_path: a pass at the place": ("", "d.dict_delete_path({'a': {'b': 1}}, 'a where b')", None),
    "dict_delete_path: a pass that removes nothing": (
        "import collections; o.user = collections.UserDict",
        "d.dict_delete_path({'u': o.user({'a': {'b': 1}})}, 'u.a where b')", None),
    "dict_delete_path: a filter, at the place": (
        BOUND, "d.dict_delete_path({'l': [{'p': 1}, {'p': 200}, {'p': 300}]}, 'l[?p > 100]', 2)", None),
    "dict_delete_path: a pass that raises": ("", "d.dict_delete_path({'a': 1, 'b': 2}, 'a|b')", None),
    "dict_delete_path: no place": ("", "d.dict_delete_path({'b': {'b': 1}}, '$..b', o.every)", None),
    "dict_delete_path: parse fails": ("", "d.dict_delete_path({'a': 1}, 'a[')", None),
    "dict_delete_path: arguments": ("", "d.dict_delete_path({'a': 1}, 'a', 1, 2)", TypeError),
    "dict_write_yaml": ("", "d.dict_write_yaml(o.nested, o.file)", None),
    "dict_write_yaml: cannot dump": ("", "d.dict_write_yaml(o.undumpable, o.file)", ValueError),
    "dict_write_yaml: cannot open": ("", "d.dict_write_yaml(o.nested, o.directory)", OSError),
    "dict_write_yaml: arguments": ("", "d.dict_write_yaml(o.nested)", TypeError),
    # number_ops
    "number_str": ("", "n.number_str(o.value)", None),
    "number_str: str raises": ("", "n.number_str(o.unprintable)", ValueError),
    "number_int": ("", "n.number_int('17')", None),
    "number_int: not a number": ("", "n.number_int('x')", ValueError),
    "number_float": ("", "n.number_float('1.5')", None),
    "number_float: not a number": ("", "n.number_float('x')", ValueError),
    "number_time": ("", "n.number_time(o.value)", None),
    "number_time: returns the exception": ("", "n.number_time('x')", None),
    "number_time: arguments": ("", "n.number_time(fmt='%Y')", TypeError),
    "number_str: arguments": ("", "n.number_str(1, 2)", TypeError),
    # list_ops
    "list_diff": ("", "l.list_diff([1, 2, 3], [2])", None),
    "list_diff: unhashable": ("", "l.list_diff([1], [[2]])", TypeError),
    "list_set": ("", "l.list_set([1, 1, 'a'])", None),
    "list_set: unhashable": ("", "l.list_set([[1]])", TypeError),
    "list_intersect": ("", "l.list_intersect([1, 2], (2, 3))", None),
    "list_intersect: not iterable": ("", "l.list_intersect([1], 5)", TypeError),
    "list_intersect: arguments": ("", "l.list_intersect(list2=[1])", TypeError),
    # type_patch: construction, each step, the methods it installs
    "OrvelTypePatch()": ("", "t.OrvelTypePatch(1, key=2)", None),
    **{
        f"OrvelTypePatch.{step}": ("", f"t.OrvelTypePatch.{step}()", None)
        for step in ["_extend_dict", "_extend_list", "_extend_str", "_extend_file", "_extend_dir", "_extend_int",
                     "_extend_float"]
    },
    "OrvelTypePatch: a missing name": ("del t.list_set", "t.OrvelTypePatch()", NameError),
    "OrvelTypePatch: a failing gc": ("t.gc = None", "t.OrvelTypePatch._extend_int()", AttributeError),
    "OrvelTypePatch: arguments": ("", "t.OrvelTypePatch._extend_dict(1)", TypeError),
    "methods": ("t.OrvelTypePatch()", "(o.nested.find('a[0].b'), [1, 1].set(), (3).str(), {}.modify('a', 1))", None),
    # paths: a text kept, one too long to keep (read on every call), one rejected, one not a str
    "paths.parse: hit": ("", "p.parse('a[1].b').find(o.nested)", None),
    "paths.parse: miss": ("", "p.parse(o.long_path).find(o.nested)", None),
    "paths.parse: rejected text": ("", "p.parse('a[')", JsonPathParserError),
    "paths.parse: not a str": ("", "p.parse(5)", TypeError),
    # paths.parse_ext: the same, new texts read into plans (their nodes made when asked for), native filters
    "paths.parse_ext: hit": ("", "p.parse_ext('a[?b > 1 || b == 1].b').find(o.nested)", None),
    "paths.parse_ext: miss": ("", "p.parse_ext(o.long_filter).find(o.nested)", None),
    "paths.parse_ext: rejected text": ("", "p.parse_ext('a[?')", JsonPathParserError),
    "paths.parse_ext: new texts, found": (NEW_TEXTS, "p.parse_ext('a[?b == %d].b' % next(o.count)).find(o.nested)", None),
    "paths.parse_ext: new texts, their nodes": (NEW_TEXTS, "repr(p.parse_ext('a[?b == %d].b' % next(o.count)))", None),
    "paths.parse_ext: new texts with ||": (NEW_TEXTS, "p.parse_ext('a[?b == %d || b].b' % next(o.count)).find(o.nested)",
                                           None),
    "paths.parse_ext: the values route": (BOUND, "d.dict_find_all_path(o.nested, 'a[?b > 1 || !c].b')", None),
    "paths.parse_ext: an element not plain": (BOUND, "d.dict_find_all_path(o.subs, 'a[?b > 1 && b < 3].b')", None),
    "paths.parse_ext: update": (BOUND, "d.dict_update_path({'a': [{'b': 1}, {'b': 2}]}, 'a[?b > 1].b', 5)", None),
    "paths.parse_ext: a new text's update": (BOUND + "; " + NEW_TEXTS,
                                             "d.dict_update_path({'a': [{'b': 1}]}, 'a[?b != %d].b' % next(o.count), 5)",
                                             None),
}

CHILD = """
import gc, json, os, sys, tempfile, types, warnings
import orvel.dict_ops as d, orvel.number_ops as n, orvel.list_ops as l, orvel.type_patch as t
import orvel.paths as p
from jsonpath_ng.exceptions import JsonPathParserError

class Unprintable:
    def __str__(self):
        raise ValueError("no text")

class Undumpable:
    def __reduce_ex__(self, protocol):
        raise ValueError("no YAML")

class Every:
    def __eq__(self, other):
        return True
    __hash__ = None

class Sub(dict):
    pass

directory = tempfile.mkdtemp()
o = types.SimpleNamespace(
    nested={"a": [{"b": 1}, {"b": 2}]}, value=1.5, every=Every(), unprintable=Unprintable(),
    undumpable=[Undumpable()], file=os.path.join(directory, "out.yaml"), directory=directory,
    long_path="a[1]." + "b" * 300, long_filter="a[?b > 1 || b == 1]." + "b" * 300,
    subs={"a": [{"b": 1}, Sub(b=2), {"b": 2}]},
)
warnings.simplefilter("ignore")  # jsonpath-ng deprecates `|`

modules = (d, n, l, t, p)

def measure(setup, call, error, warm_up):
    saved = [dict(vars(module)) for module in modules]
    try:
        return measure_calls(setup, call, error, warm_up)
    finally:  # what the setup rebound goes back
        for module, namespace in zip(modules, saved):
            vars(module).update(namespace)

def measure_calls(setup, call, error, warm_up):
    exec(setup)
    code = compile(call, "<case>", "eval")
    def run(times):
        for _ in range(times):
            try:
                eval(code)
            except Exception as e:
                if error is None or not isinstance(e, error):
                    raise
            else:
                assert error is None, f"{call} did not raise"
    run(warm_up)
    growth = []
    for _ in range(%(rounds)d):
        gc.collect()
        before = sys.getallocatedblocks()
        run(%(calls)d)
        gc.collect()
        growth.append(sys.getallocatedblocks() - before)
    return growth

results = {}
for name, (setup, call, error, warm_up) in json.loads(sys.argv[1]).items():
    results[name] = measure(setup, call, eval(error) if error else None, warm_up)
print(json.dumps(results))
"""


@pytest.fixture(scope="module")
def growth(tmp_path_factory):
    cases = [
        (name, (setup, call, error.__name__ if error else None, LONG_WARM_UP.get(name, WARM_UP)))
        for name, (setup, call, error) in CASES.items()
    ]
    env = dict(os.environ, PYTHONMALLOC="pymalloc")
    children = [
        subprocess.Popen(
            [sys.executable, "-c", CHILD % {"calls": CALLS, "rounds": ROUNDS}, json.dumps(dict(cases[i::CHILDREN]))],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
            cwd=tmp_path_factory.mktemp("leaks"),
        )
        for i in range(CHILDREN)
    ]
    results = {}
    for child in children:
        stdout, stderr = child.communicate(timeout=600)
        assert child.returncode == 0, stderr
        results.update(json.loads(stdout))
    return results


@pytest.mark.parametrize("case", list(CASES))
def test_repeated_calls_allocate_nothing_that_stays(growth, case):
    assert min(growth[case]) <= TOLERANCES.get(case, TOLERANCE), growth[case]

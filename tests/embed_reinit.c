/* An embedding program that runs the interpreter twice in one process:
 * Py_Initialize(), the package's modules (orvel.paths among them),
 * Py_FinalizeEx(), and again. Each round must load every module afresh and
 * find it working. Exits 0 when both rounds pass; prints the failing round's
 * traceback otherwise. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdio.h>

static const char round_code[] =
    "import sys\n"
    /* PyYAML's compiled part cannot load into a second runtime: use its Python one. */
    "sys.modules['yaml._yaml'] = None\n"
    "import orvel.dict_ops as d, orvel.number_ops as n, orvel.list_ops as l, orvel.type_patch as t\n"
    "for module in (d, n, l, t):\n"
    "    assert type(vars(module)) is dict and module.__test__ == {}, module\n"
    "    assert sys.modules[module.__name__.rpartition('.')[2]] is module\n"
    "assert l.list_set([1, 1]) == [1]\n"
    "assert d.dict_find_path({'a': [1, 2]}, 'a[1]') == 2\n"
    "assert d.dict_delete_path({'a': [1, 2], 'c': 2}, 'a[0]') == {'a': [2], 'c': 2}\n"
    "assert d.dict_update_path({}, 'a.b', 1) == {'a': {'b': 1}}\n"
    "assert isinstance(n.number_time(0), str)\n"
    "t.OrvelTypePatch()\n"
    "assert [2, 2].set() == [2] and {'a': 1}.find('a') == 1\n"
    /* orvel.paths: its reader and its find run natively and watch jsonpath-ng. */
    "import orvel.paths as p, jsonpath_ng.parser as jp\n"
    "assert 'paths' not in sys.modules\n"
    "expression = p.parse('a.b[0]')\n"
    "assert [match.value for match in expression.find({'a': {'b': [1]}})] == [1]\n"
    "assert p.parse('a.b[0]') is expression and p._native(expression)\n"
    "calls = []\n"
    "sys.setprofile(lambda frame, event, arg: calls.append(frame) if event == 'call' else None)\n"
    "p._read('a.b')\n"
    "sys.setprofile(None)\n"
    "assert calls == [], 'the native reader is off'\n"
    "child, jp.Child = jp.Child, type('Mine', (jp.Child,), {})\n"
    "assert type(p._read('a.b')) is jp.Child\n"
    "jp.Child = child\n"
    "d.parse = p.parse\n"
    "assert d.dict_find_path({'a': {'b': [1, 2]}}, 'a.b[1]') == 2\n"
    "print('round ok', flush=True)\n";

int main(void) {
    for (int round = 0; round < 2; ++round) {
        Py_Initialize();
        if (PyRun_SimpleString(round_code) != 0) {
            fprintf(stderr, "round %d failed\n", round);
            return 1;
        }
        if (Py_FinalizeEx() < 0) {
            fprintf(stderr, "round %d: Py_FinalizeEx failed\n", round);
            return 1;
        }
    }
    return 0;
}

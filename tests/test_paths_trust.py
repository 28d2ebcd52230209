"""What a change to jsonpath-ng (or to what it reads) turns off in orvel.paths,
and what undoing it turns back on.

Four sets of routes, each trusted while what it relies on is as it was at
load: the plans' native steps (`plans`), the base reader (`base`), the
extended reader and its filters (`ext`, which also needs the base reader),
and the native writing of full path texts (`texts`, which also needs the
plans). A change turns off the routes that rely on what changed, and no
others; undoing it turns them back on.
"""

import builtins
import itertools
import operator
import re

import jsonpath_ng
import jsonpath_ng.ext
import jsonpath_ng.ext.filter
import jsonpath_ng.ext.parser
import jsonpath_ng.jsonpath as jp
import jsonpath_ng.parser
import pytest

from orvel import paths
from paths_support import taking_watcher_ids

pytestmark = pytest.mark.skipif(not paths.native_routes(), reason="the native routes do not run on this jsonpath-ng")

ALL = {"plans", "base", "ext", "texts"}
fresh = itertools.count()


def routes_on():
    """The routes that run now, each seen from outside."""
    text = f"trust{next(fresh)}.b"
    ext_text = f"trust{next(fresh)}[?x == 1].b"
    match = jsonpath_ng.parse("a").find({"a": 1})[0]  # jsonpath-ng's own match: `$.a` has one segment
    on = {
        # A kept expression's find runs its plan.
        "plans": paths._native(paths.parse("a.b[0].c")),
        # A new text read by the native (or pooled) reader is kept; one read by jsonpath-ng's own parse is not.
        "base": paths.parse(text) is paths.parse(text),
        "ext": paths.parse_ext(ext_text) is paths.parse_ext(ext_text),
        "texts": paths._full_path_text(match) == "$.a",
    }
    assert paths.native_routes() == (on["plans"] and on["base"])
    return {name for name, running in on.items() if running}


@pytest.fixture(autouse=True)
def all_on_before_and_after():
    paths.parse_ext("a.b")  # the extended routes are set up by the first call
    assert routes_on() == ALL
    yield
    assert routes_on() == ALL


def wrapped(function):
    return lambda *args, **kwargs: function(*args, **kwargs)


CHANGES = [
    # name, the change, the routes it turns off
    ("a builtin find reads", lambda mp: mp.setattr(builtins, "len", wrapped(len)), {"plans", "texts"}),
    ("a builtin the reader reads", lambda mp: mp.setattr(builtins, "isinstance", wrapped(isinstance)), ALL),
    ("the interpreter's last result", lambda mp: mp.setattr(builtins, "_", object(), raising=False), set()),
    ("re.match", lambda mp: mp.setattr(re, "match", wrapped(re.match)), {"texts"}),
    ("a name find reads", lambda mp: mp.setattr(jp, "NOT_SET", object()), {"plans", "texts"}),
    ("a new name hiding a builtin", lambda mp: mp.setattr(jp, "len", len, raising=False), {"plans", "texts"}),
    ("a new name hiding nothing", lambda mp: mp.setattr(jp, "trust_marker", 1, raising=False), set()),
    ("a class the reader builds and find runs", lambda mp: mp.setattr(jp.Fields, "marker", 1, raising=False), ALL),
    ("a class find alone runs", lambda mp: mp.setattr(jp.DatumInContext, "marker", 1, raising=False),
     {"plans", "texts"}),
    ("the parser's namespace", lambda mp: mp.setattr(jsonpath_ng.parser, "trust_marker", 1, raising=False),
     {"base", "ext"}),
    ("the lexer's reserved words", lambda mp: mp.setitem(jsonpath_ng.lexer.JsonPathLexer.reserved_words, "trustword", "WHERE"),
     {"base", "ext"}),
    ("the extended parser's class",
     lambda mp: mp.setattr(jsonpath_ng.ext.parser.ExtendedJsonPathParser, "marker", 1, raising=False), {"ext"}),
    ("the filters' operators", lambda mp: mp.setitem(jsonpath_ng.ext.filter.OPERATOR_MAP, "==", wrapped(operator.eq)),
     {"ext"}),
    ("a warning registry", lambda mp: mp.setattr(jsonpath_ng.parser, "__warningregistry__", {}, raising=False), set()),
]


@pytest.mark.parametrize("change, off", [(c, off) for _, c, off in CHANGES], ids=[name for name, _, _ in CHANGES])
def test_a_change_turns_off_what_relies_on_it_and_undoing_it_turns_that_back_on(monkeypatch, change, off):
    change(monkeypatch)
    assert routes_on() == ALL - off
    assert routes_on() == ALL - off  # and stays off while the change stays
    monkeypatch.undo()
    assert routes_on() == ALL


def test_reading_annotations_is_no_change():
    # Reading a class's __annotations__ may create them in its namespace.
    classes = (jp.Fields, jp.DatumInContext, jp.JSONPath, jsonpath_ng.parser.JsonPathParser,
               jsonpath_ng.ext.parser.ExtendedJsonPathParser, jsonpath_ng.ext.filter.Filter)
    made = [cls for cls in classes if "__annotations__" not in vars(cls)]
    try:
        for cls in classes:
            cls.__annotations__
        assert routes_on() == ALL
    finally:
        for cls in made:
            if "__annotations__" in vars(cls):
                del cls.__annotations__


def test_a_change_made_and_undone_between_two_calls_is_no_change():
    # The comparison runs once a change was seen: the same objects bound again are as at load.
    original = jp.Fields.find
    try:
        for _ in range(20):
            jp.Fields.find = wrapped(original)
            jp.Fields.find = original
            assert routes_on() == ALL
    finally:
        jp.Fields.find = original


# The process has a few dict and type watcher ids (6 and 8, for all extensions
# together): the routes take one of each only while another is left.
@pytest.mark.parametrize("kind", ["Dict", "Type"])
def test_the_routes_take_a_watcher_id_and_leave_one(run_python, kind):
    run_python(taking_watcher_ids(kind, 2) + """
from orvel import paths
assert paths.native_routes() is True
taken.append(add(callback))  # the one left
try:
    add(callback)
except RuntimeError:
    pass
else:
    raise AssertionError("the routes took no watcher id")
""")

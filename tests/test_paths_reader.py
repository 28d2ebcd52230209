"""The reader behind orvel.paths: `paths._read(text)` against `jsonpath_ng.parser.parse(text)`.

`_read` gives the reader's own result, never cached: the same expression
(classes, attributes, `==`, `repr`, `str`) or the same exception (class and
message), the same warnings, from any thread and from calls nested in a call.
"""

import gc
import re
import sys
import threading
import warnings
import weakref

import jsonpath_ng.parser
import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st
from jsonpath_ng.jsonpath import JSONPath

from orvel import paths


# ---- comparing outcomes ----------------------------------------------------------------


def shape(value):
    """Everything observable about a parsed expression, as plain data: the
    class of every node and its instance attributes, in the order they were set."""
    if isinstance(value, JSONPath):
        return (type(value), tuple((name, shape(item)) for name, item in vars(value).items()))
    if isinstance(value, tuple):
        return (tuple, tuple(shape(item) for item in value))
    return (type(value), value)


def without_addresses(text):
    return re.sub(r" at 0x[0-9a-f]+", "", text)


def outcome(read, text):
    """What a call shows: the expression (shape, repr, str) or the exception,
    and the warnings it issued."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = read(text)
        except Exception as error:  # noqa: BLE001 - any exception is an outcome to compare
            got = ("raises", type(error), str(error))
        else:
            got = ("returns", shape(result), without_addresses(repr(result)), str(result))
    return got, [(w.category, str(w.message)) for w in caught]


def assert_same(text):
    expected = outcome(jsonpath_ng.parser.parse, text)
    actual = outcome(paths._read, text)
    assert actual == expected
    if expected[0][0] == "returns":
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            assert paths._read(text) == jsonpath_ng.parser.parse(text)


# ---- texts of the base grammar --------------------------------------------------------

plain_names = st.from_regex(r"\A[a-zA-Z_@][a-zA-Z0-9_@\-]{0,6}\Z")
cjk_or_emoji = st.text(
    alphabet=st.one_of(st.characters(min_codepoint=0x4E00, max_codepoint=0x4E10), st.sampled_from("😀😃🙏🙂")),
    min_size=1,
    max_size=3,
)
quoted_content = st.text(
    alphabet=st.one_of(
        st.sampled_from(list(" .'\"`\\,[]*$:|&~-@é中😀\t")),
        st.characters(codec="utf-8", exclude_categories=("Cs",)),
    ),
    max_size=8,
)
numbers = st.integers(min_value=-30, max_value=10**6).map(str) | st.sampled_from(["007", "-0", "00", "12345678901234567890"])


@st.composite
def quoted(draw):
    quote = draw(st.sampled_from(["'", '"']))
    content = draw(quoted_content)
    # Escape the quote (sometimes every backslash too), or leave it raw.
    if draw(st.booleans()):
        content = content.replace("\\", "\\\\").replace(quote, "\\" + quote)
    return quote + content + quote


names = st.one_of(plain_names, plain_names, cjk_or_emoji, quoted(), numbers, st.sampled_from(["where", "wherenot", "'where'"]))
operators = st.sampled_from(["`this`", "`parent`", "`other`", "`th\\is`", "$", "*"])
maybe_number = st.one_of(st.just(""), st.integers(min_value=-5, max_value=5).map(str))


@st.composite
def brackets(draw):
    kind = draw(st.sampled_from(["index", "indices", "slice", "star", "names"]))
    if kind == "index":
        inner = draw(numbers)
    elif kind == "indices":
        inner = ",".join(draw(st.lists(numbers, min_size=2, max_size=3)))
    elif kind == "slice":
        parts = draw(st.lists(maybe_number, min_size=2, max_size=3))
        inner = ":".join(parts)
    elif kind == "star":
        inner = "*"
    else:
        inner = ",".join(draw(st.lists(st.one_of(plain_names, quoted()), min_size=1, max_size=3)))
    return "[" + inner + "]"


spaces = st.sampled_from(["", "", "", " ", "  ", "\t"])


def combine(parts):
    @st.composite
    def build(draw):
        kind = draw(st.sampled_from(["binary", "binary", "suffix", "parens", "fields"]))
        if kind == "binary":
            op = draw(st.sampled_from([".", ".", "..", " where ", " wherenot ", "|", "&", ",", ".", "..."]))
            return draw(parts) + draw(spaces) + op + draw(spaces) + draw(parts)
        if kind == "suffix":
            return draw(parts) + draw(spaces) + draw(brackets())
        if kind == "parens":
            return "(" + draw(spaces) + draw(parts) + draw(spaces) + ")"
        return ",".join(draw(st.lists(names, min_size=1, max_size=3)))

    return build()


atoms = st.one_of(names, operators, brackets())
grammar_texts = st.recursive(atoms, combine, max_leaves=8)


@st.composite
def mutated(draw):
    """A text of the grammar with one character inserted, replaced or dropped."""
    text = draw(grammar_texts)
    at = draw(st.integers(min_value=0, max_value=len(text)))
    char = draw(st.sampled_from(list("\n\r.[]()'\"`\\|&~:,*$- 5a١é")))
    how = draw(st.sampled_from(["insert", "replace", "drop"]))
    if how == "insert":
        return text[:at] + char + text[at:]
    if how == "replace":
        return text[:at] + char + text[at + 1 :]
    return text[:at] + text[at + 1 :]


all_texts = st.one_of(grammar_texts, grammar_texts, mutated(), st.text(max_size=12))


@settings(max_examples=1500, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(all_texts)
@example("a.b[2]")
@example("a.b where c.d")
@example("a..b[1:2:-1].`parent`")
@example("'a b'.\"c\\\"d\"[-1,0]")
@example("$..*|x")
@example("a&b")
@example("١٢")
@example("a.١")
@example("'unterminated")
@example("`other`")
@example("")
def test_read_is_jsonpath_ng_parse(text):
    assert_same(text)


# The shapes that precedence and associativity decide, and the lexer's corners.
@pytest.mark.parametrize(
    "text",
    [
        "a.b.c",
        "a..b..c",
        "a.b..c.d",
        "a where b where c",
        "a wherenot b where c",
        "a.b where c.d",
        "a..b where c",
        "a where b..c",
        "(a where b).c",
        "a[1][2]",
        "a.b[2].c",
        "a[1,2,3]",
        "a[b,c]",
        "a,b.c,d",
        "[a,b]",
        "[::]",
        "[:]",
        "[1:]",
        "[:-1]",
        "[::2]",
        "[1:2:3]",
        "[*]",
        "*.*",
        "$",
        "$.a",
        "`this`",
        "`this`.a.`parent`",
        "007.-3",
        "a-b.@c",
        "whereabc.wherenota",
        "'where'.\"wherenot\"",
        "a.where",
        "a where",
        "'it\\'s'",
        '"a\\\\b"',
        "'\\x'",
        "'a\nb'",
        "a\n.b",
        "a.\n\n~",
        "'tab\there'",
        " \ta . b \t",
        "中文.😀",
        "a.é",
        "a...b",
        "a..",
        "a||b",
        "[1,a]",
        "[a,1]",
        "a[9223372036854775807]",
        "a[99999999999999999999999]",
        "`unknown`.a",
        "a[",
        "a]",
        "~",
        # Longer than the native reader takes: jsonpath-ng reads them.
        "a" + ".b" * 60,
        "(" * 50 + "a" + ")" * 50,
        "a" + "[1]" * 40,
    ],
)
def test_shapes_and_corners(text):
    assert_same(text)


@pytest.mark.parametrize("text", ["a.", "'open", "`other`", "a.~", "a\n.é"])
def test_a_rejected_text_raises_a_new_exception_each_time(text):
    raised = []
    for _ in range(2):
        with pytest.raises(Exception) as info:
            paths._read(text)
        raised.append(info.value)
    assert raised[0] is not raised[1]
    assert [(type(e), str(e)) for e in raised] == [outcome(jsonpath_ng.parser.parse, text)[0][1:]] * 2


# ---- warnings -------------------------------------------------------------------------


@pytest.mark.parametrize("text", ["a|b", "a&b", "a|b&c", "(a|b).c"])
def test_deprecated_operators_warn_on_every_call_as_jsonpath_ng_does(text):
    for read in (paths._read, jsonpath_ng.parser.parse):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            read(text)
            read(text)
        # Attributed to this file, the caller's, on both routes.
        assert {w.filename for w in caught} == {__file__}
        assert [w.category for w in caught] == [DeprecationWarning] * (2 * (text.count("|") + text.count("&")))


def test_a_repeated_parse_of_a_warning_text_warns_again():
    # paths.parse may keep expressions, but never one whose reading warns.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        first = paths.parse("x.y|z")
        second = paths.parse("x.y|z")
        jsonpath_ng.parser.parse("x.y|z")
    assert first == second
    assert len(caught) == 3


def test_warnings_as_errors_raise_afresh():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        errors = []
        for _ in range(2):
            with pytest.raises(DeprecationWarning) as info:
                paths._read("a|b")
            errors.append(info.value)
    assert errors[0] is not errors[1]
    assert str(errors[0]) == str(errors[1])


# ---- which route runs -----------------------------------------------------------------


def python_calls(function, *args):
    """The Python functions that run during `function(*args)`."""
    names = []

    def profile(frame, event, arg):
        if event == "call":
            names.append(frame.f_code.co_qualname)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sys.setprofile(profile)
        try:
            function(*args)
        except Exception:  # noqa: BLE001
            pass
        finally:
            sys.setprofile(None)
    return names


@pytest.mark.parametrize("text", ["items[1234].name", "$..c", "a.b[*].c", "'a b'[1:2:3]", "`this` where `parent`"])
def test_the_common_grammar_is_read_without_jsonpath_ng_code(text):
    assert python_calls(paths._read, text) == []


@pytest.mark.parametrize("text", ["a.", "a|b", "`other`", "a\n.b", "a.١", "[99999999999999999999]"])
def test_other_texts_are_read_by_jsonpath_ng(text):
    assert "LRParser.parseopt_notrack" in python_calls(paths._read, text)


def test_the_pool_reuses_its_parsers():
    outcome(paths._read, "a.")  # leaves a parser in the pool
    calls = python_calls(paths._read, "b.")
    assert "JsonPathParser.__init__" not in calls
    assert "lex" not in calls  # jsonpath_ng._ply.lex.lex: the lexer is reused too


def test_loading_jsonpath_ng_ext_and_printing_keep_the_native_route():
    import jsonpath_ng.ext  # noqa: F401 - subclasses jsonpath-ng's classes

    str(paths._read("a.b"))  # Child.__str__ imports jsonpath_ng.ext.filter
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        jsonpath_ng.parser.parse("a|b")  # writes nothing the reader relies on
    assert python_calls(paths._read, "a.b") == []


def test_reading_annotations_keeps_the_native_route(run_python):
    # In a fresh process: reading them may create them, which marks the classes changed.
    run_python(
        NATIVE_PROBE
        + """
import jsonpath_ng.jsonpath
for cls in (jsonpath_ng.jsonpath.Child, jsonpath_ng.jsonpath.JSONPath, jsonpath_ng.parser.JsonPathParser):
    cls.__annotations__
assert python_calls(paths._read, "a.b")[1] == []
"""
    )


@pytest.mark.parametrize(
    "patch",
    [
        lambda mp: mp.setattr(jsonpath_ng.parser, "Child", type("Mine", (jsonpath_ng.parser.Child,), {})),
        lambda mp: mp.setattr(
            jsonpath_ng.parser.Fields, "_compliant_constructor", classmethod(lambda cls, *names: ("made", names))
        ),
        lambda mp: mp.setattr(jsonpath_ng.parser.JSONPath, "extra", 1, raising=False),
        lambda mp: mp.setitem(jsonpath_ng.lexer.JsonPathLexer.reserved_words, "b", "WHERE"),
        lambda mp, original=isinstance: mp.setattr("builtins.isinstance", lambda *args: original(*args)),
    ],
)
def test_a_change_undone_turns_the_native_route_back_on(monkeypatch, patch):
    import jsonpath_ng.lexer

    before = outcome(paths._read, "a.b")
    patch(monkeypatch)
    assert outcome(paths._read, "a.b") == outcome(jsonpath_ng.parser.parse, "a.b")
    assert python_calls(paths._read, "a.b") != []
    monkeypatch.undo()
    assert python_calls(paths._read, "a.b") == []
    assert outcome(paths._read, "a.b") == before


# ---- the pool's state between calls ------------------------------------------------------


@pytest.mark.parametrize(
    "before",
    ["'unterminated", '"unterminated', "`unterminated", "a\n\n\n.~", "a\n'b", "a.", "'\\", "`x`"],
)
@pytest.mark.parametrize("after", ["~", "a\n.~", "a.", "a|b", "'x'\n|`this`", "'open"])
def test_a_pooled_read_leaves_nothing_for_the_next(before, after):
    outcome(paths._read, before)
    assert_same(after)


def test_the_pool_keeps_no_expression_alive():
    expression = paths._read("a|b")
    ref = weakref.ref(expression)
    del expression
    gc.collect()
    assert ref() is None


# ---- threads and nested calls --------------------------------------------------------------


THREAD_TEXTS = ["a|b", "a.", "x[1:2]|y", "'open", "a\n.b", "a.b[2].c", "$..c", "`this`|`parent`", "a&b.c", "~"]


def test_threads_share_the_pool_safely():
    expected = {text: outcome(jsonpath_ng.parser.parse, text)[0] for text in THREAD_TEXTS}
    failures = []
    start = threading.Barrier(8)

    def work(offset):
        start.wait()
        for i in range(60):
            text = THREAD_TEXTS[(offset + i) % len(THREAD_TEXTS)]
            try:
                result = paths._read(text)
            except Exception as error:  # noqa: BLE001
                got = ("raises", type(error), str(error))
            else:
                got = ("returns", shape(result), without_addresses(repr(result)), str(result))
            if got != expected[text]:
                failures.append((text, got))

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # switch threads inside PLY's Python code
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert failures == []


def test_a_call_nested_in_a_pooled_read_gets_a_parser_of_its_own():
    # A warning handler runs inside jsonpath-ng's parser, half-way through a
    # text; it reads other texts through the pool meanwhile.
    nested = []

    def handler(message, category, filename, lineno, file=None, line=None):
        if not nested:
            nested.append(outcome(paths._read, "x.y[1:2]|z")[0])
            nested.append(outcome(paths._read, "bad.")[0])
            nested.append(outcome(paths._read, "p.q")[0])

    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = handler
        result = paths._read("a.b[0]|c.d")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert shape(result) == shape(jsonpath_ng.parser.parse("a.b[0]|c.d"))
        assert nested == [outcome(jsonpath_ng.parser.parse, t)[0] for t in ["x.y[1:2]|z", "bad.", "p.q"]]


# ---- gates: a changed jsonpath-ng is read as it is now ---------------------------------------

NATIVE_PROBE = """
import sys
from orvel import paths
import jsonpath_ng.parser

def python_calls(function, *args):
    names = []
    sys.setprofile(lambda frame, event, arg: names.append(frame.f_code.co_qualname) if event == "call" else None)
    try:
        return function(*args), names
    finally:
        sys.setprofile(None)

def describe(value):
    if hasattr(value, "__dict__"):
        return (type(value).__qualname__, {k: describe(v) for k, v in vars(value).items()})
    return repr(value)
"""


@pytest.mark.parametrize(
    "change, check",
    [
        # A class rebound in the parser's namespace: jsonpath-ng's parser builds with it.
        (
            "class Mine(jsonpath_ng.parser.Fields): pass\njsonpath_ng.parser.Fields = Mine",
            "assert type(result.right) is Mine",
        ),
        # A class patched: its new constructor runs.
        (
            "jsonpath_ng.jsonpath.Fields._compliant_constructor = classmethod(lambda cls, *names: ('made', names))",
            "assert result.right == ('made', ('b',))",
        ),
        (
            "jsonpath_ng.jsonpath.Child.__init__ = lambda self, left, right: setattr(self, 'pair', (left, right))",
            "assert 'left' not in vars(result) and len(result.pair) == 2",
        ),
        # The base class patched.
        ("jsonpath_ng.jsonpath.JSONPath.__setattr__ = lambda self, n, v: object.__setattr__(self, n + '_', v)",
         "assert 'left_' in vars(result)"),
        # The reserved words changed in place.
        ("jsonpath_ng.lexer.JsonPathLexer.reserved_words['b'] = 'WHERE'", "assert result is None"),
        # jsonpath_ng.parser.parse itself replaced.
        ("jsonpath_ng.parser.parse = lambda text: ('mine', text)", "assert result == ('mine', 'a.b')"),
    ],
)
def test_a_change_to_jsonpath_ng_after_load_turns_the_native_route_off(run_python, change, check):
    code = NATIVE_PROBE + f"""
assert python_calls(paths._read, "a.b")[1] == []
import jsonpath_ng.jsonpath, jsonpath_ng.lexer
{change}
try:
    result, calls = python_calls(paths._read, "a.b")
except Exception as error:
    result, calls = None, ["raised " + type(error).__name__]
assert calls, "the native route still ran"
{check}
"""
    run_python(code)


@pytest.mark.parametrize(
    "change",
    [
        "import jsonpath_ng.jsonpath as j\nj.Child.__init__ = lambda self, left, right: setattr(self, 'pair', (left, right))",
        # Another release: jsonpath-ng's package beside metadata that names 1.17.0.
        "import importlib.util, os, sys, tempfile\n"
        "site = tempfile.mkdtemp()\n"
        "os.symlink(importlib.util.find_spec('jsonpath_ng').submodule_search_locations[0], os.path.join(site, 'jsonpath_ng'))\n"
        "os.mkdir(os.path.join(site, 'jsonpath_ng-1.17.0.dist-info'))\n"
        "with open(os.path.join(site, 'jsonpath_ng-1.17.0.dist-info', 'METADATA'), 'w') as f:\n"
        "    f.write('Metadata-Version: 2.1\\nName: jsonpath-ng\\nVersion: 1.17.0\\n')\n"
        "sys.path.insert(0, site)",
        "import jsonpath_ng.parser as p\nclass Mine(p.Index): pass\np.Index = Mine",
        # Something the reader would capture is missing: orvel.paths still loads.
        "import jsonpath_ng.parser as p\ndel p.IteratorToTokenStream",
    ],
)
def test_a_jsonpath_ng_changed_before_load_or_of_another_version_is_read_by_itself(run_python, change):
    code = (
        change
        + "\n"
        + NATIVE_PROBE
        + """
import warnings
warnings.simplefilter("ignore")
for text in ["a.b[2]", "a|b", "a."]:
    try:
        expected = describe(jsonpath_ng.parser.parse(text))
    except Exception as error:
        expected = (type(error), str(error))
    try:
        (result, calls) = python_calls(paths._read, text)
        got = describe(result)
    except Exception as error:
        got, calls = (type(error), str(error)), ["raised"]
    assert calls, text
    assert got == expected, (got, expected)
"""
    )
    run_python(code)

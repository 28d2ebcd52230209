"""paths.explain: the line that says why a path function found nothing."""

import copy
import inspect
import sys
import warnings

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from jsonpath_ng.ext.parser import parse as jsonpath_ext_parse
from jsonpath_ng.parser import parse as jsonpath_parse

from orvel import dict_ops, paths
from orvel.dict_ops import dict_find_all_path

# Each silent case of the README, with the line explain gives for it.
SILENT = [
    ({"a": 1}, "nope", "no key 'nope' in the dict at `data`"),
    ({"a": {"b": [1, 2, 3]}}, "a.b[7]", "index 7 out of range for the list of 3 at `a.b`"),
    ({"a": {"b": 1}}, "a.b.c", "`a.b` is an int, not a dict or list"),
    ({"a": 1}, "a.b", "`a` is an int, not a dict or list"),  # modify writes nothing below a scalar
    ({"name": "Ada"}, "nmae", "no key 'nmae' in the dict at `data`"),
    ('{"a": 1}', "a", "the data is a str, not a dict or list"),
    (None, "a", "the data is None, not a dict or list"),
    ({"a": None}, "a", None),  # a stored None is a match
    ({"a": None}, "b", "no key 'b' in the dict at `data`"),
    (
        {"a": None},
        "a[",
        "jsonpath-ng cannot read 'a[': Parse error near the end of string!",
    ),
    (
        {"s": [{"n": "a"}]},
        "s[?(@.n == 'a')].v",
        "jsonpath-ng cannot read \"s[?(@.n == 'a')].v\": Error on line 1, col 2: Unexpected character: ? "
        "(filters need the extended grammar: bind dict_ops.parse = paths.parse_ext)",
    ),
    (
        {"where": 1},
        "where",
        "jsonpath-ng cannot read 'where': Parse error at 1:0 near token where (WHERE) "
        "('where' is a word of jsonpath-ng's grammar: quote it, \"'where'\")",
    ),
    ({"where": 1}, "'where'", None),
    (
        {"größe": 1},
        "größe",
        "jsonpath-ng cannot read 'größe': Error on line 1, col 2: Unexpected character: ö "
        "(quote a key outside ASCII: \"'größe'\")",
    ),
    (
        {"a": {"größe": 1}},
        "a.größe.x",
        "jsonpath-ng cannot read 'a.größe.x': Error on line 1, col 4: Unexpected character: ö "
        "(quote a key outside ASCII: \"'größe'\")",
    ),
    ({"größe": 1}, "'größe'", None),
    (
        {"a": {"b": 1}},
        ["a", "b"],
        "the path is a list, not a text: write it as one text in jsonpath-ng's syntax, 'a.b'",
    ),
    (
        {"a": {"b": [1]}},
        ("a", "b", 0),
        "the path is a tuple, not a text: write it as one text in jsonpath-ng's syntax, 'a.b[0]'",
    ),
    ({"a": 1}, 7, "the path is an int, not a text"),
    (
        {"a": {"b": 1}},
        "a/b",
        "jsonpath-ng cannot read 'a/b': Error on line 1, col 1: Unexpected character: / "
        "(names are joined by dots, not slashes: 'a.b')",
    ),
    (
        {"0": 1, 0: "zero"},
        "[0]",
        "`data` is a dict, not a list, for the index [0] (its key 0 is an int: no path reaches a key that is not a str)",
    ),
    ({0: "zero"}, "0", "no key '0' in the dict at `data` (its key 0 is an int: no path reaches a key that is not a str)"),
    ({"a": []}, "a[*]", "the list at `a` is empty"),
    ({"a": {}}, "a.*", "the dict at `a` is empty"),
    ({"a": [1, 2]}, "a[5:]", "`[5:]` takes nothing from the list of 2 at `a`"),
    ({"a": {"b": {}}}, "a..c", "nothing below `a` matches `c`"),
    (
        {"a": [{"c": 1}, {"c": 2}, {"c": 3}]},
        "a[*].d",
        "no key 'd' in the dict at `a[0]`; at the 2 other matches of `a.*` nothing matches either",
    ),
    ({"a": [{"c": 1}, {"d": 2}]}, "a[*].d", None),
    ({"a": [[1]]}, "a[0][3]", "index 3 out of range for the list of 1 at `a[0]`"),
    ({"a": {"b 1": {}}}, "a.'b 1'.c", "no key 'c' in the dict at `a.'b 1'`"),
    ({"a": {"b": 1}}, "$.a.b", None),
]


@pytest.mark.parametrize(("data", "path", "line"), SILENT)
def test_each_silent_case_gets_its_line(data, path, line):
    assert paths.explain(data, path) == line


@pytest.mark.parametrize(("data", "path", "line"), SILENT)
def test_a_line_comes_exactly_when_the_lookup_finds_nothing(data, path, line):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert (line is None) == bool(dict_find_all_path(data, path))


def test_the_grammar_is_the_one_dict_ops_parse_reads(monkeypatch):
    data = {"s": [{"n": "a", "v": 1}]}
    filtered = "s[?n == 'b'].v"
    assert paths.explain(data, filtered).startswith("jsonpath-ng cannot read")
    for extended in (paths.parse_ext, jsonpath_ext_parse, lambda text: jsonpath_ext_parse(text)):
        monkeypatch.setattr(dict_ops, "parse", extended)
        assert paths.explain(data, filtered) == "nothing in the list at `s` passes the filter `[?n == 'b']`"
        assert paths.explain(data, "s[?n == 'a'].v") is None
        assert paths.explain(data, "s[?n == 'a'].w") == "no key 'w' in the dict at `s[0]`"
    for base in (paths.parse, jsonpath_parse):
        monkeypatch.setattr(dict_ops, "parse", base)
        assert "filters need the extended grammar" in paths.explain(data, filtered)
    # A name the extended grammar reads as a word is a field in neither (the hint is about the base words).
    monkeypatch.setattr(dict_ops, "parse", paths.parse_ext)
    assert paths.explain({"a": {"len": 1}}, "a.`len`") is None


def test_a_raising_lookup_is_named_with_its_step():
    class Refusing(dict):
        def get(self, key, default=None):
            raise LookupError("refused")

    assert paths.explain({"a": Refusing(b=1)}, "a.b") == "jsonpath-ng raised LookupError: refused reading `b` at `a`"


def test_explaining_reads_nothing_afresh_into_the_caches_and_warns_nothing():
    kept = paths._cache_info()[0]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert paths.explain({"a": 1, "b": 2}, "a | c") is None
        assert paths.explain({"a": 1}, "x | y") == "`x | y` matches nothing in the dict at `data`"
    assert paths._cache_info()[0] == kept


def test_the_walk_shows_the_warnings_of_the_datas_own_code():
    class Warning(dict):
        def get(self, key, default=None):
            warnings.warn("from the data", UserWarning)
            return super().get(key, default)

    with pytest.warns(UserWarning, match="from the data"):
        assert paths.explain({"a": Warning(b=1)}, "a.c") == "no key 'c' in the dict at `a`"


def test_help_teaches_something():
    for function in (paths.parse, paths.parse_ext, paths.explain):
        first, blank, *rest = function.__doc__.split("\n")
        assert first == f"{function.__name__}{inspect.signature(function)}"
        assert blank == "" and len(" ".join(rest)) > 200
    assert "paths.parse" in paths.Expression.__doc__ and len(paths.Expression.__doc__) > 200


def test_importing_paths_does_not_import_the_explainer(run_python):
    run_python(
        """
        import sys
        import orvel.paths as paths
        assert "orvel._explain" not in sys.modules
        assert paths.explain({}, "a") == "no key 'a' in the dict at `data`"
        assert "orvel._explain" in sys.modules
        """
    )


# ---- whatever the input ---------------------------------------------------------------


class RaisingEq(str):
    """Equal in hash to 'a', raising when compared: a dict lookup of 'a' meets it."""

    def __hash__(self):
        return hash("a")

    def __eq__(self, other):
        raise ValueError("no comparing")


class BadMessage(Exception):
    def __str__(self):
        raise RuntimeError("no message")


class RaisingLen(list):
    def __len__(self):
        raise BadMessage


class Odd:
    def __repr__(self):
        raise RuntimeError("no repr")

    def __eq__(self, other):
        raise RuntimeError("no eq")

    __hash__ = object.__hash__


def deep(levels):
    data = {}
    for _ in range(levels):
        data = {"a": data}
    return data


HOSTILE = [
    ({RaisingEq("x"): 1}, "a"),
    ({"a": RaisingLen([1])}, "a[0]"),
    ({"a": Odd()}, "a.b"),
    ({"a": [Odd()]}, "a[*].b"),
    (Odd(), "a"),
    (deep(sys.getrecursionlimit() * 3), "$..x"),
    ({}, "a." * 20000 + "a"),
    ({}, "[" * 5000),
    ({}, None),
    ({}, b"a.b"),
    ({}, Odd()),
    ({}, ["a", Odd()]),
    ({}, "\x00\ud800"),
    ({}, "a.`sub(/x/, y)`"),
    (["x"], "[*].`len`"),
]


@pytest.mark.parametrize(("data", "path"), HOSTILE, ids=range(len(HOSTILE)))
@pytest.mark.parametrize("bound", ["default", "parse_ext"])
def test_whatever_the_input_it_gives_a_line_or_none(data, path, bound, monkeypatch):
    if bound == "parse_ext":
        monkeypatch.setattr(dict_ops, "parse", paths.parse_ext)
    line = paths.explain(data, path)
    assert line is None or (type(line) is str and line and "\n" not in line)


def test_a_raising_comparison_is_named_not_raised():
    assert paths.explain({RaisingEq("x"): 1}, "a") == "jsonpath-ng raised ValueError: no comparing reading `a` at `data`"
    assert paths.explain({"a": RaisingLen([1])}, "a[0]") == "jsonpath-ng raised BadMessage reading `[0]` at `a`"


JSON = st.recursive(
    st.none() | st.booleans() | st.integers(-3, 3) | st.sampled_from(["a", "b", "", "größe"]),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.sampled_from(["a", "b", "c", "where", "0"]), inner, max_size=3),
    max_leaves=12,
)
TEXTS = st.text(alphabet="abc0123[]*.:$'?@=<>!|&,-/ö`", max_size=12)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(data=JSON, path=TEXTS | st.lists(st.sampled_from(["a", "b", 0]), max_size=3))
def test_a_line_exactly_when_nothing_is_found_and_the_data_is_left_as_it_was(data, path):
    before = copy.deepcopy(data)
    line = paths.explain(data, path)
    assert data == before
    assert line is None or (type(line) is str and "\n" not in line)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        found = dict_find_all_path(data, path)
    assert (line is None) == bool(found), (line, found)

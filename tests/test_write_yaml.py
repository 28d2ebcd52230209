"""dict_write_yaml against the installed PyYAML."""

import io
import json
import locale
import types

import pytest
import yaml

import orvel.dict_ops as dict_ops
from orvel.dict_ops import dict_write_yaml

# The function's own formatting choices; PyYAML's defaults differ in several.
DEFAULTS = {
    "default_style": "",
    "default_flow_style": False,
    "canonical": False,
    "indent": 2,
    "allow_unicode": True,
    "encoding": None,
    "sort_keys": False,
}


def dumped_straight(x, path, mode="w", **options):
    """What dumping into the opened file itself writes."""
    options = DEFAULTS | options
    with open(path, mode, encoding=options["encoding"]) as stream:
        yaml.dump(x, stream, **options)
    return path.read_bytes()


@pytest.fixture
def old_file(tmp_path):
    path = tmp_path / "old.yaml"
    path.write_text("old: 1\n")
    return path


def test_mapping_keys_in_their_order_in_block_style(tmp_path):
    path = tmp_path / "out.yaml"
    assert dict_write_yaml({"b": 1, "a": [1, 2]}, path) is None
    assert path.read_text() == "b: 1\na:\n- 1\n- 2\n"


def test_characters_outside_ascii_stand_as_themselves(tmp_path):
    path = tmp_path / "out.yaml"
    dict_write_yaml({"name": "Zoë", "city": "Kraków", "word": "ключ"}, str(path))
    text = "name: Zoë\ncity: Kraków\nword: ключ\n"
    assert path.read_bytes() == text.encode(locale.getpreferredencoding(False))


@pytest.mark.parametrize(
    ("value", "options"),
    [
        ({"b": ["é", 2], "a": {"c": None}}, {}),
        ({"b": ["é", 2], "a": {"c": None}}, {"encoding": "utf-16"}),
        ({"b": ["é", 2], "a": {"c": None}}, {"encoding": "latin-1"}),
        ({"b": ["é", 2], "a": {"c": None}}, {"encoding": "utf-8-sig"}),
        ({"b": ["é", 2], "a": {"c": None}}, {"indent": 4}),
        ({"b": ["é", 2], "a": {"c": None}}, {"sort_keys": True}),
        ({"b": ["é", 2], "a": {"c": None}}, {"allow_unicode": False}),
        ({"b": ["é", 2], "a": {"c": None}}, {"default_flow_style": True}),
        ({"b": ["é", 2], "a": {"c": None}}, {"default_flow_style": None}),
        ({"b": ["é", 2], "a": {"c": None}}, {"canonical": True}),
        ({"b": ["é", 2], "a": {"c": None}}, {"default_style": '"'}),
        ("line one\nline two " * 20, {}),
        ([{"k": list(range(30))}] * 3, {"indent": 3}),
    ],
)
def test_the_file_holds_exactly_what_a_straight_dump_writes(tmp_path, value, options):
    written, straight = tmp_path / "written.yaml", tmp_path / "straight.yaml"
    assert dict_write_yaml(value, written, **options) is None
    assert written.read_bytes() == dumped_straight(value, straight, **options)


def test_an_explicit_encoding_reaches_the_file(tmp_path):
    path = tmp_path / "out.yaml"
    dict_write_yaml({"k": "café"}, path, encoding="utf-16")
    data = path.read_bytes()
    assert data.startswith(b"\xff\xfe") and data.decode("utf-16") == "k: café\n"
    dict_write_yaml({"k": "café"}, path, encoding="latin-1")
    assert path.read_bytes() == b"k: caf\xe9\n"


def test_overriding_one_option_keeps_the_functions_defaults_for_the_others(tmp_path):
    value = {"b": ["é"], "a": {"c": 1}}
    path = tmp_path / "out.yaml"
    dict_write_yaml(value, path, indent=4)
    assert path.read_text(encoding="locale") == "b:\n- é\na:\n    c: 1\n"
    assert path.read_text(encoding="locale") != yaml.dump(value, indent=4)


def test_dump_gets_the_value_and_the_seven_options_and_the_file_is_untouched_meanwhile(monkeypatch, old_file):
    calls = []

    def dump(*args, **kwargs):
        calls.append((args, kwargs, old_file.read_bytes()))
        return yaml.dump(*args, **kwargs)

    monkeypatch.setattr(dict_ops, "yaml", types.SimpleNamespace(dump=dump))
    value = {"a": [1]}
    encoding = "".join(["utf", "-16"])  # an object of its own
    dict_write_yaml(value, old_file, "w", "", None, False, 3, False, encoding, True)
    [(args, kwargs, content)] = calls
    assert args[0] is value and len(args) == 2
    assert list(kwargs) == list(DEFAULTS)
    assert kwargs == DEFAULTS | {"default_flow_style": None, "indent": 3, "allow_unicode": False,
                                 "encoding": "utf-16", "sort_keys": True}
    assert kwargs["encoding"] is encoding
    assert content == b"old: 1\n"  # the file was not opened before the text was made
    assert old_file.read_bytes().decode("utf-16") == "a: [1]\n"


@pytest.mark.parametrize("mode", ["w", "a", "x"])
def test_without_yaml_nothing_is_opened(monkeypatch, tmp_path, mode):
    monkeypatch.delattr(dict_ops, "yaml")
    path = tmp_path / "out.yaml"
    with pytest.raises(NameError, match="^name 'yaml' is not defined$"):
        dict_write_yaml({"a": 1}, path, mode)
    assert not path.exists()


@pytest.mark.parametrize("mode", ["w", "a"])
def test_a_value_that_cannot_be_represented_leaves_the_old_content(old_file, mode):
    value = {"g": (i for i in range(3))}
    with pytest.raises(Exception) as expected:
        yaml.dump(value, io.StringIO())
    with pytest.raises(type(expected.value)):
        dict_write_yaml(value, old_file, mode)
    assert old_file.read_text() == "old: 1\n"


def test_append_mode_adds_the_text_after_the_old_content(old_file):
    assert dict_write_yaml({"new": [1]}, old_file, "a") is None
    assert old_file.read_text() == "old: 1\nnew:\n- 1\n"


def test_append_mode_with_utf16_writes_no_second_byte_order_mark(tmp_path):
    written, straight = tmp_path / "written.yaml", tmp_path / "straight.yaml"
    for path in (written, straight):
        path.write_text("old: 1\n", encoding="utf-16")
    dict_write_yaml({"k": "é"}, written, "a", encoding="utf-16")
    assert written.read_bytes() == dumped_straight({"k": "é"}, straight, "a", encoding="utf-16")
    assert written.read_bytes().decode("utf-16") == "old: 1\nk: é\n"


def test_exclusive_mode_refuses_an_existing_file(old_file, tmp_path):
    with pytest.raises(FileExistsError):
        dict_write_yaml({"a": 1}, old_file, "x")
    assert old_file.read_text() == "old: 1\n"
    dict_write_yaml({"a": 1}, tmp_path / "new.yaml", "x")
    assert (tmp_path / "new.yaml").read_text() == "a: 1\n"


@pytest.mark.parametrize(
    ("where", "mode", "encoding", "error"),
    [
        ("missing/out.yaml", "w", None, FileNotFoundError),
        ("out.yaml", "q", None, ValueError),
        ("out.yaml", "wb", "utf-8", ValueError),
        ("old.yaml", "w", "no-such-codec", LookupError),  # found out before the file is opened
        ("old.yaml", "r", None, io.UnsupportedOperation),  # opened, the write fails
        ("old.yaml", "rb", None, io.UnsupportedOperation),
        ("out.yaml", "wb", None, TypeError),  # text into a binary file
    ],
)
def test_errors_of_open_and_write_reach_the_caller(tmp_path, old_file, where, mode, encoding, error):
    with pytest.raises(error):
        dict_write_yaml({"a": 1}, tmp_path / where, mode, encoding=encoding)
    assert old_file.read_text() == "old: 1\n"


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        (({"a": 1},), {}, r"takes at least 2 positional arguments \(1 given\)"),
        (({"a": 1}, "{path}", "w", "", False, False, 2, True, None, False, "extra"), {},
         r"takes at most 10 positional arguments \(11 given\)"),
        (({"a": 1}, "{path}"), {"indnet": 4}, "unexpected keyword argument 'indnet'"),
        (({"a": 1}, "{path}"), {"x": 1}, "multiple values for keyword argument 'x'"),
    ],
)
def test_wrong_arguments_raise_before_any_file_is_made(tmp_path, args, kwargs, message):
    path = str(tmp_path / "out.yaml")
    args = tuple(path if arg == "{path}" else arg for arg in args)
    with pytest.raises(TypeError, match=message):
        dict_write_yaml(*args, **kwargs)
    assert list(tmp_path.iterdir()) == []


# The module takes the builtin `open` once while it loads, so watching it
# needs a fresh interpreter where it is replaced before that.
WATCHED_OPEN = r"""
import builtins, io, json, sys, types
import yaml, jsonpath_ng.parser

events, files = [], []
real_open = builtins.open

def watched_open(*args, **kwargs):
    events.append(["open", [str(a) for a in args], kwargs])
    files.append(real_open(*args, **kwargs))
    return files[-1]

builtins.open = watched_open
import orvel.dict_ops as dict_ops
builtins.open = real_open
open = real_open

def dump(*args, **kwargs):
    events.append(["dump"])
    return yaml.dump(*args, **kwargs)

dict_ops.yaml = types.SimpleNamespace(dump=dump)

import orvel._writing as writing
for name in ("replace_text", "append_text"):
    def watched(path, text, encoding, _real=getattr(writing, name), _name=name):
        events.append([_name, str(path), encoding])
        return _real(path, text, encoding)
    setattr(writing, name, watched)
real_open("old.yaml", "w").write("old: 1\n")
cases = {
    "ok": ({"a": 1}, "ok.yaml", "w", "utf-8"),
    "appended": ({"b": 2}, "ok.yaml", "a", None),
    "exclusive": ({"a": 1}, "new.yaml", "x", None),
    "unrepresentable": ({"g": (i for i in ())}, "gen.yaml", "w", None),
    "write fails": ({"a": 1}, "old.yaml", "r", None),
    "encode fails": ({"a": "ключ"}, "latin.yaml", "w", "latin-1"),
}
report = {}
for name, (value, path, mode, encoding) in cases.items():
    del events[:], files[:]
    try:
        dict_ops.dict_write_yaml(value, path, mode, encoding=encoding)
        error = None
    except BaseException as e:
        error = type(e).__name__
    report[name] = {"events": events[:], "closed": [f.closed for f in files], "error": error}
print(json.dumps(report))
"""


def test_the_text_is_made_before_open_and_the_file_is_always_closed(run_python):
    report = json.loads(run_python(WATCHED_OPEN).stdout)
    # "w" and "a" write as str_write_file does, the others through open.
    assert report["ok"] == {"events": [["dump"], ["replace_text", "ok.yaml", "utf-8"]], "closed": [], "error": None}
    assert report["appended"] == {"events": [["dump"], ["append_text", "ok.yaml", None]], "closed": [], "error": None}
    assert report["exclusive"] == {
        "events": [["dump"], ["open", ["new.yaml", "x"], {"encoding": None}]],
        "closed": [True],
        "error": None,
    }
    assert report["unrepresentable"]["events"] == [["dump"]]
    assert report["unrepresentable"]["error"] is not None
    assert report["write fails"] == {
        "events": [["dump"], ["open", ["old.yaml", "r"], {"encoding": None}]],
        "closed": [True],
        "error": "UnsupportedOperation",
    }
    # Text that the file's encoding cannot hold is found out before opening.
    assert report["encode fails"] == {"events": [["dump"]], "closed": [], "error": "UnicodeEncodeError"}


# The C locale outside the UTF-8 mode encodes files in ASCII. A write that
# cannot be encoded raises what writing the text to the file itself raises,
# before the file is opened, so the old content stays; in the UTF-8 mode the
# same call writes UTF-8, as open does.
LOCALE_WRITE = r"""
import json
from orvel.dict_ops import dict_write_yaml

def outcome(write):
    with open("old.yaml", "w", encoding="utf-8") as file:
        file.write("old: 1\n")
    try:
        write()
        error = None
    except Exception as e:
        error = type(e).__name__
    with open("old.yaml", encoding="utf-8") as file:
        return [error, file.read()]

def straight():
    with open("old.yaml", MODE) as file:
        file.write("name: Zo\u00eb\n")

print(json.dumps({
    "orvel": outcome(lambda: dict_write_yaml({"name": "Zo\u00eb"}, "old.yaml", MODE)),
    "straight": outcome(straight),
}))
"""


@pytest.mark.parametrize(
    ("utf8_mode", "mode", "written"),
    [
        ("0", "w", ["UnicodeEncodeError", "old: 1\n"]),
        ("0", "a", ["UnicodeEncodeError", "old: 1\n"]),
        ("1", "w", [None, "name: Zoë\n"]),
        ("1", "a", [None, "old: 1\nname: Zoë\n"]),
    ],
)
def test_text_the_locale_cannot_encode_leaves_the_file_as_it_was(run_python, utf8_mode, mode, written):
    child = run_python(LOCALE_WRITE.replace("MODE", repr(mode)), env={"LC_ALL": "C", "PYTHONUTF8": utf8_mode})
    result = json.loads(child.stdout)
    assert result["orvel"] == written
    assert result["straight"][0] == written[0]  # the class that the file's own write raises

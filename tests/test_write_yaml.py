"""dict_write_yaml against the installed PyYAML."""

import errno
import io
import json
import locale
import os
import pickle
import pwd
import shutil
import stat
import subprocess
import sys
import tempfile
import types
import warnings
from pathlib import Path

import pytest
import yaml

import orvel.dict_ops as dict_ops
from orvel.dict_ops import dict_write_yaml
from orvel.function import str_write_file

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
    def watched(path, text, encoding, open_file, _real=getattr(writing, name), _name=name):
        events.append([_name, str(path), encoding, open_file is watched_open])
        return _real(path, text, encoding, open_file)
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
    # "w" and "a" write as str_write_file does, with the open taken at load:
    # "w" opens a temporary file's descriptor, "a" the file itself.
    [dump, replace, (opened, [fd, mode], options)] = report["ok"]["events"]
    assert [dump, replace] == [["dump"], ["replace_text", "ok.yaml", "utf-8", True]]
    assert [opened, fd.isdigit(), mode, options] == ["open", True, "w", {"encoding": "utf-8"}]
    assert report["ok"]["closed"] == [True] and report["ok"]["error"] is None
    assert report["appended"] == {
        "events": [["dump"], ["append_text", "ok.yaml", None, True], ["open", ["ok.yaml", "a"], {"encoding": None}]],
        "closed": [True],
        "error": None,
    }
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


# ---- a write that fails part-way keeps the old content ------------------------------

def yaml_writer(path, rows, mode):
    dict_write_yaml(rows, path, mode)


def text_writer(path, rows, mode):
    from orvel.function import str_write_file

    str_write_file(path, yaml.dump(rows), mode)


WRITERS = {"dict_write_yaml": yaml_writer, "str_write_file": text_writer}

# A limit on the size of the files that the child may write stands for a
# full disk: the write fails part-way with EFBIG (the interpreter ignores
# SIGXFSZ). The old file is smaller than the limit, the new text larger.
FILE_SIZE_LIMIT = r"""
import json, os, resource, yaml
from orvel.dict_ops import dict_write_yaml
from orvel.function import str_write_file

rows = [{"id": i, "name": f"row {i}", "tags": ["a", "b"]} for i in range(5000)]
resource.setrlimit(resource.RLIMIT_FSIZE, (32 * 1024, 32 * 1024))
try:
    if writer == "dict_write_yaml":
        dict_write_yaml(rows, "old.yaml", mode)
    else:
        str_write_file("old.yaml", yaml.dump(rows), mode)
    outcome = None
except OSError as error:
    outcome = [type(error).__name__, error.errno, error.filename, str(error)]
print(json.dumps(outcome))
"""


@pytest.mark.parametrize("mode", ["w", "a"])
@pytest.mark.parametrize("writer", WRITERS)
def test_a_write_cut_short_by_a_full_disk_keeps_the_old_file(run_python, tmp_path, writer, mode):
    old = yaml.dump([{"id": i, "name": f"old {i}"} for i in range(100)]).encode()
    (tmp_path / "old.yaml").write_bytes(old)
    (tmp_path / "old.yaml").chmod(0o640)
    outcome = json.loads(run_python(f"writer, mode = {writer!r}, {mode!r}\n" + FILE_SIZE_LIMIT).stdout)
    assert outcome == ["OSError", errno.EFBIG, "old.yaml", "[Errno 27] File too large: 'old.yaml'"]
    assert (tmp_path / "old.yaml").read_bytes() == old  # "a": cut back to its length
    assert stat.S_IMODE((tmp_path / "old.yaml").stat().st_mode) == 0o640
    assert sorted(os.listdir(tmp_path)) == ["old.yaml"]


# str_write_file's open is the builtin at the time of the call, which can be
# replaced here; dict_write_yaml appends the same way (orvel._writing), with
# the open it took while it loaded (the file-size limit above stops both).
def test_an_interrupted_append_is_cut_back(monkeypatch, tmp_path):
    path = tmp_path / "log.yaml"
    path.write_text("old: 1\n")
    real_write = io.TextIOWrapper.write

    class Interrupted(io.TextIOWrapper):
        def write(self, text):
            real_write(self, text)
            self.flush()  # the text is in the file
            raise KeyboardInterrupt

    import builtins

    real_open = builtins.open
    monkeypatch.setattr(builtins, "open", lambda *a, **k: Interrupted(real_open(*a, **k).detach(), **_wrapping(k)))
    with pytest.raises(KeyboardInterrupt):
        text_writer(path, {"new": [1, 2]}, "a")
    monkeypatch.undo()
    assert path.read_text() == "old: 1\n"


def _wrapping(kwargs):
    encoding = kwargs.get("encoding")
    return {"encoding": io.text_encoding(encoding) if encoding is None else encoding}


@pytest.mark.parametrize("mode", ["w", "a"])
@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("kind", [str, Path, os.fsencode])
def test_an_error_about_the_file_names_the_callers_path(tmp_path, writer, mode, kind):
    path = kind(str(tmp_path / "missing" / "x.yaml"))
    with pytest.raises(FileNotFoundError) as raised:
        WRITERS[writer](path, {"a": 1}, mode)
    assert raised.value.filename == os.fspath(path) and raised.value.filename2 is None
    assert str(raised.value) == f"[Errno 2] No such file or directory: {os.fspath(path)!r}"
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    ("patch", "error"),
    [
        ("replace", OSError(errno.EIO, "Input/output error", "/somewhere/.x.yaml.0123abcd.tmp", "/somewhere/x.yaml")),
        ("fsync", OSError(errno.ENOSPC, "No space left on device")),
    ],
)
@pytest.mark.parametrize("writer", WRITERS)
def test_a_failed_replacement_names_the_callers_path_and_leaves_nothing(monkeypatch, tmp_path, old_file, writer,
                                                                        patch, error):
    def fail(*args, **kwargs):
        raise error

    monkeypatch.setattr(os, patch, fail)
    with pytest.raises(OSError) as raised:
        WRITERS[writer](str(old_file), {"new": 1}, "w")
    monkeypatch.undo()
    assert raised.value is error and error.filename == str(old_file) and error.filename2 is None
    assert old_file.read_text() == "old: 1\n"
    assert sorted(os.listdir(tmp_path)) == ["old.yaml"]


# ---- what the replacement keeps ---------------------------------------------------------

@pytest.mark.parametrize("mode", [0o600, 0o640, 0o604, 0o755])
def test_a_replaced_file_keeps_its_permission_bits(old_file, mode):
    old_file.chmod(mode)
    dict_write_yaml({"new": 1}, old_file)
    assert stat.S_IMODE(old_file.stat().st_mode) == mode
    assert old_file.read_text() == "new: 1\n"


def test_a_new_file_gets_the_bits_open_gives(tmp_path):
    old = os.umask(0o027)
    try:
        dict_write_yaml({"new": 1}, tmp_path / "new.yaml")
    finally:
        os.umask(old)
    assert stat.S_IMODE((tmp_path / "new.yaml").stat().st_mode) == 0o640


def test_a_symbolic_link_is_followed_and_stays(tmp_path, old_file):
    link = tmp_path / "link.yaml"
    link.symlink_to(old_file.name)
    dict_write_yaml({"new": 1}, link)
    assert link.is_symlink() and os.readlink(link) == old_file.name
    assert old_file.read_text() == "new: 1\n"
    assert sorted(os.listdir(tmp_path)) == ["link.yaml", "old.yaml"]


@pytest.mark.parametrize("write, old, expected", [
    (lambda path: dict_write_yaml({"new": 1}, path), "old: 1\n", "new: 1\n"),
    (lambda path: str_write_file(path, "new text"), "old", "new text"),
], ids=["dict_write_yaml", "str_write_file"])
def test_the_replacement_is_complete_on_disk_before_the_rename(tmp_path, monkeypatch, write, old, expected):
    path = tmp_path / "old.yaml"
    path.write_text(old)
    events = []
    real_fsync, real_replace = os.fsync, os.replace

    def fsync(fd):
        events.append("fsync")
        real_fsync(fd)

    def replace(src, dst):
        # Until the rename, readers see the whole old file; the temporary one is
        # complete and beside it.
        events.append("replace")
        assert path.read_text() == old and Path(src).read_text() == expected
        assert Path(src).parent == tmp_path.resolve() and Path(dst) == path.resolve()
        real_replace(src, dst)

    monkeypatch.setattr(os, "fsync", fsync)
    monkeypatch.setattr(os, "replace", replace)
    write(path)
    assert events[:2] == ["fsync", "replace"]
    assert path.read_text() == expected


def test_a_file_descriptor_is_written_in_place(tmp_path):
    path = tmp_path / "out.yaml"
    fd = os.open(path, os.O_WRONLY | os.O_CREAT)
    dict_write_yaml({"a": 1}, fd)  # open(fd, "w") closes it, as before
    with pytest.raises(OSError):
        os.fstat(fd)
    assert path.read_text() == "a: 1\n"


# ---- a writable file in a directory that refuses new files ------------------------------

def run_where_permissions_bind(function):
    """function()'s result, run where permission bits bind: in this process,
    or, for root (whom they do not bind), in a forked child that gives up
    root for the user nobody before it runs."""
    if os.geteuid() != 0:
        return function()
    try:
        nobody = pwd.getpwnam("nobody")
    except KeyError:
        pytest.skip("root, and no user nobody to run as")
    read_end, write_end = os.pipe()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork() beside the suite's threads
        pid = os.fork()
    if pid == 0:  # the child: never returns into pytest
        status = 1
        try:
            os.setgroups([])
            os.setgid(nobody.pw_gid)
            os.setuid(nobody.pw_uid)
            try:
                result = ("ok", function())
            except BaseException as error:
                result = ("error", error)
            with os.fdopen(write_end, "wb") as pipe:
                pickle.dump(result, pipe)
            status = 0
        finally:
            os._exit(status)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        data = pipe.read()
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0 and data, "the unprivileged child failed"
    kind, value = pickle.loads(data)
    if kind == "error":
        raise value
    return value


@pytest.fixture
def read_only_directory():
    """A directory that refuses new files, reachable by nobody, holding
    `open.yaml` (writable by all) and `locked.yaml` (writable by none)."""
    directory = Path(tempfile.mkdtemp(prefix="orvel-read-only-"))
    (directory / "open.yaml").write_text("old: 1\n")
    (directory / "open.yaml").chmod(0o666)
    (directory / "locked.yaml").write_text("old: 1\n")
    (directory / "locked.yaml").chmod(0o444)
    directory.chmod(0o555)
    yield directory
    directory.chmod(0o755)
    shutil.rmtree(directory)


@pytest.mark.parametrize("writer", WRITERS)
def test_a_writable_file_in_a_read_only_directory_is_written_in_place(read_only_directory, writer):
    path = read_only_directory / "open.yaml"
    inode = path.stat().st_ino
    assert run_where_permissions_bind(lambda: WRITERS[writer](str(path), {"new": 1}, "w")) is None
    assert path.read_text() == "new: 1\n" and path.stat().st_ino == inode
    assert sorted(os.listdir(read_only_directory)) == ["locked.yaml", "open.yaml"]


@pytest.mark.parametrize(("name", "error"), [("locked.yaml", PermissionError), ("new.yaml", PermissionError)])
@pytest.mark.parametrize("mode", ["w", "a"])
@pytest.mark.parametrize("writer", WRITERS)
def test_a_read_only_directory_refuses_what_open_refuses(read_only_directory, writer, mode, name, error):
    path = str(read_only_directory / name)
    with pytest.raises(error) as raised:
        run_where_permissions_bind(lambda: WRITERS[writer](path, {"new": 1}, mode))
    assert raised.value.filename == path
    assert sorted(os.listdir(read_only_directory)) == ["locked.yaml", "open.yaml"]
    assert (read_only_directory / "locked.yaml").read_text() == "old: 1\n"


# ---- what open(path, "w") opens, open's errors ------------------------------------------

@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("name", ["l/../x.yaml", "abs/./x.yaml", "l/../../sub/x.yaml", "sub//deep/../x.yaml"])
def test_the_file_replaced_is_the_one_open_writes(monkeypatch, tmp_path, writer, name):
    # A link is followed before the ".." after it, as the kernel follows it.
    (tmp_path / "sub" / "deep").mkdir(parents=True)
    (tmp_path / "l").symlink_to("sub/deep")
    (tmp_path / "abs").symlink_to(tmp_path / "sub")
    monkeypatch.chdir(tmp_path)
    with open(name, "w") as file:
        file.write("old: 1\n")
    [written] = [path for path in tmp_path.rglob("*.yaml")]
    WRITERS[writer](name, {"new": 1}, "w")
    assert written.read_text() == "new: 1\n" and list(tmp_path.rglob("*.yaml")) == [written]
    assert sorted(os.listdir(written.parent)) == (["deep", "x.yaml"] if written.parent.name == "sub" else ["x.yaml"])


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("name", ["missing/../x.yaml", "x.yaml/", "file/x.yaml", ".", "loop", "loop/x.yaml"])
def test_a_name_that_open_refuses_gets_opens_error_and_makes_nothing(monkeypatch, tmp_path, writer, name):
    (tmp_path / "file").write_text("old")
    (tmp_path / "loop").symlink_to("loop")
    monkeypatch.chdir(tmp_path)
    with pytest.raises(OSError) as expected:
        open(name, "w")
    with pytest.raises(OSError) as raised:
        WRITERS[writer](name, {"new": 1}, "w")
    assert type(raised.value) is type(expected.value) and raised.value.errno == expected.value.errno
    assert raised.value.filename == name
    assert sorted(os.listdir(tmp_path)) == ["file", "loop"] and (tmp_path / "file").read_text() == "old"


@pytest.mark.parametrize("mode", ["w", "a"])
@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("kind", [str, os.fsencode])
def test_a_nul_in_the_path_gets_opens_error(tmp_path, writer, mode, kind):
    path = kind(str(tmp_path / "x\0.yaml"))
    with pytest.raises(ValueError) as expected:
        open(path, mode)
    with pytest.raises(ValueError) as raised:
        WRITERS[writer](path, {"new": 1}, mode)
    assert str(raised.value) == str(expected.value) == "embedded null byte"
    assert os.listdir(tmp_path) == []


# ---- a descriptor's link: /dev/stdout, /dev/fd/N, /proc/self/fd/N -----------------------

needs_fd_links = pytest.mark.skipif(
    not (os.path.islink("/dev/fd") and os.path.isdir("/proc/self/fd")),
    reason="no /dev/fd linked to /proc/self/fd here",
)


@needs_fd_links
@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("through", ["/proc/self/fd/{fd}", "/dev/fd/{fd}", "link to /dev/fd/{fd}", "/proc/self/cwd/old.yaml"])
def test_a_path_through_proc_writes_the_file_in_place(monkeypatch, tmp_path, old_file, writer, through):
    # A rename over the file that the link names would leave the descriptor
    # with the old inode: its file must stay the file written.
    with open(old_file, "r+") as held:
        fd = held.fileno()
        if through.startswith("link"):
            path = tmp_path / "link"
            path.symlink_to(through.removeprefix("link to ").format(fd=fd))
        elif "cwd" in through:
            monkeypatch.chdir(tmp_path)
            path = through
        else:
            path = through.format(fd=fd)
        inode = os.fstat(fd).st_ino
        WRITERS[writer](str(path), {"new": 1}, "w")
        assert os.fstat(fd).st_ino == old_file.stat().st_ino == inode
        assert held.read() == "new: 1\n"
    assert sorted(os.listdir(tmp_path)) == sorted(["old.yaml"] + (["link"] if through.startswith("link") else []))


WRITE_TO_STDOUT = r"""
import sys
from orvel.dict_ops import dict_write_yaml
from orvel.function import str_write_file

write = {
    "open": lambda path: open(path, "w").write("a: 1\n"),
    "dict_write_yaml": lambda path: dict_write_yaml({"a": 1}, path),
    "str_write_file": lambda path: str_write_file(path, "a: 1\n"),
}[sys.argv[1]]
print("before", flush=True)
write(sys.argv[2])
print("after", flush=True)
"""


@needs_fd_links
@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("path", ["/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"])
def test_writing_to_stdout_redirected_to_a_file_or_a_pipe_is_what_open_writes(tmp_path, writer, path):
    def run(how, stdout):
        return subprocess.run([sys.executable, "-c", WRITE_TO_STDOUT, how, path], stdout=stdout,
                              stderr=subprocess.PIPE, text=True, timeout=120, check=True)

    # Redirected to a file: what the process prints after the write still
    # reaches the file, as with open().
    outputs = []
    for how in ("open", writer):
        with open(tmp_path / f"{how}.txt", "w") as file:
            run(how, file)
        outputs.append((tmp_path / f"{how}.txt").read_bytes())
    assert outputs[1] == outputs[0] and outputs[0].endswith(b"after\n")
    assert sorted(os.listdir(tmp_path)) == sorted(["open.txt", f"{writer}.txt"])
    # A pipe.
    assert run(writer, subprocess.PIPE).stdout == "before\na: 1\nafter\n"


# ---- a file that cannot be renamed over ---------------------------------------------------

@pytest.mark.parametrize("code", [errno.EBUSY, errno.EXDEV], ids=errno.errorcode.get)
@pytest.mark.parametrize("writer", WRITERS)
def test_a_file_that_the_rename_cannot_replace_is_written_in_place(monkeypatch, tmp_path, old_file, writer, code):
    def replace(src, dst):
        raise OSError(code, os.strerror(code), src, dst)

    inode = old_file.stat().st_ino
    monkeypatch.setattr(os, "replace", replace)
    WRITERS[writer](str(old_file), {"new": 1}, "w")
    monkeypatch.undo()
    assert old_file.read_text() == "new: 1\n" and old_file.stat().st_ino == inode
    assert os.listdir(tmp_path) == ["old.yaml"]


@pytest.fixture
def bind_mounted_file(tmp_path):
    """`mounted.yaml`, a file that `source.yaml` is bind-mounted on (as a
    container's file volume is)."""
    if os.geteuid() != 0:
        pytest.skip("a bind mount needs root")
    source, mounted = tmp_path / "source.yaml", tmp_path / "mounted.yaml"
    source.write_text("old: 1\n")
    mounted.write_text("hidden: 1\n")
    try:
        done = subprocess.run(["mount", "--bind", str(source), str(mounted)], capture_output=True, text=True)
    except OSError as error:
        pytest.skip(f"no mount command: {error}")
    if done.returncode != 0:
        pytest.skip(f"mounting is not allowed here: {done.stderr.strip()}")
    try:
        yield mounted
    finally:
        subprocess.run(["umount", str(mounted)], check=True)


@pytest.mark.parametrize("writer", WRITERS)
def test_a_file_that_is_a_mount_point_is_written_in_place(bind_mounted_file, writer):
    WRITERS[writer](str(bind_mounted_file), {"new": 1}, "w")
    assert bind_mounted_file.read_text() == (bind_mounted_file.parent / "source.yaml").read_text() == "new: 1\n"
    assert sorted(os.listdir(bind_mounted_file.parent)) == ["mounted.yaml", "source.yaml"]


# ---- owner and group ------------------------------------------------------------------

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="giving a file another owner needs root")


@needs_root
@pytest.mark.parametrize("mode", [0o664, 0o600, 0o4755, 0o2775, 0o6755], ids=oct)
@pytest.mark.parametrize("writer", WRITERS)
def test_a_replaced_file_keeps_its_owner_and_group(old_file, writer, mode):
    os.chown(old_file, 1234, 4321)
    old_file.chmod(mode)
    inode = old_file.stat().st_ino
    WRITERS[writer](str(old_file), {"new": 1}, "w")
    written = old_file.stat()
    assert (written.st_uid, written.st_gid, stat.S_IMODE(written.st_mode)) == (1234, 4321, mode)
    assert written.st_ino != inode and old_file.read_text() == "new: 1\n"
    assert os.listdir(old_file.parent) == ["old.yaml"]


@needs_root
@pytest.mark.parametrize("writer", WRITERS)
def test_another_users_file_that_the_caller_may_write_is_written_in_place(writer):
    # The caller may make files in the folder, but not give one to the file's
    # owner: a replacement would be the caller's, the file is written in place.
    try:
        group = pwd.getpwnam("nobody").pw_gid
    except KeyError:
        pytest.skip("no user nobody to run as")
    directory = Path(tempfile.mkdtemp(prefix="orvel-shared-"))
    try:
        directory.chmod(0o777)
        path = directory / "shared.yaml"
        path.write_text("old: 1\n")
        os.chown(path, 1234, group)
        path.chmod(0o664)
        inode = path.stat().st_ino
        assert run_where_permissions_bind(lambda: WRITERS[writer](str(path), {"new": 1}, "w")) is None
        written = path.stat()
        assert (written.st_uid, written.st_gid, written.st_ino) == (1234, group, inode)
        assert path.read_text() == "new: 1\n" and os.listdir(directory) == ["shared.yaml"]
    finally:
        shutil.rmtree(directory)

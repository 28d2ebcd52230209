"""The string and file helpers of orvel.function."""

import datetime
import os
import re
import stat
import tempfile
import threading
import time
import types
from pathlib import Path
from types import MappingProxyType

import pytest
import yaml

import orvel.function
from orvel.function import (
    str_copy,
    str_dir_delete,
    str_file_delete,
    str_files_dict,
    str_files_list,
    str_float,
    str_format,
    str_format_s,
    str_int,
    str_isdir,
    str_isfile,
    str_move,
    str_read_file,
    str_read_line,
    str_read_lines,
    str_read_yaml,
    str_time,
    str_write_file,
)
from orvel.number_ops import number_time

HELPERS = orvel.function.__all__[12:]


def _permission_bits_bind():
    """False when this process may write a read-only file anyway (root, as a rule)."""
    with tempfile.TemporaryDirectory() as directory:
        probe = os.path.join(directory, "probe")
        open(probe, "w").close()
        os.chmod(probe, 0o444)
        try:
            open(probe, "a").close()
        except PermissionError:
            return True
        return False


needs_permission_bits = pytest.mark.skipif(not _permission_bits_bind(), reason="permission bits do not bind this process")


@pytest.fixture
def zone(monkeypatch):
    """The process runs five and a half hours east of UTC, without daylight saving time."""
    monkeypatch.setenv("TZ", "ORV-05:30")
    time.tzset()
    yield
    monkeypatch.undo()
    time.tzset()


@pytest.fixture
def umask():
    """Sets the process umask for one test and restores the old one afterwards."""
    old = os.umask(0o022)
    yield os.umask
    os.umask(old)


@pytest.fixture
def tree(tmp_path):
    """A directory with files at three depths, an empty directory and links.

    top/a.txt, top/b/c.txt, top/b/d/e.txt, top/empty/, top/to_a -> a.txt,
    top/to_b -> b (a link to a directory).
    """
    top = tmp_path / "top"
    (top / "b" / "d").mkdir(parents=True)
    (top / "empty").mkdir()
    (top / "a.txt").write_text("a")
    (top / "b" / "c.txt").write_text("c")
    (top / "b" / "d" / "e.txt").write_text("e")
    (top / "to_a").symlink_to("a.txt")
    (top / "to_b").symlink_to("b", target_is_directory=True)
    return top


def leftovers(directory, *expected):
    """The names in ``directory`` besides ``expected``: temporary files left behind."""
    return sorted(set(os.listdir(directory)) - set(expected))


# ---- the helpers as functions ------------------------------------------------

@pytest.mark.parametrize("name", HELPERS)
def test_helper_is_a_function_that_binds_to_the_string(name):
    helper = getattr(orvel.function, name)
    assert isinstance(helper, types.FunctionType)
    bound = helper.__get__("text", str)
    assert isinstance(bound, types.MethodType) and bound.__self__ == "text"
    assert helper.__doc__ and "\n" not in helper.__doc__


def test_importing_leaves_the_costly_modules_to_the_helpers_that_use_them(run_python):
    # secrets (hashlib, random) and shutil made a large part of the import;
    # the helpers that need shutil import it when called.
    result = run_python(
        """
        import sys
        import orvel.function
        print(sorted(name for name in ("secrets", "shutil", "hashlib", "random") if name in sys.modules))
        orvel.function.str_write_file("a.txt", "a")
        assert orvel.function.str_copy("a.txt", "b.txt") == "b.txt"
        print("shutil" in sys.modules)
        """
    )
    assert result.stdout == "[]\nTrue\n"


def test_installed_as_string_methods(run_python):
    result = run_python(
        """
        import os
        from orvel.type_patch import OrvelTypePatch
        OrvelTypePatch()

        assert "notes.txt".write("one\\ntwo\\n") is None
        assert "notes.txt".read() == "one\\ntwo\\n"
        assert "notes.txt".read_line(2) == "two"
        assert "notes.txt".read_lines() == ["one", "two"]
        assert "notes.txt".isfile() and not "notes.txt".isdir()
        assert "notes.txt".copy("copy.txt") == "copy.txt"
        assert "copy.txt".move("moved.txt") == "moved.txt"
        assert "moved.txt".remove() is True and "moved.txt".remove() is False

        os.makedirs("tree/sub")
        "tree/sub/x".write("x")
        assert "tree".files() == "tree".files_list() == ["tree/sub/x"]
        assert "tree".files_dict() == {"sub/x": "tree/sub/x"}
        os.symlink("tree", "link")
        try:
            "link".delete()
        except OSError:
            pass
        else:
            raise AssertionError("delete followed a symbolic link")
        assert os.path.islink("link") and os.path.isfile("tree/sub/x")
        assert "tree".rmtree() is True and "tree".delete() is False

        "data.yaml".write("a: [1, 2]\\n")
        assert "data.yaml".yaml() == {"a": [1, 2]}
        assert "ff".int(16) == 255 and "1.5".float() == 1.5
        assert "{}-{x}".f(1, x=2) == "1-2" and "%d%%".s(5) == "5%"
        assert isinstance("1970-01-01 00:00:00.000000".timestamp(), float)
        print("ok")
        """
    )
    assert result.stdout == "ok\n"


# ---- text -------------------------------------------------------------------

@pytest.mark.parametrize(
    ("text", "base", "expected"),
    [("42", 10, 42), (" -7\n", 10, -7), ("ff", 16, 255), ("0x1f", 0, 31), ("1_000", 10, 1000)],
)
def test_str_int(text, base, expected):
    assert str_int(text, base=base) == expected


@pytest.mark.parametrize(("text", "base"), [("4.5", 10), ("0x1f", 10), ("12", 2), ("", 10)])
def test_str_int_rejects(text, base):
    with pytest.raises(ValueError):
        str_int(text, base)


@pytest.mark.parametrize(("text", "expected"), [("1.5", 1.5), (" 1e3 ", 1000.0), ("-inf", float("-inf")), ("7", 7.0)])
def test_str_float(text, expected):
    assert str_float(text) == expected


def test_str_float_rejects_text_that_is_no_number():
    with pytest.raises(ValueError):
        str_float("1,5")


@pytest.mark.parametrize("t", [0, 1.5, -1.5, 86399.999999, 951782400.000001, 1700000000.123456, 4102444800])
def test_str_time_inverts_number_time(zone, t):
    text = number_time(t)
    assert isinstance(text, str)
    result = str_time(text)
    assert isinstance(result, float)
    assert abs(result - t) < 0.5e-6


def test_str_time_reads_local_time(zone):
    assert str_time("1970-01-01 05:30:00.000000") == 0.0
    assert str_time("02/01/1970 05:30", fmt="%d/%m/%Y %H:%M") == 86400.0
    assert str_time("1970-01-01T00:00:00+0000", "%Y-%m-%dT%H:%M:%S%z") == 0.0


def test_str_time_inverts_number_time_with_another_format(zone):
    fmt = "%d.%m.%Y %H:%M"
    assert str_time(number_time(1234567860, fmt), fmt) == 1234567860


@pytest.mark.parametrize(
    ("text", "fmt"),
    [
        ("not a date", "%Y-%m-%d %H:%M:%S.%f"),
        ("1970-01-01", "%Y-%m-%d %H:%M:%S.%f"),
        ("1970-01-01 00:00:00.000000 and more", "%Y-%m-%d %H:%M:%S.%f"),
        ("1970-13-01 00:00:00.000000", "%Y-%m-%d %H:%M:%S.%f"),
        ("2024-02-30", "%Y-%m-%d"),
    ],
)
def test_str_time_rejects_bad_text(text, fmt):
    with pytest.raises(ValueError):
        str_time(text, fmt)


@pytest.mark.parametrize(
    ("template", "args", "kwargs", "expected"),
    [
        ("{} and {}", (1, 2), {}, "1 and 2"),
        ("{1}{0}", ("a", "b"), {}, "ba"),
        ("{name:>4}", (), {"name": "x"}, "   x"),
        ("{s}", (), {"s": "field s"}, "field s"),
        ("no fields", (), {}, "no fields"),
    ],
)
def test_str_format(template, args, kwargs, expected):
    assert str_format(template, *args, **kwargs) == expected


def test_str_format_missing_field():
    with pytest.raises(IndexError):
        str_format("{} {}", 1)
    with pytest.raises(KeyError):
        str_format("{x}")


@pytest.mark.parametrize(
    ("template", "args", "expected"),
    [
        ("%d-%d", (1, 2), "1-2"),
        ("%s", (5,), "5"),
        ("%05.1f", (2.25,), "002.2"),
        ("%s", ((1, 2),), "(1, 2)"),
        ("%s|%s", ((1, 2), "x"), "(1, 2)|x"),
        ("%(a)s/%(b)d", ({"a": "x", "b": 2},), "x/2"),
        ("%(a)s", (MappingProxyType({"a": "proxy"}),), "proxy"),
        ("%s", ({"a": 1},), "{'a': 1}"),
        ("%s %s", ({"a": 1}, 2), "{'a': 1} 2"),
        ("100%%", (), "100%"),
    ],
)
def test_str_format_s(template, args, expected):
    assert str_format_s(template, *args) == expected


@pytest.mark.parametrize(
    ("template", "args", "error"),
    [("%d %d", (1,), TypeError), ("%d", (1, 2), TypeError), ("%(a)s", ({},), KeyError), ("%d", ("x",), TypeError)],
)
def test_str_format_s_errors(template, args, error):
    with pytest.raises(error):
        str_format_s(template, *args)


# ---- reading files ----------------------------------------------------------

@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("a: 1\nb: [x, 2.5, null]\n", {"a": 1, "b": ["x", 2.5, None]}),
        ("- 1\n- two\n", [1, "two"]),
        ("just text\n", "just text"),
        ("first: 1\n---\nsecond: 2\n", {"first": 1}),
        ("---\n...\n---\nsecond: 2\n", None),
        ("", None),
        ("# only a comment\n", None),
        ("when: 2024-01-02\n", {"when": datetime.date(2024, 1, 2)}),
    ],
)
def test_str_read_yaml(tmp_path, text, expected):
    path = tmp_path / "data.yaml"
    path.write_text(text)
    assert str_read_yaml(path) == expected


def test_str_read_yaml_encoding(tmp_path):
    path = tmp_path / "data.yaml"
    path.write_bytes("name: Zoë\n".encode("latin-1"))
    assert str_read_yaml(path, encoding="latin-1") == {"name": "Zoë"}
    with pytest.raises(UnicodeDecodeError):
        str_read_yaml(path)


@pytest.mark.parametrize(
    "document",
    [
        "!!python/object/apply:os.mkdir [{marker}]",
        "!!python/object/new:os.mkdir [{marker}]",
        "run: !!python/object/apply:os.mkdir [{marker}]",
        "!!python/name:os.mkdir",
        "!!python/object:types.SimpleNamespace {{made: true}}",
    ],
)
def test_str_read_yaml_builds_no_objects(tmp_path, document):
    marker = tmp_path / "ran"
    path = tmp_path / "evil.yaml"
    path.write_text(document.format(marker=repr(str(marker))))
    with pytest.raises(yaml.constructor.ConstructorError):
        str_read_yaml(path)
    assert not marker.exists()


def test_str_read_yaml_syntax_error(tmp_path):
    path = tmp_path / "bad.yaml"
    path.write_text("a: [1, 2\n")
    with pytest.raises(yaml.YAMLError):
        str_read_yaml(path)


@pytest.mark.parametrize("reader", [str_read_yaml, str_read_file, str_read_lines, str_read_line])
def test_readers_raise_for_a_missing_file_or_a_directory(tmp_path, reader):
    with pytest.raises(FileNotFoundError):
        reader(tmp_path / "missing")
    with pytest.raises(IsADirectoryError):
        reader(tmp_path)


def test_str_read_file(tmp_path):
    path = tmp_path / "text.txt"
    path.write_bytes("héllo ☃\r\nnext\n".encode())
    assert str_read_file(str(path)) == "héllo ☃\nnext\n"
    path.write_bytes("Zoë".encode("latin-1"))
    assert str_read_file(path, encoding="latin-1") == "Zoë"
    with pytest.raises(UnicodeDecodeError):
        str_read_file(path)


@pytest.mark.parametrize(
    ("content", "lines"),
    [
        (b"", []),
        (b"a", ["a"]),
        (b"a\n", ["a"]),
        (b"a\n\n", ["a", ""]),
        (b"\n", [""]),
        (b"one\ntwo\r\nthree\rfour", ["one", "two", "three", "four"]),
        (b"  spaced \t\n", ["  spaced \t"]),
        ("form\x0cfeed\u2028same line\n".encode(), ["form\x0cfeed\u2028same line"]),
        ("ünï\ncödé\n".encode(), ["ünï", "cödé"]),
    ],
)
def test_str_read_line_and_lines(tmp_path, content, lines):
    path = tmp_path / "lines.txt"
    path.write_bytes(content)
    assert str_read_lines(path) == lines
    for number, line in enumerate(lines, start=1):
        assert str_read_line(path, number) == line
    assert str_read_line(path, len(lines) + 1) is None
    assert str_read_line(path, n=len(lines) + 100) is None


def test_str_read_line_defaults_to_the_first_line(tmp_path):
    path = tmp_path / "lines.txt"
    path.write_text("first\nsecond\n")
    assert str_read_line(path) == "first"


@pytest.mark.parametrize(("n", "error"), [(0, ValueError), (-1, ValueError), (1.0, TypeError), ("2", TypeError)])
def test_str_read_line_checks_n_before_opening(tmp_path, n, error):
    with pytest.raises(error):
        str_read_line(tmp_path / "missing", n)


def test_str_read_line_stops_at_its_line(tmp_path):
    # The last line, far behind line 2, cannot be decoded: reading it fails.
    path = tmp_path / "lines.txt"
    path.write_bytes(b"one\ntwo\n" + b"padding\n" * 100_000 + b"\xff\n")
    assert str_read_line(path, 2) == "two"
    with pytest.raises(UnicodeDecodeError):
        str_read_lines(path)


# ---- writing files ----------------------------------------------------------

def test_str_write_file_creates_and_replaces(tmp_path):
    path = tmp_path / "out.txt"
    assert str_write_file(path, "a long first text\n") is None
    assert path.read_text() == "a long first text\n"
    assert str_write_file(str(path), "short", mode="w") is None
    assert path.read_text() == "short"
    assert leftovers(tmp_path, "out.txt") == []


def test_str_write_file_appends(tmp_path):
    path = tmp_path / "log.txt"
    assert str_write_file(path, "one\n", "a") is None
    assert str_write_file(path, "two\n", mode="a") is None
    assert path.read_text() == "one\ntwo\n"


@pytest.mark.parametrize("mode", ["a", "w"])
def test_str_write_file_encoding(tmp_path, mode):
    path = tmp_path / "out.txt"
    str_write_file(path, "Zoë ☃", mode, encoding="utf-8")
    str_write_file(path, "é", mode, encoding="latin-1")
    expected = b"\xe9" if mode == "w" else "Zoë ☃".encode() + b"\xe9"
    assert path.read_bytes() == expected


@pytest.mark.parametrize("mode", ["x", "r", "wb", "w+", "", None, "W"])
def test_str_write_file_rejects_other_modes(tmp_path, mode):
    path = tmp_path / "out.txt"
    path.write_text("old")
    with pytest.raises(ValueError):
        str_write_file(path, "new", mode)
    assert path.read_text() == "old"
    with pytest.raises(ValueError):
        str_write_file(tmp_path / "missing.txt", "new", mode)
    assert leftovers(tmp_path, "out.txt") == []


def _fail(error):
    def fail(*args, **kwargs):
        raise error

    return fail


@pytest.mark.parametrize(
    ("text", "encoding", "patch", "error"),
    [
        ("snow ☃", "ascii", None, UnicodeEncodeError),
        (b"bytes", "utf-8", None, TypeError),
        ("new", "no-such-codec", None, LookupError),
        ("new", "utf-8", ("replace", OSError("no rename")), OSError),
        ("new", "utf-8", ("fsync", OSError("no sync")), OSError),
        ("new", "utf-8", ("fsync", KeyboardInterrupt()), KeyboardInterrupt),
    ],
)
def test_str_write_file_failure_keeps_the_old_file(tmp_path, monkeypatch, text, encoding, patch, error):
    path = tmp_path / "out.txt"
    path.write_text("old content")
    if patch:
        monkeypatch.setattr(os, patch[0], _fail(patch[1]))
    with pytest.raises(error):
        str_write_file(path, text, encoding=encoding)
    monkeypatch.undo()
    assert path.read_text() == "old content"
    assert leftovers(tmp_path, "out.txt") == []


def test_str_write_file_failure_creates_no_file(tmp_path, monkeypatch):
    monkeypatch.setattr(os, "replace", _fail(OSError("no rename")))
    with pytest.raises(OSError, match="no rename"):
        str_write_file(tmp_path / "new.txt", "text")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o604, 0o755, 0o666])
def test_str_write_file_keeps_permissions(tmp_path, umask, mode):
    umask(0o077)
    path = tmp_path / "out.txt"
    path.write_text("old")
    path.chmod(mode)
    str_write_file(path, "new")
    assert stat.S_IMODE(path.stat().st_mode) == mode
    assert path.read_text() == "new"


@pytest.mark.parametrize(("mask", "mode"), [(0o022, 0o644), (0o077, 0o600), (0o002, 0o664), (0o000, 0o666)])
def test_str_write_file_new_file_honours_the_umask(tmp_path, umask, mask, mode):
    umask(mask)
    path = tmp_path / "new.txt"
    str_write_file(path, "text")
    assert stat.S_IMODE(path.stat().st_mode) == mode


@pytest.mark.parametrize("name", ["x" * 255, "é" * 127, "☃" * 85])
def test_str_write_file_longest_names(tmp_path, name):
    path = tmp_path / name
    path.write_text("old")
    str_write_file(path, "new")
    str_write_file(tmp_path / name[:-1], "new")
    assert path.read_text() == (tmp_path / name[:-1]).read_text() == "new"
    assert leftovers(tmp_path, name, name[:-1]) == []


def test_str_write_file_follows_a_symbolic_link(tmp_path):
    target = tmp_path / "target.txt"
    target.write_text("old")
    link = tmp_path / "link.txt"
    link.symlink_to(target.name)
    str_write_file(link, "new")
    assert link.is_symlink() and os.readlink(link) == "target.txt"
    assert target.read_text() == "new"
    assert leftovers(tmp_path, "target.txt", "link.txt") == []


def test_str_write_file_writes_a_fifo_in_place(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_text()), daemon=True)
    reader.start()
    str_write_file(fifo, "through the pipe")
    reader.join(timeout=10)
    assert received == ["through the pipe"]
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)


def test_str_write_file_errors(tmp_path):
    with pytest.raises(IsADirectoryError):
        str_write_file(tmp_path, "text")
    missing = tmp_path / "no" / "such.txt"
    for mode in ("w", "a"):
        # Named by the caller's path, never by the temporary file's.
        with pytest.raises(FileNotFoundError, match=re.escape(f"[Errno 2] No such file or directory: '{missing}'") + "$"):
            str_write_file(missing, "text", mode)


@needs_permission_bits
def test_str_write_file_refuses_a_read_only_file(tmp_path):
    path = tmp_path / "locked.txt"
    path.write_text("old")
    path.chmod(0o444)
    with pytest.raises(PermissionError):
        str_write_file(path, "new")
    assert path.read_text() == "old"
    assert leftovers(tmp_path, "locked.txt") == []


# Where the directory refuses the temporary file, a file that may be written
# is written in place, as open() would (tests/test_write_yaml.py runs this
# as root too, in a child that gives root up).
@needs_permission_bits
def test_str_write_file_writes_in_place_where_the_directory_refuses_new_files(tmp_path):
    path = tmp_path / "out.txt"
    path.write_text("old")
    inode = path.stat().st_ino
    tmp_path.chmod(0o555)
    try:
        str_write_file(path, "new")
        with pytest.raises(PermissionError):
            str_write_file(tmp_path / "new.txt", "new")
    finally:
        tmp_path.chmod(0o755)
    assert path.read_text() == "new" and path.stat().st_ino == inode
    assert leftovers(tmp_path, "out.txt") == []


# ---- files ------------------------------------------------------------------

@pytest.mark.parametrize(
    ("name", "is_file", "is_dir"),
    [
        ("a.txt", True, False),
        ("b", False, True),
        ("to_a", True, False),
        ("to_b", False, True),
        ("dangling", False, False),
        ("missing", False, False),
    ],
)
def test_str_isfile_and_str_isdir(tree, name, is_file, is_dir):
    (tree / "dangling").symlink_to("nowhere")
    path = str(tree / name)
    assert str_isfile(path) is is_file
    assert str_isdir(path) is is_dir


def test_str_file_delete(tree):
    path = tree / "a.txt"
    assert str_file_delete(str(path)) is True
    assert not path.exists()
    assert str_file_delete(path) is False


@pytest.mark.parametrize("link", ["to_a", "to_b", "dangling"])
def test_str_file_delete_removes_a_link_not_its_target(tree, link):
    (tree / "dangling").symlink_to("nowhere")
    assert str_file_delete(tree / link) is True
    assert not os.path.lexists(tree / link)
    assert (tree / "a.txt").is_file() and (tree / "b" / "c.txt").is_file()


def test_str_file_delete_refuses_a_directory(tree):
    with pytest.raises(IsADirectoryError):
        str_file_delete(tree / "empty")
    assert (tree / "empty").is_dir()


def test_str_copy_file(tmp_path):
    src = tmp_path / "src.txt"
    src.write_text("content")
    src.chmod(0o640)
    os.utime(src, (1_000_000_000, 1_000_000_000))
    result = str_copy(str(src), tmp_path / "dst.txt")
    assert result == str(tmp_path / "dst.txt")
    dst = tmp_path / "dst.txt"
    assert dst.read_text() == "content"
    assert stat.S_IMODE(dst.stat().st_mode) == 0o640
    assert dst.stat().st_mtime == 1_000_000_000


def test_str_copy_file_into_a_directory(tmp_path):
    src = tmp_path / "src.txt"
    src.write_text("content")
    (tmp_path / "into").mkdir()
    result = str_copy(src, tmp_path / "into")
    assert result == str(tmp_path / "into" / "src.txt")
    assert Path(result).read_text() == "content"
    assert src.read_text() == "content"


def test_str_copy_file_replaces_an_existing_file(tmp_path):
    (tmp_path / "src.txt").write_text("new")
    (tmp_path / "dst.txt").write_text("old")
    str_copy(tmp_path / "src.txt", tmp_path / "dst.txt")
    assert (tmp_path / "dst.txt").read_text() == "new"


def test_str_copy_tree_keeps_links(tree, tmp_path):
    copy = tmp_path / "copy"
    assert str_copy(str(tree), copy) == str(copy)
    assert (copy / "b" / "d" / "e.txt").read_text() == "e"
    assert (copy / "empty").is_dir()
    for link, target in [("to_a", "a.txt"), ("to_b", "b")]:
        assert (copy / link).is_symlink() and os.readlink(copy / link) == target
    assert str_files_dict(copy) == {
        key: str(copy / key) for key in ["a.txt", "b/c.txt", "b/d/e.txt", "to_a"]
    }


def test_str_copy_tree_needs_a_new_destination(tree, tmp_path):
    (tmp_path / "there").mkdir()
    with pytest.raises(FileExistsError):
        str_copy(tree, tmp_path / "there")
    assert os.listdir(tmp_path / "there") == []


def test_str_copy_missing_source(tmp_path):
    with pytest.raises(FileNotFoundError):
        str_copy(tmp_path / "missing", tmp_path / "dst")


def test_str_move_file(tmp_path):
    src = tmp_path / "src.txt"
    src.write_text("content")
    assert str_move(str(src), tmp_path / "moved.txt") == str(tmp_path / "moved.txt")
    assert not src.exists() and (tmp_path / "moved.txt").read_text() == "content"


def test_str_move_into_a_directory(tree, tmp_path):
    (tmp_path / "into").mkdir()
    assert str_move(tree / "a.txt", tmp_path / "into") == str(tmp_path / "into" / "a.txt")
    assert str_move(tree, tmp_path / "into") == str(tmp_path / "into" / "top")
    assert (tmp_path / "into" / "top" / "b" / "c.txt").read_text() == "c"
    assert not tree.exists()


def test_str_move_missing_source(tmp_path):
    with pytest.raises(FileNotFoundError):
        str_move(tmp_path / "missing", tmp_path / "dst")


# ---- directories ------------------------------------------------------------

def test_str_files_list(tree):
    top = str(tree)
    assert str_files_list(top) == [
        os.path.join(top, name) for name in ["a.txt", "b/c.txt", "b/d/e.txt", "to_a"]
    ]
    assert str_files_list(top, recursive=False) == [os.path.join(top, "a.txt"), os.path.join(top, "to_a")]
    assert str_files_list(tree / "empty") == []


def test_str_files_list_keeps_the_path_as_given(tree, monkeypatch):
    monkeypatch.chdir(tree)
    assert str_files_list("b") == ["b/c.txt", "b/d/e.txt"]
    assert str_files_list(".", False) == ["./a.txt", "./to_a"]


def test_str_files_dict(tree):
    top = str(tree)
    expected = {name: os.path.join(top, name) for name in ["a.txt", "b/c.txt", "b/d/e.txt", "to_a"]}
    result = str_files_dict(top)
    assert result == expected and list(result) == sorted(expected)
    assert str_files_dict(tree / "b", recursive=False) == {"c.txt": os.path.join(top, "b", "c.txt")}
    assert str_files_dict(top + "/") == {key: os.path.join(top + "/", key) for key in expected}


@pytest.mark.parametrize("recursive", [True, False])
def test_listings_of_a_bytes_path_are_bytes(tree, recursive):
    # As os.walk does: bytes in, bytes out, keys with b"/" whatever os.sep is.
    top = os.fsencode(tree)
    names = [b"a.txt", b"b/c.txt", b"b/d/e.txt", b"to_a"] if recursive else [b"a.txt", b"to_a"]
    expected = {name: os.path.join(top, *name.split(b"/")) for name in names}
    assert str_files_dict(top, recursive) == expected
    assert str_files_list(top, recursive) == sorted(expected.values())


def test_listings_are_sorted(tmp_path):
    # A directory lists its entries in no fixed order; enough names make an
    # unsorted result all but certain.
    names = [f"{a}{sep}{b}" for a in "qaZm" for sep in "/-." for b in "xcK"]
    for name in names:
        (tmp_path / name).parent.mkdir(exist_ok=True)
        (tmp_path / name).write_text(name)
    assert list(str_files_dict(tmp_path)) == sorted(names)
    assert str_files_list(tmp_path) == sorted(str(tmp_path / name) for name in names)


@pytest.mark.parametrize("lister", [str_files_list, str_files_dict])
def test_listing_errors(tree, lister):
    with pytest.raises(FileNotFoundError):
        lister(tree / "missing")
    with pytest.raises(NotADirectoryError):
        lister(tree / "a.txt")


@needs_permission_bits
@pytest.mark.parametrize("lister", [str_files_list, str_files_dict])
def test_listing_reports_an_unreadable_directory(tree, lister):
    (tree / "b").chmod(0)
    try:
        with pytest.raises(PermissionError):
            lister(tree)
    finally:
        (tree / "b").chmod(0o755)


def test_str_dir_delete(tree):
    assert str_dir_delete(str(tree)) is True
    assert not tree.exists()
    assert str_dir_delete(tree) is False


@pytest.mark.parametrize("link", ["to_b", "dangling", "to_a"])
def test_str_dir_delete_refuses_a_symbolic_link(tree, link):
    (tree / "dangling").symlink_to("nowhere")
    with pytest.raises(OSError, match="symbolic link"):
        str_dir_delete(tree / link)
    assert (tree / link).is_symlink()
    assert (tree / "b" / "d" / "e.txt").read_text() == "e"


def test_str_dir_delete_removes_links_inside_but_not_their_targets(tree, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep.txt").write_text("keep")
    (tree / "b" / "out").symlink_to(outside, target_is_directory=True)
    assert str_dir_delete(tree / "b") is True
    assert (outside / "keep.txt").read_text() == "keep"
    assert sorted(os.listdir(tree)) == ["a.txt", "empty", "to_a", "to_b"]


def test_str_dir_delete_refuses_a_file(tree):
    with pytest.raises(NotADirectoryError):
        str_dir_delete(tree / "a.txt")
    assert (tree / "a.txt").is_file()

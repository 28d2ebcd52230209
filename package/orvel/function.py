"""Every function of the package under one roof.

The twelve native functions of ``dict_ops``, ``number_ops`` and ``list_ops``,
and the string and file helpers, which take the string (a text or a path) as
their first parameter. ``OrvelTypePatch`` installs all thirty by these names.
"""

from .dict_ops import (
    dict_delete_path,
    dict_find_all_path,
    dict_find_path,
    dict_update_path,
    dict_write_yaml,
)
from .list_ops import list_diff, list_intersect, list_set
from .number_ops import number_float, number_int, number_str, number_time

__all__ = [
    "dict_find_path",
    "dict_find_all_path",
    "dict_update_path",
    "dict_delete_path",
    "dict_write_yaml",
    "list_set",
    "list_diff",
    "list_intersect",
    "number_str",
    "number_int",
    "number_float",
    "number_time",
    "str_int",
    "str_float",
    "str_time",
    "str_format",
    "str_format_s",
    "str_read_yaml",
    "str_read_file",
    "str_read_line",
    "str_read_lines",
    "str_write_file",
    "str_isfile",
    "str_file_delete",
    "str_copy",
    "str_move",
    "str_isdir",
    "str_files_dict",
    "str_files_list",
    "str_dir_delete",
]


import datetime
import errno
import itertools
import operator
import os
from collections.abc import Mapping

import yaml

from ._writing import append_text, replace_text

# ``shutil`` is imported by the helpers that use it, and the random part of a
# temporary name comes from ``os.urandom`` (orvel._writing): ``secrets`` and
# ``shutil`` would otherwise be a large part of what importing this module
# costs on top of jsonpath-ng and PyYAML (``make bench`` shows the figures).

# The helpers below are installed as methods of ``str``: the first parameter
# is always the string (a text, or a path for the file helpers). Paths may be
# anything ``os.fspath`` accepts. Failures of the file system are never
# swallowed: a missing file, a missing directory or a refused permission
# raises the usual OSError subclass.


# ---- text -------------------------------------------------------------------

def str_int(s, base=10):
    """The integer that the text ``s`` spells in ``base``: ``int(s, base)``."""
    return int(s, base)


def str_float(s):
    """The float that the text ``s`` spells: ``float(s)``."""
    return float(s)


# Reads ``s`` as a local date and time, the inverse of ``number_time`` with the
# same format: ``str_time(number_time(t)) == t`` to the microsecond. A local
# time that occurs twice (the hour that daylight saving time repeats) is read
# as its first occurrence. A format with ``%z`` honours the offset in the text.
# Text that does not match ``fmt`` raises ValueError.
def str_time(s, fmt="%Y-%m-%d %H:%M:%S.%f"):
    """The POSIX timestamp (a float) of the local date and time that ``s`` gives in ``fmt``."""
    return datetime.datetime.strptime(s, fmt).timestamp()


# ``s`` is positional-only, so that every keyword, ``s`` too, names a field.
def str_format(s, /, *args, **kwargs):
    """The text ``s`` with its ``{}`` fields filled: ``s.format(*args, **kwargs)``."""
    return s.format(*args, **kwargs)


# A single mapping fills named fields (``%(name)s``); anything else, a single
# tuple too, is one value per field: ``'%s'.s((1, 2))`` gives ``'(1, 2)'``.
def str_format_s(s, *args):
    """The text ``s`` with its ``%`` fields filled: ``s % args``, or ``s % mapping``."""
    if len(args) == 1 and isinstance(args[0], Mapping):
        return s % args[0]
    return s % args


# ---- reading files ----------------------------------------------------------

# Only PyYAML's safe loader is used: a file can build plain data (mappings,
# lists, strings, numbers, dates...) and nothing else; a tag such as
# ``!!python/object/apply`` raises yaml.constructor.ConstructorError before
# anything is called. Later documents in the file are not read.
def str_read_yaml(path, encoding="utf-8"):
    """The first YAML document of the file ``path`` as plain data, or None when there is none."""
    with open(path, encoding=encoding) as file:
        documents = yaml.load_all(file, Loader=yaml.SafeLoader)
        try:
            return next(documents, None)
        finally:
            documents.close()


# Line endings ("\n", "\r\n" and "\r") are read as "\n", as open() reads them.
def str_read_file(path, encoding="utf-8"):
    """The text of the file ``path``."""
    with open(path, encoding=encoding) as file:
        return file.read()


# A line ends at "\n", "\r\n" or "\r"; the file is read only up to line ``n``.
# ``n`` is an integer (TypeError otherwise) of at least 1 (ValueError
# otherwise); both are checked before the file is opened.
def str_read_line(path, n=1, encoding="utf-8"):
    """Line ``n``, counted from 1, of the file ``path`` without its ending; None past the end."""
    n = operator.index(n)
    if n < 1:
        raise ValueError(f"line numbers start at 1, not {n!r}")
    with open(path, encoding=encoding) as file:
        for line in itertools.islice(file, n - 1, n):
            return line.removesuffix("\n")
    return None


# The same lines as ``str_read_line`` counts: a final line ending starts no
# further line, so "a\n" holds one line and "a\n\n" two.
def str_read_lines(path, encoding="utf-8"):
    """The lines of the file ``path`` without their line endings, as a list."""
    with open(path, encoding=encoding) as file:
        return [line.removesuffix("\n") for line in file]


# ---- writing files ----------------------------------------------------------

# Mode "a" appends ``text`` to the file, creating it when missing; when the
# write fails part-way, the file is cut back to the length it had.
#
# Mode "w" replaces the file atomically: the text goes to a new temporary file
# in the same directory, which is flushed to disk and then renamed over the
# file, so a reader sees the old content or the new one, never a part, and
# any failure (an exception of any kind, an interrupt too) leaves the old
# content in place and removes the temporary file. The details:
# - an existing file keeps its permission bits, its owner and its group; a
#   new one gets the bits that open() would give it (0o666 less the umask);
# - the temporary file of an existing file is private until it is complete;
# - a symbolic link is followed: the file it points to is replaced, the link
#   stays;
# - a file that the caller may not write raises PermissionError, as open()
#   would, although the directory would allow the rename;
# - where the directory refuses the temporary file (its permissions, a
#   read-only file system), the file is written in place, as open() would
#   write it: a failure part-way then leaves it incomplete;
# - the new file is a new inode, so hard links to the old one keep the old
#   content;
# - written in place too, as open() would write them: something that is not a
#   regular file (a FIFO, a device); a path in /proc or one that reaches it
#   through links (/dev/stdout, /dev/fd/N, /proc/self/fd/N: a rename would
#   take the file from the descriptor); a file that is a mount point, which a
#   rename cannot replace (EBUSY); another user's file that the caller may
#   write but not give back to its owner and group;
# - a path that open() refuses (a NUL, a directory, a missing folder) raises
#   open()'s own error.
#
# In both modes an OSError about the file names ``path`` as given (as open()
# names it), never the temporary file. dict_write_yaml writes its modes "w"
# and "a" the same way (orvel._writing).
#
# Any other mode raises ValueError and touches nothing.
def str_write_file(path, text, mode="w", encoding="utf-8"):
    """None, once ``text`` has replaced (mode "w") or extended (mode "a") the file ``path``."""
    if mode == "a":
        append_text(path, text, encoding)
    elif mode == "w":
        replace_text(path, text, encoding)
    else:
        raise ValueError(f"mode must be 'w' or 'a', not {mode!r}")
    return None


# ---- files ------------------------------------------------------------------

def str_isfile(path):
    """True when ``path`` is a regular file or a link to one: ``os.path.isfile(path)``."""
    return os.path.isfile(path)


# A symbolic link is removed itself, whatever it points to.
def str_file_delete(path):
    """True after removing the file ``path``, False when there is none."""
    try:
        os.remove(path)
    except FileNotFoundError:
        return False
    except PermissionError:
        # Linux refuses to unlink a directory with EISDIR; other systems
        # answer EPERM, which is reported the same way here.
        if os.path.isdir(path) and not os.path.islink(path):
            message = os.strerror(errno.EISDIR)
            raise IsADirectoryError(errno.EISDIR, message, os.fsdecode(path)) from None
        raise
    return True


# A file (a link given as ``src`` is followed) is copied with its permission
# bits and times, into ``dst`` when that is a directory. A directory is copied
# as a whole tree to ``dst``, which must not exist yet (FileExistsError);
# symbolic links inside it are copied as links.
def str_copy(src, dst):
    """The path of the copy of the file or directory tree ``src`` made at ``dst``."""
    import shutil

    if os.path.isdir(src):
        copied = shutil.copytree(src, dst, symlinks=True)
    else:
        copied = shutil.copy2(src, dst)
    return os.fspath(copied)


# As ``shutil.move``: into ``dst`` when that is a directory, else to ``dst``.
def str_move(src, dst):
    """The path that the file or directory ``src`` has after moving it to ``dst``."""
    import shutil

    return os.fspath(shutil.move(src, dst))


# ---- directories ------------------------------------------------------------

def str_isdir(path):
    """True when ``path`` is a directory or a link to one: ``os.path.isdir(path)``."""
    return os.path.isdir(path)


# The files are every entry that is not a directory (links to files, FIFOs and
# dangling links too). A link to a directory is neither listed nor followed.
# A bytes ``path`` gives bytes keys and values, as ``os.walk`` does.
def str_files_dict(path, recursive=True):
    """A dict from each file's path relative to ``path`` (with '/') to its full path, by key."""
    sep, slash = (os.sep, "/") if isinstance(os.fspath(path), str) else (os.sep.encode(), b"/")
    files = _walk_files(path, recursive)
    return dict(sorted((os.path.relpath(full, path).replace(sep, slash), full) for full in files))


# Each path starts with ``path`` as given (absolute when ``path`` is);
# without ``recursive`` only the directory's own files are listed.
def str_files_list(path, recursive=True):
    """The sorted full paths of the files (not directories) under the directory ``path``."""
    return sorted(_walk_files(path, recursive))


def _walk_files(path, recursive):
    """The full paths of the files under the directory ``path``, in the order of the walk."""
    for directory, _, names in os.walk(path, onerror=_raise):
        for name in names:
            yield os.path.join(directory, name)
        if not recursive:
            break


def _raise(error):
    """Never returns: raises ``error``, so that a walk reports what it cannot read."""
    raise error


# A symbolic link is refused with OSError and never followed, so the tree it
# points to survives; a file raises NotADirectoryError.
def str_dir_delete(path):
    """True after removing the directory tree ``path``, False when there is nothing at ``path``."""
    if os.path.islink(path):
        raise OSError(f"refusing to delete a symbolic link as a tree: {os.fsdecode(path)!r}")
    import shutil

    try:
        shutil.rmtree(path)
    except FileNotFoundError:
        if os.path.lexists(path):
            raise
        return False
    return True

"""Every function of the package under one roof.

The twelve native functions of ``dict_ops``, ``number_ops`` and ``list_ops``,
and the string and file helpers, which take the string (a text or a path) as
their first parameter. ``OrvelTypePatch`` installs all thirty by these names.
"""

from typing import Any, Literal, SupportsIndex, overload

from _typeshed import BytesPath, StrPath

from .dict_ops import dict_delete_path, dict_find_all_path, dict_find_path, dict_update_path, dict_write_yaml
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

# ---- text

def str_int(s: str | bytes | bytearray, base: SupportsIndex = 10) -> int:
    """The integer that the text ``s`` spells in ``base``: ``int(s, base)``; raises ValueError for text that is no such integer."""

def str_float(s: str | bytes | bytearray) -> float:
    """The float that the text ``s`` spells: ``float(s)``; raises ValueError for text that is no number."""

def str_time(s: str, fmt: str = "%Y-%m-%d %H:%M:%S.%f") -> float:
    """The POSIX timestamp of the local date and time that ``s`` gives in ``fmt``, the inverse of ``number_time``.

    Raises ValueError for text that does not match ``fmt``.
    """

def str_format(s: str, /, *args: object, **kwargs: object) -> str:
    """The text ``s`` with its ``{}`` fields filled: ``s.format(*args, **kwargs)``; raises as ``str.format`` does."""

def str_format_s(s: str, *args: object) -> str:
    """The text ``s`` with its ``%`` fields filled: ``s % args``, or ``s % mapping`` for one mapping; raises as ``%`` does."""

# ---- files

def str_read_yaml(path: StrPath, encoding: str | None = "utf-8") -> Any:
    """The first YAML document of the file ``path`` as plain data (safe loader), or None when the file holds none.

    Raises OSError when the file cannot be read, and ``yaml.YAMLError`` for
    text that is not YAML or a tag that the safe loader refuses.
    """

def str_read_file(path: StrPath, encoding: str | None = "utf-8") -> str:
    """The text of the file ``path``; raises OSError when it cannot be read, UnicodeDecodeError for bytes not in ``encoding``."""

def str_read_line(path: StrPath, n: SupportsIndex = 1, encoding: str | None = "utf-8") -> str | None:
    """Line ``n``, counted from 1, of the file ``path`` without its ending; None past the end.

    Raises ValueError for an ``n`` below 1 (before opening), OSError when the
    file cannot be read.
    """

def str_read_lines(path: StrPath, encoding: str | None = "utf-8") -> list[str]:
    """The lines of the file ``path`` without their endings; raises OSError when it cannot be read."""

def str_write_file(path: StrPath, text: str, mode: Literal["w", "a"] = "w", encoding: str | None = "utf-8") -> None:
    """Returns None once ``text`` has replaced (mode "w", in one rename) or extended (mode "a") the file ``path``.

    Raises OSError (naming ``path``) when the file cannot be written, leaving
    a replaced file as it was and an extended one cut back to its length, and
    ValueError, touching nothing, for another mode. Where the directory
    refuses the temporary file, a writable file is written in place.
    """

def str_isfile(path: StrPath) -> bool:
    """True when ``path`` is a regular file or a link to one, else False; never raises for a missing path."""

def str_file_delete(path: StrPath) -> bool:
    """True after removing the file ``path``, False when there is none.

    Raises IsADirectoryError for a directory, OSError when the file cannot be removed.
    """

def str_copy(src: StrPath, dst: StrPath) -> str:
    """The path of the copy of the file or directory tree ``src`` made at ``dst``.

    Raises OSError when ``src`` is missing or cannot be copied, and
    FileExistsError when a tree would be copied onto an existing ``dst``.
    """

def str_move(src: StrPath, dst: StrPath) -> str:
    """The path that the file or directory ``src`` has after moving it to ``dst``; raises OSError when it cannot be moved."""

# ---- directories

def str_isdir(path: StrPath) -> bool:
    """True when ``path`` is a directory or a link to one, else False; never raises for a missing path."""

@overload
def str_files_list(path: StrPath, recursive: bool = True) -> list[str]:
    """The sorted full paths of the files under the directory ``path``; raises OSError when it cannot be read."""

@overload
def str_files_list(path: BytesPath, recursive: bool = True) -> list[bytes]:
    """The sorted full paths of the files under the directory ``path``, as bytes; raises OSError when it cannot be read."""

@overload
def str_files_dict(path: StrPath, recursive: bool = True) -> dict[str, str]:
    """A dict from each file's path relative to ``path`` to its full path, by key; raises OSError when it cannot be read."""

@overload
def str_files_dict(path: BytesPath, recursive: bool = True) -> dict[bytes, bytes]:
    """A dict from each file's path relative to ``path`` to its full path, as bytes; raises OSError when it cannot be read."""

def str_dir_delete(path: StrPath) -> bool:
    """True after removing the directory tree ``path``, False when there is nothing at ``path``.

    Raises OSError for a symbolic link (never followed), NotADirectoryError for
    a file, and OSError when the tree cannot be removed.
    """

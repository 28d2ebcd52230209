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

def str_int(s: str | bytes | bytearray, base: SupportsIndex = 10) -> int: ...
def str_float(s: str | bytes | bytearray) -> float: ...
def str_time(s: str, fmt: str = "%Y-%m-%d %H:%M:%S.%f") -> float: ...
def str_format(s: str, /, *args: object, **kwargs: object) -> str: ...
def str_format_s(s: str, *args: object) -> str: ...

# ---- files

def str_read_yaml(path: StrPath, encoding: str | None = "utf-8") -> Any: ...
def str_read_file(path: StrPath, encoding: str | None = "utf-8") -> str: ...
def str_read_line(path: StrPath, n: SupportsIndex = 1, encoding: str | None = "utf-8") -> str | None: ...
def str_read_lines(path: StrPath, encoding: str | None = "utf-8") -> list[str]: ...
def str_write_file(path: StrPath, text: str, mode: Literal["w", "a"] = "w", encoding: str | None = "utf-8") -> None: ...
def str_isfile(path: StrPath) -> bool: ...
def str_file_delete(path: StrPath) -> bool: ...
def str_copy(src: StrPath, dst: StrPath) -> str: ...
def str_move(src: StrPath, dst: StrPath) -> str: ...

# ---- directories

def str_isdir(path: StrPath) -> bool: ...
@overload
def str_files_list(path: StrPath, recursive: bool = True) -> list[str]: ...
@overload
def str_files_list(path: BytesPath, recursive: bool = True) -> list[bytes]: ...
@overload
def str_files_dict(path: StrPath, recursive: bool = True) -> dict[str, str]: ...
@overload
def str_files_dict(path: BytesPath, recursive: bool = True) -> dict[bytes, bytes]: ...
def str_dir_delete(path: StrPath) -> bool: ...

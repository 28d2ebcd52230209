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


# ---- text -------------------------------------------------------------------

def str_int(s, base=10):
    """The integer that the text ``s`` spells in ``base``: ``int(s, base)``."""
    return int(s, base)


def str_float(s):
    """The float that the text ``s`` spells: ``float(s)``."""
    return float(s)

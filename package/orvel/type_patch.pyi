"""OrvelTypePatch: installs the package's functions as methods of the built-in types.

Constructing ``OrvelTypePatch()`` writes the functions of ``orvel.function``
into the attribute dictionaries of ``dict``, ``list``, ``str``, ``int`` and
``float`` for the rest of the process; importing this module installs
nothing. Type checkers do not see the installed methods on the built-in types.
"""

import gc as gc
from typing import Any

from .function import *

__test__: dict[str, Any]

class OrvelTypePatch:
    """Constructing it installs the functions as methods of dict, list, str, int and float, for the whole process.

    Every module then sees the methods, and nothing removes them: ``str``
    gains ``read`` and ``write``, for instance, so code that tells a file
    from a path with ``hasattr(x, 'read')`` takes every path string for a file.
    """

    def __init__(self, *args: object, **kwargs: object) -> None:
        """Runs the seven installation steps, in order; the arguments are ignored.

        On failure the construction raises the failing step's exception
        (NameError for a function name missing from this module's namespace,
        what ``gc.get_referents`` raises); the entries written before it stay.
        """

    @staticmethod
    def _extend_dict() -> None:
        """dict: find, find_all, modify, delete, write_yaml; returns None, raises as ``__init__`` says."""

    @staticmethod
    def _extend_list() -> None:
        """list: set, diff, inter, intersect; returns None, raises as ``__init__`` says."""

    @staticmethod
    def _extend_str() -> None:
        """str: int, float, timestamp, f, s, yaml, read, read_line, read_lines, write; returns None, raises as ``__init__`` says."""

    @staticmethod
    def _extend_file() -> None:
        """str: isfile, remove, copy, move; returns None, raises as ``__init__`` says."""

    @staticmethod
    def _extend_dir() -> None:
        """str: isdir, files_dict, files, files_list, delete, rmtree, copy, move; returns None, raises as ``__init__`` says."""

    @staticmethod
    def _extend_int() -> None:
        """int: str, int, float, time; returns None, raises as ``__init__`` says."""

    @staticmethod
    def _extend_float() -> None:
        """float: str, int, float, time; returns None, raises as ``__init__`` says."""

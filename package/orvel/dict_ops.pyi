"""Path operations on nested dictionaries and lists, and the YAML writer.

Paths are JSONPath expressions in the syntax of ``jsonpath_ng``'s parser,
parsed afresh on every call (``a.b`` and ``$.a.b`` both work).
"""

from collections.abc import Callable
from typing import Any, TypeVar

import yaml as yaml
from _typeshed import FileDescriptorOrPath
from jsonpath_ng.jsonpath import JSONPath

_T = TypeVar("_T")

__test__: dict[str, Any]

# Looked up at every call: bind another parser here (``dict_ops.parse = paths.parse``).
parse: Callable[[str], JSONPath]

def dict_find_path(json: Any, path: str) -> Any:
    """The value of the first match of ``path`` in ``json``, the object itself, not a copy.

    None when nothing matches, and None when the lookup fails (a malformed
    path, an error raised inside it): every Exception becomes None, while
    KeyboardInterrupt and SystemExit pass. ``dict_find_all_path`` tells these
    apart.
    """

def dict_find_all_path(json: Any, path: str) -> list[Any] | None:
    """A new list of the values of every match of ``path`` in ``json``, in match order.

    An empty list when nothing matches; None when the lookup fails (every
    Exception becomes None, while KeyboardInterrupt and SystemExit pass).
    """

def dict_update_path(json: _T, path: str, value: Any = None) -> _T:
    """Writes ``value`` at every place that ``path`` designates, creating missing levels; returns ``json`` itself.

    ``json`` is changed in place. Nothing is ever raised: on any failure
    (a malformed path, an error in the data, KeyboardInterrupt too) the call
    returns ``json`` with whatever changes were made before the failure.
    """

def dict_delete_path(json: _T, path: str, index: int = 1) -> _T:
    """Removes the ``index``-th match (counted from 1) of ``path`` from ``json``; returns ``json`` itself.

    ``json`` is changed in place. With no such match (an ``index`` of 0 or
    below, one that equals no count such as the text ``'1'``, a path that
    matches nothing) nothing is removed. Nothing is ever raised: on any
    failure the call returns ``json`` as it was.
    """

def dict_write_yaml(
    x: object,
    path: FileDescriptorOrPath,
    mode: str = "w",
    default_style: str | None = "",
    default_flow_style: bool | None = False,
    canonical: bool | None = False,
    indent: int | None = 2,
    allow_unicode: bool | None = True,
    encoding: str | None = None,
    sort_keys: bool = False,
) -> None:
    """Writes ``x`` to the file ``path`` as one YAML document; returns None.

    Block style, keys in their own order, characters outside ASCII as
    themselves. Raises what ``open``, the write or PyYAML raise. The text is
    made, and checked against the encoding of a text file, before the file is
    opened: a value that cannot be dumped, or text that the file's encoding
    cannot hold (UnicodeEncodeError), leaves the file as it was. The modes
    "w" and "a" write as ``str_write_file`` does: a write that fails part-way
    (a full disk) leaves the old file ("w") or cuts it back to its length
    ("a").
    """

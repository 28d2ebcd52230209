"""Path operations on nested dictionaries and lists, and the YAML writer.

Paths are JSONPath expressions in the syntax of ``jsonpath_ng``'s parser,
parsed afresh on every call (``a.b`` and ``$.a.b`` both work).
"""

from typing import Any, TypeVar

from _typeshed import FileDescriptorOrPath

_T = TypeVar("_T")

__test__: dict[str, Any]

def dict_find_path(json: Any, path: str) -> Any:
    """The value of the first match of ``path`` in ``json``; None when nothing matches or the lookup fails."""

def dict_find_all_path(json: Any, path: str) -> list[Any] | None:
    """A new list of the values of every match, in match order; None when the lookup fails."""

def dict_update_path(json: _T, path: str, value: Any = None) -> _T:
    """Writes ``value`` at every place that ``path`` designates, creating missing levels; returns ``json`` itself."""

def dict_delete_path(json: _T, path: str, index: int = 1) -> _T:
    """Removes the ``index``-th match (counted from 1) of ``path`` from ``json``; returns ``json`` itself."""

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
    """Writes ``x`` to the file ``path`` as one YAML document."""

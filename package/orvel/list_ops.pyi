"""List operations built on the interpreter's set type.

Duplicates vanish and results come in the iteration order of a set, not in
the order of the input.
"""

from collections.abc import Hashable, Iterable
from typing import Any, TypeVar

_T = TypeVar("_T", bound=Hashable)
_S = TypeVar("_S", bound=Hashable)

__test__: dict[str, Any]

def list_diff(list1: Iterable[_T], list2: Iterable[Hashable]) -> list[_T]:
    """``list(set(list1) - set(list2))``."""

def list_set(list1: Iterable[_T]) -> list[_T]:
    """``list(set(list1))``."""

def list_intersect(list1: Iterable[_T], list2: Iterable[_S]) -> list[_T | _S]:
    """``list(set(list1) & set(list2))``; of two equal elements, the one from the smaller set."""

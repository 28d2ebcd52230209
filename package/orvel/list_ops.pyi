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
    """A new list, ``list(set(list1) - set(list2))``, in set order.

    Raises TypeError for an unhashable element or an argument that is not iterable.
    """

def list_set(list1: Iterable[_T]) -> list[_T]:
    """A new list of the distinct elements, ``list(set(list1))``, in set order.

    Raises TypeError for an unhashable element or an argument that is not iterable.
    """

def list_intersect(list1: Iterable[_T], list2: Iterable[_S]) -> list[_T | _S]:
    """A new list, ``list(set(list1) & set(list2))``; of two equal elements, the one from the smaller set.

    Raises TypeError for an unhashable element or an argument that is not iterable.
    """

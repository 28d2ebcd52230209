"""Number conversions, and timestamps rendered as local date and time text."""

import datetime as datetime
from typing import Any

from _typeshed import ConvertibleToFloat, ConvertibleToInt

__test__: dict[str, Any]

def number_str(x: object) -> str:
    """``str(x)``; a ``str`` is returned itself. Raises what ``str(x)`` raises."""

def number_int(x: ConvertibleToInt) -> int:
    """``int(x)``; an ``int`` is returned itself.

    Raises what ``int(x)`` raises: ValueError for text that is no integer or a
    float nan, OverflowError for an infinite float, TypeError for other objects.
    """

def number_float(x: ConvertibleToFloat) -> float:
    """``float(x)``; a ``float`` is returned itself.

    Raises what ``float(x)`` raises: ValueError for text that is no number,
    OverflowError for an int too large, TypeError for other objects.
    """

def number_time(x: float, fmt: str = "%Y-%m-%d %H:%M:%S.%f") -> str | Exception:
    """The local date and time at the timestamp ``x`` (seconds since the epoch), formatted with ``fmt``.

    On failure the exception raised inside (any Exception: a timestamp out of
    range, an ``x`` that is not a number) is returned, not raised: check
    ``isinstance(result, str)``.
    """

"""Number conversions, and timestamps rendered as local date and time text."""

from typing import Any

from _typeshed import ConvertibleToFloat, ConvertibleToInt

__test__: dict[str, Any]

def number_str(x: object) -> str:
    """``str(x)``; a ``str`` is returned itself."""

def number_int(x: ConvertibleToInt) -> int:
    """``int(x)``; an ``int`` is returned itself."""

def number_float(x: ConvertibleToFloat) -> float:
    """``float(x)``; a ``float`` is returned itself."""

def number_time(x: float, fmt: str = "%Y-%m-%d %H:%M:%S.%f") -> str | Exception:
    """The local date and time at the timestamp ``x`` (seconds since the epoch), formatted with ``fmt``.

    On failure the exception raised inside is returned, not raised.
    """

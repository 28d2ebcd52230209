"""A fast, cached JSONPath parser for the path functions of orvel.dict_ops.

Bind it with ``dict_ops.parse = paths.parse``. ``parse`` returns expressions
that behave as the ones ``jsonpath_ng.parser.parse`` returns; an exact ``str``
text is read once and kept (at most 4096 texts of at most 256 characters, the
oldest evicted first), and ``find`` runs natively on plain dicts, lists and
tuples.

``paths.parse_ext`` does the same for jsonpath-ng's extended grammar (filters,
``len``, ``sorted``, arithmetic, string functions), as ``jsonpath_ng.ext.parse``
reads it, with a cache of its own: bind it with ``dict_ops.parse = paths.parse_ext``.
"""

from typing import Any

from jsonpath_ng.jsonpath import JSONPath

__test__: dict[str, Any]

def parse(string: str) -> JSONPath:
    """The expression for ``string``, as ``jsonpath_ng.parser.parse(string)`` gives it."""

def parse_ext(path: str, debug: bool | None = None) -> JSONPath:
    """The expression for ``path`` in jsonpath-ng's extended grammar, as ``jsonpath_ng.ext.parse(path, debug)`` gives it."""

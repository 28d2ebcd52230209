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

from types import CapsuleType
from typing import Any, ClassVar, final

from jsonpath_ng.jsonpath import JSONPath

__test__: dict[str, Any]

@final
class Expression(JSONPath):
    """What ``parse`` returns: a jsonpath-ng expression, wrapped.

    It compares, hashes, prints and copies as the wrapped expression, and its
    ``find``, ``find_or_create``, ``update`` and ``filter`` give what the
    wrapped expression's give. It cannot be made directly, nor subclassed:
    call ``parse``.
    """

    __orvel_routes__: ClassVar[CapsuleType]
    """The native routes that the path functions of ``orvel.dict_ops`` take; not for use from Python."""

def parse(string: str) -> Expression:
    """The expression for ``string``, as ``jsonpath_ng.parser.parse(string)`` gives it, kept for later calls.

    Raises what ``jsonpath_ng.parser.parse`` raises for a text it cannot read
    (``JsonPathLexerError``, ``JsonPathParserError``), afresh on every call.
    """

def native_routes() -> bool:
    """Whether this process runs the native routes now.

    True when the installed jsonpath-ng is a release they have been checked
    against (today 1.18.0) and everything they rely on was found at import and
    is as it was then. False when ``parse``, ``parse_ext``, the expressions'
    methods and the path functions run jsonpath-ng's own code: another
    release, no distribution metadata beside the package (vendored, zipped,
    frozen), something missing, or jsonpath-ng changed since import (undoing
    the change turns them on again). The results are jsonpath-ng's either
    way, and ``parse`` still keeps expressions.
    """

def _read(string: str) -> JSONPath:
    """The expression that the reader makes of ``string``, unwrapped and not kept; raises as ``parse`` does."""

def _native(expression: object) -> bool:
    """Whether ``expression.find`` on a plain dict would run natively now; False for anything but an Expression."""

def _made(expression: object) -> bool:
    """Whether the expression's nodes exist; False for one read straight into a plan whose nodes nothing has asked for yet."""

def _cache_info() -> tuple[int, int, int]:
    """The number of texts kept, the most that are kept, and the length of the longest text that is kept."""

def parse_ext(path: str, debug: bool | None = None) -> Expression:
    """The expression for ``path`` in jsonpath-ng's extended grammar, as ``jsonpath_ng.ext.parse(path, debug)`` gives it, kept for later calls.

    Raises what ``jsonpath_ng.ext.parse`` raises for a text it cannot read, afresh on every call.
    """

def explain(data: object, path: object) -> str | None:
    """Why a path function finds nothing at ``path`` in ``data``, as one line of text, or None when the path matches.

    The line names the step where the path stops matching (``no key 'nope' in
    the dict at `data```, ``index 7 out of range for the list of 3 at `a.b```,
    ``` `a.b` is an int, not a dict or list```), says when the data is not a
    dict or list, or gives jsonpath-ng's own message (with the column) for a
    text it cannot read, with a hint where one applies: a word of its grammar
    (``where``) and a key outside ASCII need quoting, filters need
    ``paths.parse_ext``, a list is not a path. The text is read in the grammar
    of ``dict_ops.parse`` as bound now: the base one for ``paths.parse`` and
    jsonpath-ng's base ``parse``, the extended one for anything else. It never
    raises for any input (KeyboardInterrupt and SystemExit pass) and changes
    nothing: no data, no cache, no warning.
    """

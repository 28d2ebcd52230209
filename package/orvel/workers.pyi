"""Worker processes that use orvel's fast paths.

``initializer`` binds ``dict_ops.parse = parse`` (``paths.parse`` unless
another is given, such as ``paths.parse_ext`` for filters) in the process
that runs it and, with ``patch=True``, installs the methods; pass it as
``initializer=`` to ``ProcessPoolExecutor`` or ``multiprocessing.Pool``
(``functools.partial(workers.initializer, parse=paths.parse_ext)``, or
``initargs=(False, paths.parse_ext)``).
"""

from collections.abc import Callable

from jsonpath_ng.jsonpath import JSONPath

__all__ = ["initializer"]

def initializer(patch: bool = False, parse: Callable[[str], JSONPath] = ...) -> None:
    """Binds ``dict_ops.parse = parse`` (``paths.parse`` by default) in this
    process and, when ``patch`` is true, installs the methods with
    ``OrvelTypePatch()``."""

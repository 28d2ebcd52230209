"""Worker processes that use orvel's fast paths.

``initializer`` binds ``dict_ops.parse = paths.parse`` in the process that
runs it and, with ``patch=True``, installs the methods; pass it as
``initializer=`` to ``ProcessPoolExecutor`` or ``multiprocessing.Pool``.
"""

__all__ = ["initializer"]

def initializer(patch: bool = False) -> None:
    """Binds ``dict_ops.parse = paths.parse`` in this process and, when
    ``patch`` is true, installs the methods with ``OrvelTypePatch()``."""

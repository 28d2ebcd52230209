"""Worker processes that use orvel's fast paths.

    from concurrent.futures import ProcessPoolExecutor
    from orvel import workers

    with ProcessPoolExecutor(initializer=workers.initializer) as pool:
        ...

``dict_ops.parse = paths.parse`` and ``OrvelTypePatch()`` hold for the
process that runs them, and only for it. A worker started with ``fork`` is a
copy of its parent: it has the binding and the methods when the parent had
them at the moment it forked, and nothing that the parent does later. A worker
started with ``spawn`` or ``forkserver`` (and every Dask worker process) is a
fresh interpreter, with the default parse and no methods. ``initializer``
gives every worker the same state, however it was started.
"""

from . import dict_ops, paths

__all__ = ["initializer"]


def initializer(patch=False):
    """Binds ``dict_ops.parse = paths.parse`` in this process and, when
    ``patch`` is true, installs the methods with ``OrvelTypePatch()``.

    Made to be passed as ``initializer=`` to ``ProcessPoolExecutor`` or
    ``multiprocessing.Pool`` (``initargs=(True,)`` for the methods), or to
    be run on every worker of a Dask cluster. It may run more than once: each
    run binds and installs the same objects again.
    """
    dict_ops.parse = paths.parse
    if patch:
        # Imported here, so that a worker that wants no methods does not
        # load the installer.
        from .type_patch import OrvelTypePatch

        OrvelTypePatch()

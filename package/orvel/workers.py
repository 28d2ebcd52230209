"""Worker processes that use orvel's fast paths.

    import functools
    from concurrent.futures import ProcessPoolExecutor
    from orvel import paths, workers

    with ProcessPoolExecutor(initializer=workers.initializer) as pool:
        ...  # lookups with the base grammar

    # filters too (``items[?price > 100]``): bind the extended parse
    ext = functools.partial(workers.initializer, parse=paths.parse_ext)
    with ProcessPoolExecutor(initializer=ext) as pool:
        ...

``dict_ops.parse = ...`` and ``OrvelTypePatch()`` hold for the process that
runs them, and only for it. A worker started with ``fork`` is a copy of its
parent: it has the binding and the methods when the parent had them at the
moment it forked, and nothing that the parent does later. A worker started
with ``spawn`` or ``forkserver`` (and every Dask worker process) is a fresh
interpreter, with the default parse, which reads no filter, and no methods.
``initializer`` gives every worker the same state, however it was started.
"""

from . import dict_ops, paths

__all__ = ["initializer"]


def initializer(patch=False, parse=paths.parse):
    """Binds ``dict_ops.parse = parse`` in this process (``paths.parse`` by
    default) and, when ``patch`` is true, installs the methods of the built-in
    types with ``OrvelTypePatch()``.

    ``parse`` is what the worker's lookups read their paths with: pass the one
    the parent binds, ``paths.parse_ext`` (or ``jsonpath_ng.ext.parser.parse``)
    where the paths hold filters such as ``items[?price > 100]``, which the
    default reads as no path at all (every lookup then gives None).

    Made to be passed as ``initializer=`` to ``ProcessPoolExecutor`` or
    ``multiprocessing.Pool``, under any start method::

        ProcessPoolExecutor(initializer=workers.initializer)            # paths.parse
        ProcessPoolExecutor(initializer=workers.initializer, initargs=(True,))  # and the methods
        ProcessPoolExecutor(initializer=functools.partial(workers.initializer, parse=paths.parse_ext))
        multiprocessing.Pool(initializer=workers.initializer, initargs=(False, paths.parse_ext))

    ``parse`` goes to a ``spawn`` or ``forkserver`` worker by pickle: the
    package's parse functions and jsonpath-ng's go by their names. On Dask,
    run it on every worker as it starts, from a worker plugin::

        class FastPaths(distributed.WorkerPlugin):
            def setup(self, worker):
                workers.initializer(parse=paths.parse_ext)

        client.register_plugin(FastPaths())

    It may run more than once: each run binds and installs the same objects
    again.
    """
    dict_ops.parse = parse
    if patch:
        # Imported here, so that a worker that wants no methods does not
        # load the installer.
        from .type_patch import OrvelTypePatch

        OrvelTypePatch()

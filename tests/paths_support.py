"""Comparisons shared by the tests of orvel.paths against jsonpath-ng itself.

Everything here describes what a caller can observe: the structure of data
(types, order, which parts are one shared object), the matches that `find`
returns (values by identity, paths, contexts), the exceptions and warnings of
a call.
"""

import copy
import re
import warnings

from jsonpath_ng.jsonpath import LIST_KEY, NOT_SET, AutoIdForDatum, JSONPath


# ---- data that shows what a path operation may get wrong ------------------------------


class DictSub(dict):
    """A dict whose `get` hides the keys that start with "x"."""

    def get(self, key, default=None):
        if isinstance(key, str) and key.startswith("x"):
            return default
        return super().get(key, default)


class ListSub(list):
    """A list that iterates backwards (indexing is unchanged)."""

    def __iter__(self):
        return reversed(list(super().__iter__()))

    def __deepcopy__(self, memo):
        result = ListSub()
        memo[id(self)] = result
        result.extend(copy.deepcopy(list.__getitem__(self, i), memo) for i in range(list.__len__(self)))
        return result


class TupleSub(tuple):
    pass


class Mapping:
    """Not a dict, but with the methods jsonpath-ng uses on a mapping."""

    def __init__(self, data=None):
        self.data = dict(data or {})

    def get(self, key, default=None):
        return self.data.get(key, default)

    def keys(self):
        return self.data.keys()

    def __contains__(self, key):
        return key in self.data

    def __getitem__(self, key):
        return self.data[key]

    def __setitem__(self, key, value):
        self.data[key] = value

    def __eq__(self, other):
        return isinstance(other, Mapping) and self.data == other.data

    __hash__ = None

    def __repr__(self):
        return f"Mapping({self.data!r})"


class Chameleon:
    """Not a dict, but equal to an empty one: jsonpath-ng asks `value == {}` before it makes
    a list in place of a value, and stores into what says yes. Counts what it is asked."""

    def __init__(self):
        self.asked = 0
        self.stored = []

    def __eq__(self, other):
        self.asked += 1
        return other == {}

    __hash__ = None

    def __setitem__(self, key, value):
        self.stored.append(("LIST_KEY" if key is LIST_KEY else key, value))

    def __repr__(self):
        return f"Chameleon(asked={self.asked}, stored={self.stored!r})"


def canon(obj, memo=None):
    """The structure of `obj`: every type, every order, and which containers are one object.

    A container met a second time is written as a reference to its first
    appearance, so two structures compare equal only if they share the same parts.
    Pass one `memo` to several calls to relate their objects to each other.
    """
    if memo is None:
        memo = {}
    if obj is LIST_KEY:
        return ("LIST_KEY",)
    if obj is NOT_SET:
        return ("NOT_SET",)
    if isinstance(obj, (dict, list, tuple, Mapping)):
        seen = memo.get(id(obj))
        if seen is not None:
            return ("same as", seen[0])
        memo[id(obj)] = (len(memo), obj)  # the object is held, so its id stays unique
        name = type(obj).__qualname__
        if isinstance(obj, Mapping):
            return (name, canon(obj.data, memo))
        if isinstance(obj, dict):
            return (name, tuple((canon(k, memo), canon(v, memo)) for k, v in dict.items(obj)))
        return (name, tuple(canon(item, memo) for item in (list.__iter__(obj) if isinstance(obj, list) else obj)))
    return (type(obj).__qualname__, repr(obj))


def node_shape(node):
    """An expression tree as plain data: each node's class and every attribute, with the types of its values."""
    if isinstance(node, JSONPath):
        return (type(node), tuple(sorted((key, node_shape(value)) for key, value in vars(node).items())))
    if isinstance(node, (tuple, list)):
        return (type(node), tuple(node_shape(item) for item in node))
    return (type(node), repr_of(node))


# ---- outcomes of calls ---------------------------------------------------------------


class Raised:
    """An exception a call raised, compared by what a caller sees of it."""

    def __init__(self, error):
        self.error = error

    def key(self):
        error = self.error
        context = error.__context__
        return (
            type(error),
            str(error),
            error.args,
            type(error.__cause__),
            None if context is None else (type(context), str(context)),
            error.__suppress_context__,
        )

    def __eq__(self, other):
        return isinstance(other, Raised) and self.key() == other.key()

    def __repr__(self):
        return f"Raised({self.error!r})"


def attempt(function, *args):
    """`function(*args)`, or the `Raised` exception (any Exception) it raised."""
    try:
        return function(*args)
    except Exception as error:  # noqa: BLE001 - every exception is part of the behaviour
        return Raised(error)


def armed_attempt(log, armed, parse, function, *args):
    """`attempt(function, *args)` with `dict_ops.parse` bound to `parse` and the
    user code of a test armed: `log` emptied first, `armed` non-empty while the
    call runs; what `dict_ops.parse` was goes back after it."""
    from orvel import dict_ops

    bound, dict_ops.parse = dict_ops.parse, parse
    log.clear()
    armed.append(True)
    try:
        return attempt(function, *args)
    finally:
        armed.clear()
        dict_ops.parse = bound


def with_warnings(function, *args):
    """(outcome, warnings) of a call: every warning it issues, as (category, message, file)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        outcome = attempt(function, *args)
    return outcome, [(w.category, str(w.message), w.filename) for w in caught]


def repr_of(value):
    """`repr(value)` with object addresses left out (jsonpath-ng's Where has no repr of its own)."""
    return re.sub(r" at 0x[0-9a-fA-F]+>", " at (address)>", repr(value))


def text_of(function, value):
    """`function(value)` as text, or the exception it raised."""
    outcome = attempt(function, value)
    return outcome.key() if isinstance(outcome, Raised) else outcome


# ---- comparing results ---------------------------------------------------------------


def chain(datum):
    """The datum and its contexts, innermost first."""
    while datum is not None:
        yield datum
        datum = datum.context


def assert_same_matches(got, expected, again=None):
    """Two results of `find` on the same data: the same matched objects, paths and contexts.

    `again`, a second result of the same `find` by jsonpath-ng, tells which values it
    makes afresh on every call (a `len`, a sum, a sorted copy): those need only have the
    same structure. So do strings then, which may come from the text of the expression
    (`path`), and each parser read the text apart.
    """
    assert isinstance(got, Raised) is isinstance(expected, Raised), (got, expected)
    if isinstance(expected, Raised):
        assert got == expected
        return
    assert type(got) is type(expected)
    assert len(got) == len(expected), (got, expected)
    for mine, theirs, other in zip(got, expected, expected if again is None else again):
        assert type(mine) is type(theirs)
        assert text_of(lambda m: str(m.full_path), mine) == text_of(lambda m: str(m.full_path), theirs)
        assert text_of(repr_of, mine) == text_of(repr_of, theirs)
        # equal as jsonpath-ng's match is to itself (comparing auto ids can raise)
        assert text_of(lambda m: m == theirs, mine) == text_of(lambda t: t == t, theirs)
        mine_chain, theirs_chain = list(chain(mine)), list(chain(theirs))
        assert len(mine_chain) == len(theirs_chain)
        for a, b, c in zip(mine_chain, theirs_chain, chain(other)):
            assert type(a) is type(b)
            if isinstance(b, AutoIdForDatum):  # its value is made afresh on every read
                assert text_of(lambda d: d.value, a) == text_of(lambda d: d.value, b)
            elif b.value is not c.value or (again is not None and type(b.value) is str):
                assert canon(a.value) == canon(b.value), (a, b)
            else:
                assert a.value is b.value, (a, b)
            assert node_shape(a.path) == node_shape(b.path)


def relative(result, data, value, memo):
    """A result of `update`/`filter`: the data itself, the value itself, or its structure."""
    if isinstance(result, Raised):
        return result.key()
    if result is data:
        return "the data"
    if value is not None and result is value:
        return "the value"
    return canon(result, memo)


def value_shape(datum, memo):
    if isinstance(datum, AutoIdForDatum):  # its value is made afresh on every read, and may raise
        return ("auto id", text_of(lambda d: d.value, datum))
    return canon(datum.value, memo)


def matches_shape(matches, memo):
    """Results of `find_or_create` on a copy: paths, reprs, and values related to the copy through `memo`."""
    if isinstance(matches, Raised):
        return matches.key()
    return [
        (
            type(match),
            text_of(lambda m: str(m.full_path), match),
            text_of(repr_of, match),
            [(type(d), node_shape(d.path), value_shape(d, memo)) for d in chain(match)],
        )
        for match in matches
    ]


def taking_watcher_ids(kind, left):
    """Python code that takes every dict or type watcher id left in the process (`kind` "Dict"
    or "Type"), keeping `add`, `callback` and the ids `taken`, then gives `left` of them back."""
    return f'''
import ctypes
api = ctypes.pythonapi
if "{kind}" == "Dict":
    callback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.py_object, ctypes.py_object, ctypes.py_object)(lambda *a: 0)
else:
    callback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.py_object)(lambda *a: 0)
add, clear = getattr(api, "Py{kind}_AddWatcher"), getattr(api, "Py{kind}_ClearWatcher")
add.argtypes, clear.argtypes = [type(callback)], [ctypes.c_int]
taken = []
while True:
    try:
        taken.append(add(callback))
    except RuntimeError:
        break
for _ in range({left}):
    clear(taken.pop())
'''

"""Tests of orvel.list_ops: list_diff, list_set and list_intersect."""

import gc
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import orvel.list_ops as list_ops
from orvel.list_ops import list_diff, list_intersect, list_set


def reference_diff(a, b):
    return list(set(a) - set(b))


def reference_set(a):
    return list(set(a))


def reference_intersect(a, b):
    return list(set(a) & set(b))


def typed(values):
    return [(type(x), x) for x in values]


def assert_same_elements(got, want):
    """Equal element for element, in the same order, and the very same objects."""
    assert type(got) is list
    assert typed(got) == typed(want)
    assert all(g is w for g, w in zip(got, want))


# Small ranges make equal values of different types (1, 1.0, True; 0, -0.0,
# False) and duplicates likely; tuples nest them.
scalars = st.one_of(
    st.integers(-4, 4),
    st.integers(),
    st.booleans(),
    st.none(),
    st.sampled_from([0.0, -0.0, 1.0, 2.0, -1.0, 0.5]),
    st.floats(),
    st.text(max_size=3),
)
hashables = st.recursive(scalars, lambda inner: st.lists(inner, max_size=3).map(tuple), max_leaves=5)
lists = st.lists(hashables, max_size=30)


@settings(deadline=None)
@given(lists, lists)
def test_diff_is_set_difference(a, b):
    assert_same_elements(list_diff(a, b), reference_diff(a, b))


@settings(deadline=None)
@given(lists)
def test_set_is_set_of_list(a):
    assert_same_elements(list_set(a), reference_set(a))


@settings(deadline=None)
@given(lists, lists)
def test_intersect_is_set_intersection(a, b):
    assert_same_elements(list_intersect(a, b), reference_intersect(a, b))


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: list_diff([1, 2, 2, 3], [2]), [1, 3]),
        (lambda: list_diff([5, 3, 1], [3]), [1, 5]),
        (lambda: list_diff([1, 2], [2, 1]), []),
        (lambda: list_diff([], [1]), []),
        (lambda: list_diff([1], [1.0]), []),
        (lambda: list_set([3, 1, 2, 1]), [1, 2, 3]),
        (lambda: list_set([]), []),
        (lambda: list_set([1, 1.0, True]), [1]),
        (lambda: list_set([0.0, False, 0]), [0.0]),
        (lambda: list_intersect([1, 2, 2], [2, 2, 3]), [2]),
        (lambda: list_intersect([1], []), []),
        (lambda: list_intersect([1], [1.0]), [1.0]),  # same size: the object from list2
        (lambda: list_intersect([1, 2], [1.0]), [1.0]),  # list2 smaller
        (lambda: list_intersect([1.0], [1, 2]), [1.0]),  # list1 smaller
        (lambda: list_intersect([True, 2], [1, 2.0]), [1, 2.0]),
        (lambda: list_diff(list1=[1, 2], list2=[2]), [1]),
        (lambda: list_intersect(list2=[2, 3], list1=[1, 2]), [2]),
        (lambda: list_set(list1=(2, 2)), [2]),
    ],
)
def test_examples(call, expected):
    assert typed(call()) == typed(expected)


@pytest.mark.parametrize(
    "a, b",
    [
        ("abca", "bx"),
        ({"k": 1, "v": 2}, {"v": 0}),
        ((3, 1, 3), (1,)),
        (frozenset({1, 2}), {2}),
        (range(10), range(5, 20)),
        ({"a": 1, "b": 2}.items(), {"b": 2}.items()),
        (b"hello", bytearray(b"lo")),
    ],
    ids=["str", "dict", "tuple", "set", "range", "items", "bytes"],
)
def test_any_iterable(a, b):
    # Compared by type and value: iterating dict items makes new tuples each time.
    assert typed(list_diff(a, b)) == typed(reference_diff(a, b))
    assert typed(list_set(a)) == typed(reference_set(a))
    assert typed(list_intersect(a, b)) == typed(reference_intersect(a, b))


def test_generators_are_consumed():
    first, second = (i for i in [1, 2, 3]), (i for i in [2])
    assert list_diff(first, second) == [1, 3]
    assert next(first, "done") == "done" and next(second, "done") == "done"

    only = (i for i in [2, 1, 2])
    assert list_set(only) == [1, 2]
    assert next(only, "done") == "done"

    first, second = iter([1, 2]), iter([2, 3])
    assert list_intersect(first, second) == [2]
    assert next(first, "done") == "done" and next(second, "done") == "done"


def test_first_argument_is_read_completely_before_the_second():
    log = []

    def reading(name, items):
        for item in items:
            log.append((name, item))
            yield item

    list_diff(reading("list1", [1, 2]), reading("list2", [3, 4]))
    assert log == [("list1", 1), ("list1", 2), ("list2", 3), ("list2", 4)]
    log.clear()
    list_intersect(reading("list1", [1, 2]), reading("list2", [3]))
    assert log == [("list1", 1), ("list1", 2), ("list2", 3)]


def builtin_error(expression):
    with pytest.raises(Exception) as info:
        expression()
    return type(info.value), str(info.value)


@pytest.mark.parametrize(
    "call, same_as",
    [
        (lambda: list_set([[1], [2]]), lambda: set([[1], [2]])),
        (lambda: list_set([1, {}]), lambda: set([1, {}])),
        (lambda: list_set([{1}]), lambda: set([{1}])),
        (lambda: list_set([(1, [2])]), lambda: set([(1, [2])])),
        (lambda: list_set(5), lambda: set(5)),
        (lambda: list_set(None), lambda: set(None)),
        (lambda: list_diff([[1]], 5), lambda: set([[1]])),  # list1's error, not 5's
        (lambda: list_diff(5, [[1]]), lambda: set(5)),
        (lambda: list_diff([1], 5), lambda: set(5)),
        (lambda: list_diff([1], [{}]), lambda: set([{}])),
        (lambda: list_intersect([[1]], 5), lambda: set([[1]])),
        (lambda: list_intersect(5.5, [1]), lambda: set(5.5)),
        (lambda: list_intersect([1], [[1]]), lambda: set([[1]])),
    ],
)
def test_type_errors_are_the_interpreters(call, same_as):
    assert builtin_error(call) == builtin_error(same_as)


@pytest.mark.parametrize("operation", [list_diff, list_intersect])
@pytest.mark.parametrize(
    "first",
    [lambda: 5, lambda: [[1]], lambda: iter([1, [1]])],
    ids=["not-iterable", "unhashable", "unhashable-late"],
)
def test_second_argument_untouched_after_first_fails(operation, first):
    started = []

    def second():
        started.append(True)
        yield 1

    generator = second()
    with pytest.raises(TypeError):
        operation(first(), generator)
    assert started == []
    assert next(generator) == 1


class Boom(Exception):
    pass


class BadHash:
    def __init__(self, error):
        self.error = error

    def __hash__(self):
        raise self.error


class BadEq:
    def __init__(self, error):
        self.error = error

    def __hash__(self):
        return 7

    def __eq__(self, other):
        raise self.error


class BadIter:
    def __init__(self, error):
        self.error = error

    def __iter__(self):
        raise self.error


def failing_generator(error):
    yield 1
    raise error


class BadNext:
    def __init__(self, error):
        self.error = error

    def __iter__(self):
        return self

    def __next__(self):
        raise self.error


@pytest.mark.parametrize(
    "make",
    [
        lambda e: [1, BadHash(e)],
        lambda e: [BadEq(e), BadEq(e)],
        lambda e: BadIter(e),
        lambda e: failing_generator(e),
        lambda e: BadNext(e),
    ],
    ids=["hash", "eq", "iter", "generator", "next"],
)
@pytest.mark.parametrize(
    "call",
    [
        lambda bad: list_set(bad),
        lambda bad: list_diff(bad, []),
        lambda bad: list_diff([], bad),
        lambda bad: list_intersect(bad, [1]),
        lambda bad: list_intersect([1], bad),
    ],
    ids=["set", "diff-first", "diff-second", "intersect-first", "intersect-second"],
)
@pytest.mark.parametrize("error", [Boom("inside"), KeyboardInterrupt("inside")], ids=["exception", "interrupt"])
def test_errors_from_elements_and_iteration_propagate(make, call, error):
    with pytest.raises(type(error)) as info:
        call(make(error))
    assert info.value is error


@pytest.mark.parametrize("operation", [list_diff, list_intersect])
def test_errors_from_eq_during_the_operation_propagate(operation):
    error = Boom("comparing")
    # Each set on its own holds one element; only the operation compares them.
    with pytest.raises(Boom) as info:
        operation([BadEq(error)], [BadEq(error)])
    assert info.value is error


def test_results_are_fresh_lists():
    a = [1, 2, 3]
    result = list_set(a)
    assert result is not a
    result.append(4)
    assert a == [1, 2, 3]
    assert list_diff(a, []) is not a
    assert list_intersect(a, a) is not a
    empties = [list_set([]), list_set([]), list_diff([], []), list_intersect([], [])]
    assert len({id(e) for e in empties}) == len(empties)


def test_arguments_are_left_unchanged():
    a, b = [3, 1, 3, 2], [2, 5]
    list_diff(a, b), list_set(a), list_intersect(a, b)
    assert a == [3, 1, 3, 2] and b == [2, 5]


def test_rebinding_builtins_changes_nothing(monkeypatch, shadow_builtins):
    shadow_builtins([list_ops], set, list)
    results = [list_diff([1, 2], [2]), list_set([1, 1]), list_intersect([1, 2], [2])]
    monkeypatch.undo()
    assert shadow_builtins.looked_up == []
    assert results == [[1], [1], [2]]
    assert all(type(r) is list for r in results)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: list_diff([1, 2]), "list_diff() takes exactly 2 positional arguments (1 given)"),
        (lambda: list_diff([1], [2], [3]), "list_diff() takes exactly 2 positional arguments (3 given)"),
        (lambda: list_diff(list2=[1]), "list_diff() takes exactly 2 positional arguments (0 given)"),
        (lambda: list_set(), "list_set() takes exactly 1 positional argument (0 given)"),
        (lambda: list_set([1], list1=[2]), "list_set() got multiple values for keyword argument 'list1'"),
        (lambda: list_intersect([1], other=[2]), "list_intersect() got an unexpected keyword argument 'other'"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


# ---- references --------------------------------------------------------------------


class Element:
    """A hashable object whose reference count shows whether a set kept it."""

    def __init__(self, key):
        self.key = key

    def __hash__(self):
        return hash(self.key)

    def __eq__(self, other):
        return isinstance(other, Element) and self.key == other.key


def test_reference_counts_are_kept():
    x, y, z = Element(1), Element(2), Element(3)
    first, second = [x, y, x], [y, z]
    unhashable_late = [x, y, []]
    bad_hash = [x, BadHash(Boom)]
    calls = [
        lambda: list_diff(first, second),
        lambda: list_set(first),
        lambda: list_intersect(first, second),
        lambda: list_intersect(second, first),
        lambda: list_set(unhashable_late),
        lambda: list_diff(first, unhashable_late),
        lambda: list_intersect(unhashable_late, second),
        lambda: list_diff(bad_hash, second),
        lambda: list_intersect(first, bad_hash),
        lambda: list_diff(first, 5),
    ]
    watched = [x, y, z, first, second, unhashable_late, bad_hash, Boom]

    def run():
        for _ in range(200):
            for call in calls:
                try:
                    call()
                except (TypeError, Boom):
                    pass

    def counts():
        gc.collect()
        return [sys.getrefcount(o) for o in watched]

    run()
    before = counts()
    run()
    assert counts() == before

"""The package's function objects and how they match their arguments.

Every public function of the four native modules is an instance of the
package's native function type. These tests cover what such an object offers as a
Python object (attributes, binding, introspection, pickling, weak
references) and the argument matching that runs before any body: the exact
TypeError messages, their order, and that no path leaks a reference.

Nothing here constructs `OrvelTypePatch` or runs an installation step:
that would patch the built-in types of this very process. `__init__` is
only ever called with an `Inert` object as `self`, whose own `_extend_*`
methods do nothing.
"""

import copy
import ctypes
import functools
import gc
import inspect
import pickle
import pydoc
import sys
import weakref

import pytest

import orvel.dict_ops as dict_ops
import orvel.list_ops as list_ops
import orvel.number_ops as number_ops
import orvel.type_patch as type_patch

MODULES = {
    "dict_ops": dict_ops,
    "number_ops": number_ops,
    "list_ops": list_ops,
    "type_patch": type_patch,
}

STEP_NAMES = ["_extend_dict", "_extend_list", "_extend_str", "_extend_file", "_extend_dir", "_extend_int",
              "_extend_float"]

# Every public function: "module:qualified name" -> (signature line, __defaults__).
SIGNATURES = {
    "dict_ops:dict_find_path": ("dict_find_path(json, path)", None),
    "dict_ops:dict_find_all_path": ("dict_find_all_path(json, path)", None),
    "dict_ops:dict_update_path": ("dict_update_path(json, path, value=None)", (None,)),
    "dict_ops:dict_delete_path": ("dict_delete_path(json, path, index=1)", (1,)),
    "dict_ops:dict_write_yaml": (
        "dict_write_yaml(x, path, mode='w', default_style='', default_flow_style=False, canonical=False, "
        "indent=2, allow_unicode=True, encoding=None, sort_keys=False)",
        ("w", "", False, False, 2, True, None, False),
    ),
    "number_ops:number_str": ("number_str(x)", None),
    "number_ops:number_int": ("number_int(x)", None),
    "number_ops:number_float": ("number_float(x)", None),
    "number_ops:number_time": ("number_time(x, fmt='%Y-%m-%d %H:%M:%S.%f')", ("%Y-%m-%d %H:%M:%S.%f",)),
    "list_ops:list_diff": ("list_diff(list1, list2)", None),
    "list_ops:list_set": ("list_set(list1)", None),
    "list_ops:list_intersect": ("list_intersect(list1, list2)", None),
    "type_patch:OrvelTypePatch.__init__": ("OrvelTypePatch.__init__(self, *args, **kwargs)", None),
    **{f"type_patch:OrvelTypePatch.{step}": (f"OrvelTypePatch.{step}()", None) for step in STEP_NAMES},
}


def resolve(target):
    """The function that "module:qualified name" designates."""
    module, qualname = target.split(":")
    return functools.reduce(getattr, qualname.split("."), MODULES[module])


ALL = pytest.mark.parametrize("target", list(SIGNATURES))


class Inert:
    """A stand-in `self` for `OrvelTypePatch.__init__`: its steps only note that they ran."""

    def __init__(self):
        self.calls = []


def _step(name):
    def step(self):
        self.calls.append(name)
    return step


for _name in STEP_NAMES:
    setattr(Inert, _name, _step(_name))


def count(name, bound, expected, given):
    plural = "" if expected == 1 else "s"
    return f"{name}() takes {bound} {expected} positional argument{plural} ({given} given)"


def unexpected(name, key):
    return f"{name}() got an unexpected keyword argument '{key}'"


def multiple(name, key):
    return f"{name}() got multiple values for keyword argument '{key}'"


def not_strings(name):
    return f"{name}() keywords must be strings"


def vectorcall(function, args, kwnames, kwvalues):
    """`function(*args, **kwargs)` through PyObject_Vectorcall, with any `kwnames` tuple."""
    api = ctypes.pythonapi.PyObject_Vectorcall
    api.restype = ctypes.py_object
    api.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t, ctypes.py_object]
    items = (ctypes.py_object * (len(args) + len(kwvalues)))(*args, *kwvalues)
    return api(function, items, len(args), tuple(kwnames))


# ---- attributes ----------------------------------------------------------------------------


@ALL
def test_names_doc_and_defaults(target):
    f = resolve(target)
    module, qualname = target.split(":")
    doc, defaults = SIGNATURES[target]
    assert f.__name__ == qualname.rpartition(".")[2]
    assert f.__qualname__ == qualname
    assert f.__module__ == module
    assert f.__doc__ == doc
    assert f.__defaults__ == defaults
    if defaults is not None:
        assert type(f.__defaults__) is tuple
        assert [type(value) for value in f.__defaults__] == [type(value) for value in defaults]
    # Built once at load: every read hands out the same tuple.
    assert f.__defaults__ is f.__defaults__
    assert repr(f) == f"<native function {module}.{qualname}>"
    assert inspect.isroutine(f)


# ---- introspection ------------------------------------------------------------------------


@ALL
def test_inspect_signature_gives_the_real_parameters(target):
    f = resolve(target)
    doc, defaults = SIGNATURES[target]
    signature = inspect.signature(f)
    assert f.__qualname__ + str(signature) == doc
    positional = [p for p in signature.parameters.values() if p.kind is p.POSITIONAL_OR_KEYWORD]
    given = tuple(p.default for p in positional if p.default is not p.empty)
    assert given == (defaults or ())
    variadic = [p.kind for p in signature.parameters.values() if p.kind is not p.POSITIONAL_OR_KEYWORD]
    assert variadic == ([inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD]
                        if target.endswith("__init__") else [])


@ALL
def test_help_shows_the_real_parameters(target):
    f = resolve(target)
    text = pydoc.render_doc(f, renderer=pydoc.plaintext)

    def squash(s):
        return "".join(s.split())

    # Once as the heading (wrapped over several lines where it is long),
    # once in the docstring.
    assert squash(text).count(squash(f.__name__ + str(inspect.signature(f)))) == 2
    assert "(...)" not in text


def test_help_of_a_module_lists_its_functions_with_their_parameters():
    text = pydoc.render_doc(list_ops, renderer=pydoc.plaintext)
    functions = text.split("FUNCTIONS")[1]
    for line in ["list_diff(list1, list2)", "list_intersect(list1, list2)", "list_set(list1)"]:
        assert f"\n    {line}\n" in functions


def test_a_bound_method_signature_drops_the_instance():
    method = list_ops.list_diff.__get__([1, 2])
    assert str(inspect.signature(method)) == "(list2)"


# ---- binding ------------------------------------------------------------------------------


class Listing(list):
    diff = list_ops.list_diff
    unique = list_ops.list_set


def test_binds_as_a_method_through_an_instance():
    listing = Listing([1, 2, 2, 3])
    method = listing.diff
    assert inspect.ismethod(method)
    assert method.__self__ is listing
    assert method.__func__ is list_ops.list_diff
    assert listing.unique() == [1, 2, 3]
    assert sorted(listing.diff([2])) == [1, 3]


def test_does_not_bind_through_the_class():
    assert Listing.diff is list_ops.list_diff
    assert Listing.__dict__["diff"].__get__(None, Listing) is list_ops.list_diff
    assert list_ops.list_set.__get__(None, list) is list_ops.list_set
    assert sorted(Listing.diff([1, 2], [2])) == [1]


def test_a_method_call_takes_keywords():
    listing = Listing([1, 2, 3])
    # The call straight through the instance, and through the bound method object.
    assert sorted(listing.diff(list2=[2])) == [1, 3]
    bound = listing.diff
    assert sorted(bound(list2=[3])) == [1, 2]
    with pytest.raises(TypeError) as raised:
        listing.diff(list1=[2])
    assert str(raised.value) == multiple("list_diff", "list1")
    with pytest.raises(TypeError) as raised:
        listing.diff([1], [2])
    assert str(raised.value) == count("list_diff", "exactly", 2, 3)


def test_a_method_with_defaults_takes_keywords_and_defaults():
    class Stamp(float):
        time = number_ops.number_time

    assert Stamp(0).time(fmt="plain text") == "plain text"
    assert Stamp(0).time() == number_ops.number_time(0.0)


# ---- pickle, copy, weak references, attribute dictionary, the type --------------------------


@ALL
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickles_as_a_reference_to_the_same_object(target, protocol):
    f = resolve(target)
    assert pickle.loads(pickle.dumps(f, protocol)) is f


@ALL
def test_copy_and_deepcopy_give_the_same_object(target):
    f = resolve(target)
    assert copy.copy(f) is f
    assert copy.deepcopy(f) is f
    assert copy.deepcopy({"f": [f]})["f"][0] is f


def test_unpickles_in_a_fresh_interpreter(run_python):
    data = pickle.dumps([resolve(target) for target in SIGNATURES])
    result = run_python(f"""
        import pickle
        import orvel.dict_ops, orvel.list_ops, orvel.number_ops, orvel.type_patch
        functions = pickle.loads(bytes.fromhex({data.hex()!r}))
        print(*[f"{{f.__module__}}:{{f.__qualname__}}" for f in functions])
        T = orvel.type_patch.OrvelTypePatch
        expected = [
            *[getattr(orvel.dict_ops, f.__name__) for f in functions[:5]],
            *[getattr(orvel.number_ops, f.__name__) for f in functions[5:9]],
            *[getattr(orvel.list_ops, f.__name__) for f in functions[9:12]],
            *[getattr(T, f.__name__) for f in functions[12:]],
        ]
        assert all(a is b for a, b in zip(functions, expected, strict=True))
    """)
    assert result.stdout.split() == list(SIGNATURES)


def test_weak_references():
    f = list_ops.list_set
    reference = weakref.ref(f)
    assert reference() is f
    assert weakref.proxy(f)([1, 1]) == [1]
    assert f in weakref.WeakSet([f])


def test_attribute_dictionary():
    f = number_ops.number_str
    assert f.__dict__ == {}
    f.note = "kept"
    try:
        assert f.__dict__ == {"note": "kept"}
        assert f.note == "kept"
        assert f(3) == "3"
    finally:
        del f.note
    assert f.__dict__ == {}
    with pytest.raises(AttributeError):
        f.note  # noqa: B018


def test_the_type_cannot_be_instantiated_or_subclassed_or_changed():
    native = type(list_ops.list_set)
    with pytest.raises(TypeError):
        native()
    with pytest.raises(TypeError):
        native.__new__(native)
    with pytest.raises(TypeError):
        type("Sub", (native,), {})
    with pytest.raises(TypeError):
        native.extra = 1


class Parse:
    """A stand-in for `parse` that keeps the marker test each removal pass hands to `filter`."""

    def __init__(self):
        self.tests = []

    def __call__(self, path):
        return self

    def find(self, data):
        return [Match()]

    def filter(self, test, data):
        self.tests.append(test)


class Match:
    full_path = "a"
    value = 1


def test_a_function_made_at_call_time_is_freed_with_its_references(monkeypatch):
    # dict_delete_path makes a new native marker test for every removal pass;
    # it goes away with its weak references and its attribute dictionary,
    # also when that dictionary holds the function itself (a cycle).
    parse = Parse()
    monkeypatch.setattr(dict_ops, "parse", parse)
    dict_ops.dict_delete_path({"a": 1}, "a")
    [test] = parse.tests
    assert type(test) is type(dict_ops.dict_find_path)
    assert test.__qualname__ == "dict_delete_path.<locals>.<lambda>"
    assert test.__module__ == "dict_ops"
    assert str(inspect.signature(test)) == "(x)"
    freed = []
    reference = weakref.ref(test, freed.append)
    test.itself = test
    del test, parse.tests[:]
    gc.collect()
    assert freed == [reference]
    assert reference() is None


def test_a_function_cleared_by_the_collector_still_works(run_python):
    # The collector clears a cycle object by object. The function's own
    # clear drops its attribute dictionary, whose last reference to an
    # object made by a finalizer of the same collection ends it; that
    # object's finalizer reaches the function, half-cleared, by its address
    # (a weak reference no longer does on every 3.13: later releases clear
    # those made during a collection, without their callbacks). The function
    # must still answer to calls, keywords, repr and introspection.
    result = run_python("""
        import ctypes, gc, inspect, sys
        import orvel, orvel.list_ops as module
        f = module.list_set
        del module.list_set, sys.modules["orvel.list_ops"], sys.modules["list_ops"], orvel.list_ops, module

        seen = []

        class Late:
            # Made after the collector found the cycle, so it is not part of
            # it; it holds no reference to the function, which stays garbage.
            def __init__(self, address):
                self.address = address

            def __del__(self):
                g = ctypes.cast(self.address, ctypes.py_object).value
                seen.extend([gc.is_tracked(g), repr(g), g.__name__, g.__qualname__, g.__module__, g.__doc__,
                             g.__defaults__, g([1, 1]), g(list1=[2]), str(inspect.signature(g)), g.__dict__])

        class Finalized:
            def __del__(self):
                self.f.__dict__["late"] = Late(id(self.f))

        x = Finalized()
        x.f = f
        f.__dict__["cycle"] = x
        del f, x
        gc.collect()
        print(seen)
    """)
    assert result.stdout.strip() == repr(
        [True, "<native function list_ops.list_set>", "list_set", "list_set", "list_ops", "list_set(list1)", None,
         [1], [2], "(list1)", {}]
    )


# ---- argument matching: the accepted calls ---------------------------------------------------


def test_positional_and_keyword_arguments_land_in_their_parameters(tmp_path):
    assert list_ops.list_diff(list2=[2], list1=[1, 2]) == [1]
    assert list_ops.list_diff([1, 2], list2=[1]) == [2]
    assert number_ops.number_time(fmt="no directive", x=0) == "no directive"
    assert number_ops.number_str(x=5) == "5"
    data = {"a": 1}
    assert dict_ops.dict_update_path(value=2, path="a", json=data) is data
    assert data == {"a": 2}
    data = {"a": [1, 2, 3]}
    assert dict_ops.dict_delete_path(data, index=2, path="a[*]") == {"a": [1, 3]}
    # The last parameters of the longest list, by keyword and out of order.
    target = tmp_path / "out.yaml"
    dict_ops.dict_write_yaml(sort_keys=True, path=str(target), default_flow_style=True, x={"b": 1, "a": 2})
    assert target.read_text() == "{a: 2, b: 1}\n"


def test_defaults_fill_what_is_not_given():
    data = {"a": 1}
    assert dict_ops.dict_update_path(data, "a") == {"a": None}
    data = {"a": [1, 2, 3]}
    assert dict_ops.dict_delete_path(data, "a[*]") == {"a": [2, 3]}
    assert number_ops.number_time(0) == number_ops.number_time(0, "%Y-%m-%d %H:%M:%S.%f")


def test_keyword_names_need_not_be_interned():
    list1, list2 = "".join(["list", "1"]), "".join(["list", "2"])
    assert list1 is not "list1"  # noqa: F632 - the point of the test
    assert list_ops.list_diff(**{list2: [2], list1: [1, 2]}) == [1]
    with pytest.raises(TypeError) as raised:
        list_ops.list_diff([1], **{list1: [2]})
    assert str(raised.value) == multiple("list_diff", "list1")


def test_init_ignores_extra_positional_and_keyword_arguments():
    for args, kwargs in [((), {}), ((1, 2), {}), ((), {"key": 3}), ((1, 2), {"key": 3, "other": 4})]:
        inert = Inert()
        assert type_patch.OrvelTypePatch.__init__(inert, *args, **kwargs) is None
        assert inert.calls == STEP_NAMES
    inert = Inert()
    assert type_patch.OrvelTypePatch.__init__(self=inert, key=3) is None
    assert inert.calls == STEP_NAMES


# ---- argument matching: the errors ---------------------------------------------------------------

INERT = Inert()

# (function, positional arguments, keyword arguments, message). The functions
# whose bodies catch or return exceptions (dict_ops, number_time) raise these
# all the same: matching comes first.
ERRORS = [
    # dict_ops: two required parameters, none optional.
    ("dict_ops:dict_find_path", (), {}, count("dict_find_path", "exactly", 2, 0)),
    ("dict_ops:dict_find_path", ({"a": 1},), {}, count("dict_find_path", "exactly", 2, 1)),
    ("dict_ops:dict_find_path", ({}, "a", 3), {}, count("dict_find_path", "exactly", 2, 3)),
    ("dict_ops:dict_find_path", ({}, "a", 3), {"bogus": 1}, count("dict_find_path", "exactly", 2, 3)),
    ("dict_ops:dict_find_path", (), {"path": "a"}, count("dict_find_path", "exactly", 2, 0)),
    ("dict_ops:dict_find_path", (), {"json": {}}, count("dict_find_path", "exactly", 2, 1)),
    ("dict_ops:dict_find_path", ({},), {"bogus": 1}, unexpected("dict_find_path", "bogus")),
    ("dict_ops:dict_find_path", ({},), {"json": {}}, multiple("dict_find_path", "json")),
    ("dict_ops:dict_find_path", ({},), {"bogus": 1, "json": {}}, unexpected("dict_find_path", "bogus")),
    ("dict_ops:dict_find_path", ({},), {"json": {}, "bogus": 1}, multiple("dict_find_path", "json")),
    ("dict_ops:dict_find_path", (), {"bogus": 1}, unexpected("dict_find_path", "bogus")),
    ("dict_ops:dict_find_all_path", ({"a": 1},), {}, count("dict_find_all_path", "exactly", 2, 1)),
    ("dict_ops:dict_find_all_path", ({}, "a", 3), {}, count("dict_find_all_path", "exactly", 2, 3)),
    ("dict_ops:dict_find_all_path", (), {"json": {}}, count("dict_find_all_path", "exactly", 2, 1)),
    ("dict_ops:dict_find_all_path", ({}, "a"), {"path": "a"}, multiple("dict_find_all_path", "path")),
    ("dict_ops:dict_find_all_path", ({}, "a"), {"paths": "a"}, unexpected("dict_find_all_path", "paths")),
    # dict_update_path, dict_delete_path: two required, one optional.
    ("dict_ops:dict_update_path", ({"a": 1},), {}, count("dict_update_path", "at least", 2, 1)),
    ("dict_ops:dict_update_path", (), {}, count("dict_update_path", "at least", 2, 0)),
    ("dict_ops:dict_update_path", ({}, "a", 1, 2), {}, count("dict_update_path", "at most", 3, 4)),
    ("dict_ops:dict_update_path", (), {"path": "a", "value": 1}, count("dict_update_path", "at least", 2, 0)),
    ("dict_ops:dict_update_path", ({},), {"value": 1}, count("dict_update_path", "at least", 2, 1)),
    ("dict_ops:dict_update_path", ({}, "a"), {"values": 1}, unexpected("dict_update_path", "values")),
    ("dict_ops:dict_update_path", ({}, "a", 1), {"value": 2}, multiple("dict_update_path", "value")),
    ("dict_ops:dict_delete_path", ({"a": 1},), {}, count("dict_delete_path", "at least", 2, 1)),
    ("dict_ops:dict_delete_path", ({}, "a", 1, 2), {}, count("dict_delete_path", "at most", 3, 4)),
    # With keywords the count is the position of the first missing parameter, not the positionals given.
    ("dict_ops:dict_delete_path", (), {"json": {}, "index": 2}, count("dict_delete_path", "at least", 2, 1)),
    ("dict_ops:dict_delete_path", ({},), {"index": 2}, count("dict_delete_path", "at least", 2, 1)),
    ("dict_ops:dict_delete_path", ({}, "a"), {"idx": 1}, unexpected("dict_delete_path", "idx")),
    ("dict_ops:dict_delete_path", ({}, "a"), {"index": 1, "path": "b"}, multiple("dict_delete_path", "path")),
    # dict_write_yaml: two required, eight optional.
    ("dict_ops:dict_write_yaml", ({},), {}, count("dict_write_yaml", "at least", 2, 1)),
    ("dict_ops:dict_write_yaml", tuple(range(11)), {}, count("dict_write_yaml", "at most", 10, 11)),
    ("dict_ops:dict_write_yaml", (), {"x": {}, "mode": "w"}, count("dict_write_yaml", "at least", 2, 1)),
    ("dict_ops:dict_write_yaml", (), {"path": "p", "sort_keys": True}, count("dict_write_yaml", "at least", 2, 0)),
    ("dict_ops:dict_write_yaml", ({}, "p"), {"sort_keys": True, "x": {}}, multiple("dict_write_yaml", "x")),
    ("dict_ops:dict_write_yaml", ({}, "p"), {"style": ""}, unexpected("dict_write_yaml", "style")),
    # number_ops: one required; number_time has one optional.
    ("number_ops:number_str", (), {}, count("number_str", "exactly", 1, 0)),
    ("number_ops:number_str", (1, 2), {}, count("number_str", "exactly", 1, 2)),
    ("number_ops:number_str", (), {"y": 1}, unexpected("number_str", "y")),
    ("number_ops:number_str", (1,), {"x": 1}, multiple("number_str", "x")),
    ("number_ops:number_int", (), {}, count("number_int", "exactly", 1, 0)),
    ("number_ops:number_int", ("1", 2), {}, count("number_int", "exactly", 1, 2)),
    ("number_ops:number_int", ("1",), {"base": 2}, unexpected("number_int", "base")),
    ("number_ops:number_float", (), {}, count("number_float", "exactly", 1, 0)),
    ("number_ops:number_float", (1, 2), {}, count("number_float", "exactly", 1, 2)),
    ("number_ops:number_float", (1,), {"x": 1}, multiple("number_float", "x")),
    ("number_ops:number_time", (), {}, count("number_time", "at least", 1, 0)),
    ("number_ops:number_time", (), {"fmt": "%Y"}, count("number_time", "at least", 1, 0)),
    ("number_ops:number_time", (1, "%Y", 3), {}, count("number_time", "at most", 2, 3)),
    ("number_ops:number_time", (0,), {"format": ""}, unexpected("number_time", "format")),
    ("number_ops:number_time", (0, "%Y"), {"fmt": "%Y"}, multiple("number_time", "fmt")),
    ("number_ops:number_time", (0, "%Y"), {"x": 0}, multiple("number_time", "x")),
    # list_ops: every parameter required.
    ("list_ops:list_diff", ([1, 2],), {}, count("list_diff", "exactly", 2, 1)),
    ("list_ops:list_diff", ([1], [2], [3]), {}, count("list_diff", "exactly", 2, 3)),
    ("list_ops:list_diff", (), {"list2": [1]}, count("list_diff", "exactly", 2, 0)),
    ("list_ops:list_diff", (), {"list1": [1]}, count("list_diff", "exactly", 2, 1)),
    ("list_ops:list_diff", ([1],), {"list1": [2]}, multiple("list_diff", "list1")),
    ("list_ops:list_diff", ([1],), {"list3": [2]}, unexpected("list_diff", "list3")),
    ("list_ops:list_set", (), {}, count("list_set", "exactly", 1, 0)),
    ("list_ops:list_set", ([1], [2]), {}, count("list_set", "exactly", 1, 2)),
    ("list_ops:list_set", (), {"list2": [1]}, unexpected("list_set", "list2")),
    ("list_ops:list_set", ([1],), {"list1": [1]}, multiple("list_set", "list1")),
    ("list_ops:list_intersect", ([1],), {}, count("list_intersect", "exactly", 2, 1)),
    ("list_ops:list_intersect", ([1], [2], [3]), {}, count("list_intersect", "exactly", 2, 3)),
    ("list_ops:list_intersect", (), {"list2": [1]}, count("list_intersect", "exactly", 2, 0)),
    ("list_ops:list_intersect", ([1], [2]), {"list2": [1]}, multiple("list_intersect", "list2")),
    # OrvelTypePatch.__init__(self, *args, **kwargs): unknown keywords go to **kwargs.
    ("type_patch:OrvelTypePatch.__init__", (), {}, count("__init__", "at least", 1, 0)),
    ("type_patch:OrvelTypePatch.__init__", (), {"key": 3}, count("__init__", "at least", 1, 0)),
    ("type_patch:OrvelTypePatch.__init__", (INERT,), {"self": INERT}, multiple("__init__", "self")),
    ("type_patch:OrvelTypePatch.__init__", (INERT, 1, 2), {"key": 3, "self": INERT}, multiple("__init__", "self")),
    # The installation steps take no parameter at all.
    *[(f"type_patch:OrvelTypePatch.{step}", (1,), {}, count(step, "exactly", 0, 1)) for step in STEP_NAMES],
    *[(f"type_patch:OrvelTypePatch.{step}", (), {"x": 1}, unexpected(step, "x")) for step in STEP_NAMES],
    *[(f"type_patch:OrvelTypePatch.{step}", (1, 2), {"x": 1}, count(step, "exactly", 0, 2)) for step in STEP_NAMES],
]


@pytest.mark.parametrize(("target", "args", "kwargs", "message"), ERRORS)
def test_argument_errors(target, args, kwargs, message):
    with pytest.raises(TypeError) as raised:
        resolve(target)(*args, **kwargs)
    assert str(raised.value) == message
    assert type(raised.value) is TypeError


# Non-string keyword names, which only a caller in C can pass: (target,
# positional arguments, keyword names, message).
KEYWORD_TYPE_ERRORS = [
    *[(target, (INERT,) if target.endswith("__init__") else (), (1,), not_strings(resolve(target).__name__))
      for target in SIGNATURES],
    ("list_ops:list_diff", ([1], [2], [3]), (1,), count("list_diff", "exactly", 2, 3)),
    ("list_ops:list_diff", ([1],), ("bogus", 1), unexpected("list_diff", "bogus")),
    ("list_ops:list_diff", ([1],), (1, "bogus"), not_strings("list_diff")),
    ("list_ops:list_diff", ([1],), ("list1", 1), multiple("list_diff", "list1")),
    ("list_ops:list_diff", ([1],), (b"list2",), not_strings("list_diff")),
    ("number_ops:number_time", (0,), (None,), not_strings("number_time")),
    ("type_patch:OrvelTypePatch.__init__", (INERT, 1), ("anything", 1), not_strings("__init__")),
    ("type_patch:OrvelTypePatch._extend_dict", (1,), (1,), count("_extend_dict", "exactly", 0, 1)),
]


@pytest.mark.parametrize(("target", "args", "kwnames", "message"), KEYWORD_TYPE_ERRORS)
def test_keyword_names_that_are_not_strings(target, args, kwnames, message):
    with pytest.raises(TypeError) as raised:
        vectorcall(resolve(target), args, kwnames, [0] * len(kwnames))
    assert str(raised.value) == message


@pytest.mark.parametrize("target", ["list_ops:list_set", "number_ops:number_time", "type_patch:OrvelTypePatch.__init__"])
def test_the_interpreter_refuses_non_string_keywords_itself(target):
    # A call from Python code, or PyObject_Call with a dict, never reaches the
    # function: the interpreter unpacks the dict first and raises its own
    # message, which names no function.
    f = resolve(target)
    args = (INERT,) if target.endswith("__init__") else ()
    with pytest.raises(TypeError) as raised:
        f(*args, **{1: 2})
    assert str(raised.value) == "keywords must be strings"
    call = ctypes.pythonapi.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object] * 3
    with pytest.raises(TypeError) as raised:
        call(f, args, {"x": 1, 1: 2})
    assert str(raised.value) == "keywords must be strings"


# ---- no path leaks a reference ---------------------------------------------------------------------


def fresh(text):
    """A string that is certainly not interned, so its reference count is its own."""
    return "".join([text[:1], text[1:]])


class Objects:
    def __init__(self):
        self.a = [1, 2, 3]
        self.b = [2, 3]
        self.c = [4]
        self.x = 1.5 + len(self.a)
        self.fmt = fresh("%Y")
        self.list1 = fresh("list1")
        self.list2 = fresh("list2")
        self.bogus = fresh("bogus")
        self.key = object()
        self.listing = Listing([1, 2])
        self.inert = Inert()
        self.init = type_patch.OrvelTypePatch.__init__

    def tracked(self):
        return [*vars(self).values(), number_ops.number_time.__defaults__[0], list_ops.list_diff,
                number_ops.number_time]


LEAK_PATHS = {
    "fast path": (lambda o: list_ops.list_diff(o.a, o.b), None),
    "defaults filled": (lambda o: number_ops.number_time(o.x), None),
    "keywords": (lambda o: list_ops.list_diff(o.a, **{o.list2: o.b}), None),
    "keywords only": (lambda o: list_ops.list_diff(**{o.list2: o.b, o.list1: o.a}), None),
    "keyword and default": (lambda o: number_ops.number_time(x=o.x, fmt=o.fmt), None),
    "method": (lambda o: o.listing.diff(o.b), None),
    "method with keywords": (lambda o: o.listing.diff(**{o.list2: o.b}), None),
    "bound method with keywords": (lambda o: Listing.diff.__get__(o.listing)(**{o.list2: o.b}), None),
    "extra positional and keywords": (lambda o: o.init(o.inert, o.a, o.b, **{o.bogus: o.c}), None),
    "too many": (lambda o: list_ops.list_diff(o.a, o.b, o.c), TypeError),
    "too many with keywords": (lambda o: list_ops.list_diff(o.a, o.b, o.c, **{o.list1: o.a}), TypeError),
    "missing": (lambda o: list_ops.list_diff(o.a), TypeError),
    "missing with keywords": (lambda o: list_ops.list_diff(**{o.list2: o.b}), TypeError),
    "missing self": (lambda o: o.init(**{o.bogus: o.c}), TypeError),
    "unexpected keyword": (lambda o: list_ops.list_diff(o.a, **{o.bogus: o.b}), TypeError),
    "multiple values": (lambda o: list_ops.list_diff(o.a, **{o.list1: o.b}), TypeError),
    "multiple values with defaults": (lambda o: number_ops.number_time(o.x, **{"x": o.x}), TypeError),
    "non-string keyword": (lambda o: vectorcall(list_ops.list_diff, [o.a], [o.key], [o.b]), TypeError),
    "non-string keyword with **kwargs": (lambda o: vectorcall(o.init, [o.inert], [o.key], [o.c]), TypeError),
}


@pytest.mark.parametrize("path", list(LEAK_PATHS))
def test_no_reference_leaks(path):
    call, error = LEAK_PATHS[path]
    objects = Objects()

    def run(times):
        for _ in range(times):
            try:
                call(objects)
            except TypeError:
                if error is None:
                    raise
            else:
                assert error is None, "the call was expected to raise"

    run(10)  # caches and first-use allocations settle
    before = [sys.getrefcount(o) for o in objects.tracked()]
    run(1000)
    after = [sys.getrefcount(o) for o in objects.tracked()]
    assert after == before

// Find: the matches jsonpath-ng's `expression.find(data)` returns, made
// natively for the native steps on plain data.
//
// In Python terms, each step is the node's own `find` (Fields._find_base,
// Index._find_base, Slice.find, Wildcard.find, Child.find, Descendants.find
// of jsonpath_ng/jsonpath.py 1.18): the DatumInContext objects are built as
// jsonpath-ng's constructors build them (the instance allocated, then
// `__value__`, `path`, `context` set in that order), with the same values,
// paths, contexts and order. On any value but a plain one, a step calls the
// node's own `find` with the very DatumInContext jsonpath-ng would pass.
#include "depth.hpp"
#include "native.hpp"
#include "pace.hpp"
#include "plan.hpp"
#include "descend.hpp"
#include "filter.hpp"
#include "executor.hpp"

#include <algorithm>
#include <new>
#include <utility>

namespace orvel::paths {
namespace {

// ---- the objects a match is made of ------------------------------------------------

ref new_instance(PyTypeObject* type) noexcept { return steal(type->tp_alloc(type, 0)); }

int set_attr(PyObject* object, const Name& name, PyObject* value) noexcept {
    return PyObject_GenericSetAttr(object, name.get(), value);
}

// `(i,)` for the first positions, made once: a tuple holds nothing mutable,
// so the paths of the matches may share them.
constexpr Py_ssize_t shared_index_tuples = 256;
PyObject* index_tuples[shared_index_tuples] = {};  // held for the life of the process

// ---- steps ---------------------------------------------------------------------------

// Appends what an iterable of matches yields.
[[gnu::noinline]] int extend(Matches& out, PyObject* matches) noexcept {
    ref iterator = steal(PyObject_GetIter(matches));
    if (!iterator) {
        return -1;
    }
    while (ref match = steal(PyIter_Next(iterator.get()))) {
        if (push(out, std::move(match), {}) < 0 || pace() < 0) {
            return -1;
        }
    }
    return PyErr_Occurred() ? -1 : 0;
}

int run_python(const Step& step, PyObject* arg, Matches& out) noexcept { return run_python_named(step, n_find, arg, out); }

// What a step passes on, as the next step receives it: for an exact
// DatumInContext, its value (the one it was made with, or `datum.value`).
int input_of(const Match& match, Input& in, ref& value) noexcept {
    PyObject* datum = match.datum.get();
    in.arg = datum;
    if (Py_TYPE(datum) == datum_type()) {
        value = match.value ? match.value : steal(PyObject_GenericGetAttr(datum, n_value.get()));
        if (!value) {
            return -1;
        }
        in.value = value.get();
        in.datum = true;
    } else {
        in.value = nullptr;
        in.datum = false;
    }
    return 0;
}

// Fields._find_base(datum, create=False) and get_field_datum: for each name,
// datum.value.get(name, NOT_SET), TypeError and AttributeError meaning "no match".
[[gnu::noinline]] int run_fields(const Step& step, const Input& in, Matches& out) noexcept {
    return run_fields_with(step, in, out, field_get);
}

// Where the members Wildcard.find and Slice.find reach go: a DatumInContext
// each, in the leaf's context, with Index(i) for a list element and
// Fields._compliant_constructor(key) for a dict member.
struct NewMatches {
    Context& context;
    Matches& out;

    int member(PyObject* key, PyObject* value) noexcept {
        ref hold_key = borrow(key);
        ref hold_value = borrow(value);
        PyObject* ctx = context.get();
        ref path = ctx ? make_fields_path_for_key(key) : ref();
        return !path || append_datum(out, value, path.get(), ctx) < 0 ? -1 : 0;
    }
    int element(Py_ssize_t i, PyObject* item) noexcept {
        ref hold = borrow(item);
        PyObject* ctx = context.get();
        ref path = ctx ? make_index_path_for(i) : ref();
        return !path || append_datum(out, item, path.get(), ctx) < 0 ? -1 : 0;
    }
};

// Wildcard.find (elements of a list or tuple, as _find_array_elements makes
// them; members of a dict; nothing for a value without `keys`) and Slice.find
// for a parsed slice (range(len)[start:end:step]), as each_reached walks them.
[[gnu::noinline]] int run_reached(const Step& step, const Input& in, Matches& out) noexcept {
    Context context{in, {}};
    return each_reached(step, in.value, shape_of(in.value), NewMatches{context, out});
}

// Whether a match is an AutoIdForDatum, which Child skips.
int is_auto_id(const Match& match) noexcept {
    PyObject* datum = match.datum.get();
    if (Py_TYPE(datum) == datum_type()) {
        return 0;
    }
    return PyObject_IsInstance(datum, reinterpret_cast<PyObject*>(env.cls[c_auto_id]));
}

// The children Descendants.find pushes for one visited datum.
int push_child_matches(Matches& stack, std::vector<Member>& members, PyObject* datum, bool exact, PyObject* value) noexcept {
    return push_children(stack, members, value, [&](ref key, Py_ssize_t i, ref child) {
        ref path = key ? make_fields_path_for_key(key.get()) : make_index_path_for(i);
        ref context = path ? context_for(datum, exact) : ref();
        ref made = context ? make_datum(child.get(), path.get(), context.get()) : ref();
        return made ? push(stack, std::move(made), std::move(child)) : -1;
    });
}

}  // namespace

// `DatumInContext(child, context=datum, ...)` wraps a context that is not a
// DatumInContext in one.
ref context_for(PyObject* datum, bool exact) noexcept {
    if (exact) {
        return borrow(datum);
    }
    int is_datum = PyObject_IsInstance(datum, reinterpret_cast<PyObject*>(datum_type()));
    if (is_datum < 0) {
        return {};
    }
    if (is_datum == 1) {
        return borrow(datum);
    }
    ref path = make_plain(c_this);
    return path ? make_datum(datum, path.get(), Py_None) : ref();
}

int unpack_pair(PyObject* item, ref& first, ref& second) noexcept {
    if ((PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2) ||
        (PyList_CheckExact(item) && PyList_GET_SIZE(item) == 2)) {
        PyObject* const* items = PyTuple_CheckExact(item) ? &PyTuple_GET_ITEM(item, 0) : &PyList_GET_ITEM(item, 0);
        first = borrow(items[0]);
        second = borrow(items[1]);
        return 0;
    }
    ref iterator = steal(PyObject_GetIter(item));
    if (!iterator) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(item)->tp_iter == nullptr && !PySequence_Check(item)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(item)->tp_name);
        }
        return -1;
    }
    ref* slots[] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        *slots[i] = steal(PyIter_Next(iterator.get()));
        if (!*slots[i]) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            }
            return -1;
        }
    }
    ref extra = steal(PyIter_Next(iterator.get()));
    if (!extra) {
        return PyErr_Occurred() ? -1 : 0;
    }
    if (PyList_CheckExact(item) || PyTuple_CheckExact(item) || PyDict_CheckExact(item)) {
        Py_ssize_t size = PyDict_CheckExact(item) ? PyDict_GET_SIZE(item) : Py_SIZE(item);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected 2, got %zd)", size);
    } else {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    return -1;
}

int reread_member(PyObject* dict, size_t size, Member& member) noexcept {
    if (static_cast<size_t>(PyDict_GET_SIZE(dict)) != size) {
        return raise_dict_changed("changed size");
    }
    Py_ssize_t pos = member.index;
    PyObject* key;
    PyObject* value;
    if (!PyDict_Next(dict, &pos, &key, &value) || pos - 1 != member.index) {
        return 1;
    }
    member.key = borrow(key);
    member.value = borrow(value);
    return 0;
}

ref make_datum(PyObject* value, PyObject* path, PyObject* context) noexcept {
    ref datum = new_instance(datum_type());
    if (!datum || set_attr(datum.get(), n_value, value) < 0 || set_attr(datum.get(), n_path, path) < 0 ||
        set_attr(datum.get(), n_context, context) < 0) {
        return {};
    }
    return datum;
}

ref make_plain(Class which) noexcept { return new_instance(env.cls[which]); }

// `fields`, then `_deprecated_wildcard_use`, as the constructor sets them.
ref make_fields_path(PyObject* key_tuple) noexcept {
    ref path = new_instance(env.cls[c_fields]);
    if (!path || set_attr(path.get(), n_fields, key_tuple) < 0 || set_attr(path.get(), n_wildcard_use, Py_False) < 0) {
        return {};
    }
    return path;
}

ref make_fields_path_for_key(PyObject* key) noexcept {
    ref tuple = steal(PyTuple_Pack(1, key));
    return tuple ? make_fields_path(tuple.get()) : ref();
}

ref make_index_path(PyObject* index_tuple) noexcept {
    ref path = new_instance(env.cls[c_index]);
    if (!path || set_attr(path.get(), n_indices, index_tuple) < 0) {
        return {};
    }
    return path;
}

int make_index_tuples() noexcept {
    for (Py_ssize_t i = 0; i < shared_index_tuples; ++i) {
        if (index_tuples[i] == nullptr) {
            ref index = steal(PyLong_FromSsize_t(i));
            if (keep(index_tuples[i], index ? steal(PyTuple_Pack(1, index.get())) : ref()) < 0) {
                return -1;
            }
        }
    }
    return 0;
}

ref index_tuple_for(Py_ssize_t i) noexcept {
    if (i >= 0 && i < shared_index_tuples) {
        return borrow(index_tuples[i]);
    }
    ref index = steal(PyLong_FromSsize_t(i));
    return index ? steal(PyTuple_Pack(1, index.get())) : ref();
}

ref make_index_path_for(Py_ssize_t i) noexcept {
    ref tuple = index_tuple_for(i);
    return tuple ? make_index_path(tuple.get()) : ref();
}

// Nothing to do: the first matches have room within the object.
int reserve(Matches&) noexcept { return 0; }

int push(Matches& out, ref datum, ref value) noexcept {
    try {
        out.push_back(Match{std::move(datum), std::move(value)});
        return 0;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
}

int append_datum(Matches& out, PyObject* value, PyObject* path, PyObject* context) noexcept {
    ref datum = path ? make_datum(value, path, context) : ref();
    return datum ? push(out, std::move(datum), borrow(value)) : -1;
}

ref as_list(Matches& matches) noexcept {
    ref list = steal(PyList_New(static_cast<Py_ssize_t>(matches.size())));
    if (!list) {
        return {};
    }
    // The list grows as it is filled (its room allocated at once), so that
    // it is a whole list whenever a signal handler runs.
    PyObject* items = list.get();
    Py_SET_SIZE(items, 0);
    Py_ssize_t filled = 0;
    int status = matches.drain([&](Match& match) {
        PyList_SET_ITEM(items, filled, match.datum.release());
        Py_SET_SIZE(items, ++filled);
    });
    return status < 0 ? ref() : list;
}

// node.find(arg) (or another method of that form), as jsonpath-ng's Child
// and Descendants call it.
int run_python_named(const Step& step, const Name& method, PyObject* arg, Matches& out) noexcept {
    ref matches = call_method(step.node.get(), method, arg);
    return matches ? extend(out, matches.get()) : -1;
}

// get_field_datum's `value.get(name, NOT_SET)` on an exact dict: 1 with
// `value` set; 0 for no match (a missing name, jsonpath-ng's NOT_SET itself,
// or a TypeError or AttributeError, which it catches); -1 with an exception set.
int field_get(PyObject* dict, PyObject* name, ref& value) noexcept {
    PyObject* found = nullptr;
    int status = PyDict_GetItemRef(dict, name, &found);
    value = steal(found);
    if (status < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return -1;
        }
        PyErr_Clear();
        return 0;
    }
    return status == 1 && found != env.not_set ? 1 : 0;
}

int run_fields_with(const Step& step, const Input& in, Matches& out, FieldGet get) noexcept {
    if (shape_of(in.value) != Shape::dict) {
        return 0;  // no `get`: AttributeError, caught
    }
    Context context{in, {}};
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(step.keys.get()); ++i) {
        if (pace() < 0) {
            return -1;
        }
        ref value;
        int status = get(in.value, PyTuple_GET_ITEM(step.keys.get(), i), value);
        if (status <= 0) {
            if (status < 0) {
                return -1;
            }
            continue;
        }
        PyObject* ctx = context.get();
        ref path = ctx ? make_fields_path(PyTuple_GET_ITEM(step.key_tuples.get(), i)) : ref();
        if (!path || append_datum(out, value.get(), path.get(), ctx) < 0) {
            return -1;
        }
    }
    return 0;
}

// Index._find_base(datum, create=False)
[[gnu::noinline]] int run_index(const Step& step, const Input& in, Matches& out) noexcept {
    if (shape_of(in.value) != Shape::sequence) {
        return 0;
    }
    Context context{in, {}};
    PyObject* sequence = in.value;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(step.keys.get()); ++i) {
        if (pace() < 0) {
            return -1;
        }
        PyObject* item = index_item(sequence, PyTuple_GET_ITEM(step.keys.get(), i));
        if (item == nullptr) {
            continue;
        }
        ref hold = borrow(item);
        PyObject* ctx = context.get();
        ref path = ctx ? make_index_path(PyTuple_GET_ITEM(step.key_tuples.get(), i)) : ref();
        if (!path || append_datum(out, item, path.get(), ctx) < 0) {
            return -1;
        }
    }
    return 0;
}

int leaf_levels(Kind kind, bool datum, PyObject* value) noexcept {
    switch (kind) {
        case Kind::fields:
            return 4;  // find, _find_base, get_field_datum, DatumInContext.__init__
        case Kind::index:
            return datum ? 3 : 4;
        case Kind::root:
            // find, and the DatumInContext it makes (on a datum with a context,
            // the node's own find goes on through the contexts, deeper)
            return 2;
        case Kind::this_:
        case Kind::slice:
            return datum ? 2 : 3;
        case Kind::wildcard:
            // find, and DatumInContext.wrap's DatumInContext for the caller's
            // data; on a datum, find and the datums it makes of a dict's
            // members, or _find_array_elements and the datums it makes of the
            // elements of a list or tuple
            return !datum || (value != nullptr && shape_of(value) == Shape::sequence) ? 3 : 2;
        default:
            return 1;
    }
}

namespace {

// The leaves see the value; on any value but the plain ones, the node's own find.
[[gnu::noinline]] int run_leaf(const Step& step, const Input& in, Matches& out) noexcept {
    if (!levels_left(leaf_levels(step.kind, in.datum, in.value))) {
        return -1;
    }
    if (in.value == nullptr || shape_of(in.value) == Shape::other) {
        return run_python(step, in.arg, out);
    }
    switch (step.kind) {
        case Kind::root: {
            if (in.datum) {
                return run_python(step, in.arg, out);  // the outermost context: jsonpath-ng walks it
            }
            ref path = make_plain(c_root);
            return path ? append_datum(out, in.value, path.get(), Py_None) : -1;
        }
        case Kind::this_: {
            if (in.datum) {
                return push(out, borrow(in.arg), borrow(in.value));
            }
            ref path = make_plain(c_this);
            return path ? append_datum(out, in.value, path.get(), Py_None) : -1;
        }
        case Kind::fields:
            return run_fields(step, in, out);
        case Kind::wildcard:
        case Kind::slice:
            return run_reached(step, in, out);
        case Kind::index:
            return run_index(step, in, out);
        case Kind::filter:
            return run_filter(step, in, out);
        default:
            return run_python(step, in.arg, out);
    }
}

// ---- the executor over matches -------------------------------------------------------

// find, and find_or_create (which runs the steps it does not create with as
// find): a match is a DatumInContext (with its value where it is known).
enum : unsigned char { find_mode, create_mode };

struct MatchWalk {
    using In = Input;
    using List = Matches;
    struct Data {
        ref made;            // find_or_create: the datum the input was wrapped in
        Matches matches;     // Child: the left side's; Descendants: the stack
        Match visited;       // Descendants: the datum off the stack
        ref value;           // the value of the input the right side runs on
        std::vector<Member> members;
        bool exact = false;  // `visited` is an exact DatumInContext
        Matches& left() noexcept { return matches; }
    };
    using F = Frame<MatchWalk>;

    const Plan& plan;

    Nest nest(const Step& step, unsigned char mode, const Input& in) const noexcept {
        if (mode == find_mode) {
            // Child.find and Descendants.find: one frame each
            return step.kind == Kind::child         ? Nest{Nest::child, find_mode, 1, 1}
                   : step.kind == Kind::descendants ? Nest{Nest::descendants, find_mode, 1, 1}
                                                    : Nest{Nest::leaf, find_mode, 0, 0};
        }
        if (step.kind == Kind::child && in.value != nullptr) {
            // Child.find_or_create, and the DatumInContext.wrap it calls first
            return Nest{Nest::child, create_mode, 1, in.datum ? 1 : 2};
        }
        if (step.kind == Kind::descendants) {
            // JSONPath.find_or_create: self.find(data), then Descendants.find
            return Nest{Nest::descendants, find_mode, 2, 2};
        }
        return Nest{Nest::leaf, create_mode, 0, 0};
    }

    int leaf(int index, unsigned char mode, const Input& in, Matches& out) const noexcept {
        const Step& step = plan[index];
        if (mode == find_mode) {
            return step.kind == Kind::python ? run_python(step, in.arg, out) : run_leaf(step, in, out);
        }
        switch (step.kind) {
            case Kind::python:
            case Kind::child:  // DatumInContext.wrap() of anything but a plain value or an exact datum
                return run_python_named(step, n_find_or_create, in.arg, out);
            case Kind::fields:
            case Kind::index:
                return run_create_leaf(plan, index, in, out);
            default: {
                Level level(1, 1);  // JSONPath.find_or_create: self.find(data)
                return level.ok() ? run_leaf(step, in, out) : -1;
            }
        }
    }

    // find_or_create's Child wraps a plain value first.
    static int start(F& f) noexcept {
        if (f.mode == create_mode && !f.in.datum) {
            ref path = make_plain(c_this);
            f.data.made = path ? make_datum(f.in.value, path.get(), Py_None) : ref();
            if (!f.data.made) {
                return -1;
            }
            f.in.arg = f.data.made.get();
            f.in.datum = true;
        }
        return 0;
    }
    static void next(F& f) noexcept { f.data.value = {}; }
    static int sub(F& f, size_t k, Input& sub) noexcept {
        const Match& match = f.data.matches[k];
        int auto_id = is_auto_id(match);
        if (auto_id != 0) {
            return auto_id < 0 ? -1 : 0;
        }
        return input_of(match, sub, f.data.value) < 0 ? -1 : 1;
    }
    // find's left side's matches go paced; find_or_create's all at once
    static int finish(F& f) noexcept { return f.mode == find_mode ? f.data.matches.release() : 0; }

    static int visit(F& f, Input& sub) noexcept {
        f.data.visited = std::move(f.data.matches.back());
        f.data.matches.pop_back();
        f.data.exact = Py_TYPE(f.data.visited.datum.get()) == datum_type();
        return input_of(f.data.visited, sub, f.data.value);
    }
    // value = datum.value, and the children it has pushed
    static int children(F& f) noexcept {
        PyObject* datum = f.data.visited.datum.get();
        int status;
        {
            ref value = f.data.exact ? f.data.value : steal(PyObject_GetAttr(datum, n_value_property.get()));
            status = value ? push_child_matches(f.data.matches, f.data.members, datum, f.data.exact, value.get()) : -1;
        }
        f.data.value = {};
        f.data.visited = Match{};
        return status;
    }
};

int execute(const Plan& plan, int index, unsigned char mode, const Input& in, Matches& out) noexcept {
    MatchWalk walk{plan};
    return Executor<MatchWalk>(walk).run(index, mode, in, out);
}

}  // namespace

int run(const Plan& plan, int index, const Input& in, Matches& out) noexcept {
    return execute(plan, index, find_mode, in, out);
}

int run_create(const Plan& plan, int index, const Input& in, Matches& out) noexcept {
    return execute(plan, index, create_mode, in, out);
}

int run_right_within(const Plan& plan, const Step& step, const Matches& left, Matches& out, bool create) noexcept {
    for (const Match& match : left) {
        if (pace() < 0) {
            return -1;
        }
        int auto_id = is_auto_id(match);
        if (auto_id != 0) {
            if (auto_id < 0) {
                return -1;
            }
            continue;
        }
        Input sub;
        ref value;
        if (input_of(match, sub, value) < 0 || execute(plan, step.right, create ? create_mode : find_mode, sub, out) < 0) {
            return -1;
        }
    }
    return 0;
}

// ---- the interface -------------------------------------------------------------

ref find_with_plan(PyObject* plan, PyObject* data) noexcept {
    ref hold = borrow(plan);  // a call from within the find may compile a new plan for the expression
    Matches out;
    Input in{data, data, false};
    if (reserve(out) < 0 || run(plan_of(plan), 0, in, out) < 0) {
        return {};
    }
    return as_list(out);
}

}  // namespace orvel::paths

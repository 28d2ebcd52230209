// Native find: see find.hpp. Each step below says which lines of
// jsonpath_ng/jsonpath.py (1.18) it stands for.
#include "find.hpp"

#include "names.hpp"

#include <cstring>
#include <new>
#include <algorithm>
#include <vector>

namespace orvel::paths {
namespace {

// ---- names, classes and the snapshots ------------------------------------------

Name n_value{"__value__"}, n_path{"path"}, n_context{"context"}, n_fields{"fields"},
    n_wildcard_use{"_deprecated_wildcard_use"}, n_indices{"indices"}, n_left{"left"}, n_right{"right"},
    n_start{"start"}, n_end{"end"}, n_step{"step"}, n_find{"find"}, n_value_property{"value"}, n_items{"items"},
    n_find_or_create{"find_or_create"}, n_update_with_root{"_update_with_root"}, n_filter_with_root{"_filter_with_root"},
    n_pop{"pop"},
    n_not_set{"NOT_SET"}, n_underscore{"_"}, n_slotnames{"__slotnames__"};

enum Class { c_jsonpath, c_datum, c_auto_id, c_root, c_this, c_child, c_fields, c_wildcard, c_index, c_slice,
             c_descendants, c_count };
constexpr const char* class_names[c_count] = {"JSONPath", "DatumInContext", "AutoIdForDatum", "Root", "This",
                                              "Child", "Fields", "Wildcard", "Index", "Slice", "Descendants"};

// Everything is held for the life of the process (recorded statics, set at
// load); the watchers are registered by each load (see forget_watchers).
struct Env {
    PyTypeObject* cls[c_count] = {};
    PyObject* class_dicts[c_count] = {};  // a copy of each class's namespace at load
    PyObject* class_mros[c_count] = {};
    PyObject* module_dict = nullptr;      // jsonpath_ng.jsonpath's namespace, and a copy of it
    PyObject* module_snapshot = nullptr;
    PyObject* builtins_dict = nullptr;    // the builtins' namespace, and a copy of it
    PyObject* builtins_snapshot = nullptr;
    PyObject* not_set = nullptr;          // jsonpath_ng.jsonpath.NOT_SET
    PyObject* reversed = nullptr;         // builtins.reversed
    int dict_watcher = -1;
    int type_watcher = -1;
    bool version_ok = false;  // jsonpath-ng 1.18.x
    bool broken = false;      // a class can no longer be watched: native find stays off
    bool dirty = true;        // something watched changed since the last check
    bool ok = false;          // the result of the last check
};

Env env;

PyTypeObject* datum_type() noexcept { return env.cls[c_datum]; }

// The watchers only set flags: they run inside the interpreter's own
// mutation of a dict or a type, where no Python code may run.
int on_dict_event(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
    env.dirty = true;
    return 0;
}

int on_type_event(PyTypeObject*) noexcept {
    env.dirty = true;
    return 0;
}

// A failed load takes its dicts and classes off the watchers and clears them,
// in the interpreter that registered them; the end of the runtime takes the
// ids with it. Either way the next load starts afresh.
void forget_watchers(Reset reset) noexcept {
    if (reset == Reset::failed_load && env.dict_watcher >= 0) {
        for (PyObject* dict : {env.module_dict, env.builtins_dict}) {
            if (dict != nullptr && PyDict_Unwatch(env.dict_watcher, dict) < 0) {
                PyErr_Clear();
            }
        }
        if (PyDict_ClearWatcher(env.dict_watcher) < 0) {
            PyErr_Clear();
        }
    }
    if (reset == Reset::failed_load && env.type_watcher >= 0) {
        for (PyTypeObject* cls : env.cls) {
            if (cls != nullptr && PyType_Unwatch(env.type_watcher, reinterpret_cast<PyObject*>(cls)) < 0) {
                PyErr_Clear();
            }
        }
        if (PyType_ClearWatcher(env.type_watcher) < 0) {
            PyErr_Clear();
        }
    }
    env.dict_watcher = -1;
    env.type_watcher = -1;
    env.version_ok = false;
    env.broken = false;
    env.dirty = true;
    env.ok = false;
}

bool all_keys_exact_str(PyObject* dict) noexcept {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return false;
        }
    }
    return true;
}

// Every key of `snapshot` (but `except`) is in `now`, bound to the very same
// object. Both dicts have exact str keys only, so no lookup runs Python code.
bool same_bindings(PyObject* now, PyObject* snapshot, PyObject* except) noexcept {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(snapshot, &pos, &key, &value)) {
        if (key == except) {
            continue;
        }
        PyObject* found = nullptr;
        int status = PyDict_GetItemRef(now, key, &found);
        ref hold = steal(found);
        if (status <= 0 || found != value) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

// Recomputes env.ok after a watcher fired.
bool check_environment() noexcept {
    env.dirty = false;
    env.ok = false;
    // jsonpath_ng.jsonpath: every name bound as at load (auto_id_field among
    // them, so it is None), and no new global hiding a builtin.
    if (!all_keys_exact_str(env.module_dict) || !all_keys_exact_str(env.builtins_dict) ||
        !same_bindings(env.module_dict, env.module_snapshot, nullptr) ||
        !same_bindings(env.builtins_dict, env.builtins_snapshot, n_underscore.get())) {
        return false;
    }
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(env.module_dict, &pos, &key, &value)) {
        if (PyDict_Contains(env.module_snapshot, key) == 0 && PyDict_Contains(env.builtins_dict, key) != 0) {
            PyErr_Clear();
            return false;
        }
    }
    // The classes: the same metaclass, bases and namespace as at load.
    for (int i = 0; i < c_count; ++i) {
        PyTypeObject* cls = env.cls[i];
        if (Py_TYPE(cls) != &PyType_Type || cls->tp_mro != env.class_mros[i]) {
            return false;
        }
        // copyreg caches `__slotnames__` on a class the first time one of its
        // instances is pickled or copied: that changes nothing find relies on.
        ref dict = steal(PyType_GetDict(cls));
        if (!dict || !all_keys_exact_str(dict.get())) {
            PyErr_Clear();
            return false;
        }
        int slotnames = PyDict_Contains(dict.get(), n_slotnames.get()) - PyDict_Contains(env.class_dicts[i], n_slotnames.get());
        if (PyDict_GET_SIZE(dict.get()) - slotnames != PyDict_GET_SIZE(env.class_dicts[i]) ||
            !same_bindings(dict.get(), env.class_dicts[i], nullptr)) {
            return false;
        }
    }
    env.ok = true;
    return true;
}

// A type watcher fires only while the type holds a version tag, which a
// change takes away: hand each one out again after every check (whatever
// its outcome), or give up for good once that is no longer possible.
bool rearm_type_watchers() noexcept {
    for (PyTypeObject* cls : env.cls) {
        if (!PyUnstable_Type_AssignVersionTag(cls)) {
            env.broken = true;
            env.ok = false;
            return false;
        }
    }
    return true;
}

[[gnu::cold, gnu::noinline]] bool recheck() noexcept {
    bool ok = check_environment();
    return rearm_type_watchers() && ok;
}

// importlib.metadata.version("jsonpath-ng") starts with "1.18."
int checked_version(bool& ok) noexcept {
    ref metadata = steal(PyImport_ImportModule("importlib.metadata"));
    ref version = metadata ? steal(PyObject_CallMethod(metadata.get(), "version", "s", "jsonpath-ng")) : ref();
    if (!version) {
        return -1;
    }
    const char* text = PyUnicode_Check(version.get()) ? PyUnicode_AsUTF8(version.get()) : "";
    if (text == nullptr) {
        return -1;
    }
    ok = std::strncmp(text, "1.18.", 5) == 0;
    return 0;
}

// ---- the objects find builds -------------------------------------------------------

ref new_instance(PyTypeObject* type) noexcept { return steal(type->tp_alloc(type, 0)); }

int set_attr(PyObject* object, const Name& name, PyObject* value) noexcept {
    return PyObject_GenericSetAttr(object, name.get(), value);
}

// DatumInContext(value, path=path, context=context)
ref make_datum(PyObject* value, PyObject* path, PyObject* context) noexcept {
    ref datum = new_instance(datum_type());
    if (!datum || set_attr(datum.get(), n_value, value) < 0 || set_attr(datum.get(), n_path, path) < 0 ||
        set_attr(datum.get(), n_context, context) < 0) {
        return {};
    }
    return datum;
}

// Root() and This(): no attributes.
ref make_plain(Class which) noexcept { return new_instance(env.cls[which]); }

// Fields._compliant_constructor(key): `fields`, then `_deprecated_wildcard_use`.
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

// Index(i): `indices`.
ref make_index_path(PyObject* index_tuple) noexcept {
    ref path = new_instance(env.cls[c_index]);
    if (!path || set_attr(path.get(), n_indices, index_tuple) < 0) {
        return {};
    }
    return path;
}

// `(i,)` for the first positions, made once: a tuple holds nothing mutable,
// so the paths of the matches may share them.
constexpr Py_ssize_t shared_index_tuples = 256;
PyObject* index_tuples[shared_index_tuples] = {};  // held for the life of the process

ref make_index_path_for(Py_ssize_t i) noexcept {
    if (i >= 0 && i < shared_index_tuples) {
        return make_index_path(index_tuples[i]);
    }
    ref index = steal(PyLong_FromSsize_t(i));
    ref tuple = index ? steal(PyTuple_Pack(1, index.get())) : ref();
    return tuple ? make_index_path(tuple.get()) : ref();
}

// A match as the steps pass it on: the DatumInContext, and the value it was
// made with (null for a match from a node's own find, whose `value` is read
// when it is used).
struct Match {
    ref datum;
    ref value;
};

using Matches = std::vector<Match>;

// Room for a few matches up front: one allocation where growing would take several.
int reserve(Matches& matches) noexcept {
    try {
        matches.reserve(4);
        return 0;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
}

int push(Matches& out, ref datum, ref value) noexcept {
    try {
        out.push_back(Match{std::move(datum), std::move(value)});
        return 0;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
}

// DatumInContext(child, path=path, context=context), appended to `out`.
int append_datum(Matches& out, PyObject* value, PyObject* path, PyObject* context) noexcept {
    ref datum = path ? make_datum(value, path, context) : ref();
    return datum ? push(out, std::move(datum), borrow(value)) : -1;
}

// The matches as the list that find returns.
ref as_list(const Matches& matches) noexcept {
    ref list = steal(PyList_New(static_cast<Py_ssize_t>(matches.size())));
    if (!list) {
        return {};
    }
    for (size_t i = 0; i < matches.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Py_NewRef(matches[i].datum.get()));
    }
    return list;
}

// ---- plans ---------------------------------------------------------------------

enum class Kind : unsigned char { python, root, this_, fields, wildcard, index, slice, child, descendants };

struct Step {
    Kind kind = Kind::python;
    int left = -1;
    int right = -1;
    ref node;                  // the jsonpath-ng node
    PyTypeObject* type = nullptr;  // its class when compiled
    ref keys;                  // fields: the names; index: the indices
    ref key_tuples;            // one 1-tuple per name or index: the `fields` / `indices` of the match paths
    ref slice;                 // slice: slice(start, end, step)
    ref start, end, stride;    // slice: the node's own attributes
    bool step_zero = false;
    ref dict;                  // the node's __dict__ when compiled, and its size
    Py_ssize_t dict_size = 0;
};

struct Plan {
    std::vector<Step> steps;
};

struct PlanObject {
    PyObject_HEAD
    Plan* plan;
};

PyTypeObject* plan_type = nullptr;  // held for the life of the process

Plan& plan_of(PyObject* object) noexcept { return *reinterpret_cast<PlanObject*>(object)->plan; }

int plan_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (Plan* plan = reinterpret_cast<PlanObject*>(self)->plan) {
        for (const Step& step : plan->steps) {
            Py_VISIT(step.node.get());
            Py_VISIT(step.dict.get());
        }
    }
    return 0;
}

int plan_clear(PyObject* self) {
    delete std::exchange(reinterpret_cast<PlanObject*>(self)->plan, nullptr);
    return 0;
}

void plan_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    plan_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot plan_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(plan_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(plan_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(plan_clear)},
    {0, nullptr},
};

PyType_Spec plan_spec = {
    "orvel.paths.plan", sizeof(PlanObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    plan_slots,
};

// Deeper trees are left to jsonpath-ng (whose own recursion they would strain too).
constexpr int max_depth = 200;

bool is_none_or_int(PyObject* value) noexcept { return value == Py_None || PyLong_CheckExact(value); }

// The node's attribute `name`, or null (the dict's keys are exact str: no
// Python code runs).
ref attribute(PyObject* dict, const Name& name) noexcept {
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(dict, name.get(), &found) < 0) {
        PyErr_Clear();
    }
    return steal(found);
}

// One 1-tuple per item of `items`, each holding that item.
ref one_tuples(PyObject* items) noexcept {
    Py_ssize_t n = PyTuple_GET_SIZE(items);
    ref result = steal(PyTuple_New(n));
    if (!result) {
        return {};
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* tuple = PyTuple_Pack(1, PyTuple_GET_ITEM(items, i));
        if (tuple == nullptr) {
            return {};
        }
        PyTuple_SET_ITEM(result.get(), i, tuple);
    }
    return result;
}

int compile_node(Plan& plan, PyObject* node, int depth) noexcept;

// Whether `object` is an exact tuple whose every item passes `test`.
template <class Test>
bool tuple_of(PyObject* object, Test test) noexcept {
    if (!PyTuple_CheckExact(object)) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(object); ++i) {
        if (!test(PyTuple_GET_ITEM(object, i))) {
            return false;
        }
    }
    return true;
}

// Fills in step `index` for `node` of class `which`; leaves it a Python step
// when the node's attributes are not exactly what the parser makes.
int compile_native(Plan& plan, int index, PyObject* node, int which, int depth) noexcept {
    // The instance dict (made now if the node's attributes are still inline
    // values): its keys are checked here, its size at every call.
    ref current = steal(PyObject_GenericGetDict(node, nullptr));
    if (!current) {
        return -1;
    }
    if (!PyDict_CheckExact(current.get()) || !all_keys_exact_str(current.get())) {
        return 0;
    }
    ref dict = current;
    Py_ssize_t size = PyDict_GET_SIZE(dict.get());
    Step step;
    switch (which) {
        case c_root:
        case c_this:
        case c_wildcard:
            if (size != 0) {
                return 0;
            }
            step.kind = which == c_root ? Kind::root : which == c_this ? Kind::this_ : Kind::wildcard;
            break;
        case c_fields: {
            ref fields = attribute(dict.get(), n_fields);
            ref wildcard_use = attribute(dict.get(), n_wildcard_use);
            if (size != 2 || !fields || wildcard_use.get() != Py_False ||
                !tuple_of(fields.get(), [](PyObject* item) { return PyUnicode_CheckExact(item); })) {
                return 0;
            }
            step.kind = Kind::fields;
            step.keys = fields;
            break;
        }
        case c_index: {
            ref indices = attribute(dict.get(), n_indices);
            if (size != 1 || !indices ||
                !tuple_of(indices.get(), [](PyObject* item) { return PyLong_CheckExact(item); })) {
                return 0;
            }
            step.kind = Kind::index;
            step.keys = indices;
            break;
        }
        case c_slice: {
            ref start = attribute(dict.get(), n_start);
            ref end = attribute(dict.get(), n_end);
            ref stride = attribute(dict.get(), n_step);
            ref wildcard_use = attribute(dict.get(), n_wildcard_use);
            if (size != 4 || !start || !end || !stride || !is_none_or_int(start.get()) || !is_none_or_int(end.get()) ||
                !is_none_or_int(stride.get()) || wildcard_use.get() != Py_False) {
                return 0;
            }
            step.kind = Kind::slice;
            step.start = start;
            step.end = end;
            step.stride = stride;
            // `self.step == 0`: only an int step of zero.
            step.step_zero = stride.get() != Py_None && PyObject_Not(stride.get()) == 1;
            step.slice = steal(PySlice_New(start.get(), end.get(), stride.get()));
            if (!step.slice) {
                return -1;
            }
            break;
        }
        case c_child:
        case c_descendants: {
            ref left = attribute(dict.get(), n_left);
            ref right = attribute(dict.get(), n_right);
            if (size != 2 || !left || !right) {
                return 0;
            }
            int l = compile_node(plan, left.get(), depth + 1);
            int r = l < 0 ? -1 : compile_node(plan, right.get(), depth + 1);
            if (r < 0) {
                return -1;
            }
            step.kind = which == c_child ? Kind::child : Kind::descendants;
            step.left = l;
            step.right = r;
            break;
        }
        default:
            return 0;
    }
    if (step.keys) {
        step.key_tuples = one_tuples(step.keys.get());
        if (!step.key_tuples) {
            return -1;
        }
    }
    Step& target = plan.steps[static_cast<size_t>(index)];
    target.dict = dict;
    target.dict_size = size;
    target.start = std::move(step.start);
    target.end = std::move(step.end);
    target.stride = std::move(step.stride);
    target.kind = step.kind;
    target.left = step.left;
    target.right = step.right;
    target.keys = std::move(step.keys);
    target.key_tuples = std::move(step.key_tuples);
    target.slice = std::move(step.slice);
    target.step_zero = step.step_zero;
    return 0;
}

// Adds the step for `node` (and its children); returns its index, or -1 with
// an exception set.
int compile_node(Plan& plan, PyObject* node, int depth) noexcept {
    int index = static_cast<int>(plan.steps.size());
    try {
        plan.steps.emplace_back();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
    {
        Step& step = plan.steps.back();
        step.node = borrow(node);
        step.type = Py_TYPE(node);
    }
    int which = -1;
    for (int i = c_root; i < c_count; ++i) {
        if (Py_TYPE(node) == env.cls[i]) {
            which = i;
        }
    }
    if (which < 0 || depth > max_depth) {
        return index;  // a Python step
    }
    return compile_native(plan, index, node, which, depth) < 0 ? -1 : index;
}

// Whether `node.<name>` is still `expected`, read from the node's instance
// dict (its keys are exact str, its class defines no such attribute: no
// Python code runs, and the lookup is what attribute access finds).
bool attribute_is(PyObject* dict, const Name& name, PyObject* expected) noexcept {
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(dict, name.get(), &found) < 0) {
        PyErr_Clear();
    }
    ref now = steal(found);
    return found == expected;
}

// Whether every node still is what the step was compiled from: the same
// class, the same instance dict with no attribute added or removed, the
// attributes the step reads bound to the same objects.
bool step_current(const Plan& plan, const Step& step) noexcept {
    if (step.kind == Kind::python) {
        return true;
    }
    PyObject* node = step.node.get();
    if (Py_TYPE(node) != step.type) {
        return false;
    }
    ref now = steal(PyObject_GenericGetDict(node, nullptr));
    if (!now) {
        PyErr_Clear();
    }
    PyObject* dict = step.dict.get();
    if (now.get() != dict || PyDict_GET_SIZE(dict) != step.dict_size) {
        return false;
    }
    switch (step.kind) {
        case Kind::fields:
            return attribute_is(dict, n_fields, step.keys.get()) && attribute_is(dict, n_wildcard_use, Py_False);
        case Kind::index:
            return attribute_is(dict, n_indices, step.keys.get());
        case Kind::slice:
            return attribute_is(dict, n_start, step.start.get()) && attribute_is(dict, n_end, step.end.get()) &&
                   attribute_is(dict, n_step, step.stride.get()) && attribute_is(dict, n_wildcard_use, Py_False);
        case Kind::child:
        case Kind::descendants:
            return attribute_is(dict, n_left, plan.steps[static_cast<size_t>(step.left)].node.get()) &&
                   attribute_is(dict, n_right, plan.steps[static_cast<size_t>(step.right)].node.get());
        default:
            return true;
    }
}

// ---- evaluation ------------------------------------------------------------------

// What a step is applied to, as jsonpath-ng's node receives it: `arg`, either
// the caller's data or a match. `datum` is true when `arg` is an exact
// DatumInContext whose value is `value`; false for the caller's data itself
// (`value` is `arg` then); `value` is null when `arg` is anything else, which
// only the node's own find handles.
struct Input {
    PyObject* arg;
    PyObject* value;
    bool datum;
};

// Values on which the steps' behaviour is fixed: no `get`, `keys` or
// `__class__` of their own, no Python code in indexing or iteration.
enum class Shape { dict, sequence, scalar, other };

Shape shape_of(PyObject* value) noexcept {
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyDict_Type) {
        return Shape::dict;
    }
    if (type == &PyList_Type || type == &PyTuple_Type) {
        return Shape::sequence;
    }
    if (type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type || type == &PyBool_Type ||
        type == &PyBytes_Type || value == Py_None) {
        return Shape::scalar;
    }
    return Shape::other;
}

// Appends what an iterable of matches yields.
int extend(Matches& out, PyObject* matches) noexcept {
    ref iterator = steal(PyObject_GetIter(matches));
    if (!iterator) {
        return -1;
    }
    while (ref match = steal(PyIter_Next(iterator.get()))) {
        if (push(out, std::move(match), {}) < 0) {
            return -1;
        }
    }
    return PyErr_Occurred() ? -1 : 0;
}

// node.find(arg) (or another method of that form), as jsonpath-ng's Child
// and Descendants call it.
int run_python_named(const Step& step, const Name& method, PyObject* arg, Matches& out) noexcept {
    ref matches = call_method(step.node.get(), method, arg);
    return matches ? extend(out, matches.get()) : -1;
}

int run_python(const Step& step, PyObject* arg, Matches& out) noexcept { return run_python_named(step, n_find, arg, out); }

// The context of a leaf's matches: the datum, or `DatumInContext.wrap(data)`
// (made once, when the first match needs it).
struct Context {
    const Input& in;
    ref made;

    PyObject* get() noexcept {
        if (in.datum) {
            return in.arg;
        }
        if (!made) {
            ref path = make_plain(c_this);
            made = path ? make_datum(in.value, path.get(), Py_None) : ref();
        }
        return made.get();
    }
};

int run(const Plan& plan, int index, const Input& in, Matches& out) noexcept;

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

// Fields._find_base(datum, create=False) and get_field_datum: for each name,
// datum.value.get(name, NOT_SET), TypeError and AttributeError meaning "no match".
int run_fields(const Step& step, const Input& in, Matches& out) noexcept {
    if (shape_of(in.value) != Shape::dict) {
        return 0;  // no `get`: AttributeError, caught
    }
    Context context{in, {}};
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(step.keys.get()); ++i) {
        ref value;
        int status = field_get(in.value, PyTuple_GET_ITEM(step.keys.get(), i), value);
        if (status <= 0) {
            if (status < 0) {
                return -1;
            }
            continue;
        }
        PyObject* found = value.get();
        PyObject* ctx = context.get();
        ref path = ctx ? make_fields_path(PyTuple_GET_ITEM(step.key_tuples.get(), i)) : ref();
        if (!path || append_datum(out, found, path.get(), ctx) < 0) {
            return -1;
        }
    }
    return 0;
}

// _find_array_elements: every element, with Index(i).
int run_elements(const Input& in, Matches& out) noexcept {
    Context context{in, {}};
    PyObject* sequence = in.value;
    for (Py_ssize_t i = 0; i < Py_SIZE(sequence); ++i) {
        PyObject* ctx = context.get();
        ref path = ctx ? make_index_path_for(i) : ref();
        PyObject* item = PyList_Check(sequence) ? PyList_GET_ITEM(sequence, i) : PyTuple_GET_ITEM(sequence, i);
        ref hold = borrow(item);
        if (!path || append_datum(out, item, path.get(), ctx) < 0) {
            return -1;
        }
    }
    return 0;
}

// Wildcard.find: elements of a list or tuple; members of a dict with
// Fields._compliant_constructor(key); nothing for a value without `keys`.
int run_wildcard(const Input& in, Matches& out) noexcept {
    switch (shape_of(in.value)) {
        case Shape::sequence:
            return run_elements(in, out);
        case Shape::dict: {
            Context context{in, {}};
            Py_ssize_t pos = 0;
            PyObject* key;
            PyObject* value;
            while (PyDict_Next(in.value, &pos, &key, &value)) {
                ref hold_key = borrow(key);
                ref hold_value = borrow(value);
                PyObject* ctx = context.get();
                ref path = ctx ? make_fields_path_for_key(key) : ref();
                if (!path || append_datum(out, value, path.get(), ctx) < 0) {
                    return -1;
                }
            }
            return 0;
        }
        default:
            return 0;
    }
}

// Index._find_base(datum, create=False)
int run_index(const Step& step, const Input& in, Matches& out) noexcept {
    if (shape_of(in.value) != Shape::sequence) {
        return 0;
    }
    Context context{in, {}};
    PyObject* sequence = in.value;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(step.keys.get()); ++i) {
        Py_ssize_t length = Py_SIZE(sequence);
        int overflow = 0;
        long long index = PyLong_AsLongLongAndOverflow(PyTuple_GET_ITEM(step.keys.get(), i), &overflow);
        if (overflow != 0 || length == 0 || index < -length || index >= length) {
            continue;
        }
        Py_ssize_t at = static_cast<Py_ssize_t>(index < 0 ? index + length : index);
        PyObject* item = PyList_Check(sequence) ? PyList_GET_ITEM(sequence, at) : PyTuple_GET_ITEM(sequence, at);
        ref hold = borrow(item);
        PyObject* ctx = context.get();
        ref path = ctx ? make_index_path(PyTuple_GET_ITEM(step.key_tuples.get(), i)) : ref();
        if (!path || append_datum(out, item, path.get(), ctx) < 0) {
            return -1;
        }
    }
    return 0;
}

// Slice.find for a parsed slice: range(len)[start:end:step], with Index(i).
int run_slice(const Step& step, const Input& in, Matches& out) noexcept {
    if (shape_of(in.value) != Shape::sequence || step.step_zero) {
        return 0;
    }
    Py_ssize_t start, stop, stride;
    if (PySlice_Unpack(step.slice.get(), &start, &stop, &stride) < 0) {
        return -1;
    }
    Context context{in, {}};
    PyObject* sequence = in.value;
    Py_ssize_t count = PySlice_AdjustIndices(Py_SIZE(sequence), &start, &stop, stride);
    for (Py_ssize_t k = 0, i = start; k < count; ++k, i += stride) {
        PyObject* item = PyList_Check(sequence) ? PyList_GET_ITEM(sequence, i) : PyTuple_GET_ITEM(sequence, i);
        ref hold = borrow(item);
        PyObject* ctx = context.get();
        ref path = ctx ? make_index_path_for(i) : ref();
        if (!path || append_datum(out, item, path.get(), ctx) < 0) {
            return -1;
        }
    }
    return 0;
}

// Whether a match is an AutoIdForDatum, which Child skips.
int is_auto_id(const Match& match) noexcept {
    PyObject* datum = match.datum.get();
    if (Py_TYPE(datum) == datum_type()) {
        return 0;
    }
    return PyObject_IsInstance(datum, reinterpret_cast<PyObject*>(env.cls[c_auto_id]));
}

using Runner = int (*)(const Plan& plan, int index, const Input& in, Matches& out) noexcept;

// Child's loop, for find and find_or_create alike: `runner` on the right side
// within each match of the left side, skipping AutoIdForDatum matches.
int run_right_within(const Plan& plan, const Step& step, const Matches& left, Matches& out, Runner runner) noexcept {
    for (const Match& match : left) {
        int auto_id = is_auto_id(match);
        if (auto_id != 0) {
            if (auto_id < 0) {
                return -1;
            }
            continue;
        }
        Input sub;
        ref value;
        if (input_of(match, sub, value) < 0 || runner(plan, step.right, sub, out) < 0) {
            return -1;
        }
    }
    return 0;
}

// Child.find: the right side within each match of the left side.
int run_child(const Plan& plan, const Step& step, const Input& in, Matches& out) noexcept {
    Matches left;
    if (reserve(left) < 0 || run(plan, step.left, in, left) < 0) {
        return -1;
    }
    return run_right_within(plan, step, left, out, run);
}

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

// `field, child = item`, as UNPACK_SEQUENCE does it.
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

// The children Descendants.find pushes for one visited datum, in push order.
int push_children(std::vector<Match>& stack, PyObject* datum, bool exact, PyObject* value) noexcept {
    Shape shape = shape_of(value);
    int is_list = 0;
    int is_dict = 0;
    if (shape == Shape::other) {
        is_list = PyObject_IsInstance(value, reinterpret_cast<PyObject*>(&PyList_Type));
        is_dict = is_list == 0 ? PyObject_IsInstance(value, reinterpret_cast<PyObject*>(&PyDict_Type)) : 0;
        if (is_list < 0 || is_dict < 0) {
            return -1;
        }
    } else {
        is_list = Py_TYPE(value) == &PyList_Type;
        is_dict = shape == Shape::dict;
    }
    if (!is_list && !is_dict) {
        return 0;
    }
    try {
        if (is_list) {
            // children = [DatumInContext(child, context=datum, path=Index(i)) for i, child in enumerate(value)]
            std::vector<Match> children;
            ref iterator = steal(PyObject_GetIter(value));
            if (!iterator) {
                return -1;
            }
            for (Py_ssize_t i = 0;; ++i) {
                ref child = steal(PyIter_Next(iterator.get()));
                if (!child) {
                    if (PyErr_Occurred()) {
                        return -1;
                    }
                    break;
                }
                ref path = make_index_path_for(i);
                ref context = path ? context_for(datum, exact) : ref();
                ref made = context ? make_datum(child.get(), path.get(), context.get()) : ref();
                if (!made) {
                    return -1;
                }
                children.push_back(Match{std::move(made), std::move(child)});
            }
            for (auto it = children.rbegin(); it != children.rend(); ++it) {
                stack.push_back(std::move(*it));
            }
            return 0;
        }
        if (shape == Shape::dict) {
            // reversed(value.items()): the members collected, then pushed from the last.
            Py_ssize_t pos = 0;
            PyObject* key;
            PyObject* child;
            std::vector<std::pair<ref, ref>> members;
            members.reserve(static_cast<size_t>(PyDict_GET_SIZE(value)));
            while (PyDict_Next(value, &pos, &key, &child)) {
                members.emplace_back(borrow(key), borrow(child));
            }
            for (auto it = members.rbegin(); it != members.rend(); ++it) {
                ref path = make_fields_path_for_key(it->first.get());
                ref context = path ? context_for(datum, exact) : ref();
                ref made = context ? make_datum(it->second.get(), path.get(), context.get()) : ref();
                if (!made) {
                    return -1;
                }
                stack.push_back(Match{std::move(made), std::move(it->second)});
            }
            return 0;
        }
        // A dict of another kind: its own items(), then reversed(), consumed one by one.
        ref items = call_method(value, n_items);
        ref reversed = items ? call(env.reversed, items.get()) : ref();
        ref iterator = reversed ? steal(PyObject_GetIter(reversed.get())) : ref();
        if (!iterator) {
            return -1;
        }
        while (ref item = steal(PyIter_Next(iterator.get()))) {
            ref field, child;
            if (unpack_pair(item.get(), field, child) < 0) {
                return -1;
            }
            ref path = make_fields_path_for_key(field.get());
            ref context = path ? context_for(datum, exact) : ref();
            ref made = context ? make_datum(child.get(), path.get(), context.get()) : ref();
            if (!made) {
                return -1;
            }
            stack.push_back(Match{std::move(made), std::move(child)});
        }
        return PyErr_Occurred() ? -1 : 0;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
}

// Descendants.find: the right side within each match of the left side and
// within every list element and dict member below it, depth first, in order.
int run_descendants(const Plan& plan, const Step& step, const Input& in, Matches& out) noexcept {
    Matches stack;
    if (run(plan, step.left, in, stack) < 0) {
        return -1;
    }
    std::reverse(stack.begin(), stack.end());
    while (!stack.empty()) {
        Match next = std::move(stack.back());
        stack.pop_back();
        PyObject* datum = next.datum.get();
        bool exact = Py_TYPE(datum) == datum_type();
        // matches.extend(right_find(datum))
        Input sub;
        ref read;
        if (input_of(next, sub, read) < 0 || run(plan, step.right, sub, out) < 0) {
            return -1;
        }
        // value = datum.value
        ref value = exact ? borrow(sub.value) : steal(PyObject_GetAttr(datum, n_value_property.get()));
        if (!value || push_children(stack, datum, exact, value.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

int run(const Plan& plan, int index, const Input& in, Matches& out) noexcept {
    const Step& step = plan.steps[static_cast<size_t>(index)];
    if (step.kind == Kind::python) {
        return run_python(step, in.arg, out);
    }
    switch (step.kind) {
        case Kind::child:
            return run_child(plan, step, in, out);
        case Kind::descendants:
            return run_descendants(plan, step, in, out);
        default:
            break;
    }
    // The leaves see the value; on any value but the plain ones, the node's own find.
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
            return run_wildcard(in, out);
        case Kind::index:
            return run_index(step, in, out);
        case Kind::slice:
            return run_slice(step, in, out);
        default:
            return run_python(step, in.arg, out);
    }
}

// ---- find_or_create ------------------------------------------------------------------

int run_create(const Plan& plan, int index, const Input& in, Matches& out) noexcept;

// Fields._find_base(datum, create=True): a missing name is set to a new {}
// (`datum.value[field] = field_value = {}`), a name bound to NOT_SET too.
int run_fields_create(const Step& step, const Input& in, Matches& out) noexcept {
    if (shape_of(in.value) != Shape::dict) {
        return 0;  // no `get`: AttributeError, caught
    }
    Context context{in, {}};
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(step.keys.get()); ++i) {
        PyObject* field = PyTuple_GET_ITEM(step.keys.get(), i);
        PyObject* found = nullptr;
        int status = PyDict_GetItemRef(in.value, field, &found);
        ref value = steal(found);
        if (status >= 0 && (status == 0 || found == env.not_set)) {
            value = steal(PyDict_New());
            status = value && PyDict_SetItem(in.value, field, value.get()) == 0 ? 1 : -1;
        }
        if (status < 0) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_AttributeError)) {
                return -1;
            }
            PyErr_Clear();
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

// Index._find_base(datum, create=True) on an exact list: `datum.value == {}`
// is false; `_pad_value` appends new {} up to the largest index; then find.
// Anything else (a dict, which may become a list key; a tuple to pad; an
// index too large to count) is left to the node itself.
int run_index_create(const Plan& plan, int index, const Input& in, Matches& out) noexcept {
    const Step& step = plan.steps[static_cast<size_t>(index)];
    PyObject* sequence = in.value;
    Py_ssize_t count = PyTuple_GET_SIZE(step.keys.get());
    bool plain = Py_TYPE(sequence) == &PyList_Type || Py_TYPE(sequence) == &PyTuple_Type;
    long long largest = 0;
    for (Py_ssize_t i = 0; plain && i < count; ++i) {
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(PyTuple_GET_ITEM(step.keys.get(), i), &overflow);
        plain = overflow == 0 && value < PY_SSIZE_T_MAX / 2;
        largest = i == 0 || value > largest ? value : largest;
    }
    if (!plain || count == 0 || (Py_TYPE(sequence) == &PyTuple_Type && Py_SIZE(sequence) <= largest)) {
        return run_python_named(step, n_find_or_create, in.arg, out);
    }
    while (Py_SIZE(sequence) <= largest) {
        ref pad = steal(PyDict_New());
        if (!pad || PyList_Append(sequence, pad.get()) < 0) {
            return -1;
        }
    }
    return run_index(step, in, out);
}

// Child.find_or_create: the datum wrapped first, then as find, with
// find_or_create on both sides.
int run_child_create(const Plan& plan, const Step& step, const Input& in, Matches& out) noexcept {
    Input wrapped = in;
    ref made;
    if (!in.datum) {
        ref path = make_plain(c_this);
        made = path ? make_datum(in.value, path.get(), Py_None) : ref();
        if (!made) {
            return -1;
        }
        wrapped.arg = made.get();
        wrapped.datum = true;
    }
    Matches left;
    if (reserve(left) < 0 || run_create(plan, step.left, wrapped, left) < 0) {
        return -1;
    }
    return run_right_within(plan, step, left, out, run_create);
}

int run_create(const Plan& plan, int index, const Input& in, Matches& out) noexcept {
    const Step& step = plan.steps[static_cast<size_t>(index)];
    switch (step.kind) {
        case Kind::python:
            return run_python_named(step, n_find_or_create, in.arg, out);
        case Kind::child:
            // DatumInContext.wrap() of anything but a plain value or an exact datum is the node's own business.
            if (in.value == nullptr) {
                return run_python_named(step, n_find_or_create, in.arg, out);
            }
            return run_child_create(plan, step, in, out);
        case Kind::fields:
        case Kind::index:
            if (in.value == nullptr || shape_of(in.value) == Shape::other) {
                return run_python_named(step, n_find_or_create, in.arg, out);
            }
            return step.kind == Kind::fields ? run_fields_create(step, in, out) : run_index_create(plan, index, in, out);
        default:
            return run(plan, index, in, out);  // JSONPath.find_or_create: self.find(data)
    }
}

// ---- update and filter ------------------------------------------------------------

// `val(value, container, key)`; the result replaces the value unless it is None.
int call_updater(PyObject* val, PyObject* container, PyObject* key) noexcept {
    ref current = steal(PyObject_GetItem(container, key));
    ref result = current ? call(val, current.get(), container, key) : ref();
    if (!result) {
        return -1;
    }
    return result.get() == Py_None ? 0 : PyObject_SetItem(container, key, result.get());
}

// For each of `keys` that the dict `data` holds when its turn comes, in
// order, `action(field)`; -1 as soon as one fails. (`field in data`, as
// Fields._update_base and Fields.filter test it.)
template <class Action>
int each_present_field(PyObject* data, PyObject* keys, Action action) noexcept {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(keys); ++i) {
        PyObject* field = PyTuple_GET_ITEM(keys, i);
        int present = PyDict_Contains(data, field);
        if (present < 0 || (present == 1 && action(field) < 0)) {
            return -1;
        }
    }
    return 0;
}

// Fields.update / Index.update on `data` (the value of a match, or the
// caller's data); 0 also when there is nothing to change; 1 when the node's
// own method must run.
int update_leaf(const Step& step, PyObject* data, PyObject* val) noexcept {
    Shape shape = shape_of(data);
    if (shape == Shape::other) {
        return 1;
    }
    PyObject* keys = step.keys.get();
    bool updater = PyCallable_Check(val);
    if (step.kind == Kind::fields) {
        // if not hasattr(data, "get"): return data; then _update_base(data, val, create=False)
        if (shape != Shape::dict) {
            return 0;
        }
        return each_present_field(data, keys, [&](PyObject* field) {
            return updater ? call_updater(val, data, field) : PyObject_SetItem(data, field, val);
        });
    }
    // if not isinstance(data, list): return data; then _update_base(data, val, create=False)
    if (Py_TYPE(data) != &PyList_Type) {
        return 0;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(keys); ++i) {
        PyObject* index = PyTuple_GET_ITEM(keys, i);
        int overflow = 0;
        long long at = PyLong_AsLongLongAndOverflow(index, &overflow);
        Py_ssize_t length = PyList_GET_SIZE(data);
        if (overflow != 0 || at < -length || at >= length) {
            continue;
        }
        if (updater) {
            if (call_updater(val, data, index) < 0) {
                return -1;
            }
            continue;
        }
        // isinstance(val, list): data[index] = val.pop(0)
        int is_list = Py_TYPE(val) == &PyList_Type ? 1 : PyObject_IsInstance(val, reinterpret_cast<PyObject*>(&PyList_Type));
        if (is_list < 0) {
            return -1;
        }
        ref value = borrow(val);
        if (is_list == 1) {
            ref zero = steal(PyLong_FromLong(0));
            value = zero ? call_method(val, n_pop, zero.get()) : ref();
            if (!value) {
                return -1;
            }
        }
        if (PyObject_SetItem(data, index, value.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

// Fields.filter / Index.filter on `data`; 1 when the node's own method must run.
int filter_leaf(const Step& step, PyObject* fn, PyObject* data) noexcept {
    Shape shape = shape_of(data);
    if (shape == Shape::other) {
        return 1;
    }
    PyObject* keys = step.keys.get();
    if (step.kind == Kind::fields) {
        if (shape != Shape::dict) {
            return 0;
        }
        return each_present_field(data, keys, [&](PyObject* field) {
            // if fn(data[field]): data.pop(field)
            ref value = steal(PyObject_GetItem(data, field));
            ref verdict = value ? call(fn, value.get()) : ref();
            int remove = verdict ? PyObject_IsTrue(verdict.get()) : -1;
            if (remove < 0) {
                return -1;
            }
            if (remove == 1) {
                PyObject* popped = nullptr;
                int status = PyDict_Pop(data, field, &popped);
                ref hold = steal(popped);
                if (status < 0) {
                    return -1;
                }
                if (status == 0) {
                    PyErr_SetObject(PyExc_KeyError, field);
                    return -1;
                }
            }
            return 0;
        });
    }
    if (Py_TYPE(data) != &PyList_Type) {
        return 0;
    }
    // The distinct positions of the valid indices, in order; those fn marks.
    Py_ssize_t length = PyList_GET_SIZE(data);
    try {
        std::vector<Py_ssize_t> positions;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(keys); ++i) {
            int overflow = 0;
            long long at = PyLong_AsLongLongAndOverflow(PyTuple_GET_ITEM(keys, i), &overflow);
            if (overflow != 0 || at < -length || at >= length) {
                continue;
            }
            Py_ssize_t position = static_cast<Py_ssize_t>(at < 0 ? at + length : at);
            bool seen = false;
            for (Py_ssize_t p : positions) {
                seen = seen || p == position;
            }
            if (!seen) {
                positions.push_back(position);
            }
        }
        std::vector<Py_ssize_t> marked;
        for (Py_ssize_t position : positions) {
            ref value = steal(PySequence_GetItem(data, position));
            ref verdict = value ? call(fn, value.get()) : ref();
            int remove = verdict ? PyObject_IsTrue(verdict.get()) : -1;
            if (remove < 0) {
                return -1;
            }
            if (remove == 1) {
                marked.push_back(position);
            }
        }
        if (marked.size() <= 64) {
            // for position in sorted(positions_to_remove, reverse=True): del data[position]
            std::sort(marked.begin(), marked.end(), [](Py_ssize_t a, Py_ssize_t b) { return a > b; });
            for (Py_ssize_t position : marked) {
                if (PySequence_DelItem(data, position) < 0) {
                    return -1;
                }
            }
            return 0;
        }
        // data[:] = itertools.compress(data, keep)
        std::vector<bool> keep(static_cast<size_t>(length), true);
        for (Py_ssize_t position : marked) {
            keep[static_cast<size_t>(position)] = false;
        }
        ref kept = steal(PyList_New(0));
        if (!kept) {
            return -1;
        }
        for (Py_ssize_t i = 0; i < length && i < PyList_GET_SIZE(data); ++i) {
            if (keep[static_cast<size_t>(i)] && PyList_Append(kept.get(), PyList_GET_ITEM(data, i)) < 0) {
                return -1;
            }
        }
        return PyList_SetSlice(data, 0, PyList_GET_SIZE(data), kept.get());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
}


// ---- values without matches ------------------------------------------------------
//
// Child._update_with_root and _filter_with_root read only `datum.value` of
// the left side's matches. Where nothing but native steps sees them, the
// matches need not exist: the left side runs on values, each remembering
// where it came from, and a DatumInContext (with its whole context chain,
// made once per place and shared as find shares it) is made only for a
// node's own method that needs one, on a value of another kind.

enum class Origin : unsigned char { top, this_, root, fields, index, foreign };

struct Place {
    ref value;     // null for a foreign match until read
    ref datum;     // made on demand; the match itself for a foreign one
    ref key;       // fields / index: the 1-tuple of the path
    int parent;    // the place of the context, or -1
    Origin origin;
};

using Places = std::vector<Place>;

int add_place(Places& places, ref value, ref key, int parent, Origin origin, ref datum = {}) noexcept {
    try {
        places.push_back(Place{std::move(value), std::move(datum), std::move(key), parent, origin});
        return static_cast<int>(places.size() - 1);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
}

int add_index(std::vector<int>& out, int place) noexcept {
    try {
        out.push_back(place);
        return 0;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
}

// The DatumInContext of a place, made with its contexts where they are missing.
PyObject* datum_of(Places& places, int index) noexcept {
    if (places[static_cast<size_t>(index)].datum) {
        return places[static_cast<size_t>(index)].datum.get();
    }
    int parent = places[static_cast<size_t>(index)].parent;
    PyObject* context = Py_None;
    if (parent >= 0) {
        context = datum_of(places, parent);
        if (context == nullptr) {
            return nullptr;
        }
    }
    Place& place = places[static_cast<size_t>(index)];
    ref path;
    switch (place.origin) {
        case Origin::root:
            path = make_plain(c_root);
            break;
        case Origin::fields:
            path = make_fields_path(place.key.get());
            break;
        case Origin::index:
            path = make_index_path(place.key.get());
            break;
        default:
            path = make_plain(c_this);
            break;
    }
    place.datum = path ? make_datum(place.value.get(), path.get(), context) : ref();
    return place.datum.get();
}

// The value of a place (`datum.value` for a foreign match).
PyObject* value_of(Places& places, int index) noexcept {
    Place& place = places[static_cast<size_t>(index)];
    if (!place.value) {
        PyObject* datum = place.datum.get();
        place.value = Py_TYPE(datum) == datum_type() ? steal(PyObject_GenericGetAttr(datum, n_value.get()))
                                                     : steal(PyObject_GetAttr(datum, n_value_property.get()));
    }
    return place.value.get();
}

// Whether the steps from `index` down run here on values: no Python step, no
// Descendants, a Root only where it meets the caller's data.
bool runs_on_values(const Plan& plan, int index, bool leftmost) noexcept {
    const Step& step = plan.steps[static_cast<size_t>(index)];
    switch (step.kind) {
        case Kind::child:
            return runs_on_values(plan, step.left, leftmost) && runs_on_values(plan, step.right, false);
        case Kind::root:
            return leftmost;
        case Kind::fields:
        case Kind::index:
        case Kind::slice:
        case Kind::wildcard:
        case Kind::this_:
            return true;
        default:
            return false;
    }
}

int run_places(const Plan& plan, int index, Places& places, int in, std::vector<int>& out) noexcept;

// A leaf on a value of another kind: the node's own find, with the very
// argument jsonpath-ng passes (the caller's data itself at the top).
int places_by_python(const Step& step, Places& places, int in, std::vector<int>& out) noexcept {
    PyObject* arg = places[static_cast<size_t>(in)].origin == Origin::top ? places[static_cast<size_t>(in)].value.get()
                                                                         : datum_of(places, in);
    if (arg == nullptr) {
        return -1;
    }
    ref matches = call_method(step.node.get(), n_find, arg);
    ref iterator = matches ? steal(PyObject_GetIter(matches.get())) : ref();
    if (!iterator) {
        return -1;
    }
    while (ref match = steal(PyIter_Next(iterator.get()))) {
        int place = add_place(places, {}, {}, -1, Origin::foreign, std::move(match));
        if (place < 0 || add_index(out, place) < 0) {
            return -1;
        }
    }
    return PyErr_Occurred() ? -1 : 0;
}

int run_places(const Plan& plan, int index, Places& places, int in, std::vector<int>& out) noexcept {
    const Step& step = plan.steps[static_cast<size_t>(index)];
    bool foreign_in = places[static_cast<size_t>(in)].origin == Origin::foreign &&
                      Py_TYPE(places[static_cast<size_t>(in)].datum.get()) != datum_type();
    if (step.kind == Kind::child) {
        std::vector<int> left;
        if (run_places(plan, step.left, places, in, left) < 0) {
            return -1;
        }
        for (int sub : left) {
            Place& place = places[static_cast<size_t>(sub)];
            if (place.origin == Origin::foreign && Py_TYPE(place.datum.get()) != datum_type()) {
                int auto_id = PyObject_IsInstance(place.datum.get(), reinterpret_cast<PyObject*>(env.cls[c_auto_id]));
                if (auto_id < 0) {
                    return -1;
                }
                if (auto_id == 1) {
                    continue;
                }
            }
            if (run_places(plan, step.right, places, sub, out) < 0) {
                return -1;
            }
        }
        return 0;
    }
    PyObject* value = foreign_in ? nullptr : value_of(places, in);
    if (!foreign_in && value == nullptr) {
        return -1;
    }
    if (foreign_in || shape_of(value) == Shape::other) {
        return places_by_python(step, places, in, out);
    }
    ref hold = borrow(value);
    bool top = places[static_cast<size_t>(in)].origin == Origin::top;
    switch (step.kind) {
        case Kind::root:
        case Kind::this_: {
            if (step.kind == Kind::this_ && !top) {
                return add_index(out, in);
            }
            int place = add_place(places, borrow(value), {}, -1, step.kind == Kind::root ? Origin::root : Origin::this_);
            return place < 0 ? -1 : add_index(out, place);
        }
        case Kind::fields: {
            if (shape_of(value) != Shape::dict) {
                return 0;
            }
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(step.keys.get()); ++i) {
                ref item;
                int status = field_get(value, PyTuple_GET_ITEM(step.keys.get(), i), item);
                if (status <= 0) {
                    if (status < 0) {
                        return -1;
                    }
                    continue;
                }
                int place = add_place(places, std::move(item), borrow(PyTuple_GET_ITEM(step.key_tuples.get(), i)), in,
                                      Origin::fields);
                if (place < 0 || add_index(out, place) < 0) {
                    return -1;
                }
            }
            return 0;
        }
        case Kind::index: {
            if (shape_of(value) != Shape::sequence) {
                return 0;
            }
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(step.keys.get()); ++i) {
                Py_ssize_t length = Py_SIZE(value);
                int overflow = 0;
                long long at = PyLong_AsLongLongAndOverflow(PyTuple_GET_ITEM(step.keys.get(), i), &overflow);
                if (overflow != 0 || length == 0 || at < -length || at >= length) {
                    continue;
                }
                Py_ssize_t position = static_cast<Py_ssize_t>(at < 0 ? at + length : at);
                PyObject* item = PyList_Check(value) ? PyList_GET_ITEM(value, position) : PyTuple_GET_ITEM(value, position);
                int place = add_place(places, borrow(item), borrow(PyTuple_GET_ITEM(step.key_tuples.get(), i)), in,
                                      Origin::index);
                if (place < 0 || add_index(out, place) < 0) {
                    return -1;
                }
            }
            return 0;
        }
        case Kind::slice:
        case Kind::wildcard: {
            Shape shape = shape_of(value);
            if (step.kind == Kind::wildcard && shape == Shape::dict) {
                Py_ssize_t pos = 0;
                PyObject* key;
                PyObject* item;
                while (PyDict_Next(value, &pos, &key, &item)) {
                    ref tuple = steal(PyTuple_Pack(1, key));
                    int place = tuple ? add_place(places, borrow(item), std::move(tuple), in, Origin::fields) : -1;
                    if (place < 0 || add_index(out, place) < 0) {
                        return -1;
                    }
                }
                return 0;
            }
            if (shape != Shape::sequence || (step.kind == Kind::slice && step.step_zero)) {
                return 0;
            }
            Py_ssize_t start = 0, stop = Py_SIZE(value), stride = 1, count = Py_SIZE(value);
            if (step.kind == Kind::slice) {
                if (PySlice_Unpack(step.slice.get(), &start, &stop, &stride) < 0) {
                    return -1;
                }
                count = PySlice_AdjustIndices(Py_SIZE(value), &start, &stop, stride);
            }
            for (Py_ssize_t k = 0, i = start; k < count; ++k, i += stride) {
                ref tuple = i >= 0 && i < shared_index_tuples ? borrow(index_tuples[i]) : ref();
                if (!tuple) {
                    ref number = steal(PyLong_FromSsize_t(i));
                    tuple = number ? steal(PyTuple_Pack(1, number.get())) : ref();
                }
                PyObject* item = PyList_Check(value) ? PyList_GET_ITEM(value, i) : PyTuple_GET_ITEM(value, i);
                int place = tuple ? add_place(places, borrow(item), std::move(tuple), in, Origin::index) : -1;
                if (place < 0 || add_index(out, place) < 0) {
                    return -1;
                }
            }
            return 0;
        }
        default:
            return places_by_python(step, places, in, out);
    }
}

bool native_leaf(const Step& step) noexcept { return step.kind == Kind::fields || step.kind == Kind::index; }

// The right side on one value the left side reached: natively, or, when
// `leaf` says 1, through the node's own method. -1 with an exception set.
template <class Leaf, class Python>
int on_value(const Step& right, PyObject* value, Leaf& leaf, Python& python) noexcept {
    int status = native_leaf(right) ? leaf(right, value) : 1;
    if (status == 1) {
        status = python(right, value) ? 0 : -1;
    }
    return status < 0 ? -1 : 0;
}

// Child._update_with_root / _filter_with_root: for each match of the left side,
// the right side on its value. `leaf` runs the right side natively or says 1.
template <class Leaf, class Python>
int run_on_left(const Plan& plan, const Step& step, PyObject* data, Leaf leaf, Python python) noexcept {
    const Step& right = plan.steps[static_cast<size_t>(step.right)];
    if (runs_on_values(plan, step.left, true)) {
        Places places;
        std::vector<int> left;
        try {
            places.reserve(16);
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return -1;
        }
        if (add_place(places, borrow(data), {}, -1, Origin::top) < 0 || run_places(plan, step.left, places, 0, left) < 0) {
            return -1;
        }
        for (int index : left) {
            ref value = borrow(value_of(places, index));
            if (!value) {
                return -1;
            }
            if (on_value(right, value.get(), leaf, python) < 0) {
                return -1;
            }
        }
        return 0;
    }
    Matches left;
    Input in{data, data, false};
    if (reserve(left) < 0 || run(plan, step.left, in, left) < 0) {
        return -1;
    }
    for (const Match& match : left) {
        PyObject* datum = match.datum.get();
        ref value = match.value                      ? match.value
                    : Py_TYPE(datum) == datum_type() ? steal(PyObject_GenericGetAttr(datum, n_value.get()))
                                                     : steal(PyObject_GetAttr(datum, n_value_property.get()));
        if (!value) {
            return -1;
        }
        if (on_value(right, value.get(), leaf, python) < 0) {
            return -1;
        }
    }
    return 0;
}

}  // namespace

// ---- the interface -------------------------------------------------------------

int load_find() noexcept {
    if (intern({&n_value, &n_path, &n_context, &n_fields, &n_wildcard_use, &n_indices, &n_left, &n_right, &n_start,
                &n_end, &n_step, &n_find, &n_value_property, &n_items, &n_not_set, &n_underscore, &n_slotnames, &n_find_or_create, &n_update_with_root,
                &n_filter_with_root, &n_pop}) < 0) {
        return -1;
    }
    if (on_reset(forget_watchers) < 0 || checked_version(env.version_ok) < 0) {
        return -1;
    }
    ref jsonpath = steal(PyImport_ImportModule("jsonpath_ng.jsonpath"));
    ref builtins = jsonpath ? steal(PyImport_ImportModule("builtins")) : ref();
    if (!builtins) {
        return -1;
    }
    for (int i = 0; i < c_count; ++i) {
        ref cls = steal(PyObject_GetAttrString(jsonpath.get(), class_names[i]));
        if (!cls) {
            return -1;
        }
        if (!PyType_Check(cls.get())) {
            PyErr_Format(PyExc_TypeError, "jsonpath_ng.jsonpath.%s is not a class", class_names[i]);
            return -1;
        }
        ref dict = steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls.get())));
        ref copy = dict ? steal(PyDict_Copy(dict.get())) : ref();
        if (!copy) {
            return -1;
        }
        PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls.get());
        if (keep(env.class_mros[i], borrow(type->tp_mro)) < 0 || keep(env.class_dicts[i], std::move(copy)) < 0 ||
            keep(env.cls[i], std::move(cls)) < 0) {
            return -1;
        }
    }
    for (Py_ssize_t i = 0; i < shared_index_tuples; ++i) {
        if (index_tuples[i] == nullptr) {
            ref index = steal(PyLong_FromSsize_t(i));
            if (keep(index_tuples[i], index ? steal(PyTuple_Pack(1, index.get())) : ref()) < 0) {
                return -1;
            }
        }
    }
    ref not_set = steal(PyObject_GetAttr(jsonpath.get(), n_not_set.get()));
    ref reversed = not_set ? steal(PyObject_GetAttrString(builtins.get(), "reversed")) : ref();
    ref module_snapshot = reversed ? steal(PyDict_Copy(PyModule_GetDict(jsonpath.get()))) : ref();
    ref builtins_snapshot = module_snapshot ? steal(PyDict_Copy(PyModule_GetDict(builtins.get()))) : ref();
    ref new_plan_type = builtins_snapshot ? steal(PyType_FromSpec(&plan_spec)) : ref();
    if (!new_plan_type) {
        return -1;
    }
    if (keep(env.not_set, std::move(not_set)) < 0 || keep(env.reversed, std::move(reversed)) < 0 ||
        keep(env.module_dict, borrow(PyModule_GetDict(jsonpath.get()))) < 0 ||
        keep(env.module_snapshot, std::move(module_snapshot)) < 0 ||
        keep(env.builtins_dict, borrow(PyModule_GetDict(builtins.get()))) < 0 ||
        keep(env.builtins_snapshot, std::move(builtins_snapshot)) < 0 || keep(plan_type, std::move(new_plan_type)) < 0) {
        return -1;
    }
    env.dict_watcher = PyDict_AddWatcher(on_dict_event);
    env.type_watcher = env.dict_watcher < 0 ? -1 : PyType_AddWatcher(on_type_event);
    if (env.type_watcher < 0 || PyDict_Watch(env.dict_watcher, env.module_dict) < 0 ||
        PyDict_Watch(env.dict_watcher, env.builtins_dict) < 0) {
        return -1;
    }
    for (PyTypeObject* cls : env.cls) {
        if (PyType_Watch(env.type_watcher, reinterpret_cast<PyObject*>(cls)) < 0) {
            return -1;
        }
    }
    env.dirty = true;
    return 0;
}

bool native_ready() noexcept {
    if (!env.version_ok || env.broken) {
        return false;
    }
    if (env.dirty) [[unlikely]] {
        return recheck();
    }
    return env.ok;
}

bool plan_current(PyObject* plan) noexcept {
    const Plan& p = plan_of(plan);
    for (const Step& step : p.steps) {
        if (!step_current(p, step)) {
            return false;
        }
    }
    return true;
}

ref compile_plan(PyObject* expression) noexcept {
    ref object = steal(PyType_GenericAlloc(plan_type, 0));
    if (!object) {
        return {};
    }
    Plan* plan = new (std::nothrow) Plan;
    if (plan == nullptr) {
        PyErr_NoMemory();
        return {};
    }
    reinterpret_cast<PlanObject*>(object.get())->plan = plan;
    if (compile_node(*plan, expression, 0) < 0) {
        return {};
    }
    if (plan->steps.front().kind == Kind::python) {
        return borrow(Py_None);
    }
    return object;
}

ref find_or_create_with_plan(PyObject* plan, PyObject* data) noexcept {
    ref hold = borrow(plan);
    Matches out;
    Input in{data, data, false};
    if (reserve(out) < 0 || run_create(plan_of(plan), 0, in, out) < 0) {
        return {};
    }
    return as_list(out);
}

// Child.update and Child.filter on a plan, which share their shape: a Fields
// or Index at the top works on the data itself; a Child runs its left side and
// then, on each value it reaches, `leaf` natively or `with_root` (the right
// node's own `_update_with_root` / `_filter_with_root`). 1: done, `result`
// set; 0: not for this plan; -1: an exception is set.
template <class Leaf, class WithRoot>
int modify_with_plan(PyObject* plan, PyObject* data, ref& result, Leaf leaf, WithRoot with_root) noexcept {
    ref hold = borrow(plan);
    const Plan& p = plan_of(plan);
    const Step& top = p.steps.front();
    if (native_leaf(top)) {
        int status = leaf(top, data);
        if (status == 0) {
            result = borrow(data);
        }
        return status < 0 ? -1 : status == 0 ? 1 : 0;
    }
    if (top.kind != Kind::child) {
        return 0;
    }
    if (run_on_left(p, top, data, leaf, with_root) < 0) {
        return -1;
    }
    result = borrow(data);
    return 1;
}

int update_with_plan(PyObject* plan, PyObject* data, PyObject* val, ref& result) noexcept {
    // Child.update(data, val) = _update_with_root(data, val, data)
    return modify_with_plan(
        plan, data, result, [val](const Step& step, PyObject* value) { return update_leaf(step, value, val); },
        [val, data](const Step& right, PyObject* value) {
            return bool(call_method(right.node.get(), n_update_with_root, value, val, data));
        });
}

int filter_with_plan(PyObject* plan, PyObject* fn, PyObject* data, ref& result) noexcept {
    // Child.filter(fn, data) = _filter_with_root(fn, data, data)
    return modify_with_plan(
        plan, data, result, [fn](const Step& step, PyObject* value) { return filter_leaf(step, fn, value); },
        [fn, data](const Step& right, PyObject* value) {
            return bool(call_method(right.node.get(), n_filter_with_root, fn, value, data));
        });
}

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

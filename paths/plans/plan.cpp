// Plans: what each step was compiled from.
//
// In Python terms: for each expression a plan, one step per node, a node of
// one of jsonpath-ng's own classes with exactly the attributes its parser
// gives it becoming a native step, every other node a step that calls the
// node's own method. Whether plans may run at all (jsonpath-ng as it was at
// load) is the trust component's to say (trust.cpp, native_ready).
#include "native.hpp"
#include "plan.hpp"
#include "filter.hpp"
#include "reading.hpp"
#include "trust.hpp"

#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace orvel::paths {

Name n_value{"__value__"}, n_path{"path"}, n_context{"context"}, n_fields{"fields"},
    n_wildcard_use{"_deprecated_wildcard_use"}, n_indices{"indices"}, n_left{"left"}, n_right{"right"},
    n_start{"start"}, n_end{"end"}, n_step{"step"}, n_find{"find"}, n_value_property{"value"}, n_items{"items"},
    n_find_or_create{"find_or_create"}, n_update_with_root{"_update_with_root"}, n_filter_with_root{"_filter_with_root"},
    n_pop{"pop"},
    n_not_set{"NOT_SET"}, n_underscore{"_"}, n_slotnames{"__slotnames__"}, n_full_path{"full_path"};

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

namespace {

// ---- plans ---------------------------------------------------------------------

PyTypeObject* plan_type = nullptr;  // held for the life of the process


int plan_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (Plan* plan = reinterpret_cast<PlanObject*>(self)->plan) {
        for (const Step& step : plan->steps) {
            Py_VISIT(step.node.get());
            Py_VISIT(step.dict.get());
            if (step.filter) {
                int status = traverse_filter(step, visit, arg);
                if (status != 0) {
                    return status;
                }
            }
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

// The node's attributes `names`, into `out` (null where there is none),
// read in one pass over its dict: an entry whose key is the name itself is
// the one a lookup finds (a dict holds each key once); a name held under an
// equal key of its own is looked up. The dict's keys are exact str: no
// Python code runs.
template <size_t N>
void attributes(PyObject* dict, const Name* const (&names)[N], ref (&out)[N]) noexcept {
    size_t found = 0;
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (found < N && PyDict_Next(dict, &pos, &key, &value)) {
        for (size_t i = 0; i < N; ++i) {
            if (key == names[i]->get()) {
                out[i] = borrow(value);
                ++found;
                break;
            }
        }
    }
    for (size_t i = 0; found < N && i < N; ++i) {
        if (!out[i]) {
            out[i] = attribute(dict, *names[i]);
        }
    }
}

// One 1-tuple per item of `items`, each holding that item.
ref one_tuples(PyObject* items) noexcept {
    Py_ssize_t n = PyTuple_GET_SIZE(items);
    if (n == 1) {
        return steal(PyTuple_Pack(1, items));  // `items` is the 1-tuple of its name
    }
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

// The dict of an object whose class manages it, where CPython 3.13 keeps it
// (three words before the object); read only for a node whose dict was
// found there when its step was compiled.
PyObject* managed_dict(PyObject* node) noexcept {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(node) - 3 * static_cast<Py_ssize_t>(sizeof(PyObject*)));
}

// Fills in step `index` for `node` of class `which`; leaves it a Python step
// when the node's attributes are not exactly what the parser makes. What the
// step reads is checked first and written into the step once it is sure (a
// Child's or a Descendants' once its sides are compiled, which may move the
// steps).
int compile_native(Plan& plan, int index, PyObject* node, int which, int depth) noexcept {
    // The instance dict (made now if the node's attributes are still inline
    // values): its keys are checked here, its size at every call.
    ref dict = steal(PyObject_GenericGetDict(node, nullptr));
    if (!dict) {
        return -1;
    }
    // (A table of str keys holds no other key: no need to go through them.)
    if (!PyDict_CheckExact(dict.get()) || (!str_keys_only(dict.get()) && !all_keys_exact_str(dict.get()))) {
        return 0;
    }
    Py_ssize_t size = PyDict_GET_SIZE(dict.get());
    Kind kind;
    int left_index = -1;
    int right_index = -1;
    ref keys, start, end, stride, slice;
    bool step_zero = false;
    switch (which) {
        case c_root:
        case c_this:
        case c_wildcard:
            if (size != 0) {
                return 0;
            }
            kind = which == c_root ? Kind::root : which == c_this ? Kind::this_ : Kind::wildcard;
            break;
        case c_fields:
        case c_index: {
            // Fields: its names, exact str, with no wildcard use; Index: its indices, exact int.
            bool fields = which == c_fields;
            if (size != (fields ? 2 : 1)) {
                return 0;
            }
            static constexpr const Name* fields_names[] = {&n_fields, &n_wildcard_use};
            static constexpr const Name* index_names[] = {&n_indices};
            if (fields) {
                ref found[2];
                attributes(dict.get(), fields_names, found);
                keys = found[1].get() == Py_False ? std::move(found[0]) : ref();
            } else {
                ref found[1];
                attributes(dict.get(), index_names, found);
                keys = std::move(found[0]);
            }
            if (!keys || !tuple_of(keys.get(), [fields](PyObject* item) {
                    return fields ? PyUnicode_CheckExact(item) : PyLong_CheckExact(item);
                })) {
                return 0;
            }
            kind = fields ? Kind::fields : Kind::index;
            break;
        }
        case c_slice: {
            if (size != 4) {
                return 0;
            }
            static constexpr const Name* slice_names[] = {&n_start, &n_end, &n_step, &n_wildcard_use};
            ref found[4];
            attributes(dict.get(), slice_names, found);
            start = std::move(found[0]);
            end = std::move(found[1]);
            stride = std::move(found[2]);
            ref wildcard_use = std::move(found[3]);
            if (!start || !end || !stride || !is_none_or_int(start.get()) || !is_none_or_int(end.get()) ||
                !is_none_or_int(stride.get()) || wildcard_use.get() != Py_False) {
                return 0;
            }
            kind = Kind::slice;
            // `self.step == 0`: only an int step of zero.
            step_zero = stride.get() != Py_None && PyObject_Not(stride.get()) == 1;
            slice = steal(PySlice_New(start.get(), end.get(), stride.get()));
            if (!slice) {
                return -1;
            }
            break;
        }
        case c_child:
        case c_descendants: {
            if (size != 2) {
                return 0;
            }
            static constexpr const Name* sides[] = {&n_left, &n_right};
            ref found[2];
            attributes(dict.get(), sides, found);
            ref left = std::move(found[0]);
            ref right = std::move(found[1]);
            if (!left || !right) {
                return 0;
            }
            left_index = compile_node(plan, left.get(), depth + 1);
            right_index = left_index < 0 ? -1 : compile_node(plan, right.get(), depth + 1);
            if (right_index < 0) {
                return -1;
            }
            kind = which == c_child ? Kind::child : Kind::descendants;
            break;
        }
        default:
            return 0;
    }
    ref key_tuples = keys ? one_tuples(keys.get()) : ref();
    if (keys && !key_tuples) {
        return -1;
    }
    Step& target = plan.steps[static_cast<size_t>(index)];
    // An attribute stored into a node's inline values (a dict that shares
    // them) reaches no dict watcher; a store into a dict with a table of its
    // own (as the reader gives the nodes it builds) does.
    if (reinterpret_cast<PyDictObject*>(dict.get())->ma_values == nullptr &&
        PyType_HasFeature(Py_TYPE(node), Py_TPFLAGS_MANAGED_DICT) && managed_dict(node) == dict.get()) {
        if (PyDict_Watch(env.dict_watcher, dict.get()) < 0) {
            return -1;
        }
        target.watched = true;
    }
    target.dict = std::move(dict);
    target.dict_size = size;
    target.start = std::move(start);
    target.end = std::move(end);
    target.stride = std::move(stride);
    target.kind = kind;
    target.left = left_index;
    target.right = right_index;
    target.keys = std::move(keys);
    target.key_tuples = std::move(key_tuples);
    target.slice = std::move(slice);
    target.step_zero = step_zero;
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
        // a Python step, or a native filter (filter.cpp)
        return which < 0 && depth <= max_depth && compile_filter(plan.steps.back(), node) < 0 ? -1 : index;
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

}  // namespace

// Whether every node still is what the step was compiled from: the same
// class, the same instance dict with no attribute added or removed, the
// attributes the step reads bound to the same objects.
// While no watched dict changed since the plan was last found current
// (`unchanged`), a step with a watched dict needs no more than its class and
// its dict's identity (`node.__dict__ = ...` tells the old dict nothing).
bool step_current(const Plan& plan, const Step& step, bool unchanged) noexcept {
    if (step.kind == Kind::python) {
        return true;
    }
    PyObject* node = step.node.get();
    if (Py_TYPE(node) != step.type) {
        return false;
    }
    if (unchanged && step.watched) {
        return managed_dict(node) == step.dict.get();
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
        case Kind::filter:
            return filter_current(step);
        default:
            return true;
    }
}

namespace {

// Fills in plan.chain (see plan.hpp); -1 with MemoryError set. The
// leaves are counted first, so each list is made once, at its size.
int chain_of(Plan& plan) noexcept {
    int top = 0;
    size_t count = 1;
    while (plan[top].kind == Kind::child && value_leaf(plan[plan[top].right].kind, false)) {
        top = plan[top].left;
        ++count;
    }
    if (plan[top].kind == Kind::child || !value_leaf(plan[top].kind, true)) {
        return 0;  // not a chain
    }
    try {
        plan.chain.resize(count);
        plan.chain_children.resize(count - 1);
    } catch (const std::bad_alloc&) {
        plan.chain.clear();
        plan.chain_children.clear();
        PyErr_NoMemory();
        return -1;
    }
    size_t j = count - 1;
    for (int index = 0; index != top; index = plan[index].left, --j) {
        plan.chain[j] = plan[index].right;
        plan.chain_children[j - 1] = index;
    }
    plan.chain[0] = top;
    return 0;
}

}  // namespace

// ---- the interface -------------------------------------------------------------

int load_native() noexcept {
    if (intern({&n_value, &n_path, &n_context, &n_fields, &n_wildcard_use, &n_indices, &n_left, &n_right, &n_start,
                &n_end, &n_step, &n_find, &n_value_property, &n_items, &n_not_set, &n_underscore, &n_slotnames, &n_find_or_create, &n_update_with_root,
                &n_filter_with_root, &n_pop, &n_full_path}) < 0) {
        return -1;
    }
    if (keep(plan_type, steal(PyType_FromSpec(&plan_spec))) < 0 || make_index_tuples() < 0) {
        return -1;
    }
    return load_environment();
}

namespace {

// plan_current past its usual case: a watched dict changed since the plan
// was last found current, or a step has no watched dict.
[[gnu::noinline]] bool plan_current_anew(Plan& p) noexcept {
    if (p.checked_at == env.node_changes) {
        // step_current's own first checks, inline: the usual call sees no watched dict change.
        for (const Step& step : p.steps) {
            if (step.kind == Kind::python) {
                continue;
            }
            PyObject* node = step.node.get();
            if (!step.watched ? !step_current(p, step, true)
                              : Py_TYPE(node) != step.type || managed_dict(node) != step.dict.get()) {
                return false;
            }
        }
        return true;
    }
    for (const Step& step : p.steps) {
        if (!step_current(p, step, false)) {
            return false;
        }
    }
    p.checked_at = env.node_changes;
    return true;
}

}  // namespace

// The usual call: no watched dict changed, and every step's check is two
// identities, read side by side from `checks` and compared without a branch
// per node (a node whose class changed still has its dict's word where it
// had it: a class is assigned only with the same layout, the pre-header
// included). A usual plan's few checks are made one after the other, with
// no loop.
bool plan_current(PyObject* plan) noexcept {
    Plan& p = *reinterpret_cast<PlanObject*>(plan)->plan;
    if (p.checked_at == env.node_changes && p.checks_all) [[likely]] {
        const NodeCheck* checks = p.checks.data();
        std::uintptr_t differs = 0;
        auto check = [&differs, checks](size_t i) {
            const NodeCheck& c = checks[i];
            differs |= (reinterpret_cast<std::uintptr_t>(Py_TYPE(c.node)) ^ reinterpret_cast<std::uintptr_t>(c.type)) |
                       (reinterpret_cast<std::uintptr_t>(managed_dict(c.node)) ^ reinterpret_cast<std::uintptr_t>(c.dict));
        };
        switch (size_t count = p.checks.size()) {
            default:
                for (size_t i = 0; i < count; ++i) {
                    check(i);
                }
                break;
            case 8: check(7); [[fallthrough]];
            case 7: check(6); [[fallthrough]];
            case 6: check(5); [[fallthrough]];
            case 5: check(4); [[fallthrough]];
            case 4: check(3); [[fallthrough]];
            case 3: check(2); [[fallthrough]];
            case 2: check(1); [[fallthrough]];
            case 1: check(0); [[fallthrough]];
            case 0: break;
        }
        return differs == 0;
    }
    return plan_current_anew(p);
}

namespace {

// Fills in plan.checks (see plan.hpp) once every step has its node. Without
// the memory for them, plan_current checks step by step.
void fill_checks(Plan& plan) noexcept {
    plan.checks_all = false;
    plan.checks.clear();
    try {
        plan.checks.reserve(plan.steps.size());
        for (const Step& step : plan.steps) {
            if (step.kind == Kind::python) {
                continue;
            }
            if (!step.watched) {
                return;
            }
            plan.checks.push_back({step.node.get(), step.type, step.dict.get()});
        }
    } catch (const std::bad_alloc&) {
        plan.checks.clear();
        return;
    }
    plan.checks_all = true;
}

// A new plan object with no steps yet, room made for those of a usual path
// (so that none is moved while the plan grows).
ref new_plan(Plan*& plan, size_t room) noexcept {
    ref object = steal(PyType_GenericAlloc(plan_type, 0));
    if (!object) {
        return {};
    }
    plan = new (std::nothrow) Plan;
    if (plan == nullptr) {
        PyErr_NoMemory();
        return {};
    }
    reinterpret_cast<PlanObject*>(object.get())->plan = plan;
    plan->checked_at = env.node_changes;
    try {
        plan->steps.reserve(room);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return {};
    }
    return object;
}

// Step `from` of `read` (and the steps below it) appended to `plan` in the
// order compile_node gives them: each step before its left side, and that
// before its right side. Returns its index, or -1 with an exception set.
int take_read_step(Plan& plan, std::vector<Step>& read, int from) noexcept {
    int index = static_cast<int>(plan.steps.size());
    plan.steps.emplace_back();  // room was made for all of them
    Step& source = read[static_cast<size_t>(from)];
    int left = source.kind == Kind::child ? take_read_step(plan, read, source.left) : -1;
    int right = left >= 0 ? take_read_step(plan, read, source.right) : -1;
    if (source.kind == Kind::child && right < 0) {
        return -1;
    }
    Step& step = plan.steps[static_cast<size_t>(index)];
    step.kind = source.kind;
    step.left = left;
    step.right = right;
    step.keys = std::move(source.keys);
    step.filter = std::move(source.filter);
    if (step.filter) {
        filter_read_into(step, plan);
    }
    if (step.keys && !(step.key_tuples = one_tuples(step.keys.get()))) {
        return -1;
    }
    return index;
}

// The node step `index` of a plan read from its text stands for, and the
// nodes below it, as the extended reader builds them.
ref build_node(const Plan& plan, int index) noexcept {
    const Step& step = plan[index];
    switch (step.kind) {
        case Kind::root: return reading::new_node(Node::root);
        case Kind::this_: return reading::new_node(Node::this_);
        case Kind::fields: return reading::fields_node(step.keys.get());
        case Kind::index: return reading::index_node(step.keys.get());
        case Kind::child: {
            ref left = build_node(plan, step.left);
            ref right = left ? build_node(plan, step.right) : ref();
            return right ? reading::binary(Node::child, left.get(), right.get()) : ref();
        }
        case Kind::filter: return filter_node(step);
        default:
            PyErr_SetString(PyExc_SystemError, "a plan read from its text holds a step it cannot have");
            return {};
    }
}

}  // namespace

ref plan_from_read(std::vector<Step>& read) noexcept {
    Plan* plan = nullptr;
    ref object = new_plan(plan, read.size());
    if (!object) {
        return {};
    }
    if (take_read_step(*plan, read, static_cast<int>(read.size()) - 1) < 0 || chain_of(*plan) < 0) {
        return {};
    }
    return object;
}

int make_nodes(const Plan& plan) noexcept {
    if (plan.steps.front().node) {
        return 0;
    }
    // The tree, and the plan compile_plan makes of it: the steps of both come
    // in the same order, and this plan takes the other's nodes. (Making them
    // may run a finaliser that makes them first: the first ones stay.)
    ref tree = build_node(plan, 0);
    ref compiled = tree ? compile_plan(tree.get()) : ref();
    if (!compiled) {
        return -1;
    }
    if (plan.steps.front().node) {
        return 0;
    }
    // compile_plan's plan is this function's alone: what it holds is taken out of it.
    auto* made = compiled.get() == Py_None ? nullptr : const_cast<Plan*>(&plan_of(compiled.get()));
    bool same = made != nullptr && made->steps.size() == plan.steps.size();
    for (size_t i = 0; same && i < plan.steps.size(); ++i) {
        same = made->steps[i].kind == plan.steps[i].kind &&
               (plan.steps[i].kind == Kind::filter ? filter_same_shape(plan.steps[i], made->steps[i])
                                                   : made->steps[i].keys.get() == plan.steps[i].keys.get());
    }
    if (!same) {
        PyErr_SetString(PyExc_SystemError, "the nodes of a plan read from its text compile to another plan");
        return -1;
    }
    // No Python code runs from here on: every slot filled is empty.
    Plan& into = const_cast<Plan&>(plan);
    for (size_t i = 0; i < into.steps.size(); ++i) {
        Step& step = into.steps[i];
        Step& from = made->steps[i];
        step.node = from.node;
        step.type = from.type;
        step.dict = from.dict;
        step.dict_size = from.dict_size;
        step.watched = from.watched;
        if (step.filter) {
            filter_nodes_from(step, from);
        }
    }
    into.checked_at = env.node_changes;
    fill_checks(into);
    return 0;
}

ref plan_tree(PyObject* plan) noexcept {
    const Plan& p = plan_of(plan);
    return make_nodes(p) < 0 ? ref() : p.steps.front().node;
}

ref compile_plan(PyObject* expression) noexcept {
    Plan* plan = nullptr;
    ref object = new_plan(plan, 8);
    if (!object) {
        return {};
    }
    if (compile_node(*plan, expression, 0) < 0) {
        return {};
    }
    if (plan->steps.front().kind == Kind::python) {
        return borrow(Py_None);
    }
    if (chain_of(*plan) < 0) {
        return {};
    }
    fill_checks(*plan);
    return object;
}

}  // namespace orvel::paths

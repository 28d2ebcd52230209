// Changes: `find_or_create`, `update` and `filter` of jsonpath-ng's
// expressions, run natively on plain data.
//
// In Python terms: Fields._find_base(create=True) and Index._find_base
// (create=True) set a missing name to {} and pad a list with {}; Fields and
// Index `update` write the value (a callable value is called with the old
// value, its container and key, and a list value gives up one item per index
// matched); their `filter` removes what `fn` marks; Child runs its left side
// (on values where it can, see values.cpp) and the right side within each
// value it reaches. Every other node's own method runs as jsonpath-ng calls it.
//
// dict_update_path's `find_or_create(data)` then `update(data, val)` run as
// one walk along a chain of single names and indices on plain values, where
// nothing that runs Python code comes between the two (a dict whose keys
// are all str, no pace that ran any): update stores at the end of the walk
// that find_or_create made, as its own find of the same names would reach
// it again.
#include "depth.hpp"
#include "native.hpp"
#include "pace.hpp"
#include "plan.hpp"

#include <algorithm>
#include <new>
#include <utility>

namespace orvel::paths {
namespace {

// ---- find_or_create ------------------------------------------------------------------

// One name of Fields._find_base(datum, create=True) on the exact dict
// `dict`: 1 with `value` set (a new {} set for a missing name, or one bound
// to NOT_SET); 0 for none (a TypeError or AttributeError, which it
// catches); -1 with an exception set.
int field_create(PyObject* dict, PyObject* field, ref& value) noexcept {
    PyObject* found = nullptr;
    int status = PyDict_GetItemRef(dict, field, &found);
    value = steal(found);
    if (status >= 0 && (status == 0 || found == env.not_set)) {
        value = steal(PyDict_New());
        status = value && PyDict_SetItem(dict, field, value.get()) == 0 ? 1 : -1;
    }
    if (status < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return -1;
        }
        PyErr_Clear();
        return 0;
    }
    return 1;
}

// Fields._find_base(datum, create=True): a missing name is set to a new {}
// (`datum.value[field] = field_value = {}`), a name bound to NOT_SET too.
[[gnu::noinline]] int run_fields_create(const Step& step, const Input& in, Matches& out) noexcept {
    return run_fields_with(step, in, out, field_create);
}

// _pad_value: `value += [{} for __ in range(pad)]` up to index `largest` of
// the exact list `sequence`, the new items made first, then added at once.
int pad_to(PyObject* sequence, long long largest) noexcept {
    if (Py_SIZE(sequence) > largest) {
        return 0;
    }
    Py_ssize_t pad = static_cast<Py_ssize_t>(largest) - Py_SIZE(sequence) + 1;
    ref items = steal(PyList_New(0));
    if (!items) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < pad; ++i) {
        ref item = pace() == 0 ? steal(PyDict_New()) : ref();
        if (!item || PyList_Append(items.get(), item.get()) < 0) {
            return -1;
        }
    }
    return PyList_SetSlice(sequence, PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, items.get());
}

// Index._find_base(datum, create=True) on an exact list: `datum.value == {}`
// is false; `_pad_value` appends new {} up to the largest index; then find.
// Anything else (a dict, which may become a list key; a tuple to pad; an
// index too large to count) is left to the node itself.
[[gnu::noinline]] int run_index_create(const Plan& plan, int index, const Input& in, Matches& out) noexcept {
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
    return pad_to(sequence, largest) < 0 ? -1 : run_index(step, in, out);
}

}  // namespace

// Fields and Index of find_or_create on the plain data of `in` (the
// executor runs Child, and every other step as find).
int run_create_leaf(const Plan& plan, int index, const Input& in, Matches& out) noexcept {
    const Step& step = plan.steps[static_cast<size_t>(index)];
    if (in.value == nullptr || shape_of(in.value) == Shape::other) {
        return run_python_named(step, n_find_or_create, in.arg, out);
    }
    if (!levels_left(leaf_levels(step.kind, in.datum, in.value))) {
        return -1;
    }
    return step.kind == Kind::fields ? run_fields_create(step, in, out) : run_index_create(plan, index, in, out);
}

namespace {

// ---- find_or_create along a chain, on values ---------------------------------------

// One index of Index._find_base(datum, create=True), as run_index_create
// runs it: 1 with `item` set (an exact list padded with new {} up to the
// index first); 0 for none; 2 when the node's own method must run (nothing
// done); -1 with an exception set.
int index_create(PyObject* sequence, PyObject* index, ref& item) noexcept {
    bool list = Py_TYPE(sequence) == &PyList_Type;
    int overflow = 0;
    long long at = PyLong_AsLongLongAndOverflow(index, &overflow);
    if ((!list && Py_TYPE(sequence) != &PyTuple_Type) || overflow != 0 || at >= PY_SSIZE_T_MAX / 2 ||
        (!list && Py_SIZE(sequence) <= at)) {
        return 2;
    }
    if (list && pad_to(sequence, at) < 0) {
        return -1;
    }
    item = borrow(index_item(sequence, index));
    return item ? 1 : 0;
}

// The matches the leaves before `k` made, as one datum: what Child's
// find_or_create hands the next leaf. Without `reached`, `data` stands for
// every value.
ref datum_along(const Plan& plan, PyObject* data, size_t k, ref* reached) noexcept {
    ref path = make_plain(c_this);
    ref datum = path ? make_datum(data, path.get(), Py_None) : ref();  // DatumInContext.wrap(data)
    for (size_t i = 0; i < k && datum; ++i) {
        const Step& step = plan[plan.chain[i]];
        PyObject* value = reached != nullptr ? reached[i + 1].get() : data;
        switch (step.kind) {
            case Kind::root:
                path = make_plain(c_root);
                datum = path ? make_datum(value, path.get(), Py_None) : ref();
                break;
            case Kind::fields:
            case Kind::index:
                path = step.kind == Kind::fields ? make_fields_path(PyTuple_GET_ITEM(step.key_tuples.get(), 0))
                                                 : make_index_path(PyTuple_GET_ITEM(step.key_tuples.get(), 0));
                datum = path ? make_datum(value, path.get(), datum.get()) : ref();
                break;
            default:
                break;  // This: the datum itself
        }
    }
    return datum;
}

// find_or_create of a chain from leaf `k` on, with matches, after the walk on
// values reached `reached[k]` (the leaves before it each reached one plain
// value): starting from the datum those leaves would have made. 1 when done;
// -1 with an exception set.
int create_rest(PyObject* plan_object, const Plan& plan, PyObject* data, ref* reached, size_t k) noexcept {
    const size_t n = plan.chain.size();
    if (k == 0) {
        return find_or_create_with_plan(plan_object, data) ? 1 : -1;
    }
    ref datum = datum_along(plan, data, k, reached);
    Matches frontier;
    if (!datum || push(frontier, std::move(datum), std::move(reached[k])) < 0) {
        return -1;
    }
    for (size_t j = k; j < n; ++j) {
        Matches next;
        if (reserve(next) < 0 ||
            run_right_within(plan, plan[plan.chain_children[j - 1]], frontier, next, true) < 0) {
            return -1;
        }
        frontier = std::move(next);
    }
    return 1;
}

// One leaf of find_or_create's walk along a chain, on the plain value
// `value` of shape `shape`, as walk_chain asks for it (1 with `next` set, 0
// for none, 2 to walk no further, -1 with an exception set): `seen(dict)`
// before a name is looked up in (and perhaps set on) the exact dict `dict`.
template <class Seen>
int create_leaf(const Step& step, PyObject* value, Shape shape, ref& next, Seen& seen) noexcept {
    if (step.kind == Kind::fields) {
        if (shape != Shape::dict) {
            return 0;
        }
        seen(value);
        return field_create(value, PyTuple_GET_ITEM(step.keys.get(), 0), next);
    }
    return index_create(value, PyTuple_GET_ITEM(step.keys.get(), 0), next);
}

// The walk of find_or_create along the first `count` leaves of a chain, on
// values (walk_chain's, `reached` and `k` as it leaves them).
template <class Seen>
int create_walk(const Plan& plan, size_t count, ref* reached, size_t& k, Seen seen) noexcept {
    return walk_chain(plan, count, reached, k, [&seen](const Step& step, PyObject* value, Shape shape, ref& next) {
        return create_leaf(step, value, shape, next, seen);
    });
}

// find_or_create of a chain: while each leaf reaches at most one plain
// value, on values alone; from the first leaf that may reach more, or that
// meets a value of another kind, with matches, starting from the datum the
// leaves before would have made. 1 when done; -1 with an exception set.
// (`Capacity` places for the values reached: a short chain clears and
// releases only as many as it may use.)
template <size_t Capacity>
int chain_create_in(PyObject* plan_object, const Plan& plan, PyObject* data) noexcept {
    ref reached[Capacity];
    reached[0] = borrow(data);
    size_t k = 0;
    int walked = create_walk(plan, plan.chain.size(), reached, k, [](PyObject*) {});
    if (walked <= 0) {
        return walked < 0 ? -1 : 1;  // nothing more to create: the chain ends there
    }
    return k == plan.chain.size() ? 1 : create_rest(plan_object, plan, data, reached, k);
}

// Whether a walk of a chain's leaves that takes no levels of recursion (as
// each leaf's node and the Child nodes between them would) may stand for
// find_or_create and update of the whole chain: only where neither could
// come near the recursion limit (the leaves, the Child nodes, the leaf's own
// method and the calls it makes, with a margin).
bool chain_headroom(const Plan& plan, PyThreadState* state = PyThreadState_GetUnchecked()) noexcept {
    constexpr int margin = 64;
    return state->py_recursion_remaining >= static_cast<int>(plan.chain.size()) + 8 + margin;
}

int chain_create(PyObject* plan_object, const Plan& plan, PyObject* data) noexcept {
    if (!chain_headroom(plan)) {
        return find_or_create_with_plan(plan_object, data) ? 1 : -1;  // with the levels of each node
    }
    return plan.chain.size() < chain_short ? chain_create_in<chain_short>(plan_object, plan, data)
                                           : chain_create_in<chain_walk_most + 1>(plan_object, plan, data);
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
        if (pace() < 0) {
            return -1;
        }
        PyObject* field = PyTuple_GET_ITEM(keys, i);
        int present = PyDict_Contains(data, field);
        if (present < 0 || (present == 1 && action(field) < 0)) {
            return -1;
        }
    }
    return 0;
}

// The opening that Fields' and Index's `update` and `filter` share: on a
// value of another kind, 1 (the node's own method must run); else the
// levels of the calls the method makes, beyond the `above` frames that led
// to it (`fields` on a dict, `index` on a list: where the method goes on;
// none elsewhere, where it returns `data` as it is, and so do we with 0);
// then `on_dict(keys)` or `on_list(keys)`.
struct LeafLevels {
    int taken;
    int needed;
};

template <class OnDict, class OnList>
int run_leaf(const Step& step, PyObject* data, int above, LeafLevels fields, LeafLevels index, OnDict on_dict,
             OnList on_list) noexcept {
    Shape shape = shape_of(data);
    if (shape == Shape::other) {
        return 1;
    }
    bool is_fields = step.kind == Kind::fields;
    bool goes_on = is_fields ? shape == Shape::dict : Py_TYPE(data) == &PyList_Type;
    LeafLevels more = !goes_on ? LeafLevels{0, 0} : is_fields ? fields : index;
    Level level(above + more.taken, above + more.needed);
    if (!level.ok()) {
        return -1;
    }
    if (!goes_on) {
        return 0;
    }
    return is_fields ? on_dict(step.keys.get()) : on_list(step.keys.get());
}

// Fields.update / Index.update on `data` (the value of a match, or the
// caller's data), whose call is `above` frames deep (with the frames that
// led to it); 0 also when there is nothing to change; 1 when the node's own
// method must run.
int update_list(PyObject* data, PyObject* keys, PyObject* val) noexcept;

int update_leaf(const Step& step, PyObject* data, PyObject* val, int above) noexcept {
    // Fields: `hasattr(data, "get")`, then _update_base, which calls val and DatumInContext.wrap(data)
    // and asks callable(val) for each field; Index: `isinstance(data, list)`, then _update_base.
    return run_leaf(
        step, data, above, {1, 3}, {1, 1},
        [&](PyObject* keys) {
            return each_present_field(data, keys, [&](PyObject* field) {
                return PyCallable_Check(val) ? call_updater(val, data, field) : PyObject_SetItem(data, field, val);
            });
        },
        [&](PyObject* keys) { return update_list(data, keys, val); });
}

// Index._update_base(data, val, create=False) on the list `data`.
int update_list(PyObject* data, PyObject* keys, PyObject* val) noexcept {
    bool updater = PyCallable_Check(val);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(keys); ++i) {
        if (pace() < 0) {
            return -1;
        }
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

// The test of a removal pass: `fn(value)`'s truth, or, for dict_ops's
// marker, `value is marker` run here, the function made only when a node's
// own method is handed it.
struct FilterTest {
    PyObject* fn;                        // borrowed; null until made, for the marker
    PyObject* marker;                    // null for `fn`
    PyObject* (*make)() noexcept;        // makes `lambda x: x is marker`
    ref made;

    // 1: remove `value`; 0: keep it; -1 with an exception set.
    int verdict(PyObject* value) noexcept {
        if (marker != nullptr) {
            return value == marker ? 1 : 0;
        }
        ref verdict = call(fn, value);
        return verdict ? PyObject_IsTrue(verdict.get()) : -1;
    }

    // The function itself (borrowed), or null with an exception set.
    PyObject* function() noexcept {
        if (fn == nullptr) {
            made = steal(make());
            fn = made.get();
        }
        return fn;
    }
};

int filter_list(PyObject* data, PyObject* keys, FilterTest& test) noexcept;

// Fields.filter / Index.filter on `data`, whose call is `above` frames deep;
// 1 when the node's own method must run.
int filter_leaf(const Step& step, FilterTest& test, PyObject* data, int above) noexcept {
    // Fields: DatumInContext.wrap(data) on a dict; Index: the generator of positions on a list.
    return run_leaf(
        step, data, above, {0, 2}, {0, 1},
        [&](PyObject* keys) {
            return each_present_field(data, keys, [&](PyObject* field) {
                // if fn(data[field]): data.pop(field)
                ref value = steal(PyObject_GetItem(data, field));
                int remove = value ? test.verdict(value.get()) : -1;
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
        },
        [&](PyObject* keys) { return filter_list(data, keys, test); });
}

// Index.filter(fn, data) on the list `data`.
int filter_list(PyObject* data, PyObject* keys, FilterTest& test) noexcept {
    // The distinct positions of the valid indices, in order; those fn marks.
    Py_ssize_t length = PyList_GET_SIZE(data);
    try {
        std::vector<Py_ssize_t> positions;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(keys); ++i) {
            Py_ssize_t position = index_position(length, PyTuple_GET_ITEM(keys, i));
            if (position < 0) {
                continue;
            }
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
            if (pace() < 0) {
                return -1;
            }
            ref value = steal(PySequence_GetItem(data, position));
            int remove = value ? test.verdict(value.get()) : -1;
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
                if (pace() < 0 || PySequence_DelItem(data, position) < 0) {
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

bool native_leaf(const Step& step) noexcept { return step.kind == Kind::fields || step.kind == Kind::index; }

// The right side on one value the left side reached: natively, or, when
// `leaf` says 1, through the node's own method. 0 native, 1 through the
// node's method, -1 with an exception set.
template <class Leaf, class Python>
int on_value(const Step& right, PyObject* value, Leaf& leaf, Python& python) noexcept {
    // right._update_with_root (or _filter_with_root), and the update (filter) it calls.
    int status = native_leaf(right) ? leaf(right, value, 2) : 1;
    if (status == 1) {
        status = python(right.node.get(), value) ? 1 : -1;
    }
    return status;
}

// Child._update_with_root / _filter_with_root's loop: `self.right._update_with_root(datum.value, ...)`
// for each value of the left side, `self.right` and its methods read afresh
// each time. So once Python code may have run (`calls_back`: the callback of
// each call; a node's own method; a signal handler or another thread at a
// pace), the plan is checked again, and once the node, the right node or
// jsonpath-ng's classes changed, the rest goes through `self.right` as it is.
template <class ValueAt, class Leaf, class Python>
int each_value(const Plan& plan, const Step& step, size_t count, ValueAt value_at, bool calls_back, Leaf& leaf,
               Python& python) noexcept {
    const Step& right = plan[step.right];
    unsigned long rounds = pace_rounds;
    bool ran_python = false;
    bool changed = false;
    for (size_t i = 0; i < count; ++i) {
        if (pace() < 0) {
            return -1;
        }
        if (!changed && i > 0 && (calls_back || ran_python || rounds != pace_rounds)) {
            rounds = pace_rounds;
            changed = !native_ready() || !step_current(plan, step) || !step_current(plan, right);
        }
        ref value = value_at(i);  // datum.value
        if (!value) {
            return -1;
        }
        if (changed) {
            ref node = steal(PyObject_GetAttr(step.node.get(), n_right.get()));
            if (!node || !python(node.get(), value.get())) {
                return -1;
            }
            continue;
        }
        int status = on_value(right, value.get(), leaf, python);
        if (status < 0) {
            return -1;
        }
        ran_python = status == 1;
    }
    return 0;
}

// The right side within what a chain's left side reaches, as
// Child._update_with_root / _filter_with_root runs it: on the one value, or
// on the value of each place, in order.
template <class Leaf, class Python>
struct RightWithin final : Reach {
    const Plan& plan;
    const Step& step;
    bool calls_back;
    Leaf& leaf;
    Python& python;

    RightWithin(const Plan& plan, const Step& step, bool calls_back, Leaf& leaf, Python& python) noexcept
        : plan(plan), step(step), calls_back(calls_back), leaf(leaf), python(python) {}

    int value(PyObject* value) noexcept override { return on_value(plan[step.right], value, leaf, python) < 0 ? -1 : 0; }

    int places(Places& places, const std::vector<int>& reached) noexcept override {
        auto value_at = [&](size_t i) { return borrow(value_of(places, reached[i])); };
        return each_value(plan, step, reached.size(), value_at, calls_back, leaf, python);
    }
};

// Whether the left side of a chain's top may run as a find of the chain's
// leaves but the last (chain_reach), which takes no level for the Child
// nodes within it: only where no step could come near the recursion limit
// either way (its leaves, the Child nodes between them, the right side's
// method, and the calls a node's own find makes on a value of another kind).
bool left_as_chain(const Plan& plan) noexcept {
    constexpr int margin = 64;
    int leaves = static_cast<int>(plan.chain.size());
    return leaves >= 2 && PyThreadState_GetUnchecked()->py_recursion_remaining >= leaves + 8 + margin;
}

// Child._update_with_root / _filter_with_root: the left side's matches, then
// the right side on the value of each. `leaf` runs the right side natively
// or says 1.
template <class Leaf, class Python>
int run_on_left(const Plan& plan, const Step& step, PyObject* data, bool calls_back, Leaf leaf, Python python) noexcept {
    if (left_as_chain(plan)) {
        RightWithin<Leaf, Python> within(plan, step, calls_back, leaf, python);
        return chain_reach(plan, plan.chain.size() - 1, data, within);
    }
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
        auto value_at = [&](size_t i) { return borrow(value_of(places, left[i])); };
        return each_value(plan, step, left.size(), value_at, calls_back, leaf, python);
    }
    Matches left;
    Input in{data, data, false};
    if (reserve(left) < 0 || run(plan, step.left, in, left) < 0) {
        return -1;
    }
    auto value_at = [&](size_t i) {
        const Match& match = left[i];
        PyObject* datum = match.datum.get();
        return match.value                      ? match.value
               : Py_TYPE(datum) == datum_type() ? steal(PyObject_GenericGetAttr(datum, n_value.get()))
                                                : steal(PyObject_GetAttr(datum, n_value_property.get()));
    };
    return each_value(plan, step, left.size(), value_at, calls_back, leaf, python);
}

// ---- find_or_create then update, in one walk ----------------------------------------

// find_or_create then update of a chain whose last leaf is a name or an
// index, on plain values. find_or_create's walk first, along the leaves but
// the last while each reaches at most one plain value, then the last leaf.
// Where the walk met only plain values and dicts whose lookups call no
// Python code, and no pace ran any, nothing can have changed between it and
// update's own find of the leaves but the last, which would look up the same
// names in the same dicts (the names set are str) and reach the same values:
// update then runs on the value those leaves reached, with the levels of
// Child.update. 1 when both are done; 2 when find_or_create is done and
// Python code may have run since, or update is the node's own (update is to
// be asked for as its own call would be); -1 with an exception set.
template <size_t Capacity>
int chain_set_in(PyObject* plan_object, const Plan& plan, PyObject* data, PyObject* val, PyThreadState* state) noexcept {
    const size_t n = plan.chain.size();
    const size_t last = n - 1;
    ref reached[Capacity];
    reached[0] = borrow(data);
    size_t k = 0;
    unsigned long rounds = pace_rounds;
    bool quiet = true;
    auto seen = [&quiet](PyObject* dict) { quiet = quiet && str_keys_only(dict); };
    int walked = create_walk(plan, last, reached, k, seen);
    if (walked < 0) {
        return -1;
    }
    if (walked == 1 && k < last) {
        return create_rest(plan_object, plan, data, reached, k) < 0 ? -1 : 2;
    }
    if (walked == 0) {
        // A leaf before the last reached nothing: so does update's find of them.
        return quiet && rounds == pace_rounds ? 1 : 2;
    }
    const Step& leaf = plan[plan.chain[last]];
    PyObject* value = reached[last].get();
    Shape shape = shape_of(value);
    if (shape == Shape::other || !single_valued(leaf)) {
        return create_rest(plan_object, plan, data, reached, last) < 0 ? -1 : 2;
    }
    // What update stores as it is, within the frames that update's store would be in: Fields.update
    // (or Index.update) and _update_base, and for a Child, Child.update, _update_with_root and the
    // right node's. Fields stores any value that is not callable; Index asks `isinstance(val,
    // list)` first (which may read a `__class__` of the value's own): a plain value, not a list.
    bool as_it_is = leaf.kind == Kind::fields ? Py_TYPE(val)->tp_call == nullptr  // callable(val)
                                              : shape_of(val) != Shape::other && Py_TYPE(val) != &PyList_Type;
    int taken = n == 1 ? 2 : 5;
    auto store = [&](int (*set)(PyObject*, PyObject*, PyObject*)) {
        state->py_recursion_remaining -= taken;
        int status = set(value, PyTuple_GET_ITEM(leaf.keys.get(), 0), val);
        state->py_recursion_remaining += taken;
        return status < 0 ? -1 : 1;
    };
    if (leaf.kind == Kind::fields && shape == Shape::dict && as_it_is && quiet && rounds == pace_rounds &&
        str_keys_only(value)) {
        // find_or_create would set a missing name (or one bound to NOT_SET) to a new {}, which update
        // then replaces where it stands: the store alone leaves the dict as the two do. (update's pace
        // before its name; where it ran Python code, on as find_or_create goes.)
        if (pace() < 0) {
            return -1;
        }
        if (rounds == pace_rounds) {
            return store(PyDict_SetItem);
        }
    }
    int created = create_leaf(leaf, value, shape, reached[n], seen);
    if (created < 0) {
        return -1;
    }
    if (created == 2) {
        return create_rest(plan_object, plan, data, reached, last) < 0 ? -1 : 2;
    }
    if (!quiet || rounds != pace_rounds) {
        return 2;
    }
    // The value reached is let go first: update's store is what frees it, as there.
    reached[n] = ref();
    if (created == 1 && as_it_is && leaf.kind == Kind::index) {
        // `-len(data) <= index < len(data)`: the walk found the item.
        if (Py_TYPE(value) == &PyTuple_Type) {
            return 1;  // Index.update on a tuple: `isinstance(data, list)` is false
        }
        if (pace() < 0) {
            return -1;
        }
        if (rounds == pace_rounds) {
            return store(PyObject_SetItem);
        }
    }
    // Fields.update or Index.update; for a Child, within Child.update and the _update_with_root it
    // calls, as right._update_with_root(datum.value, val, root) on the one value. (1 from update_leaf,
    // the node's own method to run, is for values of other kinds: update goes as its own call then.)
    int status = 0;
    if (n == 1) {
        status = update_leaf(leaf, value, val, 1);
    } else {
        Level level(2, 2);
        status = level.ok() ? update_leaf(leaf, value, val, 2) : -1;
    }
    return status < 0 ? -1 : status == 0 ? 1 : 2;
}

}  // namespace

// ---- the interface -------------------------------------------------------------

ref chain_match(const Plan& plan, PyObject* value) noexcept { return datum_along(plan, value, plan.chain.size(), nullptr); }

ref find_or_create_with_plan(PyObject* plan, PyObject* data) noexcept {
    ref hold = borrow(plan);
    Matches out;
    Input in{data, data, false};
    if (reserve(out) < 0 || run_create(plan_of(plan), 0, in, out) < 0) {
        return {};
    }
    return as_list(out);
}

namespace {

// find_or_create_with_plan with its result dropped, on values along a chain
// (the matches made only where a node's own method needs one): 1 when done,
// -1 with an exception set.
int create_with_plan(PyObject* plan, PyObject* data) noexcept {
    ref hold = borrow(plan);
    const Plan& p = plan_of(plan);
    if (!p.chain.empty()) {
        return chain_create(plan, p, data);
    }
    return find_or_create_with_plan(plan, data) ? 1 : -1;
}

}  // namespace

// Child.update and Child.filter on a plan, which share their shape: a Fields
// or Index at the top works on the data itself; a Child runs its left side and
// then, on each value it reaches, `leaf` natively or `with_root` (the right
// node's own `_update_with_root` / `_filter_with_root`). 1: done, `result`
// set; 0: not for this plan; -1: an exception is set.
template <class Leaf, class WithRoot>
int modify_with_plan(PyObject* plan, PyObject* data, bool calls_back, ref& result, Leaf leaf, WithRoot with_root) noexcept {
    ref hold = borrow(plan);
    const Plan& p = plan_of(plan);
    const Step& top = p.steps.front();
    if (native_leaf(top)) {
        int status = leaf(top, data, 1);
        if (status == 0) {
            result = borrow(data);
        }
        return status < 0 ? -1 : status == 0 ? 1 : 0;
    }
    if (top.kind != Kind::child) {
        return 0;
    }
    Level level(2, 2);  // Child.update, and the _update_with_root it calls (or filter's)
    if (!level.ok()) {
        return -1;
    }
    if (run_on_left(p, top, data, calls_back, leaf, with_root) < 0) {
        return -1;
    }
    result = borrow(data);
    return 1;
}

int update_with_plan(PyObject* plan, PyObject* data, PyObject* val, ref& result) noexcept {
    // Child.update(data, val) = _update_with_root(data, val, data)
    // A value of a plain kind runs no Python code as it is stored.
    bool calls_back = shape_of(val) == Shape::other;
    return modify_with_plan(
        plan, data, calls_back, result,
        [val](const Step& step, PyObject* value, int above) { return update_leaf(step, value, val, above); },
        [val, data](PyObject* right, PyObject* value) {
            return bool(call_method(right, n_update_with_root, value, val, data));
        });
}

int set_with_create_with_plan(PyObject* plan, PyObject* data, PyObject* val) noexcept {
    ref hold = borrow(plan);
    const Plan& p = plan_of(plan);
    PyThreadState* state = PyThreadState_GetUnchecked();
    if (!p.chain.empty() && p.chain.size() <= chain_walk_most && native_leaf(p[p.chain.back()]) &&
        chain_headroom(p, state)) {
        return p.chain.size() < chain_short ? chain_set_in<chain_short>(plan, p, data, val, state)
                                            : chain_set_in<chain_walk_most + 1>(plan, p, data, val, state);
    }
    return create_with_plan(plan, data) < 0 ? -1 : 2;
}

namespace {

// Child.filter(fn, data) = _filter_with_root(fn, data, data), with `test` for fn.
int filter_with_test(PyObject* plan, FilterTest& test, PyObject* data, ref& result) noexcept {
    // A test run here calls no Python code.
    return modify_with_plan(
        plan, data, test.marker == nullptr, result,
        [&test](const Step& step, PyObject* value, int above) { return filter_leaf(step, test, value, above); },
        [&test, data](PyObject* right, PyObject* value) {
            PyObject* fn = test.function();
            return fn != nullptr && bool(call_method(right, n_filter_with_root, fn, value, data));
        });
}

}  // namespace

int filter_with_plan(PyObject* plan, PyObject* fn, PyObject* data, ref& result) noexcept {
    FilterTest test{fn, nullptr, nullptr, {}};
    return filter_with_test(plan, test, data, result);
}

int filter_marked_with_plan(PyObject* plan, PyObject* data, PyObject* marker, PyObject* (*make_test)() noexcept) noexcept {
    FilterTest test{nullptr, marker, make_test, {}};
    ref result;
    return filter_with_test(plan, test, data, result);
}

}  // namespace orvel::paths

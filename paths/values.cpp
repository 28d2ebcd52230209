// Values and places: what a find reaches, run on values; the left side of
// an update or a filter, and the values the path functions ask for.
//
// Child._update_with_root and _filter_with_root read only `datum.value` of
// the left side's matches. Where nothing but native steps sees them, the
// matches need not exist: the left side runs on values, each remembering
// where it came from, and a DatumInContext (with its whole context chain,
// made once per place and shared as find shares it) is made only for a
// node's own method that needs one, on a value of another kind.
//
// In Python terms: `[m.value for m in left.find(data)]`, where the matches
// are made only if a node's own method asks for one. `find_values_with_plan`
// is that for a whole expression, for dict_find_path and dict_find_all_path.
#include "depth.hpp"
#include "descend.hpp"
#include "filter.hpp"
#include "native.hpp"
#include "pace.hpp"
#include "plan.hpp"

#include <algorithm>
#include <new>
#include <utility>

namespace orvel::paths {
namespace {

// A vector taken from a pool and given back, emptied, at the end of its
// scope: a call that reuses them allocates nothing for them. Calls nest
// (a node's own find may call back in), so each takes its own. `ok()` is
// false when no vector could be had (MemoryError set).
template <class T>
struct Store {
    using type = std::vector<T>;
};
template <>
struct Store<Place> {
    using type = Places;
};

template <class T>
class Pooled {
public:
    Pooled() noexcept {
        if (!pool.empty()) {
            item_ = pool.back();
            pool.pop_back();
        } else if ((item_ = new (std::nothrow) typename Store<T>::type) == nullptr) {
            PyErr_NoMemory();
        }
    }
    Pooled(const Pooled&) = delete;
    Pooled& operator=(const Pooled&) = delete;
    ~Pooled() {
        if (item_ == nullptr) {
            return;
        }
        item_->clear();  // may run finalisers, which may take vectors of their own
        try {
            if (item_->capacity() <= kept_capacity) {
                pool.push_back(item_);
                return;
            }
        } catch (const std::bad_alloc&) {
        }
        delete item_;
    }
    [[nodiscard]] bool ok() const noexcept { return item_ != nullptr; }
    typename Store<T>::type& operator*() const noexcept { return *item_; }

private:
    static constexpr size_t kept_capacity = 1024;  // larger ones go back to the allocator
    static inline std::vector<typename Store<T>::type*> pool;  // only touched with the interpreter's lock held
    typename Store<T>::type* item_ = nullptr;
};

// The places of one walk and the ones it reached, from the pools.
class Scratch {
public:
    [[nodiscard]] bool ok() const noexcept { return places_.ok() && reached_.ok(); }
    Places& places() const noexcept { return *places_; }
    std::vector<int>& reached() const noexcept { return *reached_; }

private:
    Pooled<Place> places_;
    Pooled<int> reached_;
};

int add_index(std::vector<int>& out, int place) noexcept {
    try {
        out.push_back(place);
        return 0;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
}

// Where a chain's leaf puts the place it reaches.
Origin origin_of(const Step& step) noexcept {
    switch (step.kind) {
        case Kind::fields:
            return Origin::fields;
        case Kind::index:
            return Origin::index;
        case Kind::root:
            return Origin::root;
        default:
            return Origin::this_;
    }
}

// The DatumInContext of a place, made with its contexts where they are
// missing: from the outermost one without a datum inwards (a walk of
// Descendants may nest places as deep as the data).
PyObject* datum_of(Places& places, int index) noexcept {
    if (places[static_cast<size_t>(index)].datum) {
        return places[static_cast<size_t>(index)].datum.get();
    }
    Pooled<int> taken;
    if (!taken.ok()) {
        return nullptr;
    }
    std::vector<int>& missing = *taken;
    for (int at = index; at >= 0 && !places[static_cast<size_t>(at)].datum; at = places[static_cast<size_t>(at)].parent) {
        if (add_index(missing, at) < 0) {
            return nullptr;
        }
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        Place& place = places[static_cast<size_t>(*it)];
        PyObject* context = place.parent >= 0 ? places[static_cast<size_t>(place.parent)].datum.get() : Py_None;
        ref path;
        switch (place.origin) {
            case Origin::root:
                path = make_plain(c_root);
                break;
            case Origin::fields:
                path = key_of(place) ? make_fields_path(place.key.get()) : ref();
                break;
            case Origin::index:
                path = key_of(place) ? make_index_path(place.key.get()) : ref();
                break;
            default:
                path = make_plain(c_this);
                break;
        }
        place.datum = path ? make_datum(place.value.get(), path.get(), context) : ref();
        if (!place.datum) {
            return nullptr;
        }
    }
    return places[static_cast<size_t>(index)].datum.get();
}

// Child skips its left side's matches that are AutoIdForDatum: 1 to skip
// place `index`, 0 not, -1 with an exception set.
int skipped_by_child(Places& places, int index) noexcept {
    Place& place = places[static_cast<size_t>(index)];
    if (place.origin != Origin::foreign || Py_TYPE(place.datum.get()) == datum_type()) {
        return 0;
    }
    return PyObject_IsInstance(place.datum.get(), reinterpret_cast<PyObject*>(env.cls[c_auto_id]));
}

// A leaf on a value of another kind: the node's own find, with the very
// argument jsonpath-ng passes (the caller's data itself at the top).
int places_by_python(const Plan& plan, const Step& step, Places& places, int in, std::vector<int>& out) noexcept {
    if (!step.node && make_nodes(plan) < 0) {
        return -1;  // a plan read from its text makes its nodes now
    }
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
        if (place < 0 || add_index(out, place) < 0 || pace() < 0) {
            return -1;
        }
    }
    return PyErr_Occurred() ? -1 : 0;
}

// A dict member `key: value` reached from place `parent`, its `(key,)` made
// only when asked for: the place appended to `out`.
int add_member(Places& places, std::vector<int>& out, int parent, ref key, ref value) noexcept {
    int place = add_place(places, std::move(value), std::move(key), parent, Origin::fields);
    if (place < 0) {
        return -1;
    }
    places[static_cast<size_t>(place)].position = member_key;
    return add_index(out, place);
}

// A list element `value` at `i` reached from place `parent`, its `(i,)`
// made only when asked for: the place appended to `out`.
int add_element(Places& places, std::vector<int>& out, int parent, Py_ssize_t i, ref value) noexcept {
    int place = add_place(places, std::move(value), {}, parent, Origin::index);
    if (place < 0) {
        return -1;
    }
    places[static_cast<size_t>(place)].position = i;
    return add_index(out, place);
}

// Where a native filter puts the candidates it keeps.
struct KeptPlaces {
    Places& places;
    std::vector<int>& out;
    int parent;

    static int add(void* into, PyObject* key, Py_ssize_t i, PyObject* value) noexcept {
        KeptPlaces& kept = *static_cast<KeptPlaces*>(into);
        return key ? add_member(kept.places, kept.out, kept.parent, borrow(key), borrow(value))
                   : add_element(kept.places, kept.out, kept.parent, i, borrow(value));
    }
};

// Descendants.find on place `in`: the right side within each place the left
// side reaches and within every list element and dict member below it,
// depth first, in order. A child's place is made as the walk meets it; its
// datum only if something asks for it (a child of a match that is not an
// exact DatumInContext gets its own at once, as jsonpath-ng wraps its
// context for each child).
int descend_places(const Plan& plan, const Step& step, Places& places, int in, std::vector<int>& out) noexcept {
    Level level(1, 1);  // Descendants.find
    if (!level.ok()) {
        return -1;
    }
    Pooled<int> taken_stack;
    Pooled<Member> taken_members;
    if (!taken_stack.ok() || !taken_members.ok()) {
        return -1;
    }
    std::vector<int>& stack = *taken_stack;
    if (run_places(plan, step.left, places, in, stack) < 0) {
        return -1;
    }
    std::reverse(stack.begin(), stack.end());
    // A native Fields, Index, Slice or Wildcard reaches nothing within a str,
    // a number, bytes, a bool or None, which have no children either: such a
    // child of a plain value is not visited. (Its visit would check the same
    // recursion levels as the visits before it, and run no Python code.)
    Kind right = plan[step.right].kind;
    bool skip_scalars = right == Kind::fields || right == Kind::index || right == Kind::slice || right == Kind::wildcard;
    while (!stack.empty()) {
        if (pace() < 0) {
            return -1;
        }
        int at = stack.back();
        stack.pop_back();
        // matches.extend(right_find(datum)), then value = datum.value
        if (run_places(plan, step.right, places, at, out) < 0) {
            return -1;
        }
        PyObject* read = value_of(places, at);
        if (read == nullptr) {
            return -1;
        }
        ref value = borrow(read);
        const Place& visited = places[static_cast<size_t>(at)];
        ref datum = visited.origin == Origin::foreign && Py_TYPE(visited.datum.get()) != datum_type() ? visited.datum : ref();
        int status = push_children(stack, *taken_members, value.get(), [&](ref key, Py_ssize_t i, ref child) {
            if (!datum && skip_scalars && shape_of(child.get()) == Shape::scalar) {
                return 0;  // a visit would find nothing and push nothing
            }
            if (!datum) {
                return key ? add_member(places, stack, at, std::move(key), std::move(child))
                           : add_element(places, stack, at, i, std::move(child));
            }
            ref path = key ? make_fields_path_for_key(key.get()) : make_index_path_for(i);
            ref context = path ? context_for(datum.get(), false) : ref();
            ref made = context ? make_datum(child.get(), path.get(), context.get()) : ref();
            int place = made ? add_place(places, std::move(child), {}, -1, Origin::foreign, std::move(made)) : -1;
            return place < 0 ? -1 : add_index(stack, place);
        });
        if (status < 0) {
            return -1;
        }
    }
    return 0;
}

}  // namespace

int add_place(Places& places, ref value, ref key, int parent, Origin origin, ref datum) noexcept {
    try {
        places.push_back(Place{std::move(value), std::move(datum), std::move(key), parent, origin, -1});
        return static_cast<int>(places.size() - 1);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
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
    if (step.kind == Kind::child) {
        return runs_on_values(plan, step.left, leftmost) && runs_on_values(plan, step.right, false);
    }
    return value_leaf(step.kind, leftmost);
}

int run_places(const Plan& plan, int index, Places& places, int in, std::vector<int>& out) noexcept {
    const Step& step = plan.steps[static_cast<size_t>(index)];
    bool foreign_in = places[static_cast<size_t>(in)].origin == Origin::foreign &&
                      Py_TYPE(places[static_cast<size_t>(in)].datum.get()) != datum_type();
    if (step.kind == Kind::child) {
        Level level(1, 1);  // Child.find
        if (!level.ok()) {
            return -1;
        }
        Pooled<int> taken;
        if (!taken.ok()) {
            return -1;
        }
        std::vector<int>& left = *taken;
        if (run_places(plan, step.left, places, in, left) < 0) {
            return -1;
        }
        for (int sub : left) {
            if (pace() < 0) {
                return -1;
            }
            int skipped = skipped_by_child(places, sub);
            if (skipped != 0) {
                if (skipped < 0) {
                    return -1;
                }
                continue;
            }
            if (run_places(plan, step.right, places, sub, out) < 0) {
                return -1;
            }
        }
        return 0;
    }
    if (step.kind == Kind::descendants) {
        return descend_places(plan, step, places, in, out);
    }
    bool top = places[static_cast<size_t>(in)].origin == Origin::top;
    if (step.kind == Kind::python || (step.kind == Kind::root && !top)) {
        // the node's own find (Root within a datum walks its contexts)
        return places_by_python(plan, step, places, in, out);
    }
    PyObject* value = foreign_in ? nullptr : value_of(places, in);
    if (!foreign_in && value == nullptr) {
        return -1;
    }
    if (foreign_in || shape_of(value) == Shape::other) {
        return places_by_python(plan, step, places, in, out);
    }
    ref hold = borrow(value);
    if (!levels_left(leaf_levels(step.kind, !top, value))) {
        return -1;
    }
    switch (step.kind) {
        case Kind::filter: {
            KeptPlaces into{places, out, in};
            int status = filter_kept(step, value, KeptPlaces::add, &into);
            return status == 2 ? places_by_python(plan, step, places, in, out) : status;
        }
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
                if (pace() < 0) {
                    return -1;
                }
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
                if (pace() < 0) {
                    return -1;
                }
                PyObject* item = index_item(value, PyTuple_GET_ITEM(step.keys.get(), i));
                if (item == nullptr) {
                    continue;
                }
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
                DictWalk walk(value);
                PyObject* key;
                PyObject* item;
                int status;
                while ((status = walk.next(key, item)) > 0) {
                    if (add_member(places, out, in, borrow(key), borrow(item)) < 0) {
                        return -1;
                    }
                }
                return status;
            }
            if (shape != Shape::sequence || (step.kind == Kind::slice && step.step_zero)) {
                return 0;
            }
            // Wildcard: enumerate(value), the size read afresh for each element.
            // Slice: range(0, len(value))[start:end:step], taken once, and `value[i]` for each.
            Py_ssize_t start = 0, stop = 0, stride = 1, count = PY_SSIZE_T_MAX;
            if (step.kind == Kind::slice) {
                if (PySlice_Unpack(step.slice.get(), &start, &stop, &stride) < 0) {
                    return -1;
                }
                count = PySlice_AdjustIndices(Py_SIZE(value), &start, &stop, stride);
            }
            for (Py_ssize_t k = 0; k < count; ++k) {
                Py_ssize_t i = start + k * stride;  // within the range: no overflow, however large the step
                if (pace() < 0) {
                    return -1;
                }
                if (step.kind == Kind::wildcard && i >= Py_SIZE(value)) {
                    break;
                }
                PyObject* item = item_at(value, i);
                if (item == nullptr || add_element(places, out, in, i, borrow(item)) < 0) {
                    return -1;
                }
            }
            return 0;
        }
        default:
            return places_by_python(plan, step, places, in, out);
    }
}

namespace {

// ---- the values a chain reaches ------------------------------------------------------

// The leaves of the chain from `from` up to `count`, as Child.find runs
// them: each leaf within every place the one before reached, in order,
// AutoIdForDatum matches skipped. `frontier` holds the places reached so
// far, and then the places the last leaf reached.
int run_chain(const Plan& plan, size_t from, size_t count, Places& places, std::vector<int>& frontier) noexcept {
    Pooled<int> taken;
    if (!taken.ok()) {
        return -1;
    }
    std::vector<int>& next = *taken;
    for (size_t k = from; k < count; ++k) {
        next.clear();
        for (size_t i = 0; i < frontier.size(); ++i) {
            if (pace() < 0) {
                return -1;
            }
            int skipped = k == 0 ? 0 : skipped_by_child(places, frontier[i]);
            if (skipped < 0 || (skipped == 0 && run_places(plan, plan.chain[k], places, frontier[i], next) < 0)) {
                return -1;
            }
        }
        frontier.swap(next);
    }
    return 0;
}

// [m.value for m in <the matches>], or with `first` its first item (None for none).
struct Collect final : Reach {
    ref list;
    bool first;

    Collect(bool first) noexcept : list(first ? borrow(Py_None) : steal(PyList_New(0))), first(first) {}

    int value(PyObject* value) noexcept override {
        if (first) {
            list = borrow(value);
            return 0;
        }
        return PyList_Append(list.get(), value);
    }

    int places(Places& places, const std::vector<int>& reached) noexcept override {
        bool seen = false;
        if (!first && PyList_GET_SIZE(list.get()) == 0) {
            // Made at its size: a list of millions grown item by item is
            // copied whole, unpaced, each time the allocator cannot extend it.
            ref sized = steal(PyList_New(static_cast<Py_ssize_t>(reached.size())));
            if (!sized) {
                return -1;
            }
            // Python code may run meanwhile (a signal handler, a match's own
            // `value`): the collector hands out no list with empty slots.
            PyObject_GC_UnTrack(sized.get());
            list = std::move(sized);
            Py_ssize_t at = 0;
            int status = each_value(places, reached, [&](PyObject* found) {
                PyList_SET_ITEM(list.get(), at++, Py_NewRef(found));
                return 0;
            });
            if (status == 0) {
                PyObject_GC_Track(list.get());
            }
            return status;
        }
        return each_value(places, reached, [&](PyObject* found) {
            if (first && !seen) {
                seen = true;
                list = borrow(found);
            }
            return first ? 0 : PyList_Append(list.get(), found);
        });
    }
};

// chain_reach with `Capacity` values reached: a short chain clears and
// releases only as many as it may use.
template <size_t Capacity>
int chain_reach_in(const Plan& plan, size_t count, PyObject* data, Reach& reach) noexcept {
    ref reached[Capacity];
    reached[0] = borrow(data);
    size_t k = 0;
    if (!reach.wants_places()) {
        int walked = walk_chain(plan, count, reached, k, [](const Step& step, PyObject* value, Shape shape, ref& next) {
            if (step.kind == Kind::fields) {
                return shape == Shape::dict ? field_get(value, PyTuple_GET_ITEM(step.keys.get(), 0), next) : 0;
            }
            next = borrow(shape == Shape::sequence ? index_item(value, PyTuple_GET_ITEM(step.keys.get(), 0)) : nullptr);
            return next ? 1 : 0;
        });
        if (walked <= 0) {
            return walked;  // nothing reached (0), or -1
        }
    }
    if (k == count) {
        return reach.value(reached[count].get());
    }
    // The places run_places would have made for the leaves so far, then the rest on places.
    Scratch scratch;
    if (!scratch.ok()) {
        return -1;
    }
    Places& places = scratch.places();
    std::vector<int>& frontier = scratch.reached();
    int last = add_place(places, borrow(data), {}, -1, Origin::top);
    for (size_t i = 0; i < k && last >= 0; ++i) {
        const Step& step = plan[plan.chain[i]];
        if (step.kind == Kind::this_ && i > 0) {
            continue;  // This within a value: the same place
        }
        bool keyed = step.kind == Kind::fields || step.kind == Kind::index;
        last = add_place(places, std::move(reached[i + 1]), keyed ? borrow(PyTuple_GET_ITEM(step.key_tuples.get(), 0)) : ref(),
                         keyed ? last : -1, origin_of(step));
    }
    if (last < 0 || add_index(frontier, last) < 0 || run_chain(plan, k, count, places, frontier) < 0) {
        return -1;
    }
    int status = reach.places(places, frontier);
    return status < 0 || places.release() < 0 ? -1 : status;
}

}  // namespace

int chain_reach(const Plan& plan, size_t count, PyObject* data, Reach& reach) noexcept {
    return count < chain_short ? chain_reach_in<chain_short>(plan, count, data, reach)
                               : chain_reach_in<chain_walk_most + 1>(plan, count, data, reach);
}

// ---- the interface -------------------------------------------------------------

// Index._find_base's item of the list or tuple `sequence` at the int
// `index` (borrowed), or null when there is none.
PyObject* index_item(PyObject* sequence, PyObject* index) noexcept {
    Py_ssize_t length = Py_SIZE(sequence);
    int overflow = 0;
    long long at = PyLong_AsLongLongAndOverflow(index, &overflow);
    if (overflow != 0 || length == 0 || at < -length || at >= length) {
        return nullptr;
    }
    Py_ssize_t position = static_cast<Py_ssize_t>(at < 0 ? at + length : at);
    return PyList_Check(sequence) ? PyList_GET_ITEM(sequence, position) : PyTuple_GET_ITEM(sequence, position);
}

// A leaf that reaches at most one value from one: one name, one index, This, Root.
bool single_valued(const Step& step) noexcept {
    switch (step.kind) {
        case Kind::fields:
        case Kind::index:
            return PyTuple_GET_SIZE(step.keys.get()) == 1;
        case Kind::root:
        case Kind::this_:
            return true;
        default:
            return false;
    }
}

int find_values_with_plan(PyObject* plan, PyObject* data, bool first, ref& values) noexcept {
    ref hold = borrow(plan);  // a call from within may compile a new plan for the expression
    const Plan& p = plan_of(plan);
    Collect collect(first);
    if (!collect.list) {
        return -1;
    }
    if (!p.chain.empty()) {
        if (chain_reach(p, p.chain.size(), data, collect) < 0) {
            return -1;
        }
        values = std::move(collect.list);
        return 1;
    }
    Scratch scratch;
    if (!scratch.ok()) {
        return -1;
    }
    Places& places = scratch.places();
    std::vector<int>& reached = scratch.reached();
    if (add_place(places, borrow(data), {}, -1, Origin::top) < 0 || run_places(p, 0, places, 0, reached) < 0 ||
        collect.places(places, reached) < 0 || places.release() < 0) {
        return -1;
    }
    values = std::move(collect.list);
    return 1;
}

// ---- what dict_delete_path asks for ------------------------------------------

ref full_text_of_place(Places& places, int index) noexcept {
    ref text;
    int status = place_text(places, index, text);
    if (status != 0) {
        return text;
    }
    // A foreign match, or a text that jsonpath-ng's own code must write: its match's full_path.
    PyObject* match = datum_of(places, index);
    ref full_path = match ? steal(PyObject_GetAttr(match, n_full_path.get())) : ref();
    return full_path ? steal(PyUnicode_FromFormat("$.%S", full_path.get())) : ref();
}

int one_place(Places& places, const std::vector<int>& reached, PyObject* text, ref& found) noexcept {
    if (reached.size() != 1) {
        return 0;
    }
    ref written = full_text_of_place(places, reached[0]);
    int same = written ? PyObject_RichCompareBool(written.get(), text, Py_EQ) : -1;
    PyObject* value = same == 1 ? value_of(places, reached[0]) : nullptr;
    if (same == 1 && value == nullptr) {
        return -1;
    }
    found = borrow(value);
    return same;
}

int reach_places_with_plan(PyObject* plan, PyObject* data, Reach& reach) noexcept {
    ref hold = borrow(plan);  // a call from within may compile a new plan for the expression
    const Plan& p = plan_of(plan);
    if (!p.chain.empty()) {
        return chain_reach(p, p.chain.size(), data, reach) < 0 ? -1 : 1;
    }
    if (!runs_on_values(p, 0, true)) {
        return 0;
    }
    Scratch scratch;
    int top = scratch.ok() ? add_place(scratch.places(), borrow(data), {}, -1, Origin::top) : -1;
    if (top < 0 || run_places(p, 0, scratch.places(), top, scratch.reached()) < 0) {
        return -1;
    }
    return reach.places(scratch.places(), scratch.reached()) < 0 ? -1 : 1;
}

}  // namespace orvel::paths

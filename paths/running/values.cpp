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
// is that for a whole expression, for dict_find_path and dict_find_all_path:
// along a chain of leaves (native filters among them) it keeps not even a
// place per value, only the value and where it came from (the values walk
// below), and makes places only for the values that a node's own find must
// be given a datum of. Elsewhere, the executor (executor.hpp) runs the
// plan's Child and Descendants steps over places.
#include "depth.hpp"
#include "descend.hpp"
#include "executor.hpp"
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
    return append(out, place);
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
// only when asked for: the place appended to `out`. (This and add_element
// stay out of line: the loops that call them stay small.)
[[gnu::noinline]] int add_member(Places& places, std::vector<int>& out, int parent, ref key, ref value) noexcept {
    int place = add_place(places, std::move(value), std::move(key), parent, Origin::fields);
    if (place < 0) {
        return -1;
    }
    places[static_cast<size_t>(place)].position = member_key;
    return add_index(out, place);
}

// A list element `value` at `i` reached from place `parent`, its `(i,)`
// made only when asked for: the place appended to `out`.
[[gnu::noinline]] int add_element(Places& places, std::vector<int>& out, int parent, Py_ssize_t i, ref value) noexcept {
    int place = add_place(places, std::move(value), {}, parent, Origin::index);
    if (place < 0) {
        return -1;
    }
    places[static_cast<size_t>(place)].position = i;
    return add_index(out, place);
}

// Where the members a native step reaches and the candidates a native
// filter keeps go: a place each, appended to `out`.
struct NewPlaces {
    Places& places;
    std::vector<int>& out;
    int parent;

    int placed(int place) noexcept { return place < 0 ? -1 : add_index(out, place); }
    int field(ref&& item, PyObject* key) noexcept {
        return placed(add_place(places, std::move(item), borrow(key), parent, Origin::fields));
    }
    int index(PyObject* item, PyObject* key) noexcept {
        return placed(add_place(places, borrow(item), borrow(key), parent, Origin::index));
    }
    int member(PyObject* key, PyObject* item) noexcept { return add_member(places, out, parent, borrow(key), borrow(item)); }
    int element(Py_ssize_t i, PyObject* item) noexcept { return add_element(places, out, parent, i, borrow(item)); }
    static int kept(void* into, PyObject* key, Py_ssize_t i, PyObject* value) noexcept {
        NewPlaces& reached = *static_cast<NewPlaces*>(into);
        return key ? reached.member(key, value) : reached.element(i, value);
    }
};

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

namespace {

// A leaf (any step but Child and Descendants) on place `in`: the places it
// reaches appended to `out`.
int place_leaf(const Plan& plan, const Step& step, Places& places, int in, std::vector<int>& out) noexcept {
    bool foreign_in = places[static_cast<size_t>(in)].origin == Origin::foreign &&
                      Py_TYPE(places[static_cast<size_t>(in)].datum.get()) != datum_type();
    bool top = places[static_cast<size_t>(in)].origin == Origin::top;
    if (step.kind == Kind::python || (step.kind == Kind::root && !top)) {
        // the node's own find (Root within a datum walks its contexts)
        return places_by_python(plan, step, places, in, out);
    }
    PyObject* value = foreign_in ? nullptr : value_of(places, in);
    if (!foreign_in && value == nullptr) {
        return -1;
    }
    Shape shape = foreign_in ? Shape::other : shape_of(value);
    if (shape == Shape::other) {
        return places_by_python(plan, step, places, in, out);
    }
    ref hold = borrow(value);
    if (!levels_left(leaf_levels(step.kind, !top, value))) {
        return -1;
    }
    switch (step.kind) {
        case Kind::filter: {
            NewPlaces into{places, out, in};
            int status = filter_kept(step, value, NewPlaces::kept, &into);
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
        case Kind::fields:
        case Kind::index:
        case Kind::slice:
        case Kind::wildcard: {
            return each_member(step, value, shape, NewPlaces{places, out, in});
        }
        default:
            return places_by_python(plan, step, places, in, out);
    }
}

// The executor over places: a match is a place, its DatumInContext made
// only if something asks for it.
struct PlaceWalk {
    using In = int;
    using List = std::vector<int>;
    struct Data {
        Pooled<int> taken;             // Child: the left side's places; Descendants: the stack
        Pooled<Member> taken_members;
        int visited = -1;              // Descendants: the place off the stack
        bool skip_scalars = false;     // Descendants: a visit of a str, a number, ... reaches nothing
        std::vector<int>& left() const noexcept { return *taken; }
    };
    using F = Frame<PlaceWalk>;

    const Plan& plan;
    Places& places;

    static Nest nest(const Step& step, unsigned char, int) noexcept {
        // Child.find and Descendants.find: one frame each
        return step.kind == Kind::child         ? Nest{Nest::child, 0, 1, 1}
               : step.kind == Kind::descendants ? Nest{Nest::descendants, 0, 1, 1}
                                                : Nest{Nest::leaf, 0, 0, 0};
    }
    int leaf(int index, unsigned char, int in, std::vector<int>& out) const noexcept {
        return place_leaf(plan, plan[index], places, in, out);
    }
    int start(F& f) const noexcept {
        if (f.kind == Nest::descendants) {
            // A native Fields, Index, Slice or Wildcard reaches nothing within
            // a str, a number, bytes, a bool or None, which have no children
            // either: such a child of a plain value is not visited. (Its visit
            // would check the same recursion levels as the visits before it,
            // and run no Python code.)
            Kind right = plan[plan[f.step].right].kind;
            f.data.skip_scalars =
                right == Kind::fields || right == Kind::index || right == Kind::slice || right == Kind::wildcard;
            if (!f.data.taken_members.ok()) {
                return -1;
            }
        }
        return f.data.taken.ok() ? 0 : -1;
    }
    static void next(F&) noexcept {}
    int sub(F& f, size_t k, int& sub) const noexcept {
        sub = (*f.data.taken)[k];
        int skipped = skipped_by_child(places, sub);
        return skipped != 0 ? (skipped < 0 ? -1 : 0) : 1;
    }
    static int finish(F&) noexcept { return 0; }

    static int visit(F& f, int& sub) noexcept {
        std::vector<int>& stack = *f.data.taken;
        f.data.visited = sub = stack.back();
        stack.pop_back();
        return 0;
    }
    // value = datum.value, and the children it has pushed. A child's place
    // is made as the walk meets it; its datum only if something asks for it
    // (a child of a match that is not an exact DatumInContext gets its own at
    // once, as jsonpath-ng wraps its context for each child).
    [[gnu::always_inline]] int children(F& f) const noexcept {
        int at = f.data.visited;
        PyObject* read = value_of(places, at);
        if (read == nullptr) {
            return -1;
        }
        ref value = borrow(read);
        bool skip_scalars = f.data.skip_scalars;
        const Place& visited = places[static_cast<size_t>(at)];
        ref datum = visited.origin == Origin::foreign && Py_TYPE(visited.datum.get()) != datum_type() ? visited.datum : ref();
        std::vector<int>& stack = *f.data.taken;
        return push_children(stack, *f.data.taken_members, value.get(), [&](ref key, Py_ssize_t i, ref child) {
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
    }
};

}  // namespace

int run_places(const Plan& plan, int index, Places& places, int in, std::vector<int>& out) noexcept {
    PlaceWalk walk{plan, places};
    return Executor<PlaceWalk>(walk).run(index, 0, in, out);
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

// ---- the values walk ------------------------------------------------------------------
//
// `[m.value for m in find(data)]` along a spine of leaves (a chain, or one
// with native filters among its leaves), leaf after leaf as Child.find runs
// them, without a Place per element: each value reached is an Item, the
// value and where it came from (the item or place it was reached from, and
// its key or position), 24 bytes and one reference. An item becomes a place
// (with the places of the items it came from) only when a DatumInContext
// must be made for it: a value of another kind, whose node's own find gets
// the very datum jsonpath-ng would pass, or a filter that jsonpath-ng's own
// code must run. The places such a find returns go on as placed items.
// The last leaf puts the values it reaches straight into the list the call
// returns (a place's value, read only at the end, in its turn).

// How an item is linked to what it came from.
enum class Link : unsigned char {
    item,    // a plain value reached from the item `link` of the leaf before
    place,   // a plain value reached from the place `link`
    placed,  // the place `link` itself (its value read through value_of)
    alias,   // This within the item `link`: the same value, the same place
};

struct Item {
    PyObject* value;  // owned (null once handed out, or for a placed item)
    // keyed: a leaf's `(name,)` or `(i,)` (borrowed from the plan, which the
    // walk holds), or (member) a dict member's key (owned); else a list
    // element's position
    union {
        PyObject* key;
        Py_ssize_t position;
    };
    int link;
    Origin origin;
    Link how;
    bool keyed;
    bool member;
};
static_assert(sizeof(Item) == 24);

// Chunks of items kept between calls: up to `kept_chunks` chunks (6 MiB)
// wait in a free list, the rest go back to the allocator. A walk takes its
// chunks out and gives them back at its end, so a walk within a walk (a
// node's own find, a finaliser, a signal handler that finds again) takes
// chunks of its own. The list is only touched with the interpreter's lock
// held (orvel.paths is loaded into one interpreter of a process).
class ItemChunks {
public:
    static constexpr size_t chunk_shift = 11;
    static constexpr size_t chunk_items = size_t{1} << chunk_shift;  // 2048 items, 48 KiB
    static constexpr size_t kept_chunks = 128;

    static Item* take() noexcept {
        if (waiting_ > 0) {
            return free_[--waiting_];
        }
        return static_cast<Item*>(::operator new(chunk_items * sizeof(Item), std::nothrow));
    }
    static void give(Item* chunk) noexcept {
        if (waiting_ < kept_chunks) {
            free_[waiting_++] = chunk;
            return;
        }
        ::operator delete(chunk);
    }

private:
    static inline Item* free_[kept_chunks] = {};
    static inline size_t waiting_ = 0;
};

// The items of one walk, every leaf's in turn, in chunks that never move.
class Items {
public:
    Items() noexcept = default;
    Items(const Items&) = delete;
    Items& operator=(const Items&) = delete;
    ~Items() { drop(false); }

    Item& operator[](size_t i) noexcept {
        return table_[i >> ItemChunks::chunk_shift][i & (ItemChunks::chunk_items - 1)];
    }
    size_t size() const noexcept { return size_; }

    // An item appended, the reference `value` taken over, and `key` (when not
    // null; else the `position`) with it for a member: 0, or -1 with
    // MemoryError set (the references dropped then). The item is written where it stays, field by
    // field: one built beside and copied in is read back whole just after
    // its parts were written, which stalls the copy.
    int push(PyObject* value, PyObject* key, Py_ssize_t position, int link, Origin origin, Link how,
             bool member = false) noexcept {
        if (size_ == count_ << ItemChunks::chunk_shift) [[unlikely]] {
            if (grow() < 0) {
                Py_XDECREF(value);
                if (member) {
                    Py_DECREF(key);
                }
                return -1;
            }
        }
        Item& item = (*this)[size_++];
        item.value = value;
        if (key != nullptr) {
            item.key = key;
        } else {
            item.position = position;
        }
        item.link = link;
        item.origin = origin;
        item.how = how;
        item.keyed = key != nullptr;
        item.member = member;
        return 0;
    }

    // Drops every item, first to last, paced (the chunks back to the free
    // list): 0, or -1 with the exception a signal handler raised (the rest
    // dropped all the same, unpaced).
    int release() noexcept { return drop(true); }

private:
    [[gnu::noinline]] int grow() noexcept {
        Item* chunk = ItemChunks::take();
        if (chunk == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
        if (count_ >= inline_chunks) {
            try {
                if (count_ == inline_chunks) {
                    more_.assign(inline_, inline_ + inline_chunks);
                }
                more_.push_back(chunk);
            } catch (const std::bad_alloc&) {
                ItemChunks::give(chunk);
                PyErr_NoMemory();
                return -1;
            }
            table_ = more_.data();
        } else {
            inline_[count_] = chunk;
        }
        ++count_;
        return 0;
    }
    int drop(bool paced) noexcept {
        int status = 0;
        size_t count = std::exchange(size_, 0);
        for (size_t i = 0; i < count; ++i) {
            if (count > 8192 && i + 16 < count) {
                __builtin_prefetch((*this)[i + 16].value, 1);  // a hint, as in ValuesWalk
            }
            Item& item = (*this)[i];
            Py_XDECREF(item.value);
            if (item.member) {
                Py_DECREF(item.key);
            }
            if (paced && status == 0 && pace() < 0) {
                status = -1;
            }
        }
        for (size_t c = 0; c < count_; ++c) {
            ItemChunks::give(table_[c]);
        }
        count_ = 0;
        table_ = inline_;
        more_.clear();
        more_.shrink_to_fit();
        return status;
    }

    // The chunks: the first few within the object, all of them in `more_` past those.
    static constexpr size_t inline_chunks = 4;
    Item* inline_[inline_chunks] = {};
    std::vector<Item*> more_;
    Item** table_ = inline_;
    size_t count_ = 0;
    size_t size_ = 0;
};

// The leaves of the spine `Child(Child(l0, l1), l2)...` of `plan` into
// `leaves` (at most `most`), each a leaf that runs on values or a native
// filter (l0 may be Root): their count, or 0 when the plan is no such spine.
size_t spine_of(const Plan& plan, int* leaves, size_t most) noexcept {
    auto leaf = [](Kind kind, bool leftmost) { return kind == Kind::filter || value_leaf(kind, leftmost); };
    size_t count = 0;
    int top = 0;
    while (plan[top].kind == Kind::child && leaf(plan[plan[top].right].kind, false)) {
        if (count == most) {
            return 0;
        }
        leaves[count++] = plan[top].right;
        top = plan[top].left;
    }
    if (plan[top].kind == Kind::child || !leaf(plan[top].kind, true) || count == most) {
        return 0;
    }
    leaves[count++] = top;
    std::reverse(leaves, leaves + count);
    return count;
}

class ValuesWalk {
public:
    ValuesWalk(const Plan& plan, Places& places) noexcept : plan_(plan), places_(places) {}

    // Leaves `from` to `count` of `leaves` on the place `base`; `nested`
    // when they are a spine whose Child nodes each take a level of
    // recursion, as run_places takes them. Then `collect.places` on what
    // the last leaf reached. 0, or -1 with an exception set.
    int run(const int* leaves, size_t from, size_t count, int base, bool nested, Collect& collect) noexcept;

private:
    int leaf(const Step& step, size_t k, size_t i) noexcept;
    // levels_left(needed), asked once per leaf for each need: within a
    // leaf's loop the levels left and the stack are the same at every item
    // (whatever Python code runs in between has returned), so a need met
    // once is met again.
    bool levels_checked(int needed) noexcept {
        if (needed <= checked_) [[likely]] {
            return true;
        }
        if (!levels_left(needed)) {
            return false;
        }
        checked_ = needed;
        return true;
    }
    int checked_ = 0;

    // Over many items, the dicts a name is looked up in are far apart in
    // memory: the header of the dict a few items on, and the keys of the one
    // after the next, are asked for ahead (a hint: nothing is read that
    // could fault or change).
    void prefetch_lookup(size_t i, size_t end) noexcept {
        if (i + prefetch_far < end) {
            __builtin_prefetch(items_[i + prefetch_far].value);
        }
        if (i + prefetch_near < end) {
            PyObject* ahead = items_[i + prefetch_near].value;
            if (ahead != nullptr && Py_TYPE(ahead) == &PyDict_Type) {
                const char* keys = reinterpret_cast<const char*>(reinterpret_cast<PyDictObject*>(ahead)->ma_keys);
                __builtin_prefetch(keys);
                __builtin_prefetch(keys + 64);
                __builtin_prefetch(keys + 128);
            }
        }
    }
    static constexpr size_t prefetch_far = 16;
    static constexpr size_t prefetch_from = 8192;  // items in a leaf: fewer stay in the caches
    static constexpr size_t prefetch_near = 6;
    int fast(const Step& step, PyObject* value, Shape shape, Link how, int link) noexcept;
    int by_places(const Step& step, int place, bool python = false) noexcept;
    int placed(size_t i) noexcept;
    int add(PyObject* value, PyObject* key, Py_ssize_t position, Link how, int link, Origin origin, bool member) noexcept {
        if (out_ != nullptr) {
            return append_taken(Py_NewRef(value));
        }
        return items_.push(Py_NewRef(value), member ? Py_NewRef(key) : key, position, link, origin, how, member);
    }
    // list.append(value) on `out_`, the reference `value` taken over: where
    // the list has room, the value goes in as list.append puts it (the list
    // is the walk's own, untracked, seen by no one yet).
    int append_taken(PyObject* value) noexcept {
        auto* list = reinterpret_cast<PyListObject*>(out_);
        Py_ssize_t size = Py_SIZE(list);
        if (size < list->allocated) [[likely]] {
            list->ob_item[size] = value;
            Py_SET_SIZE(list, size + 1);
            return 0;
        }
        int status = PyList_Append(out_, value);
        Py_DECREF(value);
        return status;
    }
    // The same with the reference `value` taken over, `key` a borrowed `(name,)` or `(i,)`.
    int put(PyObject* value, PyObject* key, int link, Origin origin, Link how) noexcept {
        if (out_ != nullptr) {
            return append_taken(value);
        }
        return items_.push(value, key, -1, link, origin, how);
    }
    // Place `place` reached: its value is read at the end, in its turn.
    int put_placed(int place) noexcept {
        if (out_ != nullptr) {
            try {
                unread_.emplace_back(PyList_GET_SIZE(out_), place);
            } catch (const std::bad_alloc&) {
                PyErr_NoMemory();
                return -1;
            }
            return PyList_Append(out_, Py_None);
        }
        return items_.push(nullptr, nullptr, -1, place, Origin::foreign, Link::placed);
    }

    // Where the values a leaf reaches go: items linked to `link`, the
    // members a native step reaches and the candidates a native filter keeps.
    struct Reached {
        ValuesWalk& walk;
        Link how;
        int link;

        int field(ref&& item, PyObject* key) noexcept { return walk.put(item.release(), key, link, Origin::fields, how); }
        int index(PyObject* item, PyObject* key) noexcept {
            return walk.add(item, key, 0, how, link, Origin::index, false);
        }
        int member(PyObject* key, PyObject* item) noexcept {
            return walk.add(item, key, member_key, how, link, Origin::fields, true);
        }
        int element(Py_ssize_t i, PyObject* item) noexcept {
            return walk.add(item, nullptr, i, how, link, Origin::index, false);
        }
        static int kept(void* into, PyObject* key, Py_ssize_t i, PyObject* value) noexcept {
            Reached& reached = *static_cast<Reached*>(into);
            return key ? reached.member(key, value) : reached.element(i, value);
        }
    };

    const Plan& plan_;
    Places& places_;
    Items items_;
    // Within the last leaf, for [m.value for m in ...] (not with `first`):
    // the list the values go to as they are reached, none kept as an item;
    // untracked while it holds None for a value not read yet (`unread_`:
    // its slot, and the place it is read from at the end).
    PyObject* out_ = nullptr;
    std::vector<std::pair<Py_ssize_t, int>> unread_;
};

// The place of item `i`, made with the places of the items it came from
// where they have none yet: its index, or -1 with an exception set.
int ValuesWalk::placed(size_t i) noexcept {
    Pooled<int> taken;
    if (!taken.ok()) {
        return -1;
    }
    std::vector<int>& path = *taken;
    int parent = -1;
    for (size_t at = i;;) {
        Item& item = items_[at];
        if (item.how == Link::placed) {
            parent = item.link;
            break;
        }
        if (add_index(path, static_cast<int>(at)) < 0) {
            return -1;
        }
        if (item.how == Link::place) {
            parent = item.link;
            break;
        }
        at = static_cast<size_t>(item.link);
    }
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        Item& item = items_[static_cast<size_t>(*it)];
        if (item.how != Link::alias) {
            parent = add_place(places_, borrow(item.value), item.keyed ? borrow(item.key) : ref(), parent, item.origin);
            if (parent < 0) {
                return -1;
            }
            Place& place = places_[static_cast<size_t>(parent)];
            place.position = item.member ? member_key : item.keyed ? -1 : item.position;
        }
        item.how = Link::placed;
        item.link = parent;
    }
    return parent;
}

// run_places on place `place` (with `python`, the node's own find on its
// datum): what it reaches, as placed items.
int ValuesWalk::by_places(const Step& step, int place, bool python) noexcept {
    Pooled<int> taken;
    if (!taken.ok()) {
        return -1;
    }
    std::vector<int>& out = *taken;
    int index = static_cast<int>(&step - plan_.steps.data());
    if ((python ? places_by_python(plan_, step, places_, place, out) : run_places(plan_, index, places_, place, out)) < 0) {
        return -1;
    }
    for (int reached : out) {
        if (put_placed(reached) < 0) {
            return -1;
        }
    }
    return 0;
}

// A native Fields, Index, Slice, Wildcard or filter on the plain `value` (of
// shape `shape`), as run_places runs it, the values it reaches appended as
// items linked to `link`: 0, 2 when the filter's own find must run (nothing
// done), -1 with an exception set.
int ValuesWalk::fast(const Step& step, PyObject* value, Shape shape, Link how, int link) noexcept {
    switch (step.kind) {
        case Kind::filter: {
            Reached into{*this, how, link};
            return filter_kept(step, value, Reached::kept, &into);
        }
        case Kind::fields:
        case Kind::index:
        case Kind::slice:
        case Kind::wildcard: {
            return each_member(step, value, shape, Reached{*this, how, link});
        }
        default:
            return 2;
    }
}

// Leaf `k` of the walk (`step`) within item `i`, as run_places runs it on
// the item's place.
int ValuesWalk::leaf(const Step& step, size_t k, size_t i) noexcept {
    Item& item = items_[i];
    PyObject* value;
    bool top = false;
    Link how;
    int link;
    if (item.how == Link::placed) {
        int place = item.link;
        if (k > 0) {
            int skipped = skipped_by_child(places_, place);
            if (skipped != 0) {
                return skipped < 0 ? -1 : 0;
            }
        }
        const Place& at = places_[static_cast<size_t>(place)];
        if (step.kind == Kind::root || step.kind == Kind::this_ ||
            (at.origin == Origin::foreign && Py_TYPE(at.datum.get()) != datum_type())) {
            return by_places(step, place);
        }
        value = value_of(places_, place);
        if (value == nullptr) {
            return -1;
        }
        top = places_[static_cast<size_t>(place)].origin == Origin::top;
        how = Link::place;
        link = place;
    } else {
        value = item.value;
        how = Link::item;
        link = static_cast<int>(i);
    }
    Shape shape = shape_of(value);
    if (shape == Shape::other) {
        int place = how == Link::place ? link : placed(i);
        return place < 0 ? -1 : by_places(step, place);
    }
    // The item or the place holds the value for the whole walk.
    if (!levels_checked(leaf_levels(step.kind, !top, value))) {
        return -1;
    }
    if (step.kind == Kind::this_) {
        // This within a datum: the same match (a placed item's This ran on its place above)
        return put(Py_NewRef(value), nullptr, link, Origin::this_, Link::alias);
    }
    int status = fast(step, value, shape, how, link);
    if (status == 2) {
        // the filter's own find, on the item's datum
        int place = how == Link::place ? link : placed(i);
        return place < 0 ? -1 : by_places(step, place, true);
    }
    return status;
}

int ValuesWalk::run(const int* leaves, size_t from, size_t count, int base, bool nested, Collect& collect) noexcept {
    // Child.find of each Child node of the spine takes a level, the outer
    // ones first, before any leaf runs; the innermost gives its level back
    // once its right side has run within everything its left side reached.
    LevelsTaken levels;
    for (size_t c = 1; nested && c < count; ++c) {
        if (!levels.take(1, true)) {
            return -1;
        }
    }
    if (items_.push(nullptr, nullptr, -1, base, Origin::top, Link::placed) < 0) {
        return -1;
    }
    size_t begin = 0;
    size_t end = 1;
    ref direct;
    for (size_t k = from; k < count; ++k) {
        const Step& step = plan_[leaves[k]];
        checked_ = 0;
        if (k + 1 == count && !collect.first) {
            direct = steal(PyList_New(0));
            if (!direct) {
                return -1;
            }
            PyObject_GC_UnTrack(direct.get());
            out_ = direct.get();
        }
        // One name within plain dicts (most of the items of a walk): Fields
        // on each, as fast() runs it, inline.
        PyObject* name = step.kind == Kind::fields && PyTuple_GET_SIZE(step.keys.get()) == 1
                             ? PyTuple_GET_ITEM(step.keys.get(), 0)
                             : nullptr;
        for (size_t i = begin; i < end; ++i) {
            if (pace() < 0) {
                return -1;
            }
            if (name != nullptr && end - begin > prefetch_from) {
                prefetch_lookup(i, end);
            }
            Item& item = items_[i];
            if (name != nullptr && item.how == Link::item && Py_TYPE(item.value) == &PyDict_Type) {
                if (!levels_checked(leaf_levels(Kind::fields, true, item.value))) {
                    return -1;
                }
                ref found;
                int status = field_get(item.value, name, found);
                if (status > 0) {
                    status = put(found.release(), PyTuple_GET_ITEM(step.key_tuples.get(), 0), static_cast<int>(i),
                                 Origin::fields, Link::item);
                }
                if (status < 0) {
                    return -1;
                }
                continue;
            }
            if (leaf(step, k, i) < 0) {
                return -1;
            }
        }
        begin = end;
        end = items_.size();
        if (k >= 1) {
            levels.give_one();
        }
    }
    out_ = nullptr;
    // [m.value for m in <the matches>]: a placed item's value read now, in
    // order (`.value` of a foreign match may run its code); with `first`,
    // every value read and the first kept.
    if (direct) {
        for (auto [slot, place] : unread_) {
            PyObject* value = pace() < 0 ? nullptr : value_of(places_, place);
            if (value == nullptr) {
                return -1;
            }
            PyList_SetItem(direct.get(), slot, Py_NewRef(value));  // the None there dropped
        }
        PyObject_GC_Track(direct.get());
        collect.list = std::move(direct);
        return items_.release();
    }
    if (collect.first) {
        for (size_t i = begin; i < end; ++i) {
            Item& item = items_[i];
            PyObject* value = pace() < 0 ? nullptr : item.how == Link::placed ? value_of(places_, item.link) : item.value;
            if (value == nullptr) {
                return -1;
            }
            if (i == begin) {
                collect.list = borrow(value);
            }
        }
        return items_.release();
    }
    // Made at its size, untracked while it has empty slots (see Collect).
    ref list = steal(PyList_New(static_cast<Py_ssize_t>(end - begin)));
    if (!list) {
        return -1;
    }
    PyObject_GC_UnTrack(list.get());
    for (size_t i = begin; i < end; ++i) {
        Item& item = items_[i];
        PyObject* value = nullptr;
        if (pace() == 0) {
            value = item.how == Link::placed ? Py_XNewRef(value_of(places_, item.link)) : std::exchange(item.value, nullptr);
        }
        if (value == nullptr) {
            return -1;
        }
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i - begin), value);
    }
    PyObject_GC_Track(list.get());
    collect.list = std::move(list);
    return items_.release();
}

// The most leaves a spine with filters is walked with; longer ones run on places.
inline constexpr size_t spine_most = 64;

// chain_reach with `Capacity` values reached: a short chain clears and
// releases only as many as it may use.
// With `collect`, the leaves after the single values go as a values walk.
template <size_t Capacity>
int chain_reach_in(const Plan& plan, size_t count, PyObject* data, Reach& reach, Collect* collect = nullptr) noexcept {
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
    if (last < 0) {
        return -1;
    }
    if (collect != nullptr) {
        ValuesWalk walk(plan, places);
        return walk.run(plan.chain.data(), k, count, last, false, *collect) < 0 || places.release() < 0 ? -1 : 0;
    }
    if (add_index(frontier, last) < 0 || run_chain(plan, k, count, places, frontier) < 0) {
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

namespace {

// find_values_with_plan for a plan that is no chain: a spine with filters
// as a values walk, anything else on places.
[[gnu::noinline]] int find_values_off_chain(const Plan& p, PyObject* data, Collect& collect, ref& values) noexcept {
    int leaves[spine_most];
    size_t count = spine_of(p, leaves, spine_most);
    Scratch scratch;
    if (!scratch.ok()) {
        return -1;
    }
    Places& places = scratch.places();
    std::vector<int>& reached = scratch.reached();
    if (add_place(places, borrow(data), {}, -1, Origin::top) < 0) {
        return -1;
    }
    if (count > 0) {
        ValuesWalk walk(p, places);
        if (walk.run(leaves, 0, count, 0, true, collect) < 0 || places.release() < 0) {
            return -1;
        }
    } else if (run_places(p, 0, places, 0, reached) < 0 || collect.places(places, reached) < 0 ||
               places.release() < 0) {
        return -1;
    }
    values = std::move(collect.list);
    return 1;
}

}  // namespace

int find_values_with_plan(PyObject* plan, PyObject* data, bool first, ref& values) noexcept {
    ref hold = borrow(plan);  // a call from within may compile a new plan for the expression
    const Plan& p = plan_of(plan);
    Collect collect(first);
    if (!collect.list) {
        return -1;
    }
    if (p.chain.empty()) {
        return find_values_off_chain(p, data, collect, values);
    }
    size_t count = p.chain.size();
    int status = count < chain_short ? chain_reach_in<chain_short>(p, count, data, collect, &collect)
                                     : chain_reach_in<chain_walk_most + 1>(p, count, data, collect, &collect);
    if (status < 0) {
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

// What the native files of paths/ share: jsonpath-ng's classes, as the
// trust component captured them (trust.cpp), the objects a match is made
// of and the steps that make matches (find.cpp), the places the values route
// passes between steps (values.cpp). native.hpp is what paths.cpp sees.
//
// Calls run one way: change -> values -> find -> plan.
#pragma once

#include "depth.hpp"
#include "names.hpp"
#include "pace.hpp"

#include <algorithm>
#include <bit>
#include <compare>
#include <iterator>
#include <memory>
#include <type_traits>
#include <new>
#include <utility>
#include <vector>

namespace orvel::paths {

// ---- plan.cpp: names, classes; trust.cpp: the environment --------------------------

extern Name n_value, n_path, n_context, n_fields, n_wildcard_use, n_indices, n_left, n_right, n_start, n_end, n_step,
    n_find, n_value_property, n_items, n_find_or_create, n_update_with_root, n_filter_with_root, n_pop, n_not_set,
    n_underscore, n_slotnames, n_full_path;

enum Class { c_jsonpath, c_datum, c_auto_id, c_root, c_this, c_child, c_fields, c_wildcard, c_index, c_slice,
             c_descendants, c_count };

// What the native steps read of jsonpath-ng, captured at load when the
// plans' concern of the trust component (trust.cpp) is, and held for the
// life of the process (recorded statics); `dict_watcher` and `node_changes`
// are what plans watch their nodes' dicts with.
struct Env {
    PyTypeObject* cls[c_count] = {};
    PyObject* not_set = nullptr;          // jsonpath_ng.jsonpath.NOT_SET
    PyObject* reversed = nullptr;         // builtins.reversed
    int dict_watcher = -1;                // the trust component's dict watcher, which forwards node dicts' changes
    unsigned long long node_changes = 0;  // counts the changes to a watched node dict
};

extern Env env;

inline PyTypeObject* datum_type() noexcept { return env.cls[c_datum]; }

// ---- plan.cpp: plans ----------------------------------------------------------------

enum class Kind : unsigned char { python, root, this_, fields, wildcard, index, slice, child, descendants, filter };

struct FilterProgram;  // filter.cpp

// Deletes a filter's program, where its type is complete (filter.cpp).
struct FilterProgramDelete {
    void operator()(const FilterProgram* program) const noexcept;
};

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
    std::unique_ptr<const FilterProgram, FilterProgramDelete> filter;  // filter: its conditions (filter.cpp)
    bool watched = false;      // the dict has a table of its own, which the dict watcher sees change
};

// A step's node, its class and its dict when compiled, for a step whose
// check (while no watched dict changed) is no more than those two identities.
// Borrowed from the step, which holds them.
struct NodeCheck {
    PyObject* node;
    PyTypeObject* type;
    PyObject* dict;
};

struct Plan {
    std::vector<Step> steps;
    unsigned long long checked_at = 0;  // env.node_changes when every step was last found current
    // Those checks of the steps with a node to check, side by side, so that
    // plan_current reads no step; `checks_all` when every such step has one
    // (a watched dict), else plan_current checks step by step.
    std::vector<NodeCheck> checks;
    bool checks_all = false;
    // When the expression is a leaf or a chain Child(Child(l1, l2), l3)...,
    // each leaf a native one that runs on values (Root only as l1): the
    // leaves' steps in order. Empty otherwise.
    std::vector<int> chain;
    std::vector<int> chain_children;  // [j - 1]: the Child step whose right side is leaf j

    const Step& operator[](int index) const noexcept { return steps[static_cast<size_t>(index)]; }
};

// A plan object: the plan it owns (plan.cpp makes them).
struct PlanObject {
    PyObject_HEAD
    Plan* plan;
};

inline const Plan& plan_of(PyObject* object) noexcept { return *reinterpret_cast<PlanObject*>(object)->plan; }

// ---- plan.cpp: plans read from a text ----------------------------------------------
//
// The extended reader (reading/plan_reader.cpp) may read a text straight into a plan,
// with no nodes: its steps hold what the nodes would hold (the names of a
// Fields, the indices of an Index, a filter's conditions), and the nodes are
// made only when something asks for one (the expression's tree, a node's own
// method on a value of another kind). Until then nothing can change a node:
// such a plan is never checked (plan_current, step_current), and everything
// but the values route makes its nodes before it runs it.

// The plan of `read`, the steps as the reader makes them: each after the
// steps below it, the top one last (a new reference, or null with an
// exception set). The steps are taken out of `read`.
ref plan_from_read(std::vector<Step>& read) noexcept;
// Makes the nodes of a plan read from a text, as the reader would have made
// them, and gives each step its node as compile_plan would (nothing when
// they are made already). 0, or -1 with an exception set.
int make_nodes(const Plan& plan) noexcept;
// Whether the node of `step` is still what the step was compiled from (see plan_current).
bool step_current(const Plan& plan, const Step& step, bool unchanged = false) noexcept;

// Whether a leaf of this kind runs on values (Root only where it meets the
// caller's data, as the leftmost leaf).
inline bool value_leaf(Kind kind, bool leftmost) noexcept {
    switch (kind) {
        case Kind::fields:
        case Kind::index:
        case Kind::slice:
        case Kind::wildcard:
        case Kind::this_:
            return true;
        case Kind::root:
            return leftmost;
        default:
            return false;
    }
}

// `items.push_back(item)`, MemoryError set where the vector cannot grow: 0,
// or -1.
template <class Items, class Item>
int append(Items& items, Item&& item) noexcept {
    try {
        items.push_back(std::forward<Item>(item));
        return 0;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
}

// ---- find.cpp: the objects a match is made of ---------------------------------------

// DatumInContext(value, path=path, context=context)
ref make_datum(PyObject* value, PyObject* path, PyObject* context) noexcept;
// Root() and This(): no attributes.
ref make_plain(Class which) noexcept;
// Fields._compliant_constructor(key) from the 1-tuple `(key,)`, or from the key.
ref make_fields_path(PyObject* key_tuple) noexcept;
ref make_fields_path_for_key(PyObject* key) noexcept;
// Index(i) from the 1-tuple `(i,)`, or from the position.
ref make_index_path(PyObject* index_tuple) noexcept;
ref make_index_path_for(Py_ssize_t i) noexcept;
// `(i,)`, shared for the first positions.
ref index_tuple_for(Py_ssize_t i) noexcept;
int make_index_tuples() noexcept;

// A match as the steps pass it on: the DatumInContext, and the value it was
// made with (null for a match from a node's own find, whose `value` is read
// when it is used).
struct Match {
    ref datum;
    ref value;
};

// The matches of one step, in chunks: the first few within the object (no
// allocation for the small finds, which are most), then chunks that double
// up to `chunk_size` and stay at that size. Growing never moves a match, and
// the matches go paced (`drain`, `release`): a vector of a million matches
// stops the call, neither signals nor other threads served, for milliseconds
// at each doubling and again when it is freed. The chunks of full size wait
// for the next find in a free list of at most `kept_chunks` (1 MiB), the
// rest go back to the allocator; a find within a find takes chunks of its
// own. The list is only touched with the interpreter's lock held.
class Matches {
    static constexpr size_t inline_size = 8;                      // chunk 0: [0, 8)
    static constexpr size_t chunk_shift = 10;
    static constexpr size_t chunk_size = size_t{1} << chunk_shift;  // 1024 matches, 16 KiB
    // Chunks 1 to 7 hold [8, 16), [16, 32), ... [512, 1024); chunk 8 + k holds
    // [1024 (k + 1), 1024 (k + 2)).
    static constexpr size_t small_chunks = chunk_shift - 3;
    static constexpr size_t kept_chunks = 64;

public:
    template <bool Const>
    class Iterator {
        using Owner = std::conditional_t<Const, const Matches, Matches>;

    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = Match;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<Const, const Match*, Match*>;
        using reference = std::conditional_t<Const, const Match&, Match&>;

        Iterator() noexcept = default;
        Iterator(Owner* owner, size_t i) noexcept : owner_(owner), i_(i) {}
        reference operator*() const noexcept { return (*owner_)[i_]; }
        pointer operator->() const noexcept { return &(*owner_)[i_]; }
        reference operator[](difference_type n) const noexcept { return (*owner_)[i_ + static_cast<size_t>(n)]; }
        Iterator& operator++() noexcept { return ++i_, *this; }
        Iterator& operator--() noexcept { return --i_, *this; }
        Iterator operator++(int) noexcept { return Iterator(owner_, i_++); }
        Iterator operator--(int) noexcept { return Iterator(owner_, i_--); }
        Iterator& operator+=(difference_type n) noexcept { return i_ += static_cast<size_t>(n), *this; }
        Iterator& operator-=(difference_type n) noexcept { return i_ -= static_cast<size_t>(n), *this; }
        friend Iterator operator+(Iterator it, difference_type n) noexcept { return it += n; }
        friend Iterator operator+(difference_type n, Iterator it) noexcept { return it += n; }
        friend Iterator operator-(Iterator it, difference_type n) noexcept { return it -= n; }
        friend difference_type operator-(const Iterator& a, const Iterator& b) noexcept {
            return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
        }
        friend bool operator==(const Iterator& a, const Iterator& b) noexcept { return a.i_ == b.i_; }
        friend auto operator<=>(const Iterator& a, const Iterator& b) noexcept { return a.i_ <=> b.i_; }

    private:
        Owner* owner_ = nullptr;
        size_t i_ = 0;
    };
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;

    Matches() noexcept = default;
    Matches(const Matches&) = delete;
    Matches& operator=(const Matches&) = delete;
    Matches(Matches&& other) noexcept { take(other); }
    Matches& operator=(Matches&& other) noexcept {
        if (this != &other) {
            free_all();
            take(other);
        }
        return *this;
    }
    ~Matches() { free_all(); }

    Match& operator[](size_t i) noexcept { return chunk(chunk_of(i))[i - chunk_start(chunk_of(i))]; }
    const Match& operator[](size_t i) const noexcept { return const_cast<Matches&>(*this)[i]; }
    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    Match& back() noexcept { return (*this)[size_ - 1]; }
    iterator begin() noexcept { return {this, 0}; }
    iterator end() noexcept { return {this, size_}; }
    const_iterator begin() const noexcept { return {this, 0}; }
    const_iterator end() const noexcept { return {this, size_}; }

    // Throws std::bad_alloc, as a vector's does.
    void push_back(Match&& match) {
        size_t c = chunk_of(size_);
        if (c >= made_) [[unlikely]] {
            grow(c);
        }
        new (&chunk(c)[size_ - chunk_start(c)]) Match(std::move(match));
        ++size_;
    }

    void pop_back() noexcept { (*this)[--size_].~Match(); }

    // `each(match)` on every match, first to last, each dropped afterwards
    // and each chunk freed once it is done with; paced (pace.hpp). 0, or -1
    // with the exception a signal handler raised: the matches not reached
    // are dropped all the same, unpaced. `each` takes what it keeps out of
    // the match and must not fail.
    template <class Each>
    int drain(Each each) noexcept {
        size_t count = std::exchange(size_, 0);
        int status = 0;
        for (size_t c = 0; chunk_start(c) < count; ++c) {
            Match* items = chunk(c);
            size_t n = std::min(count, chunk_start(c + 1)) - chunk_start(c);
            for (size_t k = 0; k < n; ++k) {
                if (status == 0) {
                    each(items[k]);
                }
                items[k].~Match();
                if (status == 0 && pace() < 0) {
                    status = -1;
                }
            }
            if (c > small_chunks) {
                give(std::exchange(large_[c - small_chunks - 1], nullptr));
            }
        }
        free_chunks();
        return status;
    }

    // Drops every match, paced: see drain.
    int release() noexcept {
        return drain([](Match&) {});
    }

private:
    static size_t chunk_of(size_t i) noexcept {
        if (i >= chunk_size) [[unlikely]] {
            return small_chunks + (i >> chunk_shift);
        }
        return i < inline_size ? 0 : static_cast<size_t>(std::bit_width(i)) - 3;
    }
    static size_t chunk_start(size_t c) noexcept {
        return c <= small_chunks ? (c == 0 ? 0 : size_t{4} << c) : (c - small_chunks) << chunk_shift;
    }
    // Chunk `c`, the first one not made yet. Throws std::bad_alloc.
    void grow(size_t c) {
        if (c > small_chunks && large_.size() == large_.capacity()) {
            large_.reserve(2 * large_.size() + 4);  // before the chunk is taken: nothing then throws
        }
        Match* made = c <= small_chunks ? static_cast<Match*>(::operator new(chunk_start(c) * sizeof(Match))) : take();
        (c <= small_chunks ? small_[c - 1] : large_.emplace_back()) = made;
        ++made_;
    }
    Match* chunk(size_t c) noexcept {
        if (c == 0) {
            return std::launder(reinterpret_cast<Match*>(inline_));
        }
        return c <= small_chunks ? small_[c - 1] : large_[c - small_chunks - 1];
    }

    void free_chunks() noexcept {
        if (made_ == 1) [[likely]] {
            return;
        }
        for (size_t c = 1; c < made_; ++c) {
            if (c > small_chunks) {
                give(chunk(c));  // null for a chunk that drain gave back
            } else {
                ::operator delete(chunk(c));
            }
        }
        std::fill(std::begin(small_), std::end(small_), nullptr);
        large_.clear();
        large_.shrink_to_fit();
        made_ = 1;
    }
    void free_all() noexcept {
        size_t count = std::exchange(size_, 0);
        for (size_t i = 0; i < count; ++i) {
            (*this)[i].~Match();
        }
        free_chunks();
    }
    // Takes over what `other` holds (this one empty): the inline matches
    // moved one by one, the chunks as they are.
    void take(Matches& other) noexcept {
        size_t inline_count = std::min(other.size_, inline_size);
        for (size_t i = 0; i < inline_count; ++i) {
            Match& from = other.chunk(0)[i];
            new (&chunk(0)[i]) Match(std::move(from));
            from.~Match();
        }
        for (size_t c = 0; c < small_chunks; ++c) {
            small_[c] = std::exchange(other.small_[c], nullptr);
        }
        large_ = std::move(other.large_);
        other.large_.clear();
        made_ = std::exchange(other.made_, 1);
        size_ = std::exchange(other.size_, 0);
    }

    // A chunk of full size from the free list, or a new one (std::bad_alloc).
    static Match* take() {
        if (waiting_ > 0) {
            return free_[--waiting_];
        }
        return static_cast<Match*>(::operator new(chunk_size * sizeof(Match)));
    }
    static void give(Match* chunk) noexcept {
        if (chunk == nullptr) {
            return;
        }
        if (waiting_ < kept_chunks) {
            free_[waiting_++] = chunk;
        } else {
            ::operator delete(chunk);
        }
    }

    static inline Match* free_[kept_chunks] = {};
    static inline size_t waiting_ = 0;

    alignas(Match) unsigned char inline_[inline_size * sizeof(Match)];
    Match* small_[small_chunks] = {};
    std::vector<Match*> large_;
    size_t made_ = 1;  // the chunks made, the one within included
    size_t size_ = 0;
};

int reserve(Matches& matches) noexcept;
int push(Matches& out, ref datum, ref value) noexcept;
// DatumInContext(child, path=path, context=context), appended to `out`.
int append_datum(Matches& out, PyObject* value, PyObject* path, PyObject* context) noexcept;
// The matches as the list that find returns, paced: the matches are moved
// into it, and `matches` is left empty.
ref as_list(Matches& matches) noexcept;

// ---- find.cpp: steps that make matches ----------------------------------------------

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

inline Shape shape_of(PyObject* value) noexcept {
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

// Whether every key of the exact dict `dict` is an exact str, so that a
// lookup of an exact str in it compares no key with Python code
// (unicodekeys_lookup_unicode). CPython 3.13's dict keys object, as far as
// its kind (struct _dictkeysobject, Include/internal/pycore_dict.h): any
// kind but DICT_KEYS_GENERAL (0) holds exact str keys only, as a dict takes
// a general table for the first key of another type.
static_assert(PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000, "the dict keys' layout of CPython 3.13");

inline bool str_keys_only(PyObject* dict) noexcept {
    struct DictKeysHead {
        Py_ssize_t refcnt;
        uint8_t log2_size;
        uint8_t log2_index_bytes;
        uint8_t kind;
    };
    const void* keys = reinterpret_cast<PyDictObject*>(dict)->ma_keys;
    return static_cast<const DictKeysHead*>(keys)->kind != 0;
}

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

// Levels of Python recursion taken one at a time as a walk goes deeper (as
// nested calls would take them), and all given back when the walk ends.
class LevelsTaken {
public:
    LevelsTaken() noexcept : state_(PyThreadState_GetUnchecked()) {}
    LevelsTaken(const LevelsTaken&) = delete;
    LevelsTaken& operator=(const LevelsTaken&) = delete;
    ~LevelsTaken() { state_->py_recursion_remaining += taken_; }

    // One more level, once at least `needed` are left (and, with `stack`, room
    // on the C stack); false with RecursionError set.
    bool take(int needed, bool stack) noexcept {
        if (state_->py_recursion_remaining < needed || (stack && !stack_left())) [[unlikely]] {
            if (state_->py_recursion_remaining < needed) {
                raise_recursion();
            }
            return false;
        }
        --state_->py_recursion_remaining;
        ++taken_;
        return true;
    }
    // The last level taken given back now, if any is held.
    void give_one() noexcept {
        if (taken_ > 0) {
            ++state_->py_recursion_remaining;
            --taken_;
        }
    }

private:
    PyThreadState* state_;
    int taken_ = 0;
};

// The levels of Python recursion that a leaf node's own find needs (its
// frames and those of the calls it makes), on a datum or on the caller's data,
// whose value is `value` (null when it is not known).
int leaf_levels(Kind kind, bool datum, PyObject* value) noexcept;
// Step `index` of `plan` (and the steps below it) on `in`: its matches
// appended to `out` (`run_create`: as find_or_create), by the executor.
int run(const Plan& plan, int index, const Input& in, Matches& out) noexcept;
int run_create(const Plan& plan, int index, const Input& in, Matches& out) noexcept;
// find_or_create's Fields and Index on `in` (change.cpp).
int run_create_leaf(const Plan& plan, int index, const Input& in, Matches& out) noexcept;
// node.<method>(arg), as jsonpath-ng's Child and Descendants call find.
int run_python_named(const Step& step, const Name& method, PyObject* arg, Matches& out) noexcept;
int run_index(const Step& step, const Input& in, Matches& out) noexcept;

// Whether every key of the exact dict `dict` is an exact str (a lookup in
// it then runs no Python code).
bool all_keys_exact_str(PyObject* dict) noexcept;

// get_field_datum's `value.get(name, NOT_SET)` on an exact dict: 1 with
// `value` set; 0 for no match; -1 with an exception set.
int field_get(PyObject* dict, PyObject* name, ref& value) noexcept;

// Fields._find_base's loop over the names: `get(dict, name, value)` for each
// (1 with `value` set, 0 for none, -1 with an exception set), a match
// appended for each value found.
using FieldGet = int (*)(PyObject* dict, PyObject* name, ref& value) noexcept;
int run_fields_with(const Step& step, const Input& in, Matches& out, FieldGet get) noexcept;

// Child's loop, for find (and with `create` find_or_create): the right side
// within each match of the left side, skipping AutoIdForDatum matches.
int run_right_within(const Plan& plan, const Step& step, const Matches& left, Matches& out, bool create) noexcept;

// ---- values.cpp: values and places --------------------------------------------------

enum class Origin : unsigned char { top, this_, root, fields, index, foreign };

// A value a step reached, with where it came from: enough to make its
// DatumInContext (and those of its contexts) only if something needs it.
struct Place {
    ref value;     // null for a foreign match until read
    ref datum;     // made on demand; the match itself for a foreign one
    ref key;       // fields / index: the 1-tuple of the path, read through key_of
    int parent;    // the place of the context, or -1
    Origin origin;
    // index: the position whose `(i,)` is made only when asked for; fields:
    // `member_key` while `key` holds a dict member's key itself, its `(key,)`
    // made only when asked for
    Py_ssize_t position = -1;
};

// The places of one walk, kept in chunks of a fixed size: growing never
// moves a place, and the places go paced (`release`). A vector of millions
// of places stops the call, neither signals nor other threads served, for
// tens of milliseconds at each doubling and again when it is freed; the
// chunks are small enough that a walk of a few places uses one, from the
// pool of values.cpp. Emptied chunks wait for the next walk in a free list
// of at most `kept_chunks` (768 KiB), the rest go back to the allocator; a
// walk within a walk takes chunks of its own. The list is only touched with
// the interpreter's lock held (orvel.paths lives in one interpreter).
class Places {
public:
    static constexpr size_t chunk_shift = 8;
    static constexpr size_t chunk_size = size_t{1} << chunk_shift;  // 256 places, about 12 KiB
    static constexpr size_t kept_chunks = 64;

    Places() noexcept = default;
    Places(const Places&) = delete;
    Places& operator=(const Places&) = delete;
    ~Places() {
        clear();
        for (Place* chunk : chunks_) {
            give(chunk);
        }
    }

    Place& operator[](size_t i) noexcept { return chunks_[i >> chunk_shift][i & (chunk_size - 1)]; }
    const Place& operator[](size_t i) const noexcept { return chunks_[i >> chunk_shift][i & (chunk_size - 1)]; }
    size_t size() const noexcept { return size_; }
    size_t capacity() const noexcept { return chunks_.size() << chunk_shift; }
    void reserve(size_t) noexcept {}  // chunks are made as places come

    // Throws std::bad_alloc, as a vector's does.
    void push_back(Place&& place) {
        if (size_ == capacity()) {
            if (chunks_.size() == chunks_.capacity()) {
                chunks_.reserve(2 * chunks_.size() + 4);  // before the chunk is taken: nothing then throws
            }
            chunks_.push_back(take());
        }
        new (&(*this)[size_]) Place(std::move(place));
        ++size_;
    }

    // Drops every place, first to last, keeping the chunks (as a vector
    // keeps its capacity). Dropping may run finalisers.
    void clear() noexcept {
        size_t count = std::exchange(size_, 0);
        for (size_t i = 0; i < count; ++i) {
            (*this)[i].~Place();
        }
    }

    // The same, paced (pace.hpp), each chunk freed once it is empty but the
    // first: 0, or -1 with the exception a signal handler raised (the places
    // not dropped yet are dropped all the same, unpaced).
    int release() noexcept {
        size_t count = std::exchange(size_, 0);
        int status = 0;
        for (size_t i = 0; i < count; ++i) {
            (*this)[i].~Place();
            if ((i & (chunk_size - 1)) == chunk_size - 1 && i >> chunk_shift != 0) {
                give(std::exchange(chunks_[i >> chunk_shift], nullptr));
            }
            if (status == 0 && pace() < 0) {
                status = -1;
            }
        }
        size_t kept = 0;
        for (Place* chunk : chunks_) {
            if (chunk != nullptr) {
                chunks_[kept++] = chunk;
            }
        }
        chunks_.resize(kept);
        return status;
    }

private:
    // A chunk from the free list, or a new one (std::bad_alloc).
    static Place* take() {
        if (waiting_ > 0) {
            return free_[--waiting_];
        }
        return static_cast<Place*>(::operator new(chunk_size * sizeof(Place)));
    }
    static void give(Place* chunk) noexcept {
        if (waiting_ < kept_chunks) {
            free_[waiting_++] = chunk;
        } else {
            ::operator delete(chunk);
        }
    }

    std::vector<Place*> chunks_;
    size_t size_ = 0;
    static inline Place* free_[kept_chunks] = {};
    static inline size_t waiting_ = 0;
};

inline constexpr Py_ssize_t member_key = -2;  // see Place::position

// The 1-tuple of a keyed place's path; null with an exception set.
inline PyObject* key_of(Place& place) noexcept {
    if (place.position == member_key) {
        place.key = steal(PyTuple_Pack(1, place.key.get()));
        place.position = -1;
    } else if (!place.key) {
        place.key = index_tuple_for(place.position);
    }
    return place.key.get();
}

int add_place(Places& places, ref value, ref key, int parent, Origin origin, ref datum = {}) noexcept;
// The value of a place (`datum.value` for a foreign match); null with an exception set.
PyObject* value_of(Places& places, int index) noexcept;
// Whether the steps from `index` down run on values: no Python step, no
// Descendants, a Root only where it meets the caller's data.
bool runs_on_values(const Plan& plan, int index, bool leftmost) noexcept;
// Step `index` on place `in`: the places it reaches appended to `out`.
int run_places(const Plan& plan, int index, Places& places, int in, std::vector<int>& out) noexcept;
// Where the int `index` falls in a sequence of `length` items, a negative
// one counted from the end, as `sequence[index]` finds it: the position, or
// -1 when it is outside (Index._find_base then reaches nothing). An int of
// one digit (what an index of a path usually is) is read in place, any
// other converted.
inline Py_ssize_t index_position(Py_ssize_t length, PyObject* index) noexcept {
    long long at;
    if (PyLong_CheckExact(index) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(index))) [[likely]] {
        at = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(index));
    } else {
        int overflow = 0;
        at = PyLong_AsLongLongAndOverflow(index, &overflow);
        if (overflow != 0) {
            return -1;
        }
    }
    if (at < -length || at >= length) {
        return -1;
    }
    return static_cast<Py_ssize_t>(at < 0 ? at + length : at);
}

// Index._find_base's item of the list or tuple `sequence` at the int `index`
// (borrowed), or null when there is none.
inline PyObject* index_item(PyObject* sequence, PyObject* index) noexcept {
    Py_ssize_t position = index_position(Py_SIZE(sequence), index);
    if (position < 0) {
        return nullptr;
    }
    return PyList_Check(sequence) ? PyList_GET_ITEM(sequence, position) : PyTuple_GET_ITEM(sequence, position);
}

// A leaf that reaches at most one value from one: one name, one index, This, Root.
inline bool single_valued(const Step& step) noexcept {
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

// The walk along a chain while each leaf reaches at most one plain value.
// `reached[k]` is the value before leaf k ([0] the data); `leaf(step,
// value, shape, next)`, for a Fields or an Index, gives the one value it
// reaches (1, `next` set), none (0), or says to walk no further (2), -1 with
// an exception set. Returns 1 with `k` the number of leaves walked (the walk
// stops before a leaf that may reach more, or that meets a value of another
// kind), 0 when a leaf reached nothing, -1 with an exception set.
inline constexpr size_t chain_walk_most = 16;
// Below this many leaves a walk keeps its values in a shorter array.
inline constexpr size_t chain_short = 8;

template <class Leaf>
int walk_chain(const Plan& plan, size_t count, ref* reached, size_t& k, Leaf leaf) noexcept {
    for (k = 0; k < count && count <= chain_walk_most; ++k) {
        const Step& step = plan[plan.chain[k]];
        PyObject* value = reached[k].get();
        Shape shape = shape_of(value);
        if (!single_valued(step) || shape == Shape::other) {
            return 1;
        }
        int found = 1;
        if (step.kind == Kind::fields || step.kind == Kind::index) {
            found = leaf(step, value, shape, reached[k + 1]);
        } else {
            reached[k + 1] = borrow(value);
        }
        if (found == 2) {
            return 1;
        }
        if (found <= 0) {
            return found;
        }
    }
    return 1;
}

// What a walk along a chain reached: `value` when every leaf reached at
// most one plain value (called once, with the one value, if any); else
// `places`, once, with the places the last leaf reached, in match order,
// none of their values read yet. 0, or -1 with an exception set.
struct Reach {
    virtual bool wants_places() const noexcept { return false; }  // places from the first leaf on
    virtual int value(PyObject* value) noexcept = 0;
    virtual int places(Places& places, const std::vector<int>& reached) noexcept = 0;

protected:
    ~Reach() = default;
};

// The first `count` leaves of `plan.chain` on `data`, as a find of them
// runs. While each leaf reaches at most one plain value, nothing but those
// values is kept; from the first leaf that may reach more, or that meets a
// value of another kind, places. 0, or -1 with an exception set.
int chain_reach(const Plan& plan, size_t count, PyObject* data, Reach& reach) noexcept;
// `each(value)` on the value of every place of `reached`, in order, each
// value read just before (`.value` of a foreign match may run its code).
template <class Each>
int each_value(Places& places, const std::vector<int>& reached, Each each) noexcept {
    for (int index : reached) {
        PyObject* value = pace() < 0 ? nullptr : value_of(places, index);
        if (value == nullptr || each(value) < 0) {
            return -1;
        }
    }
    return 0;
}

// "$.%s" % match.full_path for place `index` when jsonpath-ng's own code
// need not say it (render.cpp): 1 with `text`; 0 when it must; -1.
int place_text(Places& places, int index, ref& text) noexcept;

// "$.%s" % match.full_path for place `index`: natively where render.cpp
// can say it, else jsonpath-ng's own code on the place's match. A new str,
// or null with an exception set.
ref full_text_of_place(Places& places, int index) noexcept;
// The places a find of the whole plan reaches (`reach.places`, called once,
// after the find; with `wants_places`, a chain's too): 1 when done; 0 when
// the plan does not run on values (nothing done); -1 with an exception set.
int reach_places_with_plan(PyObject* plan, PyObject* data, Reach& reach) noexcept;

// "$.%s" % match.full_path for the match a chain of single names and
// indices (Root and This among them) reaches on plain values, written from
// the plan's own names and indices (render.cpp): 1 with `text` set; 0 when
// jsonpath-ng's own code must say it; -1 with an exception set.
int chain_text(const Plan& plan, ref& text) noexcept;
// Whether a text of `segments` parts may be written natively now: the
// checks chain_text makes before it writes one (render.cpp).
bool writable(size_t segments) noexcept;
// The parts of the text chain_text writes for `plan`.
size_t chain_segments(const Plan& plan) noexcept;
// That match itself, its path and contexts as find makes them, `value` as
// the value of each (which its full path does not read) (change.cpp).
ref chain_match(const Plan& plan, PyObject* value) noexcept;

}  // namespace orvel::paths

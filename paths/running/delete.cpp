// Delete: dict_delete_path on plain data, whole in one walk, and the first
// find of the full deletion where that one walk does not apply.
//
// In Python terms (see dict_ops.cpp for the whole), the one walk is, for an
// exact int `index`, a chain of names, indices, slices, wildcards, `this`
// and `$` (the last one that reaches into a container: the leaf of the
// place), and data whose containers are exact dicts with str keys, lists
// and tuples:
//
//     number = 1
//     for match in expression.find(json):      # counted as the walk goes
//         if number == index:
//             container, key = <the match's place>
//         number += 1
//     if <a match was chosen>:
//         if isinstance(container, dict):
//             container.pop(key)
//         elif isinstance(container, list):
//             del container[key]               # later entries move up
//         # a tuple takes no marker: nothing goes
//
// which is what the full deletion leaves there: the count chooses one match
// at most, its full path text reads back to its own place, the marker goes
// there and the caller's own expression (or, for a `this` at the end, the
// full path's) takes it out again, and the value goes once the deletion is
// over, as the loop's `here` goes. The walk vouches for every step it leaves
// out, and returns 0 before anything is changed where it cannot: another
// index (its `__eq__` is the count), a value of another kind on the way (its
// own methods would run), a dict whose keys are not all exact str (a lookup
// may compare one with Python code), a chosen key whose text does not read
// back as itself (quoted, a reserved word, a trailing newline: the full
// deletion finds another place, or none), a full path text that
// jsonpath-ng's own code would write (render.cpp's writable: the
// extensions not loaded yet, another re.match), a chosen container that a
// leaf before the place's looked into (the passes after the marker would
// walk through the marker), too few recursion levels for all the full
// deletion's passes. The walk runs as a find does (values.cpp): paced, the
// dict iteration checked as its iterator checks it; where a signal handler
// or another thread may have run meanwhile, the place must still hold the
// match.
//
// The first find of the full deletion, for an expression whose find runs on
// values:
//
//     number = 1
//     for match in expression.find(json):
//         if number == index:
//             chosen("$.%s" % (match.full_path,), match.value)
//         number += 1
//
// The find runs to its end first, as the list it returns is made before the
// loop; the places it reaches stand for the matches (values.cpp), and only
// a chosen match's full path text is written, from its place (render.cpp),
// and its value read (a foreign match's `.value`, values.cpp), when its turn
// comes. A chain of single names and indices walks on values alone while
// they are plain, as a find of it does (values.cpp), and its one match's
// text is written from the plan's own names and indices, once per plan
// (TextMemo): the checks that say whether it may be written natively are
// made every time. What `chosen` does in between (the marker write, the
// removal passes) changes the data, not the places already found. When the
// count ends, what the places hold of the matches goes as the list goes:
// from its end, the last counted match (the loop's variable) kept until
// after the others.
#include "native.hpp"
#include "plan.hpp"
#include "routes.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace orvel::paths {
namespace {

// Whether every leaf of a chain reaches at most one value from one.
bool single_chain(const Plan& plan) noexcept {
    if (plan.chain.empty()) {
        return false;
    }
    for (int leaf : plan.chain) {
        if (!single_valued(plan[leaf])) {
            return false;
        }
    }
    return true;
}

// "$.%s" % match.full_path for the one match a chain of single leaves
// reached on plain values: from the plan's names and indices, or, where
// jsonpath-ng's own code must say it, from that match made now.
ref chain_full_text(const Plan& plan, PyObject* value, TextMemo& memo) noexcept {
    PyObject* kept = memo.get();
    if (kept != nullptr && writable(chain_segments(plan))) {
        return borrow(kept);
    }
    ref text;
    int status = chain_text(plan, text);
    if (status != 0) {
        if (status > 0) {
            memo.put(text.get());
        }
        return text;
    }
    ref match = chain_match(plan, value);
    ref full_path = match ? steal(PyObject_GetAttr(match.get(), n_full_path.get())) : ref();
    return full_path ? steal(PyUnicode_FromFormat("$.%S", full_path.get())) : ref();
}

struct EachChosen final : Reach {
    const Plan& plan;
    bool single;
    PyObject* index;
    Routes::Chosen chosen;
    void* context;
    TextMemo& memo;
    MatchCount count;

    EachChosen(const Plan& plan, PyObject* index, Routes::Chosen chosen, void* context, TextMemo& memo) noexcept
        : plan(plan), single(single_chain(plan)), index(index), chosen(chosen), context(context), memo(memo) {}

    // A chain of single leaves walks on values while they are plain; anything else on places.
    bool wants_places() const noexcept override { return !single; }

    // The one match, at its turn: when chosen, `text_of()` its full path
    // text, then `read_value()` its value (borrowed, null with an exception set).
    template <class TextOf, class ReadValue>
    int turn(TextOf text_of, ReadValue read_value) noexcept {
        if (pace() < 0) {
            return -1;
        }
        int picked = count.chosen(index);
        if (picked < 0) {
            return -1;
        }
        if (picked == 1) {
            ref text = text_of();
            PyObject* value = text ? read_value() : nullptr;
            if (value == nullptr || chosen(context, text.get(), value) < 0) {
                return -1;
            }
        }
        return count.advance() ? 0 : -1;
    }

    int value(PyObject* value) noexcept override {
        ref hold = borrow(value);
        return turn([&] { return chain_full_text(plan, hold.get(), memo); }, [&] { return hold.get(); });
    }

    int places(Places& places, const std::vector<int>& reached) noexcept override {
        size_t turns = 0;
        int status = 0;
        for (int place : reached) {
            ++turns;
            if (turn([&] { return full_text_of_place(places, place); },
                     [&] { return value_of(places, place); }) < 0) {
                status = -1;
                break;
            }
        }
        let_go(places, reached, turns);
        return status;
    }

    // What the matches held goes as the list that find returned goes: from
    // its end, the match of the last turn (the loop's variable) kept until
    // this count ends, after the others.
    void let_go(Places& places, const std::vector<int>& reached, size_t turns) noexcept {
        if (turns == 0) {
            return;
        }
        Place& kept = places[reached[turns - 1]];
        last_datum = std::move(kept.datum);
        last_value = std::move(kept.value);
        for (size_t i = reached.size(); i-- > 0;) {
            Place& place = places[reached[i]];
            ref datum = std::move(place.datum);
            ref value = std::move(place.value);
        }
    }

    ref last_value;  // declared after `count` and the rest: released before them
    ref last_datum;
};

// ---- dict_delete_path in one walk ------------------------------------------------

// Whether the text Fields writes for `name` reads back as that very name:
// re.match(r"^@?[A-Za-z_][A-Za-z0-9_@-]*$", name), which leaves it
// unquoted, and jsonpath-ng's lexer then takes the whole of it as one ID
// (its pattern takes in every such name), unless it is a reserved word
// ("where", "wherenot") or ends with the newline that `$` lets through (the
// lexer skips it). Every other name is written quoted, which this does not
// read.
bool reads_back(PyObject* name) noexcept {
    Py_ssize_t length = PyUnicode_GET_LENGTH(name);
    int kind = PyUnicode_KIND(name);
    const void* data = PyUnicode_DATA(name);
    auto letter = [](Py_UCS4 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    Py_ssize_t i = 0;
    if (i < length && PyUnicode_READ(kind, data, i) == '@') {
        ++i;
    }
    if (i >= length || !letter(PyUnicode_READ(kind, data, i))) {
        return false;
    }
    for (++i; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '@' && c != '-') {
            return false;
        }
    }
    bool reserved = (length == 5 || length == 8) && PyUnicode_READ(kind, data, 0) == 'w' &&
                    (PyUnicode_CompareWithASCIIString(name, "where") == 0 ||
                     PyUnicode_CompareWithASCIIString(name, "wherenot") == 0);
    return !reserved;
}

// One leaf of the chain within one value, as a find runs it on plain
// values (values.cpp), handing out its children one at a time with the key
// of each: a name (Fields, a dict's member), an index (Index), or a position
// (every element of a list or tuple).
// (Only its references are set when it is made: `reset` starts it, and a
// cursor deep in a chain is never started by a short walk.)
struct Cursor {
    ref value;       // what the leaf runs within
    ref key;         // the child's name or index; null for Root and This
    Py_ssize_t position;  // the child's position in a list or tuple
    Py_ssize_t next;      // the next name, index or position
    Py_ssize_t count;     // a slice: its positions; a dict: its size when the walk began
    Py_ssize_t start, stride;
    Py_ssize_t left;      // a dict: the members not handed out yet
    bool begun;
    bool multi;           // the leaf may reach more than one value

    void reset(ref within) noexcept {
        value = std::move(within);
        key = ref();
        position = -1;
        next = 0;
        begun = false;
    }
};

// What one leaf does within a value: 1 with `child` set (and the cursor's
// key and position), 0 once there are no more, 2 when the value is of
// another kind or a dict whose keys may run Python code when compared (the
// route does not apply), -1 with an exception set.
int next_child(const Step& step, Cursor& at, ref& child) noexcept {
    PyObject* value = at.value.get();
    Shape shape = shape_of(value);
    if (!at.begun) {
        at.begun = true;
        if (shape == Shape::other) {
            return 2;
        }
        if (shape == Shape::dict && (step.kind == Kind::fields || step.kind == Kind::wildcard) && !str_keys_only(value)) {
            return 2;
        }
        if (step.kind == Kind::root || step.kind == Kind::this_) {
            child = borrow(value);
            return 1;
        }
        if (step.kind == Kind::wildcard && shape == Shape::dict) {
            at.count = at.left = PyDict_GET_SIZE(value);
        } else if (step.kind == Kind::slice) {
            if (shape != Shape::sequence || step.step_zero) {
                return 0;
            }
            // range(0, len(value))[start:end:step], taken once.
            Py_ssize_t stop = 0;
            if (PySlice_Unpack(step.slice.get(), &at.start, &stop, &at.stride) < 0) {
                return -1;
            }
            at.count = PySlice_AdjustIndices(Py_SIZE(value), &at.start, &stop, at.stride);
        }
    } else if (step.kind == Kind::root || step.kind == Kind::this_) {
        return 0;
    }
    switch (step.kind) {
        case Kind::fields:
        case Kind::index: {
            // Fields: the names looked up in a dict; Index: the indices in a list or tuple.
            const bool names = step.kind == Kind::fields;
            if (shape != (names ? Shape::dict : Shape::sequence)) {
                return 0;
            }
            while (at.next < PyTuple_GET_SIZE(step.keys.get())) {
                PyObject* key = PyTuple_GET_ITEM(step.keys.get(), at.next++);
                if (pace() < 0) {
                    return -1;
                }
                int status = 1;
                if (names) {
                    status = field_get(at.value.get(), key, child);
                } else if (Py_ssize_t i = index_position(Py_SIZE(at.value.get()), key); i >= 0) {
                    at.position = i;
                    child = borrow(PySequence_Fast_ITEMS(at.value.get())[i]);
                } else {
                    status = 0;
                }
                if (status != 0) {
                    at.key = borrow(key);
                    return status;
                }
            }
            return 0;
        }
        case Kind::wildcard:
            if (shape == Shape::dict) {
                // for key, value in data.items(), as DictWalk goes
                if (pace() < 0) {
                    return -1;
                }
                if (PyDict_GET_SIZE(value) != at.count) {
                    return raise_dict_changed("changed size");
                }
                PyObject* key;
                PyObject* item;
                if (!PyDict_Next(value, &at.next, &key, &item)) {
                    return 0;
                }
                if (at.left-- == 0) {
                    return raise_dict_changed("keys changed");
                }
                at.key = borrow(key);
                child = borrow(item);
                return 1;
            }
            if (shape != Shape::sequence || at.next >= Py_SIZE(value)) {
                return 0;  // enumerate(value): the size read afresh for each element
            }
            if (pace() < 0) {
                return -1;
            }
            at.position = at.next++;
            child = borrow(item_at(value, at.position));
            return child ? 1 : -1;
        case Kind::slice: {
            if (at.next >= at.count) {
                return 0;
            }
            if (pace() < 0) {
                return -1;
            }
            at.position = at.start + at.next++ * at.stride;  // within the range: no overflow
            child = borrow(item_at(value, at.position));
            return child ? 1 : -1;
        }
        default:
            return 2;
    }
}

// Whether a leaf may reach more than one value within one (single_valued's converse).
inline bool reaches_several(const Step& step) noexcept {
    return (step.kind != Kind::root && step.kind != Kind::this_) &&
           (step.kind == Kind::wildcard || step.kind == Kind::slice || PyTuple_GET_SIZE(step.keys.get()) != 1);
}

// The containers a walk looked into before the chosen match's own leaf:
// only their identity is kept, for the one comparison at the end.
class Seen {
public:
    int add(PyObject* container) noexcept {
        if (count_ < inline_size) {
            inline_[count_++] = container;
            return 0;
        }
        return append(more_, container);
    }
    bool holds(PyObject* container) const noexcept {
        return std::find(inline_, inline_ + count_, container) != inline_ + count_ ||
               std::find(more_.begin(), more_.end(), container) != more_.end();
    }

private:
    static constexpr size_t inline_size = 16;
    PyObject* inline_[inline_size];
    size_t count_ = 0;
    std::vector<PyObject*> more_;
};

// The levels of Python recursion the full deletion needs at most for a chain
// of `leaves` (its finds, its update and filter passes, full_path), with room
// to spare: below that the full deletion runs and raises where it does.
int levels_for(size_t leaves) noexcept { return 3 * static_cast<int>(leaves) + 64; }

// The walk and the removal of delete_match_with_plan, with `Capacity`
// cursors (a short chain makes and drops only as many as it may use).
template <size_t Capacity>
int delete_walk(const Plan& plan, PyObject* data, long long wanted, size_t last, size_t segments) noexcept {
    const size_t leaves = plan.chain.size();
    unsigned long rounds = pace_rounds;
    Cursor at[Capacity];
    Seen seen;
    long long number = 0;
    ref container, key, value;  // the chosen match's place and value
    Py_ssize_t position = -1;
    // Down from `child` through the leaves from `depth` on, each taking
    // its first child; then up to the deepest leaf that may reach more, for
    // its next child, and down again from there.
    ref child = borrow(data);
    size_t depth = 0;
    for (;;) {
        while (depth < leaves) {
            const Step& step = plan[plan.chain[depth]];
            Cursor& here = at[depth];
            here.reset(std::move(child));
            here.multi = reaches_several(step);
            int status = next_child(step, here, child);
            if (status == 2) {
                return 0;
            }
            if (status < 0) {
                return -1;
            }
            if (depth < last && step.kind != Kind::root && step.kind != Kind::this_ &&
                shape_of(here.value.get()) != Shape::scalar && seen.add(here.value.get()) < 0) {
                return -1;
            }
            if (status == 0) {
                break;
            }
            ++depth;
        }
        if (depth == leaves && ++number == wanted) {
            // The chosen match: its full path text must read back to its own
            // place, and the value be one a name's lookup finds there
            // (get_field_datum takes a member bound to NOT_SET for none,
            // where a wildcard matches it).
            if (child.get() == env.not_set) {
                return 0;
            }
            for (size_t k = 0; k <= last; ++k) {
                PyObject* written = at[k].key.get();
                if (written != nullptr && PyUnicode_Check(written) && !reads_back(written)) {
                    return 0;
                }
            }
            container = at[last].value;
            key = at[last].key;
            position = at[last].position;
            value = std::move(child);
        }
        for (;;) {
            do {
                if (depth == 0) {
                    goto walked;
                }
                --depth;
            } while (!at[depth].multi);
            int status = next_child(plan[plan.chain[depth]], at[depth], child);
            if (status == 2) {
                return 0;
            }
            if (status < 0) {
                return -1;
            }
            if (status == 1) {
                ++depth;
                break;
            }
        }
    }
walked:
    if (!container) {
        return 1;  // no match chosen: the deletion changes nothing
    }
    // The full path is written by jsonpath-ng's own code where that runs
    // anything but what render.cpp writes; and where a container looked
    // into on the way is the chosen one, the passes after the marker walk
    // through the marker.
    if (!writable(segments) || seen.holds(container.get())) {
        return 0;
    }
    PyObject* place = container.get();
    if (PyTuple_CheckExact(place)) {
        return 1;  // Index.update writes no marker into a tuple: nothing goes
    }
    // A signal handler or another thread may have run meanwhile: the place
    // must still hold the match.
    bool moved = rounds != pace_rounds;
    if (PyDict_CheckExact(place)) {
        if (moved) {
            ref now;
            if (!str_keys_only(place) || field_get(place, key.get(), now) < 0 || now.get() != value.get()) {
                PyErr_Clear();
                return 0;
            }
        }
        PyObject* popped = nullptr;
        int status = PyDict_Pop(place, key.get(), &popped);
        ref gone = steal(popped);
        return status < 0 ? -1 : 1;
    }
    if (moved && (position >= PyList_GET_SIZE(place) || PyList_GET_ITEM(place, position) != value.get())) {
        return 0;
    }
    return PyList_SetSlice(place, position, position + 1, nullptr) < 0 ? -1 : 1;
}

}  // namespace

int delete_match_with_plan(PyObject* plan_object, PyObject* data, PyObject* index) noexcept {
    if (!PyLong_CheckExact(index) && !PyBool_Check(index)) {
        return 0;  // `number == index` may run the index's own code
    }
    int overflow = 0;
    long long wanted = PyLong_AsLongLongAndOverflow(index, &overflow);
    if (overflow != 0 || wanted < 1) {
        wanted = 0;  // no count equals it
    }
    ref hold = borrow(plan_object);
    const Plan& plan = plan_of(plan_object);
    const size_t leaves = plan.chain.size();
    if (leaves == 0 || leaves > chain_walk_most ||
        PyThreadState_GetUnchecked()->py_recursion_remaining < levels_for(leaves)) {
        return 0;
    }
    // The last leaf that reaches into a container: the chosen match's place
    // is its container and key (This leaves after it stay on that place).
    size_t last = leaves;
    size_t keyed = 0;  // the parts of the full path text (chain_segments)
    for (size_t k = 0; k < leaves; ++k) {
        switch (plan[plan.chain[k]].kind) {
            case Kind::fields:
            case Kind::index:
            case Kind::wildcard:
            case Kind::slice:
                last = k;
                ++keyed;
                break;
            case Kind::root:
            case Kind::this_:
                break;
            default:
                return 0;
        }
    }
    if (last == leaves) {
        return 0;  // the data itself: no place to remove it from
    }
    return leaves < chain_short ? delete_walk<chain_short>(plan, data, wanted, last, keyed)
                                : delete_walk<chain_walk_most>(plan, data, wanted, last, keyed);
}

int each_chosen_with_plan(PyObject* plan, PyObject* data, PyObject* index, Routes::Chosen chosen, void* context,
                          TextMemo& memo) noexcept {
    ref hold = borrow(plan);
    EachChosen each(plan_of(plan), index, chosen, context, memo);
    if (!each.count.ok()) {
        return -1;
    }
    return reach_places_with_plan(plan, data, each);
}

}  // namespace orvel::paths

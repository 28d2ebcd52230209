// Delete: the first find of dict_delete_path, on places.
//
// In Python terms (see dict_ops.cpp), for an expression whose find runs on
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
// comes. A chain of
// single names and indices walks on values alone while they are plain, as
// a find of it does (values.cpp), and its one match's text is written from
// the plan's own names and indices, once per plan (TextMemo): the checks
// that say whether it may be written natively are made every time. What `chosen`
// does in between (the marker write, the removal passes) changes the data,
// not the places already found. When the count ends, what the places hold
// of the matches goes as the list goes: from its end, the last counted match
// (the loop's variable) kept until after the others.
#include "native.hpp"
#include "plan.hpp"
#include "routes.hpp"

#include <utility>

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

// dict_ops's _place(json, text) for the expression read from `text`: the
// one match its find reaches, if its full path reads `text` again. A chain
// of single leaves walks on values while they are plain, and the text of
// the match it reaches is written from the plan.
struct TextPlace final : Reach {
    const Plan& plan;
    PyObject* text;
    TextMemo& memo;
    ref found;
    int outcome = 0;

    TextPlace(const Plan& plan, PyObject* text, TextMemo& memo) noexcept : plan(plan), text(text), memo(memo) {}

    int value(PyObject* value) noexcept override {
        ref hold = borrow(value);
        ref written = chain_full_text(plan, value, memo);
        outcome = written ? PyObject_RichCompareBool(written.get(), text, Py_EQ) : -1;
        if (outcome == 1) {
            found = std::move(hold);
        }
        return outcome < 0 ? -1 : 0;
    }

    int places(Places& places, const std::vector<int>& reached) noexcept override {
        outcome = one_place(places, reached, text, found);
        return outcome < 0 ? -1 : 0;
    }
};

}  // namespace

int each_chosen_with_plan(PyObject* plan, PyObject* data, PyObject* index, Routes::Chosen chosen, void* context,
                          TextMemo& memo) noexcept {
    ref hold = borrow(plan);
    EachChosen each(plan_of(plan), index, chosen, context, memo);
    if (!each.count.ok()) {
        return -1;
    }
    return reach_places_with_plan(plan, data, each);
}

int place_of_text_with_plan(PyObject* plan, PyObject* data, PyObject* text, ref& value, TextMemo& memo) noexcept {
    ref hold = borrow(plan);
    const Plan& p = plan_of(plan);
    if (!single_chain(p)) {
        return 2;
    }
    TextPlace one(p, text, memo);
    if (chain_reach(p, p.chain.size(), data, one) < 0) {
        return -1;
    }
    if (one.outcome != 1) {
        return 0;
    }
    value = std::move(one.found);
    return 1;
}

}  // namespace orvel::paths

// Delete: the first find of dict_delete_path, on places.
//
// In Python terms (see dict_ops.cpp), for an expression whose find runs on
// values:
//
//     number = 1
//     for match in expression.find(json):
//         if number == index:
//             chosen("$.%s" % (match.full_path,))
//         number += 1
//
// The find runs to its end first, as the list it returns is made before the
// loop; the places it reaches stand for the matches (values.cpp), none of
// whose values the loop reads, and only a chosen match's full path text is
// written, from its place (render.cpp), when its turn comes. What `chosen`
// does in between (the marker write, the removal pass) changes the data, not
// the places already found.
#include "native.hpp"
#include "plan.hpp"
#include "routes.hpp"

namespace orvel::paths {
namespace {

struct EachChosen final : Reach {
    PyObject* index;
    Routes::Chosen chosen;
    void* context;

    EachChosen(PyObject* index, Routes::Chosen chosen, void* context) noexcept
        : index(index), chosen(chosen), context(context) {}

    bool wants_places() const noexcept override { return true; }
    int value(PyObject*) noexcept override { return 0; }  // never called: places are wanted

    int places(Places& places, const std::vector<int>& reached) noexcept override {
        MatchCount count;
        if (!count.ok()) {
            return -1;
        }
        for (int place : reached) {
            if (pace() < 0) {
                return -1;
            }
            int picked = count.chosen(index);
            if (picked < 0) {
                return -1;
            }
            if (picked == 1) {
                ref text = full_text_of_place(places, place);
                if (!text || chosen(context, text.get()) < 0) {
                    return -1;
                }
            }
            if (!count.advance()) {
                return -1;
            }
        }
        return 0;
    }
};

}  // namespace

int each_chosen_with_plan(PyObject* plan, PyObject* data, PyObject* index, Routes::Chosen chosen,
                          void* context) noexcept {
    EachChosen each(index, chosen, context);
    return reach_places_with_plan(plan, data, each);
}

}  // namespace orvel::paths

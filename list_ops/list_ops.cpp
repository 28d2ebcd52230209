// list_ops: list operations built on the interpreter's own set type.
//
// In Python terms, with `set` and `list` the built-in types themselves (never
// looked up by name, so rebinding them changes nothing):
//
//     def list_diff(list1, list2):
//         return list(set(list1) - set(list2))
//
//     def list_set(list1):
//         return list(set(list1))
//
//     def list_intersect(list1, list2):
//         return list(set(list1) & set(list2))
//
// `list1` is read completely before `list2` is touched. A call allocates the
// two sets it builds, the set that the operator returns, and the result list.
#include "function.hpp"
#include "loading.hpp"

#include <array>

namespace {

using orvel::ref;
using orvel::steal;

// list(set(list1) <operator> set(list2))
template <PyObject* (*Operator)(PyObject*, PyObject*)>
PyObject* combine(PyObject* const* args) noexcept {
    ref first = steal(PySet_New(args[0]));
    ref second = first ? steal(PySet_New(args[1])) : ref();
    ref combined = second ? steal(Operator(first.get(), second.get())) : ref();
    return combined ? PySequence_List(combined.get()) : nullptr;
}

// ---- list_diff(list1, list2) ---------------------------------------------------------

PyObject* list_diff(PyObject* const* args) noexcept { return combine<PyNumber_Subtract>(args); }

// ---- list_set(list1) -------------------------------------------------------------------

PyObject* list_set(PyObject* const* args) noexcept {
    ref distinct = steal(PySet_New(args[0]));
    return distinct ? PySequence_List(distinct.get()) : nullptr;
}

// ---- list_intersect(list1, list2) ----------------------------------------------------

PyObject* list_intersect(PyObject* const* args) noexcept { return combine<PyNumber_And>(args); }

// ---- loading ---------------------------------------------------------------------------

constexpr std::array<const char*, 2> two_lists{"list1", "list2"};
constexpr std::array<const char*, 1> one_list{"list1"};

const orvel::FunctionSpec functions[] = {
    {"list_diff", "list_diff(list1, list2)", two_lists, list_diff},
    {"list_set", "list_set(list1)", one_list, list_set},
    {"list_intersect", "list_intersect(list1, list2)", two_lists, list_intersect},
};

int load(PyObject* module) noexcept {
    for (const orvel::FunctionSpec& function : functions) {
        if (orvel::add_function(module, function) < 0) {
            return -1;
        }
    }
    return 0;
}

}  // namespace

ORVEL_MODULE(list_ops, "Difference, de-duplication and intersection of lists, through the set type.", load)

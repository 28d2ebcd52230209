// Routes: what an expression type may offer the path functions at the C
// level, so that they take values and places straight from the expression
// instead of asking it for matches.
//
// In Python terms, for an expression whose type offers them:
//
//     parse_text(text)               ==  parse(text)
//     parse_or_unreadable(text)      ==  parse(text), or "does not read" for a
//                                        text whose parse raised an Exception
//                                        before and would raise it again
//     find_text_values(text, data)   ==  find_values(parse(text), data), for a
//                                        text parse keeps (or knows not to read)
//     find_values(expression, data)  ==  [m.value for m in expression.find(data)]
//     set_with_create(expression, data, value):
//         expression.find_or_create(data); expression.update(data, value)
//     set_text_with_create(text, data, value)
//                                    ==  set_with_create(parse(text), data, value),
//                                        for a text parse keeps
//     full_path_text(match)          ==  "$.%s" % match.full_path
//     each_chosen(expression, data, index, chosen, context):
//         number = 1
//         for match in expression.find(data):
//             if number == index:
//                 chosen(context, "$.%s" % match.full_path, match.value)
//             number += 1
//     filter_marked(expression, data, marker, make_test)
//                                        expression.filter(lambda x: x is marker, data)
//     delete_match(expression, data, index):
//         dict_delete_path(data, <the text of expression>, index), whole
//
// with everything a caller can observe the same (values by identity and in
// order, the data after, the exception and the step it comes from, every
// call into the caller's code, in order), and only the matches left unmade.
//
// A type offers routes by holding, in its own namespace under
// `routes_attribute`, a capsule named `routes_capsule_name` whose pointer is
// a `Routes` for that very type. A module that uses them looks for the
// capsule once, on a type made by an extension module (a heap type with a
// module of its own: looking in its namespace runs no Python code), keeps the
// type, and from then on tells its expressions by one pointer comparison.
// Each route decides for itself whether it applies to a call: 0 means "ask
// the expression as usual", and nothing has happened then.
#pragma once

#include "ref.hpp"

namespace orvel {

inline constexpr const char routes_capsule_name[] = "orvel.routes";
inline constexpr const char routes_attribute[] = "__orvel_routes__";
inline constexpr unsigned routes_version = 6;

struct Routes {
    unsigned version;    // routes_version
    PyTypeObject* type;  // the exact type whose expressions these routes serve

    // The function that makes these expressions (borrowed, held by its
    // module for the life of the process), and the same call made directly:
    // `parse(text)`, a new reference or null with an exception set.
    PyObject* parse;
    PyObject* (*parse_text)(PyObject* text) noexcept;

    // `[m.value for m in expression.find(data)]`: 1 with `values` set to a
    // new list (with `first`, to its first item, or None for none: every
    // value is still read); 0 when the route does not apply (nothing done);
    // -1 with an exception set, the one that the match route raises at
    // that step.
    int (*find_values)(PyObject* expression, PyObject* data, bool first, PyObject** values) noexcept;

    // dict_update_path's two calls, `expression.find_or_create(data)` then
    // `expression.update(data, value)`, their results dropped: 1 when both
    // are done; 0 when the route does not apply (nothing done); -1 with the
    // exception set that the first of them to fail raises.
    int (*set_with_create)(PyObject* expression, PyObject* data, PyObject* value) noexcept;

    // `"$.%s" % match.full_path` for a match such an expression's find
    // returned: 1 with `text` set to a new str; 0 when the route does not
    // apply (nothing done); -1 with an exception set.
    int (*full_path_text)(PyObject* match, PyObject** text) noexcept;

    // For dict_delete_path: the matches of `expression.find(data)` counted
    // from 1 in match order (MatchCount), and for each whose count equals
    // `index`, `chosen(context, text, value)` with its full path text and its
    // value (borrowed, held by the find until the count ends), at its turn.
    // 1 when done; 0 when the route does not apply (nothing done); -1 with an
    // exception set, also as soon as `chosen` returns -1 (with one set).
    using Chosen = int (*)(void* context, PyObject* text, PyObject* value) noexcept;
    int (*each_chosen)(PyObject* expression, PyObject* data, PyObject* index, Chosen chosen, void* context) noexcept;

    // `expression.filter(lambda x: x is marker, data)`, its result dropped,
    // the test run natively: `make_test()` (a new reference, or null with an
    // exception set) makes the lambda only where a node's own method is to
    // be handed it. 1 when done; 0 when the route does not apply (nothing
    // done); -1 with an exception set.
    int (*filter_marked)(PyObject* expression, PyObject* data, PyObject* marker, PyObject* (*make_test)() noexcept) noexcept;

    // dict_delete_path(data, path, index) as a whole, for `expression` read
    // from `path` by `parse`, while the module that asks runs its own
    // dict_update_path and this `parse`: 1 when done (the data as the
    // deletion leaves it); 0 when the route does not apply (nothing done);
    // -1 with the exception set that the deletion would end with.
    int (*delete_match)(PyObject* expression, PyObject* data, PyObject* index) noexcept;

    // `parse(text)` for a caller that discards the Exception it may raise
    // (the path functions): 1 with `expression` set to a new reference; 0
    // when the text is known not to read: parse(text) would raise one of
    // jsonpath-ng's Exceptions, whose making, raising and dropping run no
    // code but the interpreter's and issue no warning (nothing done, no
    // exception set); -1 with the exception set that parse(text) raised.
    int (*parse_or_unreadable)(PyObject* text, PyObject** expression) noexcept;

    // find_values(parse(text), data, first, values) in one call, for a text
    // that `parse` has kept (its expression's values route applying): 1
    // with `values` set as find_values sets them; 2 when the text is known
    // not to read, as parse_or_unreadable's 0 says; 0 when neither (nothing
    // done: the text is to be parsed and its expression asked as usual); -1
    // with the exception set that the values route raised.
    int (*find_text_values)(PyObject* text, PyObject* data, bool first, PyObject** values) noexcept;

    // set_with_create(parse(text), data, value) in one call, for a text that
    // `parse` has kept: what set_with_create returns for its expression; 0
    // also when the text is not kept (nothing done: it is to be parsed and
    // its expression asked as usual).
    int (*set_text_with_create)(PyObject* text, PyObject* data, PyObject* value) noexcept;
};

// dict_delete_path's count of the matches: `number == index` for each match
// in turn (int.__eq__, then the reflected `index.__eq__`, as Python
// compares), then `number += 1`, from `number = 1`.
class MatchCount {
public:
    MatchCount() noexcept : one_(steal(PyLong_FromLong(1))), number_(one_) {}

    // Whether the ones could be made (MemoryError set when not).
    [[nodiscard]] bool ok() const noexcept { return bool(one_); }

    // `number == index`: 1 when the match is chosen, 0 when not, -1 with an exception set.
    int chosen(PyObject* index) const noexcept {
        ref equal = steal(PyObject_RichCompare(number_.get(), index, Py_EQ));
        return equal ? PyObject_IsTrue(equal.get()) : -1;
    }

    // `number += 1`: false with an exception set.
    bool advance() noexcept {
        number_ = steal(PyNumber_InPlaceAdd(number_.get(), one_.get()));
        return bool(number_);
    }

private:
    ref one_;
    ref number_;
};

// The routes that `type` offers, or null (no exception set either way).
inline const Routes* routes_of(PyTypeObject* type, PyObject* attribute) noexcept {
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) ||
        reinterpret_cast<PyHeapTypeObject*>(type)->ht_module == nullptr || type->tp_dict == nullptr) {
        return nullptr;
    }
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(type->tp_dict, attribute, &found) < 0) {
        PyErr_Clear();
    }
    ref capsule = steal(found);
    if (!capsule || !PyCapsule_IsValid(capsule.get(), routes_capsule_name)) {
        return nullptr;
    }
    auto* routes = static_cast<const Routes*>(PyCapsule_GetPointer(capsule.get(), routes_capsule_name));
    if (routes == nullptr || routes->version != routes_version || routes->type != type) {
        PyErr_Clear();
        return nullptr;
    }
    return routes;
}

}  // namespace orvel

// Native evaluation of jsonpath-ng expressions on plain dicts, lists and
// tuples: what paths.cpp calls. plan.cpp compiles and checks plans, the
// executor (executor.hpp) runs their Child and Descendants steps over frames
// on the heap, find.cpp makes matches, values.cpp runs steps on values,
// change.cpp creates, updates and filters, delete.cpp deletes, render.cpp
// writes a match's full path.
//
// A *plan* is compiled once from a jsonpath-ng expression tree: one step per
// node. A node of one of jsonpath-ng's own classes (Root, This, Fields,
// Wildcard, Index, Slice, Child, Descendants), exactly that class and with
// exactly the attributes the parser gives it, becomes a native step; any
// other node (Where, Parent, a union, a subclass, an extension node, a node
// whose attributes were changed by hand) is a Python step, which calls the
// node's own `find`, as jsonpath-ng's Child and Descendants do.
//
// A native step runs only on values whose behaviour is fixed by the
// interpreter (exact dict, list, tuple, str, bytes, int, float, bool, None);
// on any other value it calls the node's own `find` with the very
// DatumInContext that jsonpath-ng would pass. The matches are real
// DatumInContext objects, built the way jsonpath-ng's constructors build
// them (the instance allocated, then `__value__`, `path`, `context` set in
// that order), with the same values, paths, contexts and order.
//
// find_or_create, update and filter follow the same pattern: Fields and
// Index create, pad, update and remove natively on plain dicts and lists,
// with jsonpath-ng's quirks (a callable value is called, a list value is
// popped one item per index matched, a missing index pads with {}); Child
// runs its left side natively (for update and filter on values alone, the
// matches made only where a node's own method needs one) and everything else
// is the node's own method.
//
// Everything here is trusted only while jsonpath-ng is the version it was
// checked against and its module namespace, the builtins it reads and the
// classes involved are as they were at load: the trust component's watchers
// mark any change, and `native_ready()` rechecks lazily (trust.hpp). A plan
// checks at every call that its nodes are still what it was compiled from
// (`plan_current`): the same class, the same attributes bound to the same
// objects.
#pragma once

#include "ref.hpp"
#include "trust.hpp"

namespace orvel::paths {

// The plans' names and type, and their environment (load_environment,
// trust.hpp): anything missing or not as expected leaves native find off,
// and the load goes on. -1 with an exception set (no memory).
int load_native() noexcept;

// Whether native plans may run now: the trust component's verdict for them
// (trust.hpp): the installed jsonpath-ng is a checked release, everything
// was captured at load, and nothing that find relies on has changed
// (auto_id_field is None among it). One test while nothing changed.
inline bool native_ready() noexcept { return trust::on(trust::plans); }

// Whether the nodes of the expression that `plan` was compiled from are
// unchanged since (class, attribute count, the attributes it reads).
bool plan_current(PyObject* plan) noexcept;

// A plan for `expression` (a new reference): None when its top node is a
// Python step (nothing to gain), null with an exception set on failure.
ref compile_plan(PyObject* expression) noexcept;

// The expression a plan read from a text (plan.hpp) stands for, its nodes
// made: a new reference, or null with an exception set.
ref plan_tree(PyObject* plan) noexcept;

// `expression.find(data)` for exact dict, list or tuple `data`, run by the
// plan. Returns the new list of matches, or null with an exception set.
ref find_with_plan(PyObject* plan, PyObject* data) noexcept;

// `expression.find_or_create(data)` for exact dict, list or tuple `data`.
ref find_or_create_with_plan(PyObject* plan, PyObject* data) noexcept;

// dict_update_path's `expression.find_or_create(data)` then
// `expression.update(data, val)` for exact dict, list or tuple `data`: 1 when
// both are done (along a chain of single names and indices on plain values,
// in one walk); 2 when find_or_create is done and Python code may have run
// since, or update is not the plan's to run: update is then to be asked for
// as its own call would be, the plan checked again; -1 with an exception
// set (the one find_or_create raises, or update's).
int set_with_create_with_plan(PyObject* plan, PyObject* data, PyObject* val) noexcept;

// `expression.update(data, val)` and `expression.filter(fn, data)` for exact
// dict, list or tuple `data`: 1 with `result` set when the plan ran it, 0
// when the expression's own method must (nothing has been done then), -1
// with an exception set.
int update_with_plan(PyObject* plan, PyObject* data, PyObject* val, ref& result) noexcept;
int filter_with_plan(PyObject* plan, PyObject* fn, PyObject* data, ref& result) noexcept;

// `[m.value for m in expression.find(data)]` for exact dict, list or tuple
// `data`, without the matches (a node's own find gets a datum made for it
// then): 1 with `values` set to a new list (with `first`, to its first item
// or None, every value still read); -1 with an exception set.
int find_values_with_plan(PyObject* plan, PyObject* data, bool first, ref& values) noexcept;

// `expression.filter(lambda x: x is marker, data)` with the test run here,
// the lambda made by `make_test` only for a node's own method: 1 when done;
// 0 when the expression's own method must run (nothing done); -1 with an
// exception set.
int filter_marked_with_plan(PyObject* plan, PyObject* data, PyObject* marker, PyObject* (*make_test)() noexcept) noexcept;

// Where an expression keeps the full path text of the one match that its
// plan, a chain of single names and indices, reaches on plain values: the
// text depends on nothing else but whether it may be written natively at
// the time (paths.cpp keeps it for the plan it was written from).
struct TextMemo {
    virtual PyObject* get() noexcept = 0;          // borrowed, or null
    virtual void put(PyObject* text) noexcept = 0;

protected:
    ~TextMemo() = default;
};

// dict_delete_path's first find on a plan that runs on values (delete.cpp):
// its matches counted from 1, `chosen(context, text, value)` with the full
// path text and the value of each whose count equals `index`. 1 when done; 0 when the plan does
// not run on values (nothing done); -1 with an exception set.
int each_chosen_with_plan(PyObject* plan, PyObject* data, PyObject* index,
                          int (*chosen)(void* context, PyObject* text, PyObject* value) noexcept, void* context,
                          TextMemo& memo) noexcept;

// dict_ops's dict_delete_path(data, <the plan's text>, index), whole, in one
// walk (delete.cpp): for an exact int `index` and a chain that runs on plain
// values, the chosen match's place kept from the count and the match removed
// there, with everything the full deletion does observably the same. 1 when
// done; 0 when that cannot be vouched for (nothing done, nothing run that the
// caller could see); -1 with an exception set.
int delete_match_with_plan(PyObject* plan, PyObject* data, PyObject* index) noexcept;

// `"$.%s" % match.full_path` for a match of jsonpath-ng's own classes
// (render.cpp): 1 with `text` set; 0 when jsonpath-ng's own code must say
// it (nothing done); -1 with an exception set.
int full_path_text(PyObject* match, ref& text) noexcept;
int load_render() noexcept;

}  // namespace orvel::paths

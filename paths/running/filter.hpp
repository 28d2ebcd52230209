// Native filters (filter.cpp): a Filter of jsonpath-ng's extended grammar
// that compares fields of `@` with literals, run as a native step.
#pragma once

#include "plan.hpp"

namespace orvel::paths {

// Interns the names filter.cpp reads. -1 with an exception set.
int load_filters() noexcept;

// Makes `step` (a Python step for `node`) a native filter step when `node`
// is such a Filter: 1 when it did, 0 when the node stays a Python step, -1
// with an exception set.
int compile_filter(Step& step, PyObject* node) noexcept;

// A condition as the extended reader reads it: its target's names (a
// 1-tuple of a str; null for `@`), whether the target is `@.f`, the op and
// the value, as the Expression would hold them.
struct ReadCondition {
    ref names;
    bool via_this = false;
    ref op;
    ref value;
};

// An operand as read: a condition or a group, by its index among those read.
struct ReadOperand {
    bool group = false;
    int index = 0;
};

// An Or (`any`) or an And as read, with its operands as the parser would
// leave them in the node.
struct ReadGroup {
    bool any = false;
    std::vector<ReadOperand> operands;
};

// Makes `step` a native filter step whose expressions are `top`, of the
// conditions (taken out of `conditions`) and groups read, with no nodes
// (plan.hpp): 1 when it did, 0 when they would not compile to one, -1 with
// an exception set.
int read_filter(Step& step, std::vector<ReadCondition>& conditions, const std::vector<ReadGroup>& groups,
                const ReadOperand* top, size_t count) noexcept;
// The step belongs to `plan`, read from a text, which makes its nodes.
void filter_read_into(Step& step, const Plan& plan) noexcept;
// The Filter node of such a step, and the nodes below it, as the reader makes them.
ref filter_node(const Step& step) noexcept;
// Whether `compiled`, the step compile_filter made of the node filter_node
// built for such a step, has the same conditions and groups, in the same order.
bool filter_same_shape(const Step& step, const Step& compiled) noexcept;
// Gives such a step the nodes of `compiled` (they are taken out of it).
void filter_nodes_from(Step& step, Step& compiled) noexcept;

// Whether the Filter and the nodes below it are still what the step was
// compiled from.
bool filter_current(const Step& step) noexcept;

// Visits what the step's conditions hold (for the plan's tp_traverse).
int traverse_filter(const Step& step, visitproc visit, void* arg) noexcept;

// Filter.find on `in`, whose value is a plain one; its matches appended to `out`.
int run_filter(const Step& step, const Input& in, Matches& out) noexcept;

// The same on values: for each candidate of `container` (a plain value)
// that Filter.find keeps, in order, `kept(into, key, i, value)` (`key` the
// dict member's key, or null for the list element `i`; both borrowed, held
// for the call), which returns 0 or -1 with an exception set. 0 when done;
// 2 when the node's own find must run (nothing done); -1 with an exception set.
using Kept = int (*)(void* into, PyObject* key, Py_ssize_t i, PyObject* value) noexcept;
int filter_kept(const Step& step, PyObject* container, Kept kept, void* into) noexcept;

}  // namespace orvel::paths

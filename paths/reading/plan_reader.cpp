// The extended reader's plan reader: the common forms of the extended
// grammar read straight into a plan with no nodes (plan.hpp).
//
// In Python terms, `read_ext_plan(text)` is
//
//     compile_plan(jsonpath_ng.ext.parse(text))
//
// for the forms it is sure of: names, brackets of names or indices, `$`,
// `@`, Child, and filters of conditions joined by `&&` and `||`, each `@`,
// `f` or `@.f` compared with a literal (or tested, or negated); the nodes
// are made only when something asks for them (plan.cpp's make_nodes). Every
// other text is declined, and read into nodes by reader_ext.cpp.
#include "ext.hpp"
#include "filter.hpp"
#include "lr.hpp"
#include "plan.hpp"
#include "reading.hpp"

#include <utility>
#include <vector>

namespace orvel::paths {
namespace {

using namespace ext;

// ---------------------------------------------------------------------------
// Reading a text straight into a plan (plan.hpp), for the forms it is sure
// of: names, brackets of names or indices, `$`, `@`, Child, and filters of
// conditions joined by `&&` and `||`, each `@`, `f` or `@.f` compared with a
// literal (or tested, or negated). Everything else is declined: the text is
// then read into nodes as above.
//
// Each `jsonpath` is a step (its index in `number`), each `expression` a
// condition, each list of operands (`expressions`, `and_expressions`,
// `operand`, as the parser's lists) the index of a ReadList. An Or or And is
// a group, made as p_expressions_or and _conjunction make it, and flattened
// as _BooleanOperation.__init__ flattens its operands.

struct ReadList {
    size_t start;  // in PlanReading::items
    size_t count;
};

struct PlanReading {
    std::vector<Step> steps;
    std::vector<ReadCondition> conditions;
    std::vector<ReadGroup> groups;
    std::vector<ReadOperand> items;
    std::vector<ReadList> lists;
};
PlanReading* plan_reading = nullptr;  // the reading under way (a finaliser may start another)
PlanReading spare_reading;            // the outermost reading's, emptied after each, its room kept

int new_step(lr::Sym& out, Kind kind, ref keys = {}, long long left = -1, long long right = -1) noexcept {
    std::vector<Step>& steps = plan_reading->steps;
    try {
        steps.emplace_back();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
    Step& step = steps.back();
    step.kind = kind;
    step.keys = std::move(keys);
    step.left = static_cast<int>(left);
    step.right = static_cast<int>(right);
    out.obj = borrow(Py_None);
    out.number = static_cast<long long>(steps.size() - 1);
    return 1;
}

// Expression(target, op, value) as a condition, when the target is `@`, `f` or `@.f`.
int new_condition(lr::Sym& out, const lr::Sym& target, PyObject* op, PyObject* value) noexcept {
    if (!checked(expression_cls, ext_expression_type) || !checked(filter_cls, ext_filter_type)) {
        return 0;
    }
    const std::vector<Step>& steps = plan_reading->steps;
    auto one_name = [&](int i) noexcept {
        return steps[static_cast<size_t>(i)].kind == Kind::fields &&
               PyTuple_GET_SIZE(steps[static_cast<size_t>(i)].keys.get()) == 1;
    };
    int at = static_cast<int>(target.number);
    const Step& step = steps[static_cast<size_t>(at)];
    ReadCondition condition;
    if (one_name(at)) {
        condition.names = step.keys;
    } else if (step.kind == Kind::child && steps[static_cast<size_t>(step.left)].kind == Kind::this_ && one_name(step.right)) {
        condition.names = steps[static_cast<size_t>(step.right)].keys;
        condition.via_this = true;
    } else if (step.kind != Kind::this_) {
        return 0;
    }
    condition.op = borrow(op);
    condition.value = borrow(value);
    try {
        plan_reading->conditions.push_back(std::move(condition));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
    out.obj = borrow(Py_None);
    out.number = static_cast<long long>(plan_reading->conditions.size() - 1);
    return 1;
}

// A new list of `operands`, its index in `out`.
void new_list(lr::Sym& out, std::initializer_list<ReadOperand> operands) {
    PlanReading& reading = *plan_reading;
    reading.lists.push_back({reading.items.size(), operands.size()});
    reading.items.insert(reading.items.end(), operands);
    out.obj = borrow(Py_None);
    out.number = static_cast<long long>(reading.lists.size() - 1);
}

ReadList list_at(const lr::Sym& sym) noexcept { return plan_reading->lists[static_cast<size_t>(sym.number)]; }

// `left + right`, two lists (p_and_expressions_and).
void concat(lr::Sym& out, ReadList left, ReadList right) {
    PlanReading& reading = *plan_reading;
    if (left.start + left.count == right.start) {
        reading.lists.push_back({left.start, left.count + right.count});
    } else {
        size_t start = reading.items.size();
        for (ReadList part : {left, right}) {
            for (size_t i = 0; i < part.count; ++i) {
                reading.items.push_back(reading.items[part.start + i]);
            }
        }
        reading.lists.push_back({start, left.count + right.count});
    }
    out.obj = borrow(Py_None);
    out.number = static_cast<long long>(reading.lists.size() - 1);
}

bool is_or(ReadOperand operand) noexcept {
    return operand.group && plan_reading->groups[static_cast<size_t>(operand.index)].any;
}

// A new Or (`any`) or And of `operands`, those of its own kind flattened into it.
ReadOperand new_group(bool any, std::initializer_list<ReadOperand> from, ReadList list = {0, 0}) {
    PlanReading& reading = *plan_reading;
    std::vector<ReadOperand> operands;
    auto add = [&](ReadOperand operand) {
        if (operand.group && reading.groups[static_cast<size_t>(operand.index)].any == any) {
            const std::vector<ReadOperand>& inner = reading.groups[static_cast<size_t>(operand.index)].operands;
            operands.insert(operands.end(), inner.begin(), inner.end());
        } else {
            operands.push_back(operand);
        }
    };
    for (ReadOperand operand : from) {
        add(operand);
    }
    for (size_t i = 0; i < list.count; ++i) {
        add(reading.items[list.start + i]);
    }
    reading.groups.push_back({any, std::move(operands)});
    return {true, static_cast<int>(reading.groups.size() - 1)};
}

// _conjunction(list): its one operand, or an And of them.
ReadOperand conjunction(ReadList list) {
    return list.count == 1 ? plan_reading->items[list.start] : new_group(false, {}, list);
}

// p_expressions_or: `left || right`, `left` a list, `right` the list of an and_expressions.
void either_of(lr::Sym& out, ReadList left, ReadList right_list) {
    PlanReading& reading = *plan_reading;
    ReadOperand right = conjunction(right_list);
    if (left.count == 1 && is_or(reading.items[left.start])) {
        // left[0].operands.extend(right.operands if isinstance(right, Or) else [right])
        ReadOperand first = reading.items[left.start];
        if (is_or(right)) {
            std::vector<ReadOperand> more = reading.groups[static_cast<size_t>(right.index)].operands;
            std::vector<ReadOperand>& operands = reading.groups[static_cast<size_t>(first.index)].operands;
            operands.insert(operands.end(), more.begin(), more.end());
        } else {
            reading.groups[static_cast<size_t>(first.index)].operands.push_back(right);
        }
        reading.lists.push_back(left);
        out.obj = borrow(Py_None);
        out.number = static_cast<long long>(reading.lists.size() - 1);
        return;
    }
    ReadOperand joined = conjunction(left);
    new_list(out, {new_group(true, {joined, right})});
}

// The filter's reductions (see reduce_to_plan). 1, 0 (declined), or -1 with an exception set.
int reduce_filter(Ext act, lr::Sym* rhs, lr::Sym& out) noexcept {
    try {
        switch (act) {
            case e_one: new_list(out, {{false, static_cast<int>(rhs[0].number)}}); return 1;
            case e_and: concat(out, list_at(rhs[0]), list_at(rhs[2])); return 1;
            case e_or:
                if (!checked(or_cls, ext_or_type) || !checked(and_cls, ext_and_type)) {
                    return 0;
                }
                either_of(out, list_at(rhs[0]), list_at(rhs[2]));
                return 1;
            default: {
                int made = new_step(out, Kind::filter);
                if (made > 0) {
                    PlanReading& reading = *plan_reading;
                    ReadList top = list_at(rhs[1]);
                    made = read_filter(reading.steps.back(), reading.conditions, reading.groups,
                                       reading.items.data() + top.start, top.count);
                }
                return made;
            }
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
}

int reduce_to_plan(std::uint8_t act, lr::Sym* rhs, lr::Sym& out) noexcept {
    if (act < code(Act::count)) {
        switch (static_cast<Act>(act)) {
            case Act::child:
            case Act::child_slice:  // `jsonpath [ filter ]` (every slice is declined)
                return new_step(out, Kind::child, {}, rhs[0].number, rhs[2].number);
            case Act::fields_or_any: return rhs[0].wildcard ? 0 : new_step(out, Kind::fields, std::move(rhs[0].obj));
            case Act::fieldbrackets: return new_step(out, Kind::fields, std::move(rhs[1].obj));
            case Act::idx: return new_step(out, Kind::index, std::move(rhs[1].obj));
            case Act::child_fields:
            case Act::child_idx: {
                lr::Sym right;
                int made = new_step(right, act == code(Act::child_fields) ? Kind::fields : Kind::index, std::move(rhs[2].obj));
                return made <= 0 ? made : new_step(out, Kind::child, {}, rhs[0].number, right.number);
            }
            case Act::root: return new_step(out, Kind::root);
            case Act::parens: out = std::move(rhs[1]); return 1;
            case Act::foa_fields:
            case Act::foa_number:
            case Act::fields_id:
            case Act::fields_comma:
            case Act::idx_number:
            case Act::idx_comma:
                return reading::base_reduce(static_cast<Act>(act), rhs, out);  // names and indices
            default: return 0;
        }
    }
    switch (static_cast<Ext>(act)) {
        case e_this: return new_step(out, Kind::this_);
        case e_expression: return new_condition(out, rhs[0], Py_None, Py_None);
        case e_not: return new_condition(out, rhs[1], n_bang.get(), Py_None);
        case e_compare_id:
            return rhs[2].quoted ? new_condition(out, rhs[0], rhs[1].obj.get(), PyTuple_GET_ITEM(rhs[2].obj.get(), 0)) : 0;
        case e_compare_float:
        case e_compare_bool: return new_condition(out, rhs[0], rhs[1].obj.get(), rhs[2].obj.get());
        case e_compare_number: {
            ref number = steal(PyLong_FromLongLong(rhs[2].number));
            return number ? new_condition(out, rhs[0], rhs[1].obj.get(), number.get()) : -1;
        }
        case e_compare_null: return rhs[1].obj.get() == n_match.get() ? 0 : new_condition(out, rhs[0], rhs[1].obj.get(), Py_None);
        case e_same: out = std::move(rhs[0]); return 1;
        case e_one:
        case e_and:
        case e_or:
        case e_filter: return reduce_filter(static_cast<Ext>(act), rhs, out);
        case e_operator:
        case e_fields_null:
        case e_fields_bool:
            return reduce(act, rhs, out);  // a str, a 1-tuple
        default: return 0;
    }
}

}  // namespace

namespace reading {

int read_ext_plan(PyObject* text, ref& plan) noexcept {
    PlanReading inner;
    PlanReading& reading = plan_reading == nullptr ? spare_reading : inner;
    PlanReading* outer = std::exchange(plan_reading, &reading);
    bool declined = true;
    // (A lambda, so that the driver's loop has the reductions inlined.)
    auto by_act = [](std::uint8_t act, lr::Sym* rhs, lr::Sym& out) noexcept { return reduce_to_plan(act, rhs, out); };
    ref read = lr::read(text, lex, table, by_act, declined);
    int status = !read ? (declined ? 0 : -1) : (plan = plan_from_read(reading.steps)) ? 1 : -1;
    plan_reading = outer;
    // What is left holds names, numbers and literals: releasing them runs no Python code.
    reading.steps.clear();
    reading.conditions.clear();
    reading.groups.clear();
    reading.items.clear();
    reading.lists.clear();
    return status;
}

}  // namespace reading
}  // namespace orvel::paths

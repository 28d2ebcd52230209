// Native filters: jsonpath_ng.ext.filter.Filter.find for the filters that
// compare a field of `@` with a literal.
//
// A Filter node becomes a native step when it is exactly jsonpath-ng's
// Filter (its instance dict holds only `expressions`, an exact list) and each
// of its expressions is an operand:
//   exactly an Or (`||`) or an And (`&&` under `||`), whose instance dict
//     holds only `operands`, an exact list of operands (at most
//     `max_nesting` of them inside one another); or
//   exactly an Expression (`target`, `op`, `value`) whose
//     target is `@` (This()), a field `f` (Fields('f')) or `@.f`
//       (Child(This(), Fields('f'))), each node exactly as the parser makes it;
//     op is None (existence), "!", or one of ==, =, !=, <, <=, >, >=;
//     value is None, a bool, an exact int, float or str (a literal: not a
//       query, which may reach `$`).
// Anything else (`=~`, a query operand, arithmetic, nested filters, `len`,
// ...) leaves the Filter a Python step: the node's own find.
//
// What runs is Filter.find without a root reference, in Python terms:
//
//     datum = DatumInContext.wrap(datum)
//     if type(datum.value) is dict:  candidates = datum.value.items(), Fields
//     elif type(datum.value) is list: candidates = enumerate(datum.value), Index
//     else: return []              (a tuple, a str, a number, None)
//     return [DatumInContext(v, path=make_path(k), context=datum)
//             for k, v in candidates if all(e.find(v) for e in expressions)]
//
// with Or.find and And.find as `any` and `all` of their operands' finds, in
// order, each stopping at the first that decides, and each Expression's
// `e.find(v)` decided natively, following Expression.find,
// _compare and _equal: a missing field matches only `!=`; a comparison with
// null is `found is None` under the operator's equality-only meaning; a bool
// on either side compares by identity, equality-only; two numbers (int or
// float, not bool) or two strs compare with the operator itself; any other
// pair is unequal (a list, a dict, a str against a number, None against a
// number), so only `!=` holds; two numbers are compared without the
// identity shortcut, so a NaN is unequal to itself. A field's value that is
// not a plain value (a subclass, bytes, any other object) is compared with
// the literal as _compare and _equal compare it: the same isinstance checks
// and comparisons, in order, on the value already looked up, so the lookup's
// user code (a key's __eq__) runs once, as in jsonpath-ng. A candidate that
// is not a plain value is decided by the expressions' own find, in Python,
// before any native decision has run code of its own. Each Expression
// decided takes the recursion levels that its find and the calls under it
// would take (depth.hpp): a RecursionError comes where jsonpath-ng's would,
// and the user code it calls runs at the depth jsonpath-ng calls it at.
//
// A candidate's field, in a dict whose keys are all exact strs, is read from
// the dict's entries (the one where it was found last, else each of up to
// 16), which gives what the dict's lookup gives and runs no code either; a
// candidate so decided is not held, nor are recursion levels taken for it,
// as nothing runs that could tell. Any other dict is looked up.
//
// A dict of candidates is walked as its items() iterator walks it
// (DictWalk): a change of its size or of its keys, made by the user code a
// decision runs, raises the iterator's RuntimeError.
//
// It runs only while jsonpath-ng's filter code is as it was checked
// (ext_filters_ready, reading.hpp) and the nodes are as compiled
// (filter_current): otherwise the node's own find.
#include "filter.hpp"

#include "depth.hpp"
#include "descend.hpp"
#include "ext.hpp"
#include "pace.hpp"
#include "reading.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace orvel::paths {
namespace {

Name n_expressions{"expressions"}, n_operands{"operands"}, n_target{"target"}, n_op{"op"}, n_value_attr{"value"};

// How deep Ors and Ands may stand inside one another in a native filter.
constexpr int max_nesting = 16;

enum class Op : unsigned char { exists, not_, eq, ne, lt, le, gt, ge };

struct Condition {
    ref expression;       // the Expression node (null while a plan read from its text has no nodes)
    ref expression_dict;  // its instance dict when compiled
    ref target, op, value;
    ref field;            // the field name, or null for `@`
    // the target's nodes and their instance dicts when compiled: Fields, or This, or Child, This, Fields
    std::vector<std::pair<ref, ref>> nodes;
    Op kind = Op::exists;
    // As read from a text: the target's names (a 1-tuple; null for `@`) and whether it is `@.f`.
    ref names;
    bool via_this = false;
    // The recursion levels that jsonpath-ng's find of this Expression needs
    // above the filter's own find: the frames of Filter.find, of the
    // generator expressions and the Or and And finds it stands under, of
    // Expression.find and of its target's find.
    int levels = 0;
    int nesting = 0;  // the Ors and Ands it stands under
    // Where the field was found last (an index into a dict's entries; see
    // str_entry): only a guess, checked at every use, so any run may move it.
    mutable Py_ssize_t hint = 0;
};

// An operand of a Filter, an Or or an And: a condition or a group.
struct Operand {
    bool group = false;
    int index = 0;  // into the program's conditions or groups
};

// An Or or an And.
struct Group {
    ref node;          // the node, and its instance dict when compiled
    ref dict;
    ref list;          // its `operands` list, and the list's items when compiled
    ref items;
    bool any = false;  // Or: any operand holds; And: all of them
    std::vector<Operand> operands;
};

}  // namespace

struct FilterProgram {
    ref list;         // the Filter's `expressions` list (null while a plan read from its text has no nodes)
    ref expressions;  // the list's items when compiled
    std::vector<Condition> conditions;
    std::vector<Group> groups;
    std::vector<Operand> top;  // the Filter's expressions: all of them hold
    const Plan* read_by = nullptr;  // the plan read from a text that holds it, which makes its nodes
};

namespace {

// Programs let go, emptied, with the room of their lists: the next filters
// read or compiled take them, so that a new text's filter allocates nothing.
// At most `spare_bound`; only touched with the interpreter's lock held.
constexpr size_t spare_bound = 32;
FilterProgram* spare_programs[spare_bound];
size_t spare_count = 0;

// An empty program: a spare one, or a new one (null with MemoryError set).
FilterProgram* new_program() noexcept {
    if (spare_count > 0) {
        return spare_programs[--spare_count];
    }
    auto* program = new (std::nothrow) FilterProgram;
    if (program == nullptr) {
        PyErr_NoMemory();
    }
    return program;
}

}  // namespace

void FilterProgramDelete::operator()(const FilterProgram* program) const noexcept {
    auto* let_go = const_cast<FilterProgram*>(program);
    // (Releasing what it holds may run a finaliser, which may let other
    // programs go: this one is kept, or deleted, once it is empty.)
    let_go->conditions.clear();
    let_go->groups.clear();
    let_go->top.clear();
    let_go->list = ref();
    let_go->expressions = ref();
    let_go->read_by = nullptr;
    if (spare_count < spare_bound) {
        spare_programs[spare_count++] = let_go;
        return;
    }
    delete let_go;
}

namespace {

ref dict_of(PyObject* node) noexcept {
    ref dict = steal(PyObject_GenericGetDict(node, nullptr));
    if (!dict) {
        PyErr_Clear();
    }
    return dict;
}

ref item(PyObject* dict, const Name& name) noexcept {
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(dict, name.get(), &found) < 0) {
        PyErr_Clear();
    }
    return steal(found);
}

// A node of exactly class `which` with exactly `size` attributes, all named by exact strs.
ref plain_node(PyObject* node, Class which, Py_ssize_t size) noexcept {
    if (Py_TYPE(node) != env.cls[which]) {
        return {};
    }
    ref dict = dict_of(node);
    if (!dict || !PyDict_CheckExact(dict.get()) || PyDict_GET_SIZE(dict.get()) != size) {
        return {};
    }
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict.get(), &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return {};
        }
    }
    return dict;
}

// Fields('f'), exactly as the parser makes it: the name, or null.
ref single_field(PyObject* node, std::vector<std::pair<ref, ref>>& nodes) noexcept {
    ref dict = plain_node(node, c_fields, 2);
    ref fields = dict ? item(dict.get(), n_fields) : ref();
    ref wildcard = fields ? item(dict.get(), n_wildcard_use) : ref();
    if (!wildcard || wildcard.get() != Py_False || !PyTuple_CheckExact(fields.get()) ||
        PyTuple_GET_SIZE(fields.get()) != 1 || !PyUnicode_CheckExact(PyTuple_GET_ITEM(fields.get(), 0))) {
        return {};
    }
    nodes.emplace_back(borrow(node), std::move(dict));
    return borrow(PyTuple_GET_ITEM(fields.get(), 0));
}

bool this_node(PyObject* node, std::vector<std::pair<ref, ref>>& nodes) noexcept {
    ref dict = plain_node(node, c_this, 0);
    if (!dict) {
        return false;
    }
    nodes.emplace_back(borrow(node), std::move(dict));
    return true;
}

// The target: `@`, `f` or `@.f`. False when it is none of them.
bool read_target(PyObject* target, Condition& condition) noexcept {
    if (this_node(target, condition.nodes)) {
        return true;
    }
    if (Py_TYPE(target) == env.cls[c_child]) {
        ref dict = plain_node(target, c_child, 2);
        ref left = dict ? item(dict.get(), n_left) : ref();
        ref right = left ? item(dict.get(), n_right) : ref();
        if (!right) {
            return false;
        }
        condition.nodes.emplace_back(borrow(target), std::move(dict));
        if (!this_node(left.get(), condition.nodes)) {
            return false;
        }
        condition.field = single_field(right.get(), condition.nodes);
        condition.via_this = true;
        return bool(condition.field);
    }
    condition.field = single_field(target, condition.nodes);
    return bool(condition.field);
}

// Condition::levels, for a condition `nesting` Ors and Ands deep: This.find
// takes one level under Expression.find; Fields.find four (it wraps the
// datum, then makes the field's datum); Child.find one more than Fields.
int condition_levels(const Condition& condition, int nesting) noexcept {
    return (!condition.field ? 5 : condition.via_this ? 8 : 7) + 2 * nesting;
}

bool read_op(PyObject* op, Op& kind) noexcept {
    if (op == Py_None) {
        kind = Op::exists;
        return true;
    }
    if (!PyUnicode_CheckExact(op)) {
        return false;
    }
    // The operators as the extended lexer gives them, by identity first.
    const std::pair<const Name*, Op> given[] = {{&ext::n_eq2, Op::eq}, {&ext::n_eq, Op::eq}, {&ext::n_ne, Op::ne},
                                                {&ext::n_lt, Op::lt},  {&ext::n_le, Op::le}, {&ext::n_gt, Op::gt},
                                                {&ext::n_ge, Op::ge},  {&ext::n_bang, Op::not_}};
    for (const auto& [name, value] : given) {
        if (op == name->get()) {
            kind = value;
            return true;
        }
    }
    constexpr std::pair<const char*, Op> names[] = {{"!", Op::not_}, {"==", Op::eq}, {"=", Op::eq}, {"!=", Op::ne},
                                                    {"<", Op::lt},   {"<=", Op::le}, {">", Op::gt}, {">=", Op::ge}};
    for (const auto& [name, value] : names) {
        if (PyUnicode_CompareWithASCIIString(op, name) == 0) {
            kind = value;
            return true;
        }
    }
    return false;
}

bool literal(PyObject* value) noexcept {
    return value == Py_None || PyBool_Check(value) || PyLong_CheckExact(value) || PyFloat_CheckExact(value) ||
           PyUnicode_CheckExact(value);
}

// One Expression, `nesting` Ors and Ands deep, or false.
bool read_condition(PyObject* expression, Condition& condition, int nesting) noexcept {
    if (Py_TYPE(expression) != ext_expression_type) {
        return false;
    }
    ref dict = dict_of(expression);
    if (!dict || !PyDict_CheckExact(dict.get()) || PyDict_GET_SIZE(dict.get()) != 3) {
        return false;
    }
    condition.target = item(dict.get(), n_target);
    condition.op = condition.target ? item(dict.get(), n_op) : ref();
    condition.value = condition.op ? item(dict.get(), n_value_attr) : ref();
    if (!condition.value || !read_op(condition.op.get(), condition.kind) || !literal(condition.value.get()) ||
        ((condition.kind == Op::exists || condition.kind == Op::not_) && condition.value.get() != Py_None)) {
        return false;
    }
    condition.expression = borrow(expression);
    condition.expression_dict = std::move(dict);
    if (!read_target(condition.target.get(), condition)) {
        return false;
    }
    condition.levels = condition_levels(condition, nesting);
    condition.nesting = nesting;
    return true;
}

// One operand, `nesting` Ors and Ands deep, added to `program` (an Or or
// an And with the operands under it). 1, 0 when it would not compile, -1
// with an exception set.
int read_operand(PyObject* node, FilterProgram& program, int nesting, Operand& operand) {
    PyTypeObject* type = Py_TYPE(node);
    if (type == ext_expression_type) {
        Condition condition;
        if (!read_condition(node, condition, nesting)) {
            return 0;
        }
        operand = {false, static_cast<int>(program.conditions.size())};
        program.conditions.push_back(std::move(condition));
        return 1;
    }
    if ((type != ext_or_type && type != ext_and_type) || nesting == max_nesting) {
        return 0;
    }
    ref dict = dict_of(node);
    ref list = dict && PyDict_CheckExact(dict.get()) && PyDict_GET_SIZE(dict.get()) == 1 ? item(dict.get(), n_operands)
                                                                                          : ref();
    if (!list || !PyList_CheckExact(list.get()) || PyList_GET_SIZE(list.get()) == 0) {
        return 0;
    }
    ref items = steal(PyList_AsTuple(list.get()));
    if (!items) {
        return -1;
    }
    int index = static_cast<int>(program.groups.size());
    program.groups.push_back({borrow(node), std::move(dict), std::move(list), borrow(items.get()), type == ext_or_type, {}});
    std::vector<Operand> operands;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
        int status = read_operand(PyTuple_GET_ITEM(items.get(), i), program, nesting + 1, operands.emplace_back());
        if (status <= 0) {
            return status;
        }
    }
    program.groups[static_cast<size_t>(index)].operands = std::move(operands);
    operand = {true, index};
    return 1;
}

bool attribute_is(PyObject* dict, const Name& name, PyObject* expected) noexcept {
    return item(dict, name).get() == expected;
}

// Whether `list` still holds the items of `tuple`.
bool same_items(PyObject* list, PyObject* tuple) noexcept {
    if (PyList_GET_SIZE(list) != PyTuple_GET_SIZE(tuple)) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i) {
        if (PyList_GET_ITEM(list, i) != PyTuple_GET_ITEM(tuple, i)) {
            return false;
        }
    }
    return true;
}

// `a <op> b` for two C numbers, as the comparison of their Python type gives it.
template <typename Number>
bool ordered(Op kind, Number a, Number b) noexcept {
    switch (kind) {
        case Op::eq: return a == b;
        case Op::ne: return a != b;
        case Op::lt: return a < b;
        case Op::le: return a <= b;
        case Op::gt: return a > b;
        default: return a >= b;
    }
}

// The equality-only meaning of the operator, given whether the two are equal.
bool equality_only(Op kind, bool equal) noexcept {
    switch (kind) {
        case Op::ne: return !equal;
        case Op::eq:
        case Op::le:
        case Op::ge: return equal;
        default: return false;
    }
}

bool number(PyObject* value) noexcept { return PyLong_CheckExact(value) || PyFloat_CheckExact(value); }

// A value whose comparisons run no Python code.
bool plain_value(PyObject* value) noexcept {
    PyTypeObject* type = Py_TYPE(value);
    return value == Py_None || type == &PyBool_Type || type == &PyLong_Type || type == &PyFloat_Type ||
           type == &PyUnicode_Type || type == &PyDict_Type || type == &PyList_Type || type == &PyTuple_Type;
}

// Whether two exact strs hold the same text (their hashes, where both are
// known, first).
inline bool same_text(PyObject* a, PyObject* b) noexcept {
    Py_hash_t x = reinterpret_cast<PyASCIIObject*>(a)->hash;
    Py_hash_t y = reinterpret_cast<PyASCIIObject*>(b)->hash;
    return (x == -1 || y == -1 || x == y) && PyUnicode_Compare(a, b) == 0;
}

// The layout of a dict's keys in CPython 3.13 (Include/internal/pycore_dict.h,
// struct _dictkeysobject) as far as str_entry reads it: the head, then the
// hash table of 2 ** log2_size indices taking 2 ** log2_index_bytes bytes,
// then the entries, in the order they were added.
static_assert(PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000, "the dict keys' layout of CPython 3.13");
struct DictKeysHead {
    Py_ssize_t refcnt;
    std::uint8_t log2_size;
    std::uint8_t log2_index_bytes;
    std::uint8_t kind;  // DICT_KEYS_UNICODE (1): exact str keys, values in the entries
    std::uint32_t version;
    Py_ssize_t usable;
    Py_ssize_t nentries;  // the entries used, the deleted ones among them (their key null)
};
static_assert(sizeof(DictKeysHead) == 4 * sizeof(Py_ssize_t), "dk_indices follows dk_nentries");
struct StrEntry {  // PyDictUnicodeEntry
    PyObject* key;
    PyObject* value;
};

// How many entries str_entry compares before it leaves the lookup to the dict.
constexpr Py_ssize_t scanned_entries = 16;

// `dict.get(name)` for an exact dict with a table of its own (not split)
// whose keys are all exact strs, read from its entries: the entry at `hint`
// first, then, in a dict of up to `scanned_entries` entries, each of them
// (`hint` moved to the one found). A str key equal to `name` is the one key
// the lookup would find, and comparing strs runs no code. 1 with `value`
// (borrowed), 0 when no key holds the name (every entry compared), 2 when
// the dict's own lookup must answer.
inline int str_entry(PyObject* dict, PyObject* name, Py_ssize_t& hint, PyObject*& value) noexcept {
    auto* object = reinterpret_cast<PyDictObject*>(dict);
    const auto* keys = reinterpret_cast<const DictKeysHead*>(object->ma_keys);
    if (object->ma_values != nullptr || keys->kind != 1) {
        return 2;
    }
    const auto* entries = reinterpret_cast<const StrEntry*>(reinterpret_cast<const char*>(keys + 1) +
                                                            (std::size_t{1} << keys->log2_index_bytes));
    Py_ssize_t count = keys->nentries;
    if (hint < count) {
        PyObject* key = entries[hint].key;
        if (key == name || (key != nullptr && same_text(key, name))) {
            value = entries[hint].value;
            return 1;
        }
    }
    if (count > scanned_entries) {
        return 2;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* key = entries[i].key;
        if (key == name || (key != nullptr && same_text(key, name))) {
            hint = i;
            value = entries[i].value;
            return 1;
        }
    }
    return 0;
}

// The levels a filter's decisions are made under: the thread's state, and
// the recursion levels left when the filter started (see each_kept).
struct Depth {
    PyThreadState* state;
    int left;
};

// The decisions take levels of the thread's recursion count for the user
// code they run, at every candidate, without asking for the thread state
// again.
struct Shift : LevelsHeld {
    Shift(const Depth& depth, int taken) noexcept : LevelsHeld(depth.state, taken) {}
};

int is_instance(PyObject* value, PyTypeObject* type) noexcept {
    return PyObject_IsInstance(value, reinterpret_cast<PyObject*>(type));
}

// The truth of `value <op> literal` as Python's comparison gives it: no
// identity shortcut (a NaN is not equal to itself). 1, 0, or -1.
int compare_truth(PyObject* value, PyObject* literal, int op) noexcept {
    ref result = steal(PyObject_RichCompare(value, literal, op));
    return result ? PyObject_IsTrue(result.get()) : -1;
}

int rich_op(Op kind) noexcept {
    return kind == Op::eq ? Py_EQ : kind == Op::ne ? Py_NE : kind == Op::lt ? Py_LT : kind == Op::le ? Py_LE : kind == Op::gt ? Py_GT : Py_GE;
}

// _equal(value, literal) for a literal that is neither a bool nor None, as
// jsonpath-ng runs it: the same isinstance checks and the same comparison, in
// order. 1, 0, or -1.
int equal_other(PyObject* value, PyObject* literal) noexcept {
    int is = is_instance(value, &PyBool_Type);
    if (is != 0) {
        return is < 0 ? -1 : 0;  // `value is not literal`: a literal that is no bool is never it
    }
    // `isinstance(value, list) and isinstance(literal, list)`, then the same
    // for dict: a literal is neither, so only the checks of the value count.
    if (is_instance(value, &PyList_Type) < 0 || is_instance(value, &PyDict_Type) < 0) {
        return -1;
    }
    // `isinstance(value, (list, dict))`
    is = is_instance(value, &PyList_Type);
    if (is == 0) {
        is = is_instance(value, &PyDict_Type);
    }
    if (is != 0) {
        return is < 0 ? -1 : 0;
    }
    int differ = compare_truth(value, literal, Py_NE);
    return differ < 0 ? -1 : !differ;
}

// Expression.find's comparison of a found `value` that is not a plain one
// with the literal, as jsonpath-ng's code runs it on the value already found:
// the same isinstance checks and comparisons, in the same order, each at the
// recursion depth of the jsonpath-ng function that makes it (Filter.find and
// its generator expression, the Or and And finds and theirs, then
// Expression.find, _compare, and _is_number or _equal). 1, 0, or -1.
int decide_other(const Condition& condition, PyObject* value, const Depth& depth) noexcept {
    PyObject* literal = condition.value.get();
    Op kind = condition.kind;
    if (literal == Py_None) {
        return equality_only(kind, value == Py_None);  // `value is None`
    }
    Shift in_find(depth, 3 + 2 * condition.nesting);
    int is = is_instance(value, &PyBool_Type);
    if (is < 0) {
        return -1;
    }
    if (is || PyBool_Check(literal)) {
        return equality_only(kind, value == literal);
    }
    ref result;       // OPERATOR_MAP[op](value, literal), for two numbers or two strs
    int matched = 0;  // _equal(value, literal), for any other pair
    {
        Shift in_compare(depth, 1);
        int number_value;
        {
            // _is_number(value): isinstance(value, (int, float)) and not isinstance(value, bool)
            Shift in_is_number(depth, 1);
            number_value = is_instance(value, &PyLong_Type);
            if (number_value == 0) {
                number_value = is_instance(value, &PyFloat_Type);
            }
            if (number_value > 0) {
                int boolean = is_instance(value, &PyBool_Type);
                number_value = boolean < 0 ? -1 : !boolean;
            }
            if (number_value < 0) {
                return -1;
            }
        }
        bool ordered = number_value && number(literal);
        if (!ordered) {
            is = is_instance(value, &PyUnicode_Type);
            if (is < 0) {
                return -1;
            }
            ordered = is && PyUnicode_CheckExact(literal);
        }
        if (ordered) {
            result = steal(PyObject_RichCompare(value, literal, rich_op(kind)));
            if (!result) {
                return -1;
            }
        } else {
            Shift in_equal(depth, 1);
            matched = equal_other(value, literal);
            if (matched < 0) {
                return -1;
            }
        }
    }
    if (result) {
        return PyObject_IsTrue(result.get());  // `if matched:` in Expression.find
    }
    return equality_only(kind, matched == 1);
}

// Expression.find's comparison of the target's plain `value` (found) with
// the literal, once the operator is a comparison: no Python code runs. 1, 0,
// or -1 (a comparison of big ints or strs that failed).
[[gnu::always_inline]] inline int compare_plain(const Condition& condition, PyObject* value) noexcept {
    PyObject* literal = condition.value.get();
    if (literal == Py_None) {
        return equality_only(condition.kind, value == Py_None);
    }
    if (PyBool_Check(value) || PyBool_Check(literal)) {
        return equality_only(condition.kind, value == literal);
    }
    if (PyLong_CheckExact(value) && PyLong_CheckExact(literal) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(value)) &&
        PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(literal))) {
        // Two small ints, compared as int's own comparison does.
        return ordered(condition.kind, PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(value)),
                       PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(literal)));
    }
    if (PyFloat_CheckExact(value) && PyFloat_CheckExact(literal)) {
        // Two floats, compared as float's own comparison does (a NaN is unequal to itself).
        return ordered(condition.kind, PyFloat_AS_DOUBLE(value), PyFloat_AS_DOUBLE(literal));
    }
    if (PyUnicode_CheckExact(value) && PyUnicode_CheckExact(literal) && (condition.kind == Op::eq || condition.kind == Op::ne)) {
        // Two strs, equal or not: their text compared, as str's own == does.
        return equality_only(condition.kind, value == literal || same_text(value, literal));
    }
    if ((number(value) && number(literal)) || (PyUnicode_CheckExact(value) && PyUnicode_CheckExact(literal))) {
        // Exact ints, floats and strs: their comparisons run no Python code,
        // but the identity shortcut of PyObject_RichCompareBool would make a
        // NaN equal to itself.
        return compare_truth(value, literal, rich_op(condition.kind));
    }
    return equality_only(condition.kind, false);
}

// What the operator makes of the target's value: `found` (borrowed), or
// null for nothing found. 1, 0, or -1; 2 when `found` is no plain value,
// which decide_other compares.
[[gnu::always_inline]] inline int decide_found(const Condition& condition, PyObject* found) noexcept {
    switch (condition.kind) {
        case Op::not_: return found ? 0 : 1;
        case Op::exists: return found ? 1 : 0;
        default: break;
    }
    if (!found) {
        return condition.kind == Op::ne ? 1 : 0;
    }
    PyObject* literal = condition.value.get();
    if (Py_TYPE(found) == &PyLong_Type && Py_TYPE(literal) == &PyLong_Type &&
        PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(found)) &&
        PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(literal))) {
        // (compare_plain's own answer for two small ints, asked first)
        return ordered(condition.kind, PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(found)),
                       PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(literal)));
    }
    return plain_value(found) ? compare_plain(condition, found) : 2;
}

// Expression.find(candidate) is non-empty, for a plain candidate: 1, 0, or -1.
int decide(const Condition& condition, PyObject* candidate, const Depth& depth) noexcept {
    if (depth.left < condition.levels) [[unlikely]] {
        raise_recursion();
        return -1;
    }
    ref found;  // the target's value, or null for nothing found
    if (!condition.field) {
        found = borrow(candidate);
    } else if (Py_TYPE(candidate) == &PyDict_Type) {
        int status;
        {
            // the lookup is made in get_field_datum, a level above the datum it makes
            Shift in_lookup(depth, condition.levels - 1);
            status = field_get(candidate, condition.field.get(), found);
        }
        if (status < 0) {
            return -1;
        }
        if (status == 0) {
            found = ref();
        }
    }
    int decided = decide_found(condition, found.get());
    return decided == 2 ? decide_other(condition, found.get(), depth) : decided;
}

// decide, for any candidate, where that is a plain one, its field is found
// with no Python code run and the field's value is plain: the same answer,
// with no reference taken and no level of the recursion count moved (nothing
// runs that could see either). 1, 0, -1, or 2 when the candidate goes as
// keeps sends it, or decide must answer (nothing done either way).
[[gnu::always_inline]] inline int decide_quick(const Condition& condition, PyObject* candidate, const Depth& depth) noexcept {
    if (depth.left < condition.levels) [[unlikely]] {
        return 2;
    }
    PyObject* found = nullptr;
    if (!condition.field) {
        if (!plain_value(candidate)) {
            return 2;
        }
        found = candidate;
    } else if (Py_TYPE(candidate) == &PyDict_Type) {
        int status = str_entry(candidate, condition.field.get(), condition.hint, found);
        if (status == 2) {
            return 2;
        }
        if (status == 0 || found == env.not_set) {
            found = nullptr;
        }
    } else if (!plain_value(candidate)) {
        return 2;
    }
    return decide_found(condition, found);
}

// any (an Or) or all (an And, or the Filter's expressions) of the
// operands' finds, for a plain candidate: 1, 0, or -1 with an exception set.
int holds(const FilterProgram& program, const std::vector<Operand>& operands, bool any, PyObject* candidate,
          const Depth& depth) noexcept {
    for (const Operand& operand : operands) {
        const Group* group = operand.group ? &program.groups[static_cast<size_t>(operand.index)] : nullptr;
        int decided;
        if (group) {
            decided = holds(program, group->operands, group->any, candidate, depth);
        } else {
            const Condition& condition = program.conditions[static_cast<size_t>(operand.index)];
            decided = decide_quick(condition, candidate, depth);
            if (decided == 2) {
                decided = decide(condition, candidate, depth);
            }
        }
        if (decided < 0 || (decided == 1) == any) {
            return decided;
        }
    }
    return any ? 0 : 1;
}

// decide_quick for a condition that compares a field with the small int
// `number` (its literal): a field that holds a small int too is compared at
// once, as decide_found compares the two first.
[[gnu::always_inline]] inline int decide_number(const Condition& condition, PyObject* candidate, long long number,
                                                const Depth& depth) noexcept {
    if (Py_TYPE(candidate) == &PyDict_Type) {
        PyObject* found = nullptr;
        if (str_entry(candidate, condition.field.get(), condition.hint, found) == 1 && Py_TYPE(found) == &PyLong_Type &&
            PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(found))) {
            return ordered(condition.kind, static_cast<long long>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(found))),
                           number);
        }
    }
    return decide_quick(condition, candidate, depth);
}

// Whether the condition compares a field with a small int, and that int.
bool compares_number(const Condition* condition, const Depth& depth, long long& number) noexcept {
    if (condition == nullptr || !condition->field || condition->kind < Op::eq || depth.left < condition->levels) {
        return false;
    }
    PyObject* literal = condition->value.get();
    if (Py_TYPE(literal) != &PyLong_Type || !PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(literal))) {
        return false;
    }
    number = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(literal));
    return true;
}

// The Filter's one expression, when it has one and that is a condition.
const Condition* only_condition(const FilterProgram& program) noexcept {
    return program.top.size() == 1 && !program.top[0].group ? &program.conditions[static_cast<size_t>(program.top[0].index)]
                                                            : nullptr;
}

// all(e.find(candidate) for e in expressions): 1, 0, or -1.
int keeps(const FilterProgram& program, PyObject* candidate, const Depth& depth) noexcept {
    if (plain_value(candidate)) {
        if (const Condition* only = only_condition(program)) {
            int decided = decide_quick(*only, candidate, depth);
            return decided == 2 ? decide(*only, candidate, depth) : decided;
        }
        return holds(program, program.top, false, candidate, depth);
    }
    // A candidate of another kind (a subclass, any other object) is decided
    // by the expressions' own find, before any of its fields is looked up:
    // user code runs as often as in jsonpath-ng's filter, no more.
    if (!program.list && make_nodes(*program.read_by) < 0) {
        return -1;
    }
    Level in_filter(2, 2);  // Filter.find, and the generator expression that calls each find
    if (!in_filter.ok()) {
        return -1;
    }
    PyObject* list = program.list.get();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        ref expression = borrow(PyList_GET_ITEM(list, i));
        ref found = call_method(expression.get(), n_find, candidate);
        int truth = found ? PyObject_IsTrue(found.get()) : -1;
        if (truth <= 0) {
            return truth;
        }
    }
    return 1;
}

}  // namespace

int load_filters() noexcept { return intern({&n_expressions, &n_operands, &n_target, &n_op, &n_value_attr}); }

int compile_filter(Step& step, PyObject* node) noexcept {
    if (ext_filter_type == nullptr || Py_TYPE(node) != ext_filter_type) {
        return 0;
    }
    ref dict = dict_of(node);
    if (!dict || !PyDict_CheckExact(dict.get()) || PyDict_GET_SIZE(dict.get()) != 1) {
        return 0;
    }
    ref expressions = item(dict.get(), n_expressions);
    if (!expressions || !PyList_CheckExact(expressions.get()) || PyList_GET_SIZE(expressions.get()) == 0) {
        return 0;
    }
    std::unique_ptr<FilterProgram, FilterProgramDelete> program(new_program());
    if (!program) {
        return -1;
    }
    // The items are kept as a tuple: the list may change, which filter_current sees.
    program->expressions = steal(PyList_AsTuple(expressions.get()));
    if (!program->expressions) {
        return -1;
    }
    try {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(program->expressions.get()); ++i) {
            int status = read_operand(PyTuple_GET_ITEM(program->expressions.get(), i), *program, 0,
                                      program->top.emplace_back());
            if (status <= 0) {
                return status;
            }
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
    program->list = borrow(expressions.get());
    step.kind = Kind::filter;
    step.keys = std::move(expressions);
    step.dict = std::move(dict);
    step.dict_size = 1;
    step.filter = std::move(program);
    return 1;
}

namespace {

// One operand as read, `nesting` Ors and Ands deep, added to `program` in
// the order read_operand adds the operands of the nodes made of it. 1, or 0
// when it would not compile.
int add_read(FilterProgram& program, std::vector<ReadCondition>& conditions, const std::vector<ReadGroup>& groups,
             ReadOperand read, int nesting, Operand& operand) {
    if (!read.group) {
        ReadCondition& each = conditions[static_cast<size_t>(read.index)];
        Condition condition;
        if (!each.op || !read_op(each.op.get(), condition.kind) || !literal(each.value.get()) ||
            ((condition.kind == Op::exists || condition.kind == Op::not_) && each.value.get() != Py_None)) {
            return 0;
        }
        condition.op = std::move(each.op);
        condition.value = std::move(each.value);
        if (each.names) {
            condition.field = borrow(PyTuple_GET_ITEM(each.names.get(), 0));
        }
        condition.names = std::move(each.names);
        condition.via_this = each.via_this;
        condition.levels = condition_levels(condition, nesting);
        condition.nesting = nesting;
        operand = {false, static_cast<int>(program.conditions.size())};
        program.conditions.push_back(std::move(condition));
        return 1;
    }
    const ReadGroup& group = groups[static_cast<size_t>(read.index)];
    if (nesting == max_nesting || group.operands.empty()) {
        return 0;
    }
    int index = static_cast<int>(program.groups.size());
    program.groups.emplace_back().any = group.any;
    std::vector<Operand> operands;
    for (ReadOperand each : group.operands) {
        if (add_read(program, conditions, groups, each, nesting + 1, operands.emplace_back()) == 0) {
            return 0;
        }
    }
    program.groups[static_cast<size_t>(index)].operands = std::move(operands);
    operand = {true, index};
    return 1;
}

}  // namespace

int read_filter(Step& step, std::vector<ReadCondition>& conditions, const std::vector<ReadGroup>& groups,
                const ReadOperand* top, size_t count) noexcept {
    std::unique_ptr<FilterProgram, FilterProgramDelete> program(new_program());
    if (!program) {
        return -1;
    }
    try {
        for (size_t i = 0; i < count; ++i) {
            if (add_read(*program, conditions, groups, top[i], 0, program->top.emplace_back()) == 0) {
                return 0;
            }
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
    if (program->top.empty()) {
        return 0;
    }
    step.kind = Kind::filter;
    step.filter = std::move(program);
    return 1;
}

void filter_read_into(Step& step, const Plan& plan) noexcept {
    const_cast<FilterProgram&>(*step.filter).read_by = &plan;
}

namespace {

ref operand_nodes(const FilterProgram& program, const std::vector<Operand>& operands) noexcept;

// Expression(target, op, value), each target `@` (This()), `f`
// (Fields('f')) or `@.f`; or Or(operands) or And(operands).
ref operand_node(const FilterProgram& program, Operand operand) noexcept {
    if (operand.group) {
        const Group& group = program.groups[static_cast<size_t>(operand.index)];
        ref list = operand_nodes(program, group.operands);
        return list ? reading::new_instance(group.any ? ext_or_type : ext_and_type, {{n_operands, list.get()}}) : ref();
    }
    const Condition& condition = program.conditions[static_cast<size_t>(operand.index)];
    ref target;
    if (!condition.names) {
        target = reading::new_node(Node::this_);
    } else {
        ref fields = reading::fields_node(condition.names.get());
        ref at = fields && condition.via_this ? reading::new_node(Node::this_) : ref();
        target = !condition.via_this ? std::move(fields)
                 : at                ? reading::binary(Node::child, at.get(), fields.get())
                                     : ref();
    }
    return target ? reading::new_instance(ext_expression_type, {{n_target, target.get()},
                                                                {n_op, condition.op.get()},
                                                                {n_value_attr, condition.value.get()}})
                  : ref();
}

// A new list of the operands' nodes.
ref operand_nodes(const FilterProgram& program, const std::vector<Operand>& operands) noexcept {
    ref list = steal(PyList_New(static_cast<Py_ssize_t>(operands.size())));
    for (size_t i = 0; list && i < operands.size(); ++i) {
        ref node = operand_node(program, operands[i]);
        if (!node) {
            return {};
        }
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), node.release());
    }
    return list;
}

}  // namespace

// Filter([...]) as the extended reader builds it.
ref filter_node(const Step& step) noexcept {
    ref list = operand_nodes(*step.filter, step.filter->top);
    return list ? reading::new_instance(ext_filter_type, {{n_expressions, list.get()}}) : ref();
}

bool filter_same_shape(const Step& step, const Step& compiled) noexcept {
    const FilterProgram& a = *step.filter;
    const FilterProgram& b = *compiled.filter;
    auto same = [](const std::vector<Operand>& x, const std::vector<Operand>& y) noexcept {
        return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                          [](Operand l, Operand r) noexcept { return l.group == r.group && l.index == r.index; });
    };
    if (a.conditions.size() != b.conditions.size() || a.groups.size() != b.groups.size() || !same(a.top, b.top)) {
        return false;
    }
    for (size_t i = 0; i < a.groups.size(); ++i) {
        if (a.groups[i].any != b.groups[i].any || !same(a.groups[i].operands, b.groups[i].operands)) {
            return false;
        }
    }
    return true;
}

namespace {

// Moves `members` of each item of `from` into the item of `into` at the same place.
template <class Item, class... Members>
void take_members(std::vector<Item>& into, std::vector<Item>& from, Members... members) noexcept {
    for (size_t i = 0; i < into.size(); ++i) {
        ((into[i].*members = std::move(from[i].*members)), ...);
    }
}

}  // namespace

void filter_nodes_from(Step& step, Step& compiled) noexcept {
    auto& program = const_cast<FilterProgram&>(*step.filter);
    auto& from = const_cast<FilterProgram&>(*compiled.filter);
    step.keys = compiled.keys;
    program.list = from.list;
    program.expressions = from.expressions;
    take_members(program.conditions, from.conditions, &Condition::expression, &Condition::expression_dict,
                 &Condition::target, &Condition::nodes);
    take_members(program.groups, from.groups, &Group::node, &Group::dict, &Group::list, &Group::items);
}

bool filter_current(const Step& step) noexcept {
    const FilterProgram& program = *step.filter;
    PyObject* list = step.keys.get();
    if (!attribute_is(step.dict.get(), n_expressions, list) || !same_items(list, program.expressions.get())) {
        return false;
    }
    for (const Group& group : program.groups) {
        PyObject* dict = group.dict.get();
        if (Py_TYPE(group.node.get()) != (group.any ? ext_or_type : ext_and_type) ||
            dict_of(group.node.get()).get() != dict || PyDict_GET_SIZE(dict) != 1 ||
            !attribute_is(dict, n_operands, group.list.get()) || !same_items(group.list.get(), group.items.get())) {
            return false;
        }
    }
    for (const Condition& condition : program.conditions) {
        PyObject* dict = condition.expression_dict.get();
        if (Py_TYPE(condition.expression.get()) != ext_expression_type ||
            dict_of(condition.expression.get()).get() != dict || PyDict_GET_SIZE(dict) != 3 ||
            !attribute_is(dict, n_target, condition.target.get()) || !attribute_is(dict, n_op, condition.op.get()) ||
            !attribute_is(dict, n_value_attr, condition.value.get())) {
            return false;
        }
        // The target's nodes: the same objects, with the same instance dicts, read as compiled.
        Condition again;
        if (!read_target(condition.target.get(), again) || again.field.get() != condition.field.get() ||
            again.nodes.size() != condition.nodes.size()) {
            return false;
        }
        for (size_t i = 0; i < again.nodes.size(); ++i) {
            if (again.nodes[i].first.get() != condition.nodes[i].first.get() ||
                again.nodes[i].second.get() != condition.nodes[i].second.get()) {
                return false;
            }
        }
    }
    return true;
}

int traverse_filter(const Step& step, visitproc visit, void* arg) noexcept {
    Py_VISIT(step.keys.get());
    Py_VISIT(step.filter->list.get());
    Py_VISIT(step.filter->expressions.get());
    for (const Group& group : step.filter->groups) {
        Py_VISIT(group.node.get());
        Py_VISIT(group.dict.get());
        Py_VISIT(group.list.get());
        Py_VISIT(group.items.get());
    }
    for (const Condition& condition : step.filter->conditions) {
        Py_VISIT(condition.expression.get());
        Py_VISIT(condition.expression_dict.get());
        Py_VISIT(condition.target.get());
        Py_VISIT(condition.op.get());
        Py_VISIT(condition.value.get());
        Py_VISIT(condition.field.get());
        for (const auto& [node, dict] : condition.nodes) {
            Py_VISIT(node.get());
            Py_VISIT(dict.get());
        }
    }
    return 0;
}

namespace {

// The candidates of `container` (a plain value) that the conditions keep, in
// order: `kept(key, i, value)` for each (`key` the dict member's key, or
// null for the list element `i`; both borrowed, held for the call). 0, or
// -1 with an exception set.
template <class Kept>
int each_kept(const FilterProgram& program, PyObject* container, Kept kept) noexcept {
    bool is_dict = Py_TYPE(container) == &PyDict_Type;
    if (!is_dict && Py_TYPE(container) != &PyList_Type) {
        return 0;  // neither a dict nor a list: nothing
    }
    // The same for every candidate: any Python code that runs in the loop has returned.
    PyThreadState* state = PyThreadState_GetUnchecked();
    const Depth depth{state, state->py_recursion_remaining};
    // A filter of one condition decides a plain candidate at once where that
    // runs no code (decide_quick); a candidate left out is no longer held then.
    const Condition* only = only_condition(program);
    auto quick = [&](PyObject* candidate) noexcept {
        return only != nullptr ? decide_quick(*only, candidate, depth) : 2;
    };
    if (is_dict) {
        // `for key, value in container.items()`: a change to the dict, of its
        // size or of its keys, raises at the next member, as the iterator does.
        return each_dict_item(container, [&](PyObject* key, PyObject* value) {
            int keep = quick(value);
            if (keep == 0) {
                return 0;
            }
            ref hold_key = borrow(key);
            ref hold_value = borrow(value);
            if (keep == 2) {
                keep = keeps(program, value, depth);
            }
            return keep < 0 || (keep > 0 && kept(key, 0, value) < 0) ? -1 : 0;
        });
    }
    long long number = 0;
    bool by_number = compares_number(only, depth, number);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(container); ++i) {
        PyObject* candidate = PyList_GET_ITEM(container, i);
        int keep = by_number ? decide_number(*only, candidate, number, depth) : quick(candidate);
        if (keep != 0) {
            ref value = borrow(candidate);
            if (keep == 2) {
                keep = keeps(program, value.get(), depth);
            }
            if (keep < 0 || (keep > 0 && kept(nullptr, i, value.get()) < 0)) {
                return -1;
            }
        }
        if (pace() < 0) {
            return -1;
        }
    }
    return 0;
}

}  // namespace

int run_filter(const Step& step, const Input& in, Matches& out) noexcept {
    if (!ext_filters_ready()) {
        return run_python_named(step, n_find, in.arg, out);
    }
    Context context{in, {}};
    return each_kept(*step.filter, in.value, [&](PyObject* key, Py_ssize_t i, PyObject* value) {
        PyObject* ctx = context.get();
        ref path = ctx ? (key ? make_fields_path_for_key(key) : make_index_path_for(i)) : ref();
        return append_datum(out, value, path.get(), ctx);
    });
}

int filter_kept(const Step& step, PyObject* container, Kept kept, void* into) noexcept {
    if (!ext_filters_ready()) {
        return 2;
    }
    return each_kept(*step.filter, container,
                     [&](PyObject* key, Py_ssize_t i, PyObject* value) { return kept(into, key, i, value); });
}

}  // namespace orvel::paths

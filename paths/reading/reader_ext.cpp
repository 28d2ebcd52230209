// The extended reader's reductions: texts of jsonpath-ng's extended grammar
// read into its nodes, as ExtendedJsonPathParser reads them, from the tokens
// of the extended lexer (lexer_ext.cpp) and the LR driver of lr.hpp running
// jsonpath-ng's own extended table (jsonpath_ng._ply_tables.ext_parser_table).
//
// The productions are reduced as ExtendedJsonPathParser's `p_*` functions
// reduce them: the base grammar's by the base reader (base.cpp), Child,
// Fields, Index, Root, This and Descendants built as it builds them, and the
// extended nodes (Expression, Filter, And, Or, Operation, Len, Keys, Path,
// SortedThis) made by calling jsonpath-ng's classes with the arguments the
// `p_*` functions give them.
//
// Declined (no exception; the pool reads the text): every lexing or parse
// error; whatever warns while jsonpath-ng reads it (`|`, `&`, a comparison
// with an unquoted word); `=~` with a query; the named operators other than
// this, parent, len, keys, path and sorted; what the lexer declines. A text
// is read once without calling any of jsonpath-ng's classes, then, only if
// it reads to the end and called one, again with the calls: so what is
// declined is declined before any __init__ has run.
#include "ext.hpp"
#include "filter.hpp"
#include "lr.hpp"
#include "parser.hpp"
#include "plan.hpp"
#include "reading.hpp"
#include "trust.hpp"

#include "names.hpp"

#include <array>
#include <cstring>
#include <utility>

namespace orvel::paths {
namespace ext {

// The productions of jsonpath-ng 1.18's extended grammar, by the text PLY
// gives them, with what their functions do: those it adds or reduces in its
// own way; the others are the base grammar's (reading::base_productions).
constexpr lr::ProdSpec prod_specs[] = {
    {"jsonpath -> NUMBER operator NUMBER", "p_jsonpath_operator_jsonpath", e_operation},
    {"jsonpath -> FLOAT operator FLOAT", "p_jsonpath_operator_jsonpath", e_operation},
    {"jsonpath -> ID operator ID", "p_jsonpath_operator_jsonpath", e_operation},
    {"jsonpath -> NUMBER operator jsonpath", "p_jsonpath_operator_jsonpath", e_operation},
    {"jsonpath -> FLOAT operator jsonpath", "p_jsonpath_operator_jsonpath", e_operation},
    {"jsonpath -> jsonpath operator NUMBER", "p_jsonpath_operator_jsonpath", e_operation},
    {"jsonpath -> jsonpath operator FLOAT", "p_jsonpath_operator_jsonpath", e_operation},
    {"jsonpath -> jsonpath operator jsonpath", "p_jsonpath_operator_jsonpath", e_operation},
    {"operator -> +", "p_operator", e_operator},
    {"operator -> -", "p_operator", e_operator},
    {"operator -> *", "p_operator", e_operator},
    {"operator -> /", "p_operator", e_operator},
    {"jsonpath -> NAMED_OPERATOR", "p_jsonpath_named_operator", e_named},
    {"expression -> jsonpath", "p_expression", e_expression},
    {"expression -> jsonpath FILTER_OP ID", "p_expression", e_compare_id},
    {"expression -> jsonpath FILTER_OP FLOAT", "p_expression", e_compare_float},
    {"expression -> jsonpath FILTER_OP NUMBER", "p_expression", e_compare_number},
    {"expression -> jsonpath FILTER_OP BOOL", "p_expression", e_compare_bool},
    {"expression -> jsonpath FILTER_OP NULL", "p_expression", e_compare_null},
    {"expression -> jsonpath FILTER_OP singular_query", "p_expression", e_compare_query},
    {"singular_query -> @", "p_singular_query_identifier", e_query_this},
    {"singular_query -> $", "p_singular_query_identifier", e_query_root},
    {"singular_query -> singular_query . singular_name", "p_singular_query_name", e_query_name},
    {"singular_query -> singular_query [ ID ]", "p_singular_query_bracketed_name", e_query_bracket_name},
    {"singular_query -> singular_query [ NUMBER ]", "p_singular_query_index", e_query_index},
    {"singular_name -> ID", "p_singular_name", e_name_id},
    {"singular_name -> NULL", "p_singular_name", e_name_null},
    {"singular_name -> BOOL", "p_singular_name", e_name_bool},
    {"fields -> NULL", "p_fields_null", e_fields_null},
    {"fields -> BOOL", "p_fields_bool", e_fields_bool},
    {"expression -> ! jsonpath", "p_expression_not", e_not},
    {"expressions -> and_expressions", "p_expressions_and_expressions", e_same},
    {"expressions -> expressions OR and_expressions", "p_expressions_or", e_or},
    {"and_expressions -> operand", "p_and_expressions_operand", e_same},
    {"and_expressions -> and_expressions AND operand", "p_and_expressions_and", e_and},
    {"and_expressions -> and_expressions & operand", "p_and_expressions_ampersand", code(Act::decline)},
    {"operand -> expression", "p_operand_expression", e_one},
    {"operand -> ( expressions )", "p_operand_parens", code(Act::parens)},
    {"filter -> ? expressions", "p_filter", e_filter},
    {"jsonpath -> jsonpath [ filter ]", "p_jsonpath_filter", code(Act::child_slice)},
    {"jsonpath -> jsonpath DOUBLEDOT [ filter ]", "p_jsonpath_descendant_filter", e_descendant_filter},
    {"sort -> SORT_DIRECTION jsonpath", "p_sort", e_sort},
    {"sorts -> sort", "p_sorts_sort", e_one},
    {"sorts -> sorts sorts", "p_sorts_comma", e_sorts},
    {"jsonpath -> jsonpath [ sorts ]", "p_jsonpath_sort", e_sorted},
    {"jsonpath -> @", "p_jsonpath_this", e_this},
};

const lr::Grammar grammar{term_names, nonterm_names, prod_specs, reading::base_productions()};

lr::Table<term_count, nonterm_count> table;
bool ready = false;  // set up, the checks passed

PyObject* classes[cls_count] = {};

Name n_fields_attr{"fields"};
Name n_operands{"operands"};
Name n_extend{"extend"};
Name n_null{"null"};
Name n_true{"true"};
Name n_false{"false"};
Name n_bang{"!"};
Name n_match{"=~"};
Name n_eq2{"=="};
Name n_eq{"="};
Name n_le{"<="};
Name n_ge{">="};
Name n_ne{"!="};
Name n_lt{"<"};
Name n_gt{">"};
Name n_plus{"+"};
Name n_minus{"-"};
Name n_times{"*"};

}  // namespace ext

namespace {

using namespace ext;

// ---------------------------------------------------------------------------
// The productions.

// [items...]
template <class... Items>
ref list_of(Items... items) noexcept {
    PyObject* all[] = {items...};
    ref list = steal(PyList_New(sizeof...(items)));
    for (std::size_t i = 0; list && i < sizeof...(items); ++i) {
        PyList_SET_ITEM(list.get(), i, Py_NewRef(all[i]));
    }
    return list;
}

// While a text is read the first time (read_ext_native), no class of
// jsonpath-ng's is called: each call is stood in for by None, and noted. A
// text the reader would decline part way is then declined before any of
// their __init__ (which the caller may have replaced) has run, so that
// jsonpath-ng's parser, which reads it next, runs each of them once. None
// stands in safely: the reductions only store what they are given, and ask
// it isinstance (false for None, running no code).
bool dry = false;
bool stood_in = false;

template <class... Args>
ref make(Cls cls, Args... args) noexcept {
    if (dry) {
        stood_in = true;
        return borrow(Py_None);
    }
    return call(classes[cls], args...);
}


Name n_target{"target"}, n_op{"op"}, n_value_attr{"value"}, n_expressions{"expressions"};

// Filter and Expression define no attribute of the names their __init__
// sets (checked at set-up; the classes are watched).
bool attrs_plain = false;

// Whether `cls` is the class the native filters checked as jsonpath-ng's own
// plain class (parser_ext.cpp), so that its __init__ is known: the reader
// then builds the node as __init__ would, without running it.

}  // namespace

namespace ext {

bool checked(Cls cls, PyTypeObject* type) noexcept {
    return attrs_plain && type != nullptr && classes[cls] == reinterpret_cast<PyObject*>(type);
}

}  // namespace ext

namespace {

using namespace ext;


// Expression(target, op, value): __init__ sets target, op, value.
ref make_expression(PyObject* target, PyObject* op, PyObject* value) noexcept {
    if (!checked(expression_cls, ext_expression_type)) {
        return make(expression_cls, target, op, value);
    }
    return reading::new_instance(ext_expression_type, {{n_target, target}, {n_op, op}, {n_value_attr, value}});
}

// Filter(expressions): __init__ sets expressions = list(expressions), and
// warns when that is empty (left to __init__ itself).
ref make_filter(PyObject* expressions) noexcept {
    if (!checked(filter_cls, ext_filter_type) || !PyList_CheckExact(expressions) || PyList_GET_SIZE(expressions) == 0) {
        return make(filter_cls, expressions);
    }
    ref list = steal(PyList_GetSlice(expressions, 0, PyList_GET_SIZE(expressions)));
    return list ? reading::new_instance(ext_filter_type, {{n_expressions, list.get()}}) : ref();
}

// An operand of p_jsonpath_operator_jsonpath: a NUMBER, a FLOAT, an ID's
// name, or a node, a Fields of one name standing for that name.
ref operand(const lr::Sym& sym) noexcept {
    if (!sym.obj) {
        return steal(PyLong_FromLongLong(sym.number));
    }
    if (PyTuple_CheckExact(sym.obj.get())) {
        return borrow(PyTuple_GET_ITEM(sym.obj.get(), 0));
    }
    int is_fields = PyObject_IsInstance(sym.obj.get(), reading::node_class(fields));
    if (is_fields <= 0) {
        return is_fields < 0 ? ref() : borrow(sym.obj.get());
    }
    ref names = steal(PyObject_GetAttr(sym.obj.get(), n_fields_attr.get()));
    if (!names) {
        return {};
    }
    Py_ssize_t n = PyObject_Length(names.get());
    if (n < 0) {
        return {};
    }
    return n == 1 ? steal(PySequence_GetItem(names.get(), 0)) : borrow(sym.obj.get());
}

// _conjunction(expressions): the one expression, or And(expressions).
ref conjunction(PyObject* expressions) noexcept {
    if (PyList_GET_SIZE(expressions) == 1) {
        return borrow(PyList_GET_ITEM(expressions, 0));
    }
    return make(and_cls, expressions);
}

// p_expressions_or.
ref either(PyObject* left, PyObject* and_expressions) noexcept {
    ref right = conjunction(and_expressions);
    if (!right) {
        return {};
    }
    int extend = PyList_GET_SIZE(left) == 1 ? PyObject_IsInstance(PyList_GET_ITEM(left, 0), classes[or_cls]) : 0;
    if (extend < 0) {
        return {};
    }
    if (extend) {
        // left[0].operands.extend(right.operands if isinstance(right, Or) else [right])
        int right_or = PyObject_IsInstance(right.get(), classes[or_cls]);
        ref more = right_or > 0 ? steal(PyObject_GetAttr(right.get(), n_operands.get()))
                   : right_or == 0 ? list_of(right.get())
                                   : ref();
        ref operands = more ? steal(PyObject_GetAttr(PyList_GET_ITEM(left, 0), n_operands.get())) : ref();
        if (!operands) {
            return {};
        }
        if (PyList_CheckExact(operands.get()) ? PyList_SetSlice(operands.get(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, more.get()) < 0
                                              : !call_method(operands.get(), n_extend, more.get())) {
            return {};
        }
        return borrow(left);
    }
    ref first = conjunction(left);
    ref pair = first ? list_of(first.get(), right.get()) : ref();
    ref either_node = pair ? make(or_cls, pair.get()) : ref();
    return either_node ? list_of(either_node.get()) : ref();
}

// `str` (a str) starts with the ASCII `prefix`.
bool starts_with(PyObject* str, const char* prefix) noexcept {
    const Text t{PyUnicode_KIND(str), PyUnicode_DATA(str), PyUnicode_GET_LENGTH(str)};
    return t.starts(0, prefix);
}


}  // namespace

namespace ext {

// What the production's function makes of its right-hand side `rhs`.
// 1, 0 (declined) or -1 (error).
int reduce(std::uint8_t act, lr::Sym* rhs, lr::Sym& out) noexcept {
    if (act < code(Act::count)) {
        return reading::base_reduce(static_cast<Act>(act), rhs, out);
    }
    switch (static_cast<Ext>(act)) {
        case e_operation: {
            ref left = operand(rhs[0]);
            ref right = left ? operand(rhs[2]) : ref();
            out.obj = right ? make(operation_cls, left.get(), rhs[1].obj.get(), right.get()) : ref();
            break;
        }
        case e_operator: out.obj = std::move(rhs[0].obj); break;
        case e_named: {
            PyObject* name = rhs[0].obj.get();
            constexpr std::pair<const char*, Cls> named[] = {
                {"len", len_cls}, {"keys", keys_cls}, {"path", path_cls}, {"sorted", sorted_cls}};
            for (const auto& [word, cls] : named) {
                if (PyUnicode_CompareWithASCIIString(name, word) == 0) {
                    out.obj = make(cls);
                    return out.obj ? 1 : -1;
                }
            }
            // split(...), sub(...), str(...) compile what they are given: jsonpath-ng reads those.
            for (const char* prefix : {"split(", "sub(", "str("}) {
                if (starts_with(name, prefix)) {
                    return 0;
                }
            }
            return reading::base_reduce(Act::named, rhs, out);
        }
        case e_expression: out.obj = make_expression(rhs[0].obj.get(), Py_None, Py_None); break;
        case e_compare_id:
            if (!rhs[2].quoted) {
                return 0;  // an unquoted word warns (V2DEP05)
            }
            out.obj = make_expression(rhs[0].obj.get(), rhs[1].obj.get(), PyTuple_GET_ITEM(rhs[2].obj.get(), 0));
            break;
        case e_compare_float:
        case e_compare_bool: out.obj = make_expression(rhs[0].obj.get(), rhs[1].obj.get(), rhs[2].obj.get()); break;
        case e_compare_number: {
            ref number = steal(PyLong_FromLongLong(rhs[2].number));
            out.obj = number ? make_expression(rhs[0].obj.get(), rhs[1].obj.get(), number.get()) : ref();
            break;
        }
        case e_compare_null: {
            PyObject* value = rhs[1].obj.get() == n_match.get() ? n_null.get() : Py_None;
            out.obj = make_expression(rhs[0].obj.get(), rhs[1].obj.get(), value);
            break;
        }
        case e_compare_query:
            if (rhs[1].obj.get() == n_match.get()) {
                return 0;  // jsonpath-ng raises its own error for it
            }
            out.obj = make_expression(rhs[0].obj.get(), rhs[1].obj.get(), rhs[2].obj.get());
            break;
        case e_query_this:
        case e_this: out.obj = reading::new_node(this_); break;
        case e_query_root: out.obj = reading::new_node(root); break;
        case e_query_name: {
            ref names = lr::tuple_of(ref(borrow(rhs[2].obj.get())));
            ref right = names ? reading::fields_node(names.get()) : ref();
            out.obj = right ? reading::binary(child, rhs[0].obj.get(), right.get()) : ref();
            break;
        }
        case e_query_bracket_name: {
            ref right = reading::fields_node(rhs[2].obj.get());
            out.obj = right ? reading::binary(child, rhs[0].obj.get(), right.get()) : ref();
            break;
        }
        case e_query_index: {
            ref indices = lr::tuple_of(steal(PyLong_FromLongLong(rhs[2].number)));
            ref right = indices ? reading::index_node(indices.get()) : ref();
            out.obj = right ? reading::binary(child, rhs[0].obj.get(), right.get()) : ref();
            break;
        }
        case e_name_id:
        case e_name_null: out.obj = borrow(PyTuple_GET_ITEM(rhs[0].obj.get(), 0)); break;
        case e_name_bool: out.obj = borrow(rhs[0].obj.get() == Py_True ? n_true.get() : n_false.get()); break;
        case e_fields_null: out.obj = std::move(rhs[0].obj); break;  // already ("null",)
        case e_fields_bool:
            out.obj = lr::tuple_of(ref(borrow(rhs[0].obj.get() == Py_True ? n_true.get() : n_false.get())));
            break;
        case e_not: out.obj = make_expression(rhs[1].obj.get(), n_bang.get(), Py_None); break;
        case e_same: out.obj = std::move(rhs[0].obj); break;
        case e_or: out.obj = either(rhs[0].obj.get(), rhs[2].obj.get()); break;
        case e_and: out.obj = steal(PySequence_Concat(rhs[0].obj.get(), rhs[2].obj.get())); break;
        case e_sorts: out.obj = steal(PySequence_Concat(rhs[0].obj.get(), rhs[1].obj.get())); break;
        case e_one: out.obj = list_of(rhs[0].obj.get()); break;
        case e_filter: out.obj = make_filter(rhs[1].obj.get()); break;
        case e_descendant_filter: out.obj = reading::binary(descendants, rhs[0].obj.get(), rhs[3].obj.get()); break;
        case e_sort:
            // (jsonpath, direction != "/")
            out.obj = steal(PyTuple_Pack(2, rhs[1].obj.get(), rhs[0].number != 0 ? Py_False : Py_True));
            break;
        case e_sorted: {
            ref sort = make(sorted_cls, rhs[2].obj.get());
            out.obj = sort ? reading::binary(child, rhs[0].obj.get(), sort.get()) : ref();
            break;
        }
    }
    return out.obj ? 1 : -1;
}


}  // namespace ext

namespace {


using namespace ext;

ref import(const char* name) noexcept { return steal(PyImport_ImportModule(name)); }

ref attr(PyObject* obj, const char* name) noexcept { return steal(PyObject_GetAttrString(obj, name)); }

}  // namespace

namespace reading {

int set_up_ext_reader(PyObject* parser_module, PyObject* parser_table, PyObject* lexer_table) noexcept {
    ready = false;
    attrs_plain = false;
    if (intern({&n_target, &n_op, &n_value_attr, &n_expressions, &n_fields_attr, &n_operands, &n_extend, &n_null, &n_true, &n_false, &n_bang, &n_match, &n_eq2, &n_eq, &n_le, &n_ge,
                &n_ne, &n_lt, &n_gt, &n_plus, &n_minus, &n_times}) < 0) {
        return -1;
    }
    int ok = lexer_table_is(lexer_table, expected_lexer_table);
    if (ok > 0) {
        ok = lr::load(table, grammar, parser_table);
    }
    if (ok <= 0) {
        return ok;
    }
    // The base classes the extended productions name are the ones the base reader builds.
    constexpr std::pair<const char*, Node> shared[] = {{"Child", child}, {"Descendants", descendants}, {"Fields", fields},
                                                       {"Index", index}, {"Root", root},          {"This", this_}};
    for (const auto& [name, node] : shared) {
        ref found = attr(parser_module, name);
        if (!found) {
            return -1;
        }
        if (found.get() != node_class(node)) {
            return 0;
        }
    }
    // The modules of the extended nodes, as the extended parser's namespace names them.
    struct Owner {
        const char* module;
        const char* alias;
        std::initializer_list<std::pair<const char*, Cls>> classes;
    };
    const Owner owners[] = {
        {"jsonpath_ng.ext.filter", "_filter",
         {{"Expression", expression_cls}, {"Filter", filter_cls}, {"And", and_cls}, {"Or", or_cls}}},
        {"jsonpath_ng.ext.arithmetic", "_arithmetic", {{"Operation", operation_cls}}},
        {"jsonpath_ng.ext.iterable", "_iterable",
         {{"Len", len_cls}, {"Keys", keys_cls}, {"Path", path_cls}, {"SortedThis", sorted_cls}}},
    };
    ref found[cls_count];
    for (const Owner& owner : owners) {
        ref module = import(owner.module);
        ref alias = module ? attr(parser_module, owner.alias) : ref();
        if (!alias) {
            return -1;
        }
        if (alias.get() != module.get()) {
            return 0;
        }
        for (const auto& [name, cls] : owner.classes) {
            if (!(found[cls] = attr(module.get(), name))) {
                return -1;
            }
        }
        if (trust::watch_dict(PyModule_GetDict(module.get()), trust::ext) < 0) {
            return -1;
        }
    }
    // _conjunction is jsonpath-ng's own.
    ref conjunction_function = attr(parser_module, "_conjunction");
    if (!conjunction_function) {
        return -1;
    }
    if ((ok = function_of(conjunction_function.get(), parser_module)) <= 0) {
        return ok;
    }
    for (int i = 0; i < cls_count; ++i) {
        if (keep(classes[i], std::move(found[i])) < 0) {
            return -1;
        }
    }
    const std::pair<Cls, const Name*> attrs[] = {{expression_cls, &n_target}, {expression_cls, &n_op},
                                                 {expression_cls, &n_value_attr}, {filter_cls, &n_expressions},
                                                 {or_cls, &n_operands}, {and_cls, &n_operands}};
    int plain = 1;
    for (const auto& [cls, name] : attrs) {
        if (plain > 0) {
            plain = no_class_attr(classes[cls], *name);
        }
    }
    if (plain < 0) {
        return -1;
    }
    attrs_plain = plain > 0;
    ready = true;
    return 1;
}

// The classes are recorded statics: a reset lets them go.
bool ext_reader_ready() noexcept { return ready && classes[expression_cls] != nullptr; }

ref read_ext_native(PyObject* text, bool& declined) noexcept {
    // A read may nest (a class called while reading may read a text itself).
    bool outer_dry = std::exchange(dry, true);
    bool outer_stood_in = std::exchange(stood_in, false);
    ref read = lr::read(text, lex, table, reduce, declined);
    bool called = stood_in;
    dry = false;
    stood_in = false;
    if (read && called) {
        // The whole text reads: again, calling the classes, in the same order.
        read = ref();
        read = lr::read(text, lex, table, reduce, declined);
    }
    dry = outer_dry;
    stood_in = outer_stood_in;
    return read;
}

}  // namespace reading
}  // namespace orvel::paths

// The native reader of jsonpath-ng's extended grammar: a lexer written from
// ExtendedJsonPathLexer's rules and the LR driver of lr.hpp running
// jsonpath-ng's own extended table (jsonpath_ng._ply_tables.ext_parser_table).
//
// The lexer tries the rules in the order of the table's master pattern, as
// PLY does at each position: BOOL, SORT_DIRECTION, ID (`@?[a-zA-Z_]...`,
// then `where`/`wherenot` and `null`), FLOAT, NUMBER, the three quotes, the
// newline, FILTER_OP, DOUBLEDOT, OR, AND, and then the literals.
//
// The productions are reduced as ExtendedJsonPathParser's `p_*` functions
// reduce them: the base grammar's by the base reader (parser.cpp), Child,
// Fields, Index, Root, This and Descendants built as it builds them, and the
// extended nodes (Expression, Filter, And, Or, Operation, Len, Keys, Path,
// SortedThis) made by calling jsonpath-ng's classes with the arguments the
// `p_*` functions give them.
//
// Declined (no exception; the pool reads the text): every lexing or parse
// error; whatever warns while jsonpath-ng reads it (`|`, `&`, a comparison
// with an unquoted word); `=~` with a query; the named operators other than
// this, parent, len, keys, path and sorted; characters outside ASCII except
// in quoted names; control characters but the tab; numbers of more than 18
// digits; texts of more than lr::max_tokens tokens. A text is read once
// without calling any of jsonpath-ng's classes, then, only if it reads to the
// end and called one, again with the calls: so what is declined is declined
// before any __init__ has run.
#include "filter.hpp"
#include "lr.hpp"
#include "parser.hpp"
#include "plan.hpp"
#include "reading.hpp"

#include "names.hpp"

#include <array>
#include <cstring>
#include <utility>

namespace orvel::paths {
namespace {

enum Term : std::uint8_t {
    x_end, x_id, x_number, x_float, x_bool, x_null, x_named, x_where, x_wherenot, x_doubledot, x_filter_op, x_sort,
    x_and, x_or, x_star, x_dot, x_lbracket, x_rbracket, x_lparen, x_rparen, x_dollar, x_comma, x_colon, x_bar,
    x_amp, x_question, x_at, x_plus, x_minus, x_slash, x_bang, term_count
};
constexpr std::array<const char*, term_count> term_names{
    "$end", "ID", "NUMBER", "FLOAT", "BOOL", "NULL", "NAMED_OPERATOR", "WHERE", "WHERENOT", "DOUBLEDOT",
    "FILTER_OP", "SORT_DIRECTION", "AND", "OR", "*", ".", "[", "]", "(", ")", "$", ",", ":", "|", "&", "?",
    "@", "+", "-", "/", "!"};

enum Nonterm : std::uint8_t {
    y_jsonpath, y_fields_or_any, y_fields, y_idx, y_slice, y_maybe_int, y_empty, y_operator, y_expression,
    y_singular_query, y_singular_name, y_expressions, y_and_expressions, y_operand, y_filter, y_sort, y_sorts,
    nonterm_count
};
constexpr std::array<const char*, nonterm_count> nonterm_names{
    "jsonpath", "fields_or_any", "fields", "idx", "slice", "maybe_int", "empty", "operator", "expression",
    "singular_query", "singular_name", "expressions", "and_expressions", "operand", "filter", "sort", "sorts"};

// The extended actions follow the base ones (Act) in one code space.
enum Ext : std::uint8_t {
    e_operation = code(Act::count), e_operator, e_named, e_expression, e_compare_id, e_compare_float,
    e_compare_number, e_compare_bool, e_compare_null, e_compare_query, e_query_this, e_query_root, e_query_name,
    e_query_bracket_name, e_query_index, e_name_id, e_name_null, e_name_bool, e_fields_null, e_fields_bool, e_not,
    e_same, e_or, e_and, e_one, e_filter, e_descendant_filter, e_sort, e_sorts, e_sorted, e_this
};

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

// jsonpath-ng's extended classes, held for the life of the process.
enum Cls : int { expression_cls, filter_cls, and_cls, or_cls, operation_cls, len_cls, keys_cls, path_cls, sorted_cls,
                 cls_count };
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

// The lexer table as the native lexer reads it.
constexpr const char* expected_lexer_table =
    R"table(('3.10', 64, '*.[]()$,:|&~?@+*/-!', {'INITIAL': 'inclusive', 'singlequote': 'exclusive', 'doublequote': 'exclusive', 'backquote': 'exclusive'}, {'INITIAL': [('(?P<t_BOOL>true(?![a-zA-Z0-9_@\\-])|false(?![a-zA-Z0-9_@\\-]))|(?P<t_SORT_DIRECTION>,?\\s*(/|\\\\))|(?P<t_ID>@?[a-zA-Z_][a-zA-Z0-9_@\\-]*)|(?P<t_FLOAT>-?\\d+\\.\\d+)|(?P<t_NUMBER>-?\\d+)|(?P<t_singlequote>\')|(?P<t_doublequote>")|(?P<t_backquote>`)|(?P<t_newline>\\n)|(?P<t_FILTER_OP>=~|==?|<=|>=|!=|<|>)|(?P<t_DOUBLEDOT>\\.\\.)|(?P<t_OR>\\|\\|)|(?P<t_AND>&&)', [None, ('t_BOOL', 'BOOL'), ('t_SORT_DIRECTION', 'SORT_DIRECTION'), None, ('t_ID', 'ID'), ('t_FLOAT', 'FLOAT'), ('t_NUMBER', 'NUMBER'), ('t_singlequote', 'singlequote'), ('t_doublequote', 'doublequote'), ('t_backquote', 'backquote'), ('t_newline', 'newline'), (None, 'FILTER_OP'), (None, 'DOUBLEDOT'), (None, 'OR'), (None, 'AND')])], 'singlequote': [("(?P<t_singlequote_content>[^'\\\\]+)|(?P<t_singlequote_escape>\\\\.)|(?P<t_singlequote_end>')", [None, ('t_singlequote_content', 'content'), ('t_singlequote_escape', 'escape'), ('t_singlequote_end', 'end')])], 'doublequote': [('(?P<t_doublequote_content>[^"\\\\]+)|(?P<t_doublequote_escape>\\\\.)|(?P<t_doublequote_end>")', [None, ('t_doublequote_content', 'content'), ('t_doublequote_escape', 'escape'), ('t_doublequote_end', 'end')])], 'backquote': [('(?P<t_backquote_escape>\\\\.)|(?P<t_backquote_content>[^`\\\\]+)|(?P<t_backquote_end>`)', [None, ('t_backquote_escape', 'escape'), ('t_backquote_content', 'content'), ('t_backquote_end', 'end')])]}, {'backquote': '', 'doublequote': '', 'INITIAL': ' \t', 'singlequote': ''}, {'backquote': 't_backquote_error', 'doublequote': 't_doublequote_error', 'INITIAL': 't_error', 'singlequote': 't_singlequote_error'}, {}))table";

// ---------------------------------------------------------------------------
// The lexer.

bool is_letter(Py_UCS4 c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

bool is_digit(Py_UCS4 c) noexcept { return c >= '0' && c <= '9'; }

bool is_id_char(Py_UCS4 c) noexcept { return is_letter(c) || is_digit(c) || c == '@' || c == '-'; }

Term literal_term(Py_UCS4 c) noexcept {
    switch (c) {
        case '*': return x_star;
        case '.': return x_dot;
        case '[': return x_lbracket;
        case ']': return x_rbracket;
        case '(': return x_lparen;
        case ')': return x_rparen;
        case '$': return x_dollar;
        case ',': return x_comma;
        case ':': return x_colon;
        case '?': return x_question;
        case '@': return x_at;
        case '+': return x_plus;
        case '-': return x_minus;
        case '!': return x_bang;
        default: return term_count;  // `|` and `&` alone warn, `~` is no terminal here
    }
}

struct Text {
    int kind;
    const void* data;
    Py_ssize_t length;
    Py_UCS4 operator[](Py_ssize_t i) const noexcept { return i < length ? PyUnicode_READ(kind, data, i) : Py_UCS4{0}; }
    bool starts(Py_ssize_t at, const char* word) const noexcept {
        for (Py_ssize_t i = 0; word[i] != '\0'; ++i) {
            if ((*this)[at + i] != static_cast<unsigned char>(word[i])) {
                return false;
            }
        }
        return true;
    }
};

// The FILTER_OP at `pos`, or null.
const Name* filter_op(const Text& t, Py_ssize_t pos) noexcept {
    Py_UCS4 c = t[pos];
    Py_UCS4 d = t[pos + 1];
    switch (c) {
        case '=': return d == '~' ? &n_match : d == '=' ? &n_eq2 : &n_eq;
        case '<': return d == '=' ? &n_le : &n_lt;
        case '>': return d == '=' ? &n_ge : &n_gt;
        case '!': return d == '=' ? &n_ne : nullptr;
        default: return nullptr;
    }
}

// Splits `text` into tokens, ending with x_end. 1, 0 (declined) or -1 (error).
int lex(PyObject* text, lr::Tokens& tokens) noexcept {
    const Text t{PyUnicode_KIND(text), PyUnicode_DATA(text), PyUnicode_GET_LENGTH(text)};
    Py_ssize_t pos = 0;
    while (pos < t.length) {
        Py_UCS4 c = t[pos];
        if (c == ' ' || c == '\t') {
            ++pos;
            continue;
        }
        if (c >= 0x80 || c < 0x20 || tokens.size() >= lr::max_tokens - 1) {
            return 0;  // a newline, other spaces and digits than ASCII's, too many tokens
        }
        lr::Token token;
        // SORT_DIRECTION: `,?\s*(/|\\)`
        Py_ssize_t sort_end = c == ',' ? pos + 1 : pos;
        while (t[sort_end] == ' ' || t[sort_end] == '\t' || (t[sort_end] > 0 && t[sort_end] < 0x20)) {
            if (t[sort_end] != ' ' && t[sort_end] != '\t') {
                return 0;
            }
            ++sort_end;
        }
        if ((t.starts(pos, "true") && !is_id_char(t[pos + 4])) || (t.starts(pos, "false") && !is_id_char(t[pos + 5]))) {
            token.term = x_bool;
            token.value = borrow(c == 't' ? Py_True : Py_False);
            pos += c == 't' ? 4 : 5;
        } else if (t[sort_end] == '/' || t[sort_end] == '\\') {
            token.term = x_sort;
            token.number = t[sort_end] == '/';
            pos = sort_end + 1;
        } else if (is_letter(c) || (c == '@' && is_letter(t[pos + 1]))) {
            Py_ssize_t start = pos++;
            while (is_id_char(t[pos])) {
                ++pos;
            }
            token.term = t.starts(start, "where") && pos - start == 5      ? x_where
                         : t.starts(start, "wherenot") && pos - start == 8 ? x_wherenot
                         : t.starts(start, "null") && pos - start == 4     ? x_null
                                                                           : x_id;
            if (!(token.value = reading::name_tuple(text, start, pos))) {
                return -1;
            }
        } else if (is_digit(c) || (c == '-' && is_digit(t[pos + 1]))) {
            Py_ssize_t start = pos;
            pos += c == '-' ? 1 : 0;
            Py_ssize_t digits = pos;
            long long number = 0;
            while (is_digit(t[pos])) {
                if (pos - digits >= 18) {
                    return 0;
                }
                number = number * 10 + static_cast<long long>(t[pos] - '0');
                ++pos;
            }
            if (t[pos] == '.' && is_digit(t[pos + 1])) {
                pos += 2;
                while (is_digit(t[pos])) {
                    ++pos;
                }
                ref literal = steal(PyUnicode_Substring(text, start, pos));
                token.value = literal ? steal(PyFloat_FromString(literal.get())) : ref();
                if (!token.value) {
                    return -1;
                }
                token.term = x_float;
            } else {
                token.term = x_number;
                token.number = c == '-' ? -number : number;
            }
        } else if (c == '\'' || c == '"' || c == '`') {
            ++pos;
            int read = reading::read_quoted(text, pos, c, token.value);
            if (read <= 0) {
                return read;
            }
            token.term = c == '`' ? x_named : x_id;
            token.quoted = c != '`';
            if (token.quoted && !(token.value = lr::tuple_of(std::move(token.value)))) {
                return -1;
            }
        } else if (const Name* op = filter_op(t, pos)) {
            token.term = x_filter_op;
            token.value = borrow(op->get());
            pos += PyUnicode_GET_LENGTH(op->get());
        } else if (t.starts(pos, "..")) {
            token.term = x_doubledot;
            pos += 2;
        } else if (t.starts(pos, "||") || t.starts(pos, "&&")) {
            token.term = c == '|' ? x_or : x_and;
            pos += 2;
        } else {
            Term term = literal_term(c);
            if (term == term_count) {
                return 0;
            }
            token.term = term;
            // The operators' text is what p_operator gives.
            if (term == x_plus || term == x_minus || term == x_star) {
                token.value = borrow((term == x_plus ? n_plus : term == x_minus ? n_minus : n_times).get());
            }
            ++pos;
        }
        tokens.push(std::move(token));
    }
    tokens.push(lr::Token{});
    return 1;
}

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
bool checked(Cls cls, PyTypeObject* type) noexcept {
    return attrs_plain && type != nullptr && classes[cls] == reinterpret_cast<PyObject*>(type);
}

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
        if (watch_dict(PyModule_GetDict(module.get())) < 0) {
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

int read_ext_plan(PyObject* text, ref& plan) noexcept {
    PlanReading inner;
    PlanReading& reading = plan_reading == nullptr ? spare_reading : inner;
    PlanReading* outer = std::exchange(plan_reading, &reading);
    bool declined = true;
    ref read = lr::read(text, lex, table, reduce_to_plan, declined);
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

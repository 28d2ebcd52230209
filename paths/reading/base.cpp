// The base reader: JSONPath texts read into jsonpath-ng's expression objects,
// as `jsonpath_ng.parser.parse(text)` reads them.
//
// Three routes, chosen per call:
//
// native: the base lexer (lexer.cpp) and the LR driver of lr.hpp (which the
//   extended reader shares) running jsonpath-ng's own parse table (loaded at
//   import from jsonpath_ng._ply_tables.parser_table, exactly as PLY loads
//   it, tables.cpp), so every precedence and associativity comes out as PLY
//   resolves it. The productions are reduced here as jsonpath-ng's `p_*`
//   functions reduce them, and the nodes made as they make them (nodes.cpp).
//   The reader declines (no exception) whatever it is not sure of: every
//   lexing or parse error, `|` and `&` (they warn), named operators other
//   than `this` and `parent`, newlines, characters outside ASCII except in
//   quoted names and in the CJK and emoji ranges jsonpath-ng's names allow,
//   numbers of more than 18 digits, texts of more than `max_tokens` tokens.
//
// pooled: what the native reader declines goes to jsonpath-ng's own
//   JsonPathParser, reused from a pool (pool.cpp). Errors are jsonpath-ng's
//   own, raised by its code on each call.
//
// direct: `jsonpath_ng.parser.parse(text)`, looked up on every call, when the
//   installed jsonpath-ng is not a release these routes were checked against
//   (checked_release in trust.hpp), when anything they rely on was missing
//   or not as expected at load, or once anything they rely on has changed
//   since load (see jsonpath_ng_intact in parser.hpp).
//
// The set-up at load checks jsonpath-ng's classes, its parser's namespace
// and its tables, and captures and watches what the routes rely on.
#include "parser.hpp"
#include "base.hpp"
#include "lr.hpp"
#include "native.hpp"
#include "reading.hpp"
#include "trust.hpp"

#include "names.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <span>
#include <string_view>
#include <utility>

namespace orvel::paths {
using namespace reading;
namespace {

// ---------------------------------------------------------------------------
// State captured at load, held for the life of the process: recorded
// statics, which a failed load or the end of the runtime lets go (the arrays
// that are filled in place are recorded whole, see record_arrays).

PyObject* parser_module = nullptr;          // jsonpath_ng.parser, held for the life of the process


bool verified = false;  // a checked release of jsonpath-ng, everything captured at load

Name n_parse{"parse"};


// ---------------------------------------------------------------------------
// What the routes rely on is captured and watched by the trust component
// (trust.hpp, concern `base`): at load, after the checks of set_up, the
// namespaces of jsonpath_ng.parser, jsonpath_ng.lexer and the two table
// modules, JsonPathLexer.reserved_words, the builtins int, str and
// isinstance, and every class involved (PLY's Lexer among them). After a
// change, before the comparison, the pooled parsers are dropped (one may
// have been built while things were changed).

// A failed load or the end of the runtime: the next load sets up afresh.
void forget_setup(Reset) noexcept {
    verified = false;
    ext_setup = Setup::not_yet;
}

void drop_pools(unsigned concerns) noexcept {
    if ((concerns & (trust::base | trust::ext)) == 0) {
        return;
    }
    ++generation;
    if (PyList_SetSlice(pool, 0, PY_SSIZE_T_MAX, nullptr) < 0 ||
        (ext_pool != nullptr && PyList_SetSlice(ext_pool, 0, PY_SSIZE_T_MAX, nullptr) < 0)) {
        PyErr_Clear();
    }
}

// ---------------------------------------------------------------------------
// The parse table, read at load from jsonpath-ng's table module.


// Every production of jsonpath-ng 1.18's grammar, by the text PLY gives it,
// with what its function does. A table with any other production turns the
// native reader off.
constexpr lr::ProdSpec prod_specs[] = {
    {"S' -> jsonpath", nullptr, code(Act::start)},
    {"jsonpath -> jsonpath . jsonpath", "p_jsonpath_binop", code(Act::child)},
    {"jsonpath -> jsonpath DOUBLEDOT jsonpath", "p_jsonpath_binop", code(Act::descendants)},
    {"jsonpath -> jsonpath WHERE jsonpath", "p_jsonpath_binop", code(Act::where)},
    {"jsonpath -> jsonpath WHERENOT jsonpath", "p_jsonpath_binop", code(Act::where_not)},
    {"jsonpath -> jsonpath | jsonpath", "p_jsonpath_binop", code(Act::decline)},
    {"jsonpath -> jsonpath & jsonpath", "p_jsonpath_binop", code(Act::decline)},
    {"jsonpath -> fields_or_any", "p_jsonpath_fields", code(Act::fields_or_any)},
    {"jsonpath -> NAMED_OPERATOR", "p_jsonpath_named_operator", code(Act::named)},
    {"jsonpath -> $", "p_jsonpath_root", code(Act::root)},
    {"jsonpath -> [ idx ]", "p_jsonpath_idx", code(Act::idx)},
    {"jsonpath -> [ slice ]", "p_jsonpath_slice", code(Act::slice)},
    {"jsonpath -> [ fields ]", "p_jsonpath_fieldbrackets", code(Act::fieldbrackets)},
    {"jsonpath -> jsonpath [ fields ]", "p_jsonpath_child_fieldbrackets", code(Act::child_fields)},
    {"jsonpath -> jsonpath [ idx ]", "p_jsonpath_child_idxbrackets", code(Act::child_idx)},
    {"jsonpath -> jsonpath [ slice ]", "p_jsonpath_child_slicebrackets", code(Act::child_slice)},
    {"jsonpath -> ( jsonpath )", "p_jsonpath_parens", code(Act::parens)},
    {"fields_or_any -> fields", "p_fields_or_any", code(Act::foa_fields)},
    {"fields_or_any -> *", "p_fields_or_any", code(Act::foa_star)},
    {"fields_or_any -> NUMBER", "p_fields_or_any", code(Act::foa_number)},
    {"fields -> ID", "p_fields_id", code(Act::fields_id)},
    {"fields -> fields , fields", "p_fields_comma", code(Act::fields_comma)},
    {"idx -> NUMBER", "p_idx", code(Act::idx_number)},
    {"idx -> idx , idx", "p_idx_comma", code(Act::idx_comma)},
    {"slice -> *", "p_slice_any", code(Act::slice_star)},
    {"slice -> maybe_int : maybe_int", "p_slice", code(Act::slice_range)},
    {"slice -> maybe_int : maybe_int : maybe_int", "p_slice", code(Act::slice_step)},
    {"maybe_int -> NUMBER", "p_maybe_int", code(Act::maybe_number)},
    {"maybe_int -> empty", "p_maybe_int", code(Act::maybe_empty)},
    {"empty -> <empty>", "p_empty", code(Act::empty)},
};

constexpr lr::Grammar base_grammar{term_names, nonterm_names, prod_specs};

lr::Table<term_count, nonterm_count> table;

using lr::tuple_of;

}  // namespace

namespace {

using reading::binary;
using reading::fields_node;
using reading::index_node;
using reading::new_node;

ref maybe_int(const lr::Sym* sym) noexcept {
    if (sym == nullptr || !sym->has_number) {
        return borrow(Py_None);
    }
    return steal(PyLong_FromLongLong(sym->number));
}

// Slice._compliant_constructor(start, end[, step])
ref slice_node(const lr::Sym& start, const lr::Sym& end, const lr::Sym* step) noexcept {
    ref a = maybe_int(&start);
    ref b = a ? maybe_int(&end) : ref();
    ref c = b ? maybe_int(step) : ref();
    return c ? new_node(slice, {{n_start, a.get()}, {n_end, b.get()}, {n_step, c.get()}, {n_deprecated, Py_False}})
             : ref();
}

// What the production's function makes of its right-hand side `rhs`.
// 1, 0 (declined) or -1 (error).
int reduce(Act act, lr::Sym* rhs, lr::Sym& out) noexcept {
    switch (act) {
        case Act::child: out.obj = binary(child, rhs[0].obj.get(), rhs[2].obj.get()); break;
        case Act::descendants: out.obj = binary(descendants, rhs[0].obj.get(), rhs[2].obj.get()); break;
        case Act::where: out.obj = binary(where, rhs[0].obj.get(), rhs[2].obj.get()); break;
        case Act::where_not: out.obj = binary(where_not, rhs[0].obj.get(), rhs[2].obj.get()); break;
        case Act::fields_or_any:
            out.obj = rhs[0].wildcard ? std::move(rhs[0].obj) : fields_node(rhs[0].obj.get());
            break;
        case Act::named:
            if (PyUnicode_CompareWithASCIIString(rhs[0].obj.get(), "this") == 0) {
                out.obj = new_node(this_);
            } else if (PyUnicode_CompareWithASCIIString(rhs[0].obj.get(), "parent") == 0) {
                out.obj = new_node(parent);
            } else {
                return 0;  // jsonpath-ng raises its own error for it
            }
            break;
        case Act::root: out.obj = new_node(root); break;
        case Act::idx: out.obj = index_node(rhs[1].obj.get()); break;
        case Act::slice: out.obj = std::move(rhs[1].obj); break;
        case Act::fieldbrackets: out.obj = fields_node(rhs[1].obj.get()); break;
        case Act::child_fields: {
            ref right = fields_node(rhs[2].obj.get());
            out.obj = right ? binary(child, rhs[0].obj.get(), right.get()) : ref();
            break;
        }
        case Act::child_idx: {
            ref right = index_node(rhs[2].obj.get());
            out.obj = right ? binary(child, rhs[0].obj.get(), right.get()) : ref();
            break;
        }
        case Act::child_slice: out.obj = binary(child, rhs[0].obj.get(), rhs[2].obj.get()); break;
        case Act::parens: out.obj = std::move(rhs[1].obj); break;
        case Act::foa_fields: out.obj = std::move(rhs[0].obj); break;
        case Act::foa_star:
        case Act::slice_star:
            out.obj = new_node(wildcard);
            out.wildcard = true;
            break;
        case Act::foa_number: {
            // [str(int(text))]
            char digits[24];
            int n = std::snprintf(digits, sizeof digits, "%lld", rhs[0].number);
            out.obj = tuple_of(steal(PyUnicode_FromStringAndSize(digits, n)));
            break;
        }
        case Act::fields_id: out.obj = std::move(rhs[0].obj); break;  // already (name,)
        case Act::idx_number: out.obj = tuple_of(steal(PyLong_FromLongLong(rhs[0].number))); break;
        case Act::fields_comma:
        case Act::idx_comma:
            out.obj = steal(PySequence_Concat(rhs[0].obj.get(), rhs[2].obj.get()));
            break;
        case Act::slice_range: out.obj = slice_node(rhs[0], rhs[2], nullptr); break;
        case Act::slice_step: out.obj = slice_node(rhs[0], rhs[2], &rhs[4]); break;
        case Act::maybe_number:
            out.number = rhs[0].number;
            out.has_number = true;
            return 1;
        case Act::maybe_empty:
        case Act::empty: return 1;
        case Act::start:
        case Act::decline:
        case Act::count: return 0;
    }
    return out.obj ? 1 : -1;
}

// The native reading. Returns the expression; or null with `declined` set
// (no exception); or null with an exception set.
ref read_native(PyObject* text, bool& declined) noexcept {
    auto by_act = [](std::uint8_t act, lr::Sym* rhs, lr::Sym& out) noexcept { return reduce(static_cast<Act>(act), rhs, out); };
    return lr::read(text, lex, table, by_act, declined);
}


ref direct_parse(PyObject* text) noexcept {
    ref parse = steal(PyObject_GetAttr(parser_module, n_parse.get()));
    return parse ? call(parse.get(), text) : ref();
}

// Whether jsonpath-ng's reading of `text` may warn: the `|` and `&`
// productions do (DeprecationWarning, V2DEP01 and V2DEP02).
bool may_warn(PyObject* text) noexcept {
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == '|' || c == '&') {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Loading.

ref import(const char* name) noexcept { return steal(PyImport_ImportModule(name)); }

ref attr(PyObject* obj, const char* name) noexcept { return steal(PyObject_GetAttrString(obj, name)); }

// Every function defined in `cls`'s own namespace (plain, classmethod or
// staticmethod) was compiled from `file`: nothing was patched in before load.
int functions_from(PyObject* cls, PyObject* file) noexcept {
    ref dict = steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls)));
    if (!dict) {
        return -1;
    }
    PyObject* key;
    PyObject* value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict.get(), &pos, &key, &value)) {
        ref function = borrow(value);
        if (Py_IS_TYPE(value, &PyClassMethod_Type) || Py_IS_TYPE(value, &PyStaticMethod_Type)) {
            function = attr(value, "__func__");
            if (!function) {
                return -1;
            }
        }
        if (!PyFunction_Check(function.get())) {
            if (PyCallable_Check(function.get())) {
                return 0;  // some other callable
            }
            continue;
        }
        auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GetCode(function.get()));
        int same = PyObject_RichCompareBool(code->co_filename, file, Py_EQ);
        if (same <= 0) {
            return same;
        }
    }
    return 1;
}

}  // namespace

int reading::function_of(PyObject* function, PyObject* module) noexcept {
    if (!PyFunction_Check(function)) {
        return 0;
    }
    ref file = attr(module, "__file__");
    if (!file) {
        return -1;
    }
    auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GetCode(function));
    return PyObject_RichCompareBool(code->co_filename, file.get(), Py_EQ);
}

namespace {

// `cls` is a plain class of `module` named `name` whose MRO is `cls`,
// `bases...`, object; instances are made and given attributes the default way.
int plain_class(PyObject* cls, PyObject* module, const char* name, std::initializer_list<PyObject*> bases) noexcept {
    if (!PyType_Check(cls) || !Py_IS_TYPE(cls, &PyType_Type)) {
        return 0;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    ref from_module = attr(module, name);
    if (!from_module) {
        return -1;
    }
    PyObject* mro = type->tp_mro;
    if (from_module.get() != cls || type->tp_new != PyBaseObject_Type.tp_new ||
        (type->tp_flags & Py_TPFLAGS_IS_ABSTRACT) != 0 || type->tp_alloc != PyType_GenericAlloc ||
        type->tp_setattro != PyObject_GenericSetAttr || !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) ||
        mro == nullptr ||
        PyTuple_GET_SIZE(mro) != static_cast<Py_ssize_t>(bases.size()) + 2 || PyTuple_GET_ITEM(mro, 0) != cls ||
        PyTuple_GET_ITEM(mro, PyTuple_GET_SIZE(mro) - 1) != reinterpret_cast<PyObject*>(&PyBaseObject_Type)) {
        return 0;
    }
    Py_ssize_t i = 1;
    for (PyObject* base : bases) {
        if (PyTuple_GET_ITEM(mro, i++) != base) {
            return 0;
        }
    }
    ref file = attr(module, "__file__");
    return file ? functions_from(cls, file.get()) : -1;
}


}  // namespace

// No class attribute named `name`: setting it on an instance fills the
// instance dict.
int reading::no_class_attr(PyObject* cls, const Name& name) noexcept {
    PyObject* found = nullptr;
    int status = PyObject_GetOptionalAttr(cls, name.get(), &found);
    Py_XDECREF(found);
    return status < 0 ? -1 : status == 0;
}

namespace {

// The lexer table as the native lexer reads it.
constexpr const char* expected_lexer_table =
    R"table(('3.10', 64, '*.[]()$,:|&~', {'INITIAL': 'inclusive', 'singlequote': 'exclusive', 'doublequote': 'exclusive', 'backquote': 'exclusive'}, {'INITIAL': [('(?P<t_ID>([a-zA-Z_@]|[\\u4E00-\\u9FA5]|[\\U0001F600-\\U0001F64F])([a-zA-Z0-9_@\\-]|[\\u4E00-\\u9FA5]|[\\U0001F600-\\U0001F64F])*)|(?P<t_NUMBER>-?\\d+)|(?P<t_singlequote>\')|(?P<t_doublequote>")|(?P<t_backquote>`)|(?P<t_newline>\\n)|(?P<t_DOUBLEDOT>\\.\\.)', [None, ('t_ID', 'ID'), None, None, ('t_NUMBER', 'NUMBER'), ('t_singlequote', 'singlequote'), ('t_doublequote', 'doublequote'), ('t_backquote', 'backquote'), ('t_newline', 'newline'), (None, 'DOUBLEDOT')])], 'singlequote': [("(?P<t_singlequote_content>[^'\\\\]+)|(?P<t_singlequote_escape>\\\\.)|(?P<t_singlequote_end>')", [None, ('t_singlequote_content', 'content'), ('t_singlequote_escape', 'escape'), ('t_singlequote_end', 'end')])], 'doublequote': [('(?P<t_doublequote_content>[^"\\\\]+)|(?P<t_doublequote_escape>\\\\.)|(?P<t_doublequote_end>")', [None, ('t_doublequote_content', 'content'), ('t_doublequote_escape', 'escape'), ('t_doublequote_end', 'end')])], 'backquote': [('(?P<t_backquote_escape>\\\\.)|(?P<t_backquote_content>[^`\\\\]+)|(?P<t_backquote_end>`)', [None, ('t_backquote_escape', 'escape'), ('t_backquote_content', 'content'), ('t_backquote_end', 'end')])]}, {'backquote': '', 'doublequote': '', 'INITIAL': ' \t', 'singlequote': ''}, {'backquote': 't_backquote_error', 'doublequote': 't_doublequote_error', 'INITIAL': 't_error', 'singlequote': 't_singlequote_error'}, {}))table";

}  // namespace

namespace {


// Everything the native and pooled routes rely on, checked and captured.
// 1 when they may run, 0 when not, -1 with an exception set.
int set_up() noexcept {
    if (!trust::release_ok()) {
        return 0;  // jsonpath-ng's own reading, and nothing native
    }

    ref jsonpath = import("jsonpath_ng.jsonpath");
    ref lexer_module = jsonpath ? import("jsonpath_ng.lexer") : ref();
    ref lex_module = lexer_module ? import("jsonpath_ng._ply.lex") : ref();
    ref lexer_table = lex_module ? import("jsonpath_ng._ply_tables.lexer_table") : ref();
    ref parser_table = lexer_table ? import("jsonpath_ng._ply_tables.parser_table") : ref();
    ref base = parser_table ? attr(jsonpath.get(), "JSONPath") : ref();
    if (!base) {
        return -1;
    }
    PyObject* parser_dict = PyModule_GetDict(parser_module);  // borrowed

    // The classes the parser's namespace names: jsonpath-ng's own, unpatched.
    ref classes[node_count];
    for (int i = 0; i < node_count; ++i) {
        PyObject* found = nullptr;
        int status = PyDict_GetItemStringRef(parser_dict, node_names[i], &found);
        if (status <= 0) {
            return status;
        }
        classes[i] = steal(found);
    }
    ref where_class = classes[where];
    int ok = plain_class(base.get(), jsonpath.get(), "JSONPath", {});
    for (int i = 0; ok > 0 && i < node_count; ++i) {
        if (i == where_not) {
            ok = plain_class(classes[i].get(), jsonpath.get(), node_names[i], {where_class.get(), base.get()});
        } else {
            ok = plain_class(classes[i].get(), jsonpath.get(), node_names[i], {base.get()});
        }
    }
    // Root, This, Parent and Wildcard run object's __init__; the others set
    // exactly the attributes the reader sets, none shadowed by the class.
    for (Node node : {parent, root, this_, wildcard}) {
        if (ok > 0 && reinterpret_cast<PyTypeObject*>(classes[node].get())->tp_init != PyBaseObject_Type.tp_init) {
            ok = 0;
        }
    }
    for (const Name* name : {&n_left, &n_right, &n_fields, &n_deprecated, &n_indices, &n_start, &n_end, &n_step}) {
        for (int i = 0; ok > 0 && i < node_count; ++i) {
            ok = reading::no_class_attr(classes[i].get(), *name);
        }
    }
    ref parser_cls = ok > 0 ? attr(parser_module, "JsonPathParser") : ref();
    ref lexer_cls = parser_cls ? attr(parser_module, "JsonPathLexer") : ref();
    ref stream_cls = lexer_cls ? attr(parser_module, "IteratorToTokenStream") : ref();
    if (ok > 0 && !stream_cls) {
        return -1;
    }
    if (ok > 0) {
        ok = plain_class(parser_cls.get(), parser_module, "JsonPathParser", {});
    }
    if (ok > 0) {
        ok = plain_class(lexer_cls.get(), lexer_module.get(), "JsonPathLexer", {});
    }
    if (ok > 0) {
        ok = plain_class(stream_cls.get(), parser_module, "IteratorToTokenStream", {});
    }
    // jsonpath_ng.parser.parse is jsonpath-ng's own.
    ref parse = ok > 0 ? attr(parser_module, "parse") : ref();
    if (ok > 0) {
        ok = parse ? reading::function_of(parse.get(), parser_module) : -1;
    }
    // t_ID reads reserved_words on every ID.
    ref reserved = ok > 0 ? attr(lexer_cls.get(), "reserved_words") : ref();
    if (ok > 0) {
        ref expected = reserved ? steal(Py_BuildValue("{ssss}", "where", "WHERE", "wherenot", "WHERENOT")) : ref();
        if (!expected) {
            return -1;
        }
        ok = PyDict_CheckExact(reserved.get()) ? PyObject_RichCompareBool(reserved.get(), expected.get(), Py_EQ) : 0;
    }
    if (ok > 0) {
        ok = reading::lexer_table_is(lexer_table.get(), expected_lexer_table);
    }
    // The parse table, as PLY reads it with optimize=True.
    if (ok > 0) {
        ok = lr::load(table, base_grammar, parser_table.get());
        if (ok < 0) {
            return -1;
        }
    }
    ref error = ok > 0 ? attr(lexer_module.get(), "JsonPathLexerError") : ref();
    ref lex = error ? attr(lex_module.get(), "lex") : ref();
    ref logger = lex ? attr(lexer_module.get(), "logger") : ref();
    ref table_name = logger ? attr(lexer_cls.get(), "_ply_table_module") : ref();
    if (ok > 0 && !table_name) {
        return -1;
    }
    if (ok <= 0) {
        return ok;
    }

    // Watch all of it from now on.
    ref builtins = import("builtins");
    if (!builtins) {
        return -1;
    }
    PyObject* builtins_dict = PyModule_GetDict(builtins.get());  // borrowed
    for (const char* name : {"int", "str", "isinstance"}) {
        PyObject* found = nullptr;
        int status = PyDict_GetItemStringRef(builtins_dict, name, &found);
        Py_XDECREF(found);
        if (status <= 0) {
            return status;
        }
    }
    if (trust::watch_dict(builtins_dict, trust::base, trust::Rule::only, {"int", "str", "isinstance"}) < 0) {
        return -1;
    }
    // PLY's lexer, which jsonpath-ng's own reading runs (the native lexer stands for it).
    ref ply_lexer = attr(lex_module.get(), "Lexer");
    if (!ply_lexer) {
        return -1;
    }
    if (!PyType_Check(ply_lexer.get())) {
        return 0;
    }
    for (PyObject* dict : {parser_dict, PyModule_GetDict(lexer_module.get()), PyModule_GetDict(lexer_table.get()),
                           PyModule_GetDict(parser_table.get()), reserved.get()}) {
        if (trust::watch_dict(dict, trust::base) < 0) {
            return -1;
        }
    }
    for (PyObject* cls : {base.get(), parser_cls.get(), lexer_cls.get(), stream_cls.get(), ply_lexer.get()}) {
        if ((ok = trust::watch_type(cls, trust::base)) <= 0) {
            return ok;
        }
    }
    for (ref& cls : classes) {
        if ((ok = trust::watch_type(cls.get(), trust::base)) <= 0) {
            return ok;
        }
    }

    for (int i = 0; i < node_count; ++i) {
        if (keep(node_types[i], std::move(classes[i])) < 0) {
            return -1;
        }
    }
    if (keep(parser_class, std::move(parser_cls)) < 0 || keep(lexer_error, std::move(error)) < 0 ||
        keep(lex_function, std::move(lex)) < 0 || keep(lex_logger, std::move(logger)) < 0 ||
        keep(lex_table_name, steal(PyUnicode_InternFromString("_ply_table_module"))) < 0) {
        return -1;
    }
    return 1;
}

// The name slots that calls fill are recorded whole at load.
int record_arrays() noexcept {
    for (PyObject*& slot : kept_names) {
        if (record(&slot) < 0) {
            return -1;
        }
    }
    return 0;
}

}  // namespace

// ---- for the extended reader (parser_ext.cpp) ---------------------------------

namespace reading {

bool base_verified() noexcept { return verified; }

int check_plain_class(PyObject* cls, PyObject* module, const char* name,
                      std::initializer_list<PyObject*> bases) noexcept {
    return plain_class(cls, module, name, bases);
}
int base_reduce(Act act, lr::Sym* rhs, lr::Sym& out) noexcept { return reduce(act, rhs, out); }
std::span<const lr::ProdSpec> base_productions() noexcept { return prod_specs; }

}  // namespace reading

int load_parser() noexcept {
    if (intern({&n_parse, &n_parser, &n_left, &n_right, &n_fields, &n_deprecated, &n_indices, &n_start, &n_end,
                &n_step, &n_begin, &n_initial, &n_lexstatestack, &n_lineno, &n_latest_newline, &n_string_value,
                &n_input, &n_token, &n_lexpos, &n_col, &n_parse_token_stream, &n_lexer_class, &n_errorok,
                &n_statestack, &n_symstack, &n_state}) < 0) {
        return -1;
    }
    // The trust component first: the release installed, the watchers.
    if (on_reset(forget_setup) < 0 || trust::load() < 0 || record_arrays() < 0) {
        return -1;
    }
    ref module = import("jsonpath_ng.parser");
    ref tuple = module ? steal(PyTuple_New(0)) : ref();
    ref list = tuple ? steal(PyList_New(0)) : ref();
    ref stream_type = list ? steal(PyType_FromSpec(&token_stream_spec)) : ref();
    if (!stream_type) {
        return -1;
    }
    if (keep(parser_module, std::move(module)) < 0 || keep(empty_tuple, std::move(tuple)) < 0 ||
        keep(pool, std::move(list)) < 0 || keep(token_stream_type, std::move(stream_type)) < 0) {
        return -1;
    }
    int status = set_up();
    if (status < 0) {
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
            return -1;
        }
        // A jsonpath-ng that is not as expected is simply read by itself.
        PyErr_Clear();
        status = 0;
    }
    verified = status > 0;
    trust::settle(trust::base, verified);
    trust::on_recheck(drop_pools);
    return 0;
}

bool jsonpath_ng_intact() noexcept { return trust::on(trust::base); }

ref parse_text(PyObject* text, Keep& keep) noexcept {
    if (!PyUnicode_CheckExact(text)) {
        // Not the interface's promise, but cheap to honour: jsonpath-ng's own.
        keep = Keep::no;
        return direct_parse(text);
    }
    if (jsonpath_ng_intact()) {
        bool declined;
        ref result = read_native(text, declined);
        if (result || !declined) {
            keep = Keep::yes;
            return result;
        }
        // jsonpath-ng warns (DeprecationWarning) each time it reads a `|` or
        // an `&`: such a text is read afresh on every call, so every call
        // warns as `jsonpath_ng.parser.parse` does, and the warnings filters
        // decide what is shown. Nothing else jsonpath-ng reads here warns.
        // The pooled parser runs jsonpath-ng's Python code: what it made is
        // kept only if nothing it relies on changed from the start of the
        // read to its end (a patch made and undone meanwhile included).
        unsigned long before = trust::changes();
        ref pooled = pooled_parse(text);
        keep = may_warn(text) || trust::changes() != before ? Keep::no : Keep::yes;
        return pooled;
    }
    // A jsonpath-ng changed since load is read as it is now, and not kept
    // (until the change is undone).
    keep = verified || may_warn(text) ? Keep::no : Keep::yes;
    return direct_parse(text);
}

}  // namespace orvel::paths

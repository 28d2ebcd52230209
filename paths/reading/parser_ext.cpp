// Reading texts of jsonpath-ng's extended grammar, as jsonpath_ng.ext.parse
// reads them.
//
// Three routes, chosen per call:
//
// native: the extended reader of reader_ext.cpp, jsonpath-ng's extended
//   table driven by the base reader's LR driver (lr.hpp); it declines what
//   it is not sure of (errors, texts that warn, ...) to the pooled route.
//
// pooled: jsonpath-ng's own ExtendedJsonPathParser, reused from a pool of its
//   own, exactly as the base reader reuses JsonPathParser (pool.cpp): each
//   entry a parser with a PLY lexer made from ExtendedJsonPathLexer, reset
//   before each use, taken out of the pool for the length of one call. That
//   saves building a PLY parser and lexer per call, most of what
//   jsonpath_ng.ext.parse costs. Errors and warnings are jsonpath-ng's own,
//   raised by its code on each call.
//
// direct: `jsonpath_ng.ext.parse(text)`, looked up on every call, when the
//   base routes are off (another version, or something they rely on changed),
//   or once anything the extended routes rely on changed since they were set
//   up: the namespaces of jsonpath_ng.ext, jsonpath_ng.ext.parser and the
//   extended lexer and parser tables, and the classes ExtendedJsonPathParser
//   and ExtendedJsonPathLexer (watched by the trust component, trust.hpp),
//   and, for the native route, the modules of the extended nodes.
//
// The route is set up on the first call: jsonpath_ng.ext is imported then,
// not when orvel.paths loads.
#include "native.hpp"
#include "parser.hpp"
#include "plan.hpp"
#include "reading.hpp"
#include "trust.hpp"

#include "names.hpp"

#include <array>
#include <utility>

namespace orvel::paths {

Setup ext_setup = Setup::not_yet;
PyObject* ext_pool = nullptr;
PyTypeObject* ext_filter_type = nullptr;
PyTypeObject* ext_expression_type = nullptr;
PyTypeObject* ext_or_type = nullptr;
PyTypeObject* ext_and_type = nullptr;

namespace {

PyObject* ext_parser_class = nullptr;  // ExtendedJsonPathParser, held for the life of the process

Name n_ext_parse{"parse"};

ref import(const char* name) noexcept { return steal(PyImport_ImportModule(name)); }

ref attr(PyObject* obj, const char* name) noexcept { return steal(PyObject_GetAttrString(obj, name)); }

// `map` is an exact dict of `expected` names, each bound to the object that
// `expected` gives (or, for a null one, to a function of `module`). 1, 0, -1.
int map_as_expected(PyObject* map, PyObject* module,
                    std::initializer_list<std::pair<const char*, PyObject*>> expected) noexcept {
    if (!PyDict_CheckExact(map) || PyDict_GET_SIZE(map) != static_cast<Py_ssize_t>(expected.size())) {
        return 0;
    }
    for (const auto& [name, object] : expected) {
        PyObject* found = nullptr;
        int status = PyDict_GetItemStringRef(map, name, &found);
        ref held = steal(found);
        if (status <= 0) {
            return status;
        }
        int same = object != nullptr ? found == object : reading::function_of(found, module);
        if (same <= 0) {
            return same;
        }
    }
    return 1;
}

// What the native filters (filter.cpp) follow: jsonpath_ng.ext.filter's
// Filter, Expression, Or and And (with their base _BooleanOperation), its
// comparison functions and its two operator maps, all jsonpath-ng's own.
// 1, 0, -1.
int check_filters(PyObject* filter_module) noexcept {
    ref jsonpath = import("jsonpath_ng.jsonpath");
    ref operator_module = jsonpath ? import("operator") : ref();
    ref base = operator_module ? attr(jsonpath.get(), "JSONPath") : ref();
    ref filter_cls = base ? attr(filter_module, "Filter") : ref();
    ref expression_cls = filter_cls ? attr(filter_module, "Expression") : ref();
    ref operators = expression_cls ? attr(filter_module, "OPERATOR_MAP") : ref();
    ref equality = operators ? attr(filter_module, "EQUALITY_ONLY_OPERATOR_MAP") : ref();
    ref boolean = equality ? attr(filter_module, "_BooleanOperation") : ref();
    ref or_cls = boolean ? attr(filter_module, "Or") : ref();
    ref and_cls = or_cls ? attr(filter_module, "And") : ref();
    if (!and_cls) {
        return -1;
    }
    enum { eq, ne, lt, le, gt, ge, not_, count };
    constexpr const char* names[count] = {"eq", "ne", "lt", "le", "gt", "ge", "not_"};
    ref function[count];
    for (int i = 0; i < count; ++i) {
        if (!(function[i] = attr(operator_module.get(), names[i]))) {
            return -1;
        }
    }
    PyObject* as_bool = reinterpret_cast<PyObject*>(&PyBool_Type);
    int ok = reading::check_plain_class(filter_cls.get(), filter_module, "Filter", {base.get()});
    if (ok > 0) {
        ok = reading::check_plain_class(expression_cls.get(), filter_module, "Expression", {base.get()});
    }
    if (ok > 0) {
        ok = reading::check_plain_class(boolean.get(), filter_module, "_BooleanOperation", {base.get()});
    }
    if (ok > 0) {
        ok = reading::check_plain_class(or_cls.get(), filter_module, "Or", {boolean.get(), base.get()});
    }
    if (ok > 0) {
        ok = reading::check_plain_class(and_cls.get(), filter_module, "And", {boolean.get(), base.get()});
    }
    if (ok > 0) {
        ok = map_as_expected(operators.get(), filter_module,
                             {{"!=", function[ne].get()}, {"==", function[eq].get()}, {"=", function[eq].get()},
                              {"<=", function[le].get()}, {"<", function[lt].get()}, {">=", function[ge].get()},
                              {">", function[gt].get()}, {"=~", nullptr}});
    }
    if (ok > 0) {
        ok = map_as_expected(equality.get(), filter_module,
                             {{"!=", function[not_].get()}, {"==", as_bool}, {"=", as_bool}, {"<=", as_bool}, {">=", as_bool},
                              {"<", nullptr}, {">", nullptr}});
    }
    for (const char* name : {"_compare", "_equal", "_is_number"}) {
        ref function = ok > 0 ? attr(filter_module, name) : ref();
        if (ok > 0) {
            ok = function ? reading::function_of(function.get(), filter_module) : -1;
        }
    }
    if (ok <= 0) {
        return ok;
    }
    for (PyObject* dict : {PyModule_GetDict(filter_module), operators.get(), equality.get()}) {
        if (trust::watch_dict(dict, trust::ext) < 0) {
            return -1;
        }
    }
    for (PyObject* cls : {filter_cls.get(), expression_cls.get(), boolean.get(), or_cls.get(), and_cls.get()}) {
        if ((ok = trust::watch_type(cls, trust::ext)) <= 0) {
            return ok;
        }
    }
    if (keep(ext_filter_type, std::move(filter_cls)) < 0 || keep(ext_expression_type, std::move(expression_cls)) < 0 ||
        keep(ext_or_type, std::move(or_cls)) < 0 || keep(ext_and_type, std::move(and_cls)) < 0) {
        return -1;
    }
    return 1;
}

// Checks and captures what the pooled route relies on. 1 when it may run,
// 0 when not, -1 with an exception set.
int set_up() noexcept {
    if (!reading::base_verified()) {
        return 0;
    }
    ref package = import("jsonpath_ng.ext");
    ref module = package ? import("jsonpath_ng.ext.parser") : ref();
    ref lexer_table = module ? import("jsonpath_ng._ply_tables.ext_lexer_table") : ref();
    ref parser_table = lexer_table ? import("jsonpath_ng._ply_tables.ext_parser_table") : ref();
    ref base_parser_module = parser_table ? import("jsonpath_ng.parser") : ref();
    ref base_lexer_module = base_parser_module ? import("jsonpath_ng.lexer") : ref();
    ref base_parser = base_lexer_module ? attr(base_parser_module.get(), "JsonPathParser") : ref();
    ref base_lexer = base_parser ? attr(base_lexer_module.get(), "JsonPathLexer") : ref();
    ref parser_cls = base_lexer ? attr(module.get(), "ExtendedJsonPathParser") : ref();
    ref lexer_cls = parser_cls ? attr(module.get(), "ExtendedJsonPathLexer") : ref();
    ref parse = lexer_cls ? attr(package.get(), "parse") : ref();
    ref own_parse = parse ? attr(module.get(), "parse") : ref();
    if (!own_parse) {
        return -1;
    }
    int ok = reading::check_plain_class(parser_cls.get(), module.get(), "ExtendedJsonPathParser", {base_parser.get()});
    if (ok > 0) {
        ok = reading::check_plain_class(lexer_cls.get(), module.get(), "ExtendedJsonPathLexer", {base_lexer.get()});
    }
    // jsonpath_ng.ext.parse is jsonpath-ng's own.
    if (ok > 0) {
        ok = parse.get() == own_parse.get() ? reading::function_of(parse.get(), module.get()) : 0;
    }
    if (ok <= 0) {
        return ok;
    }
    for (PyObject* owner : {package.get(), module.get(), lexer_table.get(), parser_table.get()}) {
        if (trust::watch_dict(PyModule_GetDict(owner), trust::ext) < 0) {
            return -1;
        }
    }
    for (PyObject* cls : {parser_cls.get(), lexer_cls.get()}) {
        if ((ok = trust::watch_type(cls, trust::ext)) <= 0) {
            return ok;
        }
    }
    if (keep(ext_parser_class, std::move(parser_cls)) < 0) {
        return -1;
    }
    // The native reader only where all it relies on is as expected: the pooled route does not depend on it.
    if (reading::set_up_ext_reader(module.get(), parser_table.get(), lexer_table.get()) < 0) {
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
            return -1;
        }
        PyErr_Clear();
    }
    // Native filters only where jsonpath-ng's own filter code is as expected:
    // the reading route does not depend on it.
    ref filter_module = import("jsonpath_ng.ext.filter");
    if (!filter_module || check_filters(filter_module.get()) < 0) {
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
            return -1;
        }
        PyErr_Clear();
    }
    return 1;
}

// Sets the route up on the first call; a call made while that runs (another
// thread, an import hook) reads directly. -1 with an exception set.
int ensure_set_up() noexcept {
    if (ext_setup != Setup::not_yet) {
        return 0;
    }
    ext_setup = Setup::running;
    int status = set_up();
    if (status < 0 && PyErr_ExceptionMatches(PyExc_MemoryError)) {
        ext_setup = Setup::not_yet;
        return -1;
    }
    PyErr_Clear();  // a jsonpath-ng that is not as expected is simply read by itself
    ext_setup = status > 0 ? Setup::done : Setup::failed;
    trust::settle(trust::ext, status > 0);
    return 0;
}

bool id_start(Py_UCS4 c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

bool id_char(Py_UCS4 c) noexcept { return id_start(c) || (c >= '0' && c <= '9') || c == '@' || c == '-'; }

// Whether jsonpath-ng's reading of `text` may warn: a lone `|` or `&` does
// (a union, an intersection, the deprecated `&` of filters; `||` and `&&`
// do not), and so does a comparison with an unquoted word (V2DEP05) other than true, false
// and null. Any comparison operator followed by such a word counts, wherever
// it stands (inside a quoted name too): a text that may warn is only read
// afresh each time.
// (Compiled once for each width of a text's characters.)
// The characters may_warn_in looks at more closely.
constexpr auto ascii_special = [] {
    std::array<bool, 128> special{};
    for (char c : {'|', '&', '=', '<', '>', '!'}) {
        special[static_cast<unsigned char>(c)] = true;
    }
    return special;
}();

template <class Char>
bool may_warn_in(PyObject* text, const Char* data) noexcept {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    auto at = [&](Py_ssize_t i) noexcept { return i < length ? Py_UCS4{data[i]} : Py_UCS4{0}; };
    // One pass: a `|` or `&` that the lexer reads alone, not as `||` or `&&`
    // (it takes the pair first, from the left), or a comparison operator.
    for (Py_ssize_t i = 0; i < length; ++i) {
        // (the plain characters skipped in a loop of their own)
        while (i < length && data[i] < 128 && !ascii_special[data[i]]) {
            ++i;
        }
        if (i == length) {
            break;
        }
        Py_UCS4 c = data[i];
        if (c == '|' || c == '&') {
            if (at(i + 1) != c) {
                return true;
            }
            ++i;
            continue;
        }
        if (c != '=' && c != '<' && c != '>' && !(c == '!' && at(i + 1) == '=')) {
            continue;
        }
        Py_ssize_t j = i + 1;
        while (at(j) == '=' || at(j) == '~') {
            ++j;
        }
        while (at(j) == ' ' || at(j) == '\t' || at(j) == '\n') {
            ++j;
        }
        if (at(j) == '@') {
            ++j;
        }
        if (!id_start(at(j))) {
            continue;
        }
        Py_ssize_t start = j;
        while (id_char(at(j))) {
            ++j;
        }
        ref word = steal(PyUnicode_Substring(text, start, j));
        if (!word) {
            PyErr_Clear();
            return true;
        }
        bool literal = start == 0 || at(start - 1) != '@';
        if (!literal || (PyUnicode_CompareWithASCIIString(word.get(), "true") != 0 &&
                         PyUnicode_CompareWithASCIIString(word.get(), "false") != 0 &&
                         PyUnicode_CompareWithASCIIString(word.get(), "null") != 0)) {
            return true;
        }
    }
    return false;
}

bool may_warn(PyObject* text) noexcept {
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND: return may_warn_in(text, PyUnicode_1BYTE_DATA(text));
        case PyUnicode_2BYTE_KIND: return may_warn_in(text, PyUnicode_2BYTE_DATA(text));
        default: return may_warn_in(text, PyUnicode_4BYTE_DATA(text));
    }
}

}  // namespace

int load_parser_ext() noexcept {
    if (intern({&n_ext_parse}) < 0) {
        return -1;
    }
    return keep(ext_pool, steal(PyList_New(0)));
}

ref direct_ext_parse(PyObject* text, PyObject* debug) noexcept {
    ref package = import("jsonpath_ng.ext");
    ref parse = package ? steal(PyObject_GetAttr(package.get(), n_ext_parse.get())) : ref();
    if (!parse) {
        return {};
    }
    return debug == nullptr ? call(parse.get(), text) : call(parse.get(), text, debug);
}

bool ext_filters_ready() noexcept { return ext_filter_type != nullptr && jsonpath_ng_intact() && trust::on(trust::ext); }

ref parse_ext_text(PyObject* text, Keep& keep) noexcept {
    if (ensure_set_up() < 0) {
        return {};
    }
    if (jsonpath_ng_intact() && trust::on(trust::ext)) {
        // As for the base grammar: kept only if nothing changed during the
        // read (the native reader too calls jsonpath-ng's classes, which run
        // Python code), and never a text that may warn.
        unsigned long before = trust::changes();
        bool declined = true;
        ref read = reading::ext_reader_ready() ? reading::read_ext_native(text, declined) : ref();
        if (!read && declined) {
            read = reading::read_pooled(ext_pool, ext_parser_class, text);
        }
        keep = may_warn(text) || trust::changes() != before ? Keep::no : Keep::yes;
        return read;
    }
    keep = reading::base_verified() || may_warn(text) ? Keep::no : Keep::yes;
    return direct_ext_parse(text, nullptr);
}

int read_ext_plan_text(PyObject* text, ref& plan) noexcept {
    if (ensure_set_up() < 0) {
        return -1;
    }
    // Only where the native reader would read the text, and the plan it
    // would compile from the nodes would be a native one of these classes.
    constexpr std::pair<Node, Class> shared[] = {
        {Node::child, c_child}, {Node::fields, c_fields}, {Node::index, c_index}, {Node::root, c_root}, {Node::this_, c_this}};
    if (!jsonpath_ng_intact() || !trust::on(trust::ext) || !reading::ext_reader_ready() || !native_ready() || may_warn(text)) {
        return 0;
    }
    for (const auto& [node, cls] : shared) {
        if (reading::node_class(node) != reinterpret_cast<PyObject*>(env.cls[cls])) {
            return 0;
        }
    }
    // Kept only if nothing changed while it was read (a finaliser may run).
    unsigned long before = trust::changes();
    int read = reading::read_ext_plan(text, plan);
    if (read > 0 && trust::changes() != before) {
        plan = ref();
        return 0;
    }
    return read;
}

}  // namespace orvel::paths

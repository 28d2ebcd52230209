// Reading jsonpath-ng's PLY tables at load, as PLY reads them (optimize=True).
//
// In Python terms, for a parse table module `t` and a grammar the reader knows:
//
//     action, goto, productions = t._lr_action, t._lr_goto, t._lr_productions
//
// each production checked against the grammar's (its text, its function, its
// left side and its length), each cell against the grammar's symbols, and
// for a lexer table module, repr() of its settings against what the native
// lexer reads. A table with anything else leaves its reader off.
#include "lr.hpp"
#include "reading.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

namespace orvel::paths {
namespace {

ref attr(PyObject* obj, const char* name) noexcept { return steal(PyObject_GetAttrString(obj, name)); }

}  // namespace

int reading::lexer_table_is(PyObject* table, const char* expected) noexcept {
    const char* names[] = {"_tabversion", "_lexreflags", "_lexliterals", "_lexstateinfo",
                           "_lexstatere", "_lexstateignore", "_lexstateerrorf", "_lexstateeoff"};
    ref items = steal(PyTuple_New(std::size(names)));
    if (!items) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(std::size(names)); ++i) {
        ref value = attr(table, names[i]);
        if (!value) {
            return -1;
        }
        PyTuple_SET_ITEM(items.get(), i, value.release());
    }
    ref text = steal(PyObject_Repr(items.get()));
    return text ? PyUnicode_CompareWithASCIIString(text.get(), expected) == 0 : -1;
}

namespace {

// The index of `key` in `names`, or -1.
int name_index(PyObject* key, std::span<const char* const> names) noexcept {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (PyUnicode_CheckExact(key) && PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Reads {state: {symbol: value}} into `table` (rows of `width` cells) with
// `names` naming the columns, every value in [low, high].
int read_rows(PyObject* source, std::int16_t* table, int width, std::span<const char* const> names, int low,
              int high) noexcept {
    if (!PyDict_CheckExact(source)) {
        return 0;
    }
    PyObject* state;
    PyObject* row;
    Py_ssize_t pos = 0;
    while (PyDict_Next(source, &pos, &state, &row)) {
        if (!PyLong_CheckExact(state) || !PyDict_CheckExact(row)) {
            return 0;
        }
        long s = PyLong_AsLong(state);
        if (s < 0 || s >= lr::max_states) {
            PyErr_Clear();
            return 0;
        }
        PyObject* symbol;
        PyObject* value;
        Py_ssize_t inner = 0;
        while (PyDict_Next(row, &inner, &symbol, &value)) {
            int c = name_index(symbol, names);
            long v = PyLong_CheckExact(value) ? PyLong_AsLong(value) : LONG_MIN;
            if (c < 0 || v < low || v > high) {
                PyErr_Clear();
                return 0;
            }
            table[s * width + c] = static_cast<std::int16_t>(v);
        }
    }
    return 1;
}

// The symbols on the right of a production's text ("a -> b c" has two,
// "a -> <empty>" none), and whether its left side is `lhs`.
int right_side_length(const char* text, std::string_view& lhs) noexcept {
    std::string_view rest = text;
    size_t arrow = rest.find(" -> ");
    if (arrow == std::string_view::npos) {
        return -1;
    }
    lhs = rest.substr(0, arrow);
    rest.remove_prefix(arrow + 4);
    if (rest == "<empty>") {
        return 0;
    }
    int count = 0;
    for (size_t at = 0; at <= rest.size();) {
        size_t space = rest.find(' ', at);
        size_t end = space == std::string_view::npos ? rest.size() : space;
        if (end == at) {
            return -1;  // an empty symbol
        }
        ++count;
        at = end + 1;
    }
    return count;
}

// The production list of a parse table, each production one the grammar
// knows, with the function, the left side and the length its text gives (the
// reduce actions read exactly that many symbols): 1, or 0 when any differs.
int read_productions(const lr::Grammar& grammar, PyObject* list, lr::Prod* prods, int& prod_count) noexcept {
    if (!PyList_CheckExact(list) || PyList_GET_SIZE(list) > lr::max_prods) {
        return 0;
    }
    prod_count = static_cast<int>(PyList_GET_SIZE(list));
    for (int i = 0; i < prod_count; ++i) {
        PyObject* item = PyList_GET_ITEM(list, i);
        if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) < 4) {
            return 0;
        }
        PyObject* text = PyTuple_GET_ITEM(item, 0);
        PyObject* lhs = PyTuple_GET_ITEM(item, 1);
        PyObject* length = PyTuple_GET_ITEM(item, 2);
        PyObject* func = PyTuple_GET_ITEM(item, 3);
        const lr::ProdSpec* spec = nullptr;
        for (auto specs : {grammar.prods, grammar.shared}) {
            for (const lr::ProdSpec& s : specs) {
                if (spec == nullptr && PyUnicode_CheckExact(text) && PyUnicode_CompareWithASCIIString(text, s.text) == 0) {
                    spec = &s;
                }
            }
        }
        if (spec == nullptr || !PyLong_CheckExact(length)) {
            return 0;
        }
        bool func_matches = spec->func == nullptr ? func == Py_None
                                                  : PyUnicode_CheckExact(func) &&
                                                        PyUnicode_CompareWithASCIIString(func, spec->func) == 0;
        long len = PyLong_AsLong(length);
        int n = spec->act == 0 ? 0 : name_index(lhs, grammar.nonterms);
        std::string_view text_lhs;
        int symbols = right_side_length(spec->text, text_lhs);
        Py_ssize_t lhs_size = 0;
        const char* lhs_text = PyUnicode_CheckExact(lhs) ? PyUnicode_AsUTF8AndSize(lhs, &lhs_size) : nullptr;
        if (!func_matches || len < 0 || len > 5 || len != symbols || n < 0 || (i == 0) != (spec->act == 0) ||
            lhs_text == nullptr || std::string_view(lhs_text, static_cast<size_t>(lhs_size)) != text_lhs) {
            PyErr_Clear();
            return 0;
        }
        prods[i] = lr::Prod{spec->act, static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(n)};
    }
    return prod_count > 0;
}

}  // namespace


int lr::read_table_module(const Grammar& grammar, PyObject* module, std::int16_t* action, int terms,
                          std::int16_t* go, int nonterms, Prod* prods, int& prod_count) noexcept {
    std::fill(action, action + max_states * terms, no_action);
    std::fill(go, go + max_states * nonterms, std::int16_t{-1});
    if (grammar.terms.size() != static_cast<std::size_t>(terms) ||
        grammar.nonterms.size() != static_cast<std::size_t>(nonterms)) {
        return 0;
    }
    ref action_rows = attr(module, "_lr_action");
    ref go_rows = action_rows ? attr(module, "_lr_goto") : ref();
    ref productions = go_rows ? attr(module, "_lr_productions") : ref();
    if (!productions) {
        return -1;
    }
    int ok = read_productions(grammar, productions.get(), prods, prod_count);
    if (ok > 0) {
        ok = read_rows(action_rows.get(), action, terms, grammar.terms, -(prod_count - 1), max_states - 1);
    }
    if (ok > 0) {
        ok = read_rows(go_rows.get(), go, nonterms, grammar.nonterms, 0, max_states - 1);
    }
    return ok;
}

}  // namespace orvel::paths

// What the files of the extended reader share: its lexer (lexer_ext.cpp),
// its reductions into nodes (reader_ext.cpp) and its plan reader
// (plan_reader.cpp), all driving jsonpath-ng's own extended table
// (jsonpath_ng._ply_tables.ext_parser_table) with the LR driver of lr.hpp.
//
// In Python terms these are the pieces of `jsonpath_ng.ext.parse(text)`:
// ExtendedJsonPathLexer's tokens, ExtendedJsonPathParser's productions and
// the classes they call.
#pragma once

#include "lr.hpp"
#include "names.hpp"
#include "reading.hpp"

#include <array>
#include <cstdint>

namespace orvel::paths::ext {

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

// jsonpath-ng's extended classes, held for the life of the process.
enum Cls : int { expression_cls, filter_cls, and_cls, or_cls, operation_cls, len_cls, keys_cls, path_cls, sorted_cls,
                 cls_count };
extern PyObject* classes[cls_count];

// The extended parse table, read at set-up (reader_ext.cpp).
extern lr::Table<term_count, nonterm_count> table;
// The lexer table as the native lexer reads it (lexer_ext.cpp).
extern const char* const expected_lexer_table;

// The FILTER_OPs, the operators and `!`, as the lexer gives them (reader_ext.cpp).
extern Name n_bang, n_match, n_eq2, n_eq, n_le, n_ge, n_ne, n_lt, n_gt, n_plus, n_minus, n_times;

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


// Splits `text` into tokens, ending with x_end. 1, 0 (declined) or -1 (error).
int lex(PyObject* text, lr::Tokens& tokens) noexcept;
// What the production's function makes of its right-hand side `rhs`.
// 1, 0 (declined) or -1 (error).
int reduce(std::uint8_t act, lr::Sym* rhs, lr::Sym& out) noexcept;
// Whether `cls` is the class the native filters checked as jsonpath-ng's own
// plain class (parser_ext.cpp), so that its __init__ is known.
bool checked(Cls cls, PyTypeObject* type) noexcept;

}  // namespace orvel::paths::ext

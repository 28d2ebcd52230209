// What the files of the base reader share: the lexer (lexer.cpp), the
// node construction (nodes.cpp), the pool of jsonpath-ng's parsers
// (pool.cpp) and the reader itself (base.cpp), which sets them up at load.
//
// In Python terms these are the pieces of `jsonpath_ng.parser.parse(text)`:
// JsonPathLexer's tokens, JsonPathParser's productions and the nodes they
// build, and the parsers reused for what the native reading declines.
#pragma once

#include "lr.hpp"
#include "names.hpp"
#include "reading.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvel::paths::reading {

// ---- the grammar's symbols (the lexer's tokens, the parse table's columns) ----

enum Term : std::uint8_t {
    t_end, t_id, t_number, t_named, t_where, t_wherenot, t_doubledot, t_star, t_dot, t_lbracket,
    t_rbracket, t_lparen, t_rparen, t_dollar, t_comma, t_colon, t_bar, t_amp, t_tilde, term_count
};
constexpr std::array<const char*, term_count> term_names{
    "$end", "ID", "NUMBER", "NAMED_OPERATOR", "WHERE", "WHERENOT", "DOUBLEDOT", "*", ".", "[",
    "]", "(", ")", "$", ",", ":", "|", "&", "~"};

enum Nonterm : std::uint8_t { n_jsonpath, n_fields_or_any, n_fields_list, n_idx, n_slice, n_maybe_int, n_empty, nonterm_count };
constexpr std::array<const char*, nonterm_count> nonterm_names{
    "jsonpath", "fields_or_any", "fields", "idx", "slice", "maybe_int", "empty"};

// ---- lexer.cpp -------------------------------------------------------------------

// Splits `text` into tokens, ending with t_end. 1, 0 (declined) or -1 (error).
int lex(PyObject* text, lr::Tokens& tokens) noexcept;
constexpr std::size_t name_slots = 512;
extern PyObject* kept_names[name_slots];  // recorded at load (base.cpp)

// ---- nodes.cpp -------------------------------------------------------------------

constexpr std::array<const char*, node_count> node_names{
    "Child", "Descendants", "Fields", "Index", "Parent", "Root", "Slice", "This", "Where", "WhereNot", "Wildcard"};
extern PyTypeObject* node_types[node_count];  // set at load (base.cpp)
extern Name n_left, n_right, n_fields, n_deprecated, n_indices, n_start, n_end, n_step;

// ---- pool.cpp --------------------------------------------------------------------

// Set at load (base.cpp), held for the life of the process.
extern PyObject* parser_class;    // JsonPathParser
extern PyObject* lexer_error;     // JsonPathLexerError
extern PyObject* lex_function;    // jsonpath_ng._ply.lex.lex
extern PyObject* lex_logger;      // jsonpath_ng.lexer.logger
extern PyObject* lex_table_name;  // "_ply_table_module"
extern PyObject* pool;            // list of pool entries
extern PyObject* empty_tuple;
extern PyTypeObject* token_stream_type;
extern PyType_Spec token_stream_spec;
extern unsigned long generation;
extern Name n_parser, n_begin, n_initial, n_lexstatestack, n_lineno, n_latest_newline, n_string_value, n_input,
    n_token, n_lexpos, n_col, n_parse_token_stream, n_lexer_class, n_errorok, n_statestack, n_symstack, n_state;

// `text` read by an entry of `pool`, whose parsers are made by `cls`.
ref pooled_parse_in(PyObject* pool, PyObject* cls, PyObject* text) noexcept;
ref pooled_parse(PyObject* text) noexcept;

}  // namespace orvel::paths::reading

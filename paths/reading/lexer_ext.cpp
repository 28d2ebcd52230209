// The extended lexer: ExtendedJsonPathLexer's rules, written out for the
// texts it is sure of.
//
// In Python terms, `lex(text)` is `list(ExtendedJsonPathLexer().tokenize(text))`
// for such a text. It tries the rules in the order of the table's master
// pattern, as PLY does at each position: BOOL, SORT_DIRECTION, ID
// (`@?[a-zA-Z_]...`, then `where`/`wherenot` and `null`), FLOAT, NUMBER, the
// three quotes, the newline, FILTER_OP, DOUBLEDOT, OR, AND, and then the
// literals. It declines characters outside ASCII except in quoted names,
// control characters but the tab, numbers of more than 18 digits, texts of
// more than lr::max_tokens tokens, and a lone `|` or `&` (they warn).
#include "ext.hpp"
#include "lr.hpp"
#include "reading.hpp"

#include "names.hpp"

namespace orvel::paths {
namespace ext {

// The lexer table as the native lexer reads it.
extern const char* const expected_lexer_table =
    R"table(('3.10', 64, '*.[]()$,:|&~?@+*/-!', {'INITIAL': 'inclusive', 'singlequote': 'exclusive', 'doublequote': 'exclusive', 'backquote': 'exclusive'}, {'INITIAL': [('(?P<t_BOOL>true(?![a-zA-Z0-9_@\\-])|false(?![a-zA-Z0-9_@\\-]))|(?P<t_SORT_DIRECTION>,?\\s*(/|\\\\))|(?P<t_ID>@?[a-zA-Z_][a-zA-Z0-9_@\\-]*)|(?P<t_FLOAT>-?\\d+\\.\\d+)|(?P<t_NUMBER>-?\\d+)|(?P<t_singlequote>\')|(?P<t_doublequote>")|(?P<t_backquote>`)|(?P<t_newline>\\n)|(?P<t_FILTER_OP>=~|==?|<=|>=|!=|<|>)|(?P<t_DOUBLEDOT>\\.\\.)|(?P<t_OR>\\|\\|)|(?P<t_AND>&&)', [None, ('t_BOOL', 'BOOL'), ('t_SORT_DIRECTION', 'SORT_DIRECTION'), None, ('t_ID', 'ID'), ('t_FLOAT', 'FLOAT'), ('t_NUMBER', 'NUMBER'), ('t_singlequote', 'singlequote'), ('t_doublequote', 'doublequote'), ('t_backquote', 'backquote'), ('t_newline', 'newline'), (None, 'FILTER_OP'), (None, 'DOUBLEDOT'), (None, 'OR'), (None, 'AND')])], 'singlequote': [("(?P<t_singlequote_content>[^'\\\\]+)|(?P<t_singlequote_escape>\\\\.)|(?P<t_singlequote_end>')", [None, ('t_singlequote_content', 'content'), ('t_singlequote_escape', 'escape'), ('t_singlequote_end', 'end')])], 'doublequote': [('(?P<t_doublequote_content>[^"\\\\]+)|(?P<t_doublequote_escape>\\\\.)|(?P<t_doublequote_end>")', [None, ('t_doublequote_content', 'content'), ('t_doublequote_escape', 'escape'), ('t_doublequote_end', 'end')])], 'backquote': [('(?P<t_backquote_escape>\\\\.)|(?P<t_backquote_content>[^`\\\\]+)|(?P<t_backquote_end>`)', [None, ('t_backquote_escape', 'escape'), ('t_backquote_content', 'content'), ('t_backquote_end', 'end')])]}, {'backquote': '', 'doublequote': '', 'INITIAL': ' \t', 'singlequote': ''}, {'backquote': 't_backquote_error', 'doublequote': 't_doublequote_error', 'INITIAL': 't_error', 'singlequote': 't_singlequote_error'}, {}))table";

}  // namespace ext

namespace {

using namespace ext;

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

// A text's characters read in their own width (the lexer is compiled once
// for each), 0 past the end, as Text reads them.
template <class Char>
struct Chars {
    const Char* data;
    Py_ssize_t length;
    Py_UCS4 operator[](Py_ssize_t i) const noexcept { return i < length ? Py_UCS4{data[i]} : Py_UCS4{0}; }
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
template <class Chars>
const Name* filter_op(const Chars& t, Py_ssize_t pos) noexcept {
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


// lex, for a text of `t`'s width.
template <class Chars>
int lex_chars(PyObject* text, const Chars t, lr::Tokens& tokens) noexcept {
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
        // A literal that no earlier rule can start with (every one of them
        // needs a letter, a digit, a quote, a space, `,`, `-`, `@`, `/`, `\`,
        // an operator's character, or `.` twice).
        switch (c) {
            case '[': case ']': case '(': case ')': case '$': case ':': case '?':
                token.term = literal_term(c);
                ++pos;
                tokens.push(std::move(token));
                continue;
            case '.':
                if (t[pos + 1] != '.') {
                    token.term = x_dot;
                    ++pos;
                    tokens.push(std::move(token));
                    continue;
                }
                break;
            default:
                break;
        }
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

}  // namespace

namespace ext {

// Splits `text` into tokens, ending with x_end. 1, 0 (declined) or -1 (error).
int lex(PyObject* text, lr::Tokens& tokens) noexcept {
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND: return lex_chars(text, Chars<Py_UCS1>{PyUnicode_1BYTE_DATA(text), length}, tokens);
        case PyUnicode_2BYTE_KIND: return lex_chars(text, Chars<Py_UCS2>{PyUnicode_2BYTE_DATA(text), length}, tokens);
        default: return lex_chars(text, Chars<Py_UCS4>{PyUnicode_4BYTE_DATA(text), length}, tokens);
    }
}

}  // namespace ext
}  // namespace orvel::paths

// The base lexer: jsonpath-ng's JsonPathLexer rules, written out for the texts
// it is sure of.
//
// In Python terms, `lex(text)` is `list(JsonPathLexer().tokenize(text))`
// for a text of ASCII names (and the CJK and emoji ranges jsonpath-ng's names
// allow), numbers of up to 18 digits, quoted names and the literals of the
// base grammar, each token as the parser sees it: an ID's name in the 1-tuple
// a Fields node of that one name holds, a NUMBER's int. Whatever it is not
// sure of (`|`, `&`, `~`, a newline, any other character, an unterminated
// quote, too many tokens) it declines, and jsonpath-ng's own lexer reads the
// text. `name_tuple` keeps the plain names that recur from text to text.
#include "base.hpp"
#include "lr.hpp"
#include "reading.hpp"

#include <cstdint>
#include <cstring>

namespace orvel::paths {
using namespace reading;
namespace reading {

using lr::tuple_of;

// Plain names recur from text to text (`items[0].name`, `items[1].name`):
// the last few hundred are kept, each in the 1-tuple that a Fields node of
// that one name holds. Strings and tuples are immutable, so an expression
// cannot tell a kept one from a new one (nor an interned name from another
// equal one). The slots are recorded at load.
constexpr Py_ssize_t longest_kept_name = 32;
PyObject* kept_names[name_slots] = {};  // 1-tuples, held for the life of the process

// (text[start:end],) for an ASCII `text`.
ref name_tuple(PyObject* text, Py_ssize_t start, Py_ssize_t end) noexcept {
    const Py_ssize_t n = end - start;
    const auto* chars = static_cast<const unsigned char*>(PyUnicode_DATA(text)) + start;
    PyObject** slot = nullptr;
    if (PyUnicode_IS_ASCII(text) && n <= longest_kept_name) {
        std::uint32_t hash = 2166136261u;
        for (Py_ssize_t i = 0; i < n; ++i) {
            hash = (hash ^ chars[i]) * 16777619u;
        }
        slot = &kept_names[hash % name_slots];
        if (*slot != nullptr) {
            PyObject* kept = PyTuple_GET_ITEM(*slot, 0);
            if (PyUnicode_GET_LENGTH(kept) == n && std::memcmp(PyUnicode_DATA(kept), chars, n) == 0) {
                return borrow(*slot);
            }
        }
    }
    // The name interned, as the names of a dict made by Python code are: a
    // lookup of it in such a dict finds the key by identity.
    PyObject* name = PyUnicode_Substring(text, start, end);
    if (name != nullptr) {
        PyUnicode_InternInPlace(&name);
    }
    ref tuple = tuple_of(steal(name));
    if (tuple && slot != nullptr) {
        Py_XSETREF(*slot, Py_NewRef(tuple.get()));
    }
    return tuple;
}

}  // namespace reading

namespace {

// ---------------------------------------------------------------------------
// The native lexer: jsonpath-ng's lexer rules, for the texts it is sure of.

bool is_id_start(Py_UCS4 c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '@' || (c >= 0x4E00 && c <= 0x9FA5) ||
           (c >= 0x1F600 && c <= 0x1F64F);
}

bool is_id_char(Py_UCS4 c) noexcept { return is_id_start(c) || (c >= '0' && c <= '9') || c == '-'; }

bool is_digit(Py_UCS4 c) noexcept { return c >= '0' && c <= '9'; }

Term literal_term(Py_UCS4 c) noexcept {
    switch (c) {
        case '*': return t_star;
        case '[': return t_lbracket;
        case ']': return t_rbracket;
        case '(': return t_lparen;
        case ')': return t_rparen;
        case '$': return t_dollar;
        case ',': return t_comma;
        case ':': return t_colon;
        default: return term_count;
    }
}

}  // namespace

namespace reading {

// The text of a quoted name or operator starting after the opening `quote` at
// `pos`; `pos` ends after the closing quote. 1, 0 (declined) or -1 (error).
int read_quoted(PyObject* text, int kind, const void* data, Py_ssize_t length, Py_ssize_t& pos, Py_UCS4 quote,
                ref& value) noexcept {
    Py_ssize_t start = pos;
    bool escaped = false;
    Py_ssize_t i = pos;
    for (; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == '\n') {
            return 0;
        }
        if (c == '\\') {
            if (i + 1 >= length || PyUnicode_READ(kind, data, i + 1) == '\n') {
                return 0;
            }
            escaped = true;
            ++i;
            continue;
        }
        if (c == quote) {
            break;
        }
    }
    if (i >= length) {
        return 0;  // unterminated
    }
    if (!escaped) {
        value = steal(PyUnicode_Substring(text, start, i));
    } else {
        // Each `\x` stands for `x`.
        Py_ssize_t count = 0;
        for (Py_ssize_t j = start; j < i; ++j, ++count) {
            if (PyUnicode_READ(kind, data, j) == '\\') {
                ++j;
            }
        }
        ref out = steal(PyUnicode_New(count, PyUnicode_MAX_CHAR_VALUE(text)));
        if (!out) {
            return -1;
        }
        int out_kind = PyUnicode_KIND(out.get());
        void* out_data = PyUnicode_DATA(out.get());
        Py_UCS4 max_char = 0;
        Py_ssize_t k = 0;
        for (Py_ssize_t j = start; j < i; ++j, ++k) {
            if (PyUnicode_READ(kind, data, j) == '\\') {
                ++j;
            }
            Py_UCS4 c = PyUnicode_READ(kind, data, j);
            max_char = c > max_char ? c : max_char;
            PyUnicode_WRITE(out_kind, out_data, k, c);
        }
        // The string must be in its canonical (smallest) kind, as str's own are.
        if (PyUnicode_MAX_CHAR_VALUE(out.get()) > 0x7f && max_char < PyUnicode_MAX_CHAR_VALUE(out.get())) {
            value = steal(PyUnicode_FromKindAndData(out_kind, out_data, count));
        } else {
            value = std::move(out);
        }
    }
    if (!value) {
        return -1;
    }
    pos = i + 1;
    return 1;
}

// Splits `text` into tokens, ending with t_end. 1, 0 (declined) or -1 (error).
int lex(PyObject* text, lr::Tokens& tokens) noexcept {
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    Py_ssize_t pos = 0;
    while (pos < length) {
        Py_UCS4 c = PyUnicode_READ(kind, data, pos);
        if (c == ' ' || c == '\t') {
            ++pos;
            continue;
        }
        if (tokens.size() >= lr::max_tokens - 1) {
            return 0;
        }
        lr::Token token;
        if (is_id_start(c)) {
            Py_ssize_t start = pos++;
            while (pos < length && is_id_char(PyUnicode_READ(kind, data, pos))) {
                ++pos;
            }
            Py_ssize_t n = pos - start;
            token.term = t_id;
            if (n == 5 || n == 8) {
                char word[9] = {};
                for (Py_ssize_t i = 0; i < n; ++i) {
                    Py_UCS4 w = PyUnicode_READ(kind, data, start + i);
                    word[i] = w < 0x80 ? static_cast<char>(w) : '?';
                }
                if (std::strcmp(word, "where") == 0) {
                    token.term = t_where;
                } else if (std::strcmp(word, "wherenot") == 0) {
                    token.term = t_wherenot;
                }
            }
            token.value = name_tuple(text, start, pos);
            if (!token.value) {
                return -1;
            }
        } else if (is_digit(c) || (c == '-' && pos + 1 < length && is_digit(PyUnicode_READ(kind, data, pos + 1)))) {
            bool negative = c == '-';
            pos += negative ? 1 : 0;
            Py_ssize_t start = pos;
            long long number = 0;
            while (pos < length && is_digit(PyUnicode_READ(kind, data, pos))) {
                if (pos - start >= 18) {
                    return 0;
                }
                number = number * 10 + static_cast<long long>(PyUnicode_READ(kind, data, pos) - '0');
                ++pos;
            }
            if (pos < length && PyUnicode_READ(kind, data, pos) >= 0x80) {
                return 0;  // jsonpath-ng's numbers take any Unicode digit
            }
            token.term = t_number;
            token.number = negative ? -number : number;
        } else if (c == '\'' || c == '"' || c == '`') {
            ++pos;
            int read = read_quoted(text, kind, data, length, pos, c, token.value);
            if (read <= 0) {
                return read;
            }
            token.term = c == '`' ? t_named : t_id;
            if (token.term == t_id && !(token.value = tuple_of(std::move(token.value)))) {
                return -1;
            }
        } else if (c == '.') {
            if (pos + 1 < length && PyUnicode_READ(kind, data, pos + 1) == '.') {
                token.term = t_doubledot;
                pos += 2;
            } else {
                token.term = t_dot;
                ++pos;
            }
        } else {
            Term term = literal_term(c);
            if (term == term_count) {
                return 0;  // `|`, `&`, `~`, a newline, anything else
            }
            token.term = term;
            ++pos;
        }
        tokens.push(std::move(token));
    }
    tokens.push(lr::Token{});
    return 1;
}

int read_quoted(PyObject* text, Py_ssize_t& pos, Py_UCS4 quote, ref& value) noexcept {
    return paths::read_quoted(text, PyUnicode_KIND(text), PyUnicode_DATA(text), PyUnicode_GET_LENGTH(text), pos, quote,
                              value);
}

}  // namespace reading
}  // namespace orvel::paths

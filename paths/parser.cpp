// Reading JSONPath texts into jsonpath-ng's expression objects.
//
// Three routes, chosen per call:
//
// native: a lexer written here and the LR driver of lr.hpp (which the
//   extended reader shares) running jsonpath-ng's own parse table (loaded at
//   import from jsonpath_ng._ply_tables.parser_table, exactly as PLY loads
//   it), so every precedence and associativity comes out
//   as PLY resolves it. The nodes are made the way jsonpath-ng's productions
//   make them: allocated through the class (`cls.__new__(cls)`) with the same
//   instance attributes set in the same order, which is what
//   `_compliant_constructor` does and what the trivial `__init__`s of Child,
//   Descendants, Where, WhereNot and Index do. The reader declines (no
//   exception) whatever it is not sure of: every lexing or parse error, `|`
//   and `&` (they warn), named operators other than `this` and `parent`,
//   newlines, characters outside ASCII except in quoted names and in the CJK
//   and emoji ranges jsonpath-ng's names allow, numbers of more than 18
//   digits, texts of more than `max_tokens` tokens.
//
// pooled: what the native reader declines goes to jsonpath-ng's own
//   JsonPathParser, reused: building one (yacc) and building a PLY lexer
//   (lex.lex, which `JsonPathLexer.tokenize` does on every call) cost about
//   0.4 ms and 0.25 ms, most of `jsonpath_ng.parser.parse`. A pool entry is a
//   JsonPathParser with a PLY lexer of its own; a call takes one out of the
//   pool (or makes one when the pool is empty), so threads and re-entrant
//   calls never share one, and puts it back after. The lexer is reset before
//   each use to the state a fresh `lex.lex` leaves (`begin('INITIAL')`, an
//   empty state stack, line 1) plus what `tokenize` sets (latest_newline 0,
//   string_value None), and a token stream made here does what `tokenize`'s
//   generator does (the `col` of each token, the error for an unterminated
//   quote). After each use the PLY parser drops what `parse` left on it
//   (its stacks, its token function, its state), so an entry in the pool
//   holds no expression, and errorok is set back to True. Errors are
//   jsonpath-ng's own, raised by its code on each call.
//
// direct: `jsonpath_ng.parser.parse(text)`, looked up on every call, when the
//   installed jsonpath-ng is not a release these routes were checked against
//   (checked_release in native.hpp), when anything they rely on was missing
//   or not as expected at load, or once anything they rely on has changed
//   since load (see jsonpath_ng_intact in parser.hpp).
#include "parser.hpp"
#include "lr.hpp"
#include "native.hpp"
#include "reading.hpp"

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
namespace {

// ---------------------------------------------------------------------------
// State captured at load, held for the life of the process: recorded
// statics, which a failed load or the end of the runtime lets go (the arrays
// that are filled in place are recorded whole, see record_arrays).

constexpr std::array<const char*, node_count> node_names{
    "Child", "Descendants", "Fields", "Index", "Parent", "Root", "Slice", "This", "Where", "WhereNot", "Wildcard"};

PyTypeObject* node_types[node_count] = {};  // held for the life of the process
PyObject* parser_module = nullptr;          // jsonpath_ng.parser, held for the life of the process
PyObject* parser_class = nullptr;           // JsonPathParser, held for the life of the process
PyObject* lexer_error = nullptr;            // JsonPathLexerError, held for the life of the process
PyObject* lex_function = nullptr;           // jsonpath_ng._ply.lex.lex, held for the life of the process
PyObject* lex_logger = nullptr;             // jsonpath_ng.lexer.logger, held for the life of the process
PyObject* lex_table_name = nullptr;         // "_ply_table_module", held for the life of the process
PyObject* pool = nullptr;                   // list of pool entries, held for the life of the process
PyObject* empty_tuple = nullptr;            // held for the life of the process
PyObject* builtins_dict = nullptr;          // held for the life of the process
PyTypeObject* token_stream_type = nullptr;  // held for the life of the process

// The pool keeps at most this many idle entries; more are made when calls
// overlap (threads, re-entrant calls) and dropped when they come back.
constexpr Py_ssize_t pool_capacity = 8;

bool verified = false;  // a checked release of jsonpath-ng, everything captured at load
bool intact = false;    // verified, and everything as captured (see refresh)
bool dirty = false;     // a watcher saw a change since the last refresh
// Counts the changes the watchers saw: a read that ran Python code (the
// pooled route) is kept only when none came while it ran.
unsigned long changes = 0;
// Counts the refreshes: a pool entry taken out before one is not put back.
unsigned long generation = 0;

Name n_parse{"parse"};
Name n_parser{"parser"};
Name n_left{"left"};
Name n_right{"right"};
Name n_fields{"fields"};
Name n_deprecated{"_deprecated_wildcard_use"};
Name n_indices{"indices"};
Name n_start{"start"};
Name n_end{"end"};
Name n_step{"step"};
Name n_begin{"begin"};
Name n_initial{"INITIAL"};
Name n_lexstatestack{"lexstatestack"};
Name n_lineno{"lineno"};
Name n_latest_newline{"latest_newline"};
Name n_string_value{"string_value"};
Name n_input{"input"};
Name n_token{"token"};
Name n_lexpos{"lexpos"};
Name n_col{"col"};
Name n_parse_token_stream{"parse_token_stream"};
Name n_lexer_class{"lexer_class"};
Name n_errorok{"errorok"};
Name n_statestack{"statestack"};
Name n_symstack{"symstack"};
Name n_state{"state"};

// ---------------------------------------------------------------------------
// Watchers and snapshots.
//
// At load, after the checks of set_up, the routes capture what they rely on:
// the namespaces of jsonpath_ng.parser, jsonpath_ng.lexer and the two table
// modules, JsonPathLexer.reserved_words, the builtins int, str and
// isinstance, and every class involved (PLY's Lexer among them) (its namespace, MRO, metaclass and the slots the
// reader relies on). Dict and type watchers mark any change (`dirty`); the
// next call compares everything with the snapshot (`refresh`): the same
// objects, by identity, turn the native and pooled routes back on; anything
// else keeps them off until a later change restores it. So a patch that is
// undone (monkeypatch, mock.patch) costs only the calls made meanwhile, and
// a read of a class's `__annotations__` (which marks the class changed)
// costs one comparison.
//
// A type tells its watchers of a change only while it has a version tag, so
// every refresh gives the watched types one again.
//
// The watchers are registered by each load (see forget_watchers).

int dict_watcher = -1;
int type_watcher = -1;

bool is_ascii_key(PyObject* key, const char* text) noexcept {
    return key != nullptr && PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, text) == 0;
}

// Keys whose changes do not concern the reader: a warning attributed to a
// module records itself in `__warningregistry__`; reading a class's
// `__annotations__` may create it; copyreg caches `__slotnames__` on a class
// the first time one of its instances is copied or pickled.
bool ignored_key(PyObject* key) noexcept {
    return is_ascii_key(key, "__warningregistry__") || is_ascii_key(key, "__annotations__") ||
           is_ascii_key(key, "__slotnames__");
}

constexpr std::array<const char*, 3> watched_builtins{"int", "str", "isinstance"};

int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject*) noexcept {
    if (dict == builtins_dict) {
        bool watched = key == nullptr;
        for (const char* name : watched_builtins) {
            watched = watched || is_ascii_key(key, name);
        }
        dirty = dirty || watched;
        changes += watched ? 1 : 0;
        return 0;
    }
    if ((event == PyDict_EVENT_ADDED || event == PyDict_EVENT_MODIFIED || event == PyDict_EVENT_DELETED) &&
        ignored_key(key)) {
        return 0;
    }
    dirty = true;
    ++changes;
    return 0;
}

int on_type_modified(PyTypeObject*) noexcept {
    dirty = true;
    ++changes;
    return 0;
}

struct DictSnapshot {
    PyObject* dict = nullptr;  // held for the life of the process
    PyObject* copy = nullptr;  // held for the life of the process
};

struct TypeSnapshot {
    PyTypeObject* type = nullptr;  // held for the life of the process
    PyObject* dict = nullptr;      // a copy of its namespace, held for the life of the process
    PyObject* mro = nullptr;       // held for the life of the process
    PyTypeObject* meta = nullptr;
    newfunc tp_new = nullptr;
    allocfunc tp_alloc = nullptr;
    initproc tp_init = nullptr;
    setattrofunc tp_setattro = nullptr;
    unsigned long flags = 0;
};

constexpr int max_dict_snapshots = 20;
constexpr int max_type_snapshots = 32;
DictSnapshot dict_snapshots[max_dict_snapshots];
int dict_snapshot_count = 0;
TypeSnapshot type_snapshots[max_type_snapshots];
int type_snapshot_count = 0;
PyObject* builtin_snapshot[watched_builtins.size()] = {};  // held for the life of the process

// A failed load takes what it watched off the watchers and clears them, in
// the interpreter that registered them; the end of the runtime takes the ids
// with it. Either way the next load captures and watches afresh.
void forget_watchers(Reset reset) noexcept {
    if (reset == Reset::failed_load && dict_watcher >= 0) {
        if (builtins_dict != nullptr && PyDict_Unwatch(dict_watcher, builtins_dict) < 0) {
            PyErr_Clear();
        }
        for (int i = 0; i < dict_snapshot_count; ++i) {
            if (PyDict_Unwatch(dict_watcher, dict_snapshots[i].dict) < 0) {
                PyErr_Clear();
            }
        }
        if (PyDict_ClearWatcher(dict_watcher) < 0) {
            PyErr_Clear();
        }
    }
    if (reset == Reset::failed_load && type_watcher >= 0) {
        for (int i = 0; i < type_snapshot_count; ++i) {
            if (PyType_Unwatch(type_watcher, reinterpret_cast<PyObject*>(type_snapshots[i].type)) < 0) {
                PyErr_Clear();
            }
        }
        if (PyType_ClearWatcher(type_watcher) < 0) {
            PyErr_Clear();
        }
    }
    dict_watcher = -1;
    type_watcher = -1;
    dict_snapshot_count = 0;
    type_snapshot_count = 0;
    verified = false;
    intact = false;
    dirty = false;
    ext_setup = Setup::not_yet;
    ext_intact = false;
    ext_dict_from = -1;
    ext_type_from = -1;
}

// The same keys (but the ignored ones) bound to the same objects.
// 1, 0, or -1 with an exception set.
int same_items(PyObject* now, PyObject* then) noexcept {
    auto count = [](PyObject* dict) noexcept {
        Py_ssize_t n = 0;
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* value;
        while (PyDict_Next(dict, &pos, &key, &value)) {
            n += ignored_key(key) ? 0 : 1;
        }
        return n;
    };
    if (count(now) != count(then)) {
        return 0;
    }
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(then, &pos, &key, &value)) {
        if (ignored_key(key)) {
            continue;
        }
        PyObject* found = nullptr;
        int status = PyDict_GetItemRef(now, key, &found);
        ref held = steal(found);
        if (status <= 0 || found != value) {
            return status < 0 ? -1 : 0;
        }
    }
    return 1;
}

int same_type(const TypeSnapshot& snap) noexcept {
    PyTypeObject* type = snap.type;
    if (Py_TYPE(type) != snap.meta || type->tp_new != snap.tp_new || type->tp_alloc != snap.tp_alloc ||
        type->tp_init != snap.tp_init || type->tp_setattro != snap.tp_setattro ||
        (type->tp_flags & Py_TPFLAGS_IS_ABSTRACT) != snap.flags || type->tp_mro == nullptr ||
        PyTuple_GET_SIZE(type->tp_mro) != PyTuple_GET_SIZE(snap.mro)) {
        return 0;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(snap.mro); ++i) {
        if (PyTuple_GET_ITEM(type->tp_mro, i) != PyTuple_GET_ITEM(snap.mro, i)) {
            return 0;
        }
    }
    ref dict = steal(PyType_GetDict(type));
    return dict ? same_items(dict.get(), snap.dict) : -1;
}

// The snapshots [dict_from, dict_to) and [type_from, type_to) as captured,
// and the builtins too when `builtins`. 1, 0, or -1 with an exception set.
int as_captured(int dict_from, int dict_to, int type_from, int type_to, bool builtins) noexcept {
    for (int i = dict_from; i < dict_to; ++i) {
        int same = same_items(dict_snapshots[i].dict, dict_snapshots[i].copy);
        if (same <= 0) {
            return same;
        }
    }
    for (size_t i = 0; builtins && i < watched_builtins.size(); ++i) {
        PyObject* found = nullptr;
        int status = PyDict_GetItemStringRef(builtins_dict, watched_builtins[i], &found);
        ref held = steal(found);
        if (status <= 0 || found != builtin_snapshot[i]) {
            return status < 0 ? -1 : 0;
        }
    }
    for (int i = type_from; i < type_to; ++i) {
        int same = same_type(type_snapshots[i]);
        if (same <= 0) {
            return same;
        }
    }
    return 1;
}

// After a change: compare with the snapshot, watch the types again, and drop
// the pooled parsers (one may have been built while things were changed).
void refresh() noexcept {
    dirty = false;
    ++generation;
    if (PyList_SetSlice(pool, 0, PY_SSIZE_T_MAX, nullptr) < 0 ||
        (ext_pool != nullptr && PyList_SetSlice(ext_pool, 0, PY_SSIZE_T_MAX, nullptr) < 0)) {
        PyErr_Clear();
    }
    int base_dicts = ext_dict_from < 0 ? dict_snapshot_count : ext_dict_from;
    int base_types = ext_type_from < 0 ? type_snapshot_count : ext_type_from;
    bool same = as_captured(0, base_dicts, 0, base_types, true) > 0;
    bool same_ext = ext_setup == Setup::done &&
                    as_captured(base_dicts, dict_snapshot_count, base_types, type_snapshot_count, false) > 0;
    for (int i = 0; i < type_snapshot_count; ++i) {
        same = PyUnstable_Type_AssignVersionTag(type_snapshots[i].type) > 0 && same;
    }
    PyErr_Clear();  // a failed comparison only keeps the routes off
    intact = verified && same;
    ext_intact = intact && same_ext;
}

int snapshot_dict(PyObject* dict) noexcept {
    if (dict_snapshot_count == max_dict_snapshots || PyDict_Watch(dict_watcher, dict) < 0) {
        return -1;
    }
    PyObject* copy = PyDict_Copy(dict);
    if (copy == nullptr) {
        return -1;
    }
    dict_snapshots[dict_snapshot_count++] = DictSnapshot{Py_NewRef(dict), copy};
    return 0;
}

// 1, 0 (no version tag to be had), or -1 with an exception set.
int snapshot_type(PyObject* cls) noexcept {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    if (type_snapshot_count == max_type_snapshots || PyType_Watch(type_watcher, cls) < 0) {
        return -1;
    }
    ref dict = steal(PyType_GetDict(type));
    PyObject* copy = dict ? PyDict_Copy(dict.get()) : nullptr;
    if (copy == nullptr) {
        return -1;
    }
    type_snapshots[type_snapshot_count++] =
        TypeSnapshot{reinterpret_cast<PyTypeObject*>(Py_NewRef(cls)), copy, Py_NewRef(type->tp_mro), Py_TYPE(type),
                     type->tp_new, type->tp_alloc, type->tp_init, type->tp_setattro,
                     type->tp_flags & Py_TPFLAGS_IS_ABSTRACT};
    return PyUnstable_Type_AssignVersionTag(type);
}

// ---------------------------------------------------------------------------
// The parse table, read at load from jsonpath-ng's table module.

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

// Plain names recur from text to text (`items[0].name`, `items[1].name`):
// the last few hundred are kept, each in the 1-tuple that a Fields node of
// that one name holds. Strings and tuples are immutable, so an expression
// cannot tell a kept one from a new one. The slots are recorded at load.
constexpr std::size_t name_slots = 512;
constexpr Py_ssize_t longest_kept_name = 32;
PyObject* kept_names[name_slots] = {};  // 1-tuples, held for the life of the process

}  // namespace

namespace reading {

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
    ref tuple = tuple_of(steal(PyUnicode_Substring(text, start, end)));
    if (tuple && slot != nullptr) {
        Py_XSETREF(*slot, Py_NewRef(tuple.get()));
    }
    return tuple;
}

}  // namespace reading

namespace {

using reading::name_tuple;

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

}  // namespace

// ---------------------------------------------------------------------------
// Building jsonpath-ng's nodes.

namespace reading {

// `cls.__new__(cls)`: the classes' __new__ is object's, which allocates
// through tp_alloc for a class that is not abstract (checked at load), and
// then `obj.name = value` for each of `items`, in order, as __init__ sets
// them: the classes' __setattr__ is object's and no class attribute has
// such a name (checked at load), so each lands in the instance dict.
//
// The node gets a dict of its own before its first attribute: stores into
// a dict with a table of its own reach dict watchers, which is how a plan
// sees a change to a node at no cost while there is none (stores into
// inline values reach none). The dict is the node's from the start, so
// every read of `node.__dict__` gives that one object, as for any node. It
// is filled first and then set as `obj.__dict__ = d` sets it (the classes'
// instances keep a managed dict, checked at load), which leaves the inline
// values for good.
ref new_instance(PyTypeObject* type, std::initializer_list<Item> items) noexcept {
    ref dict = steal(PyDict_New());
    if (!dict) {
        return {};
    }
    for (const Item& item : items) {
        if (PyDict_SetItem(dict.get(), item.name.get(), item.value) < 0) {
            return {};
        }
    }
    ref obj = steal(type->tp_alloc(type, 0));
    if (!obj || _PyObject_SetManagedDict(obj.get(), dict.get()) < 0) {
        return {};
    }
    return obj;
}

ref new_node(Node node, std::initializer_list<Item> items) noexcept { return new_instance(node_types[node], items); }

// Child(left, right), Descendants, Where, WhereNot: __init__ sets left, right.
ref binary(Node node, PyObject* left, PyObject* right) noexcept {
    return new_node(node, {{n_left, left}, {n_right, right}});
}

// Fields._compliant_constructor(*names), `names` a tuple.
ref fields_node(PyObject* names) noexcept { return new_node(fields, {{n_fields, names}, {n_deprecated, Py_False}}); }

// Index(*indices), `indices` a tuple: __init__ sets indices.
ref index_node(PyObject* indices) noexcept { return new_node(index, {{n_indices, indices}}); }

}  // namespace reading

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

// ---------------------------------------------------------------------------
// The token stream of a pooled entry: what JsonPathLexer.tokenize's
// generator yields, from a reused PLY lexer.

struct TokenStream {
    PyObject_HEAD
    ref lexer;
    bool done;
};

[[gnu::cold, gnu::noinline]] void raise_unterminated() noexcept {
    PyErr_SetString(lexer_error, "Unexpected EOF in string literal or identifier");
}

PyObject* token_stream_next(PyObject* self) noexcept {
    auto* stream = reinterpret_cast<TokenStream*>(self);
    if (stream->done) {
        return nullptr;
    }
    PyObject* lexer = stream->lexer.get();
    ref token = call_method(lexer, n_token);
    if (!token || token.get() == Py_None) {
        stream->done = true;
        if (!token) {
            return nullptr;
        }
        ref pending = steal(PyObject_GetAttr(lexer, n_string_value.get()));
        if (!pending) {
            return nullptr;
        }
        if (pending.get() != Py_None) {
            raise_unterminated();
        }
        return nullptr;
    }
    // t.col = t.lexpos - new_lexer.latest_newline
    ref lexpos = steal(PyObject_GetAttr(token.get(), n_lexpos.get()));
    ref newline = lexpos ? steal(PyObject_GetAttr(lexer, n_latest_newline.get())) : ref();
    ref col = newline ? steal(PyNumber_Subtract(lexpos.get(), newline.get())) : ref();
    if (!col || PyObject_SetAttr(token.get(), n_col.get(), col.get()) < 0) {
        stream->done = true;
        return nullptr;
    }
    return token.release();
}

int token_stream_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(reinterpret_cast<TokenStream*>(self)->lexer.get());
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int token_stream_clear(PyObject* self) noexcept {
    reinterpret_cast<TokenStream*>(self)->lexer = ref();
    return 0;
}

void token_stream_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    reinterpret_cast<TokenStream*>(self)->lexer.~ref();
    type->tp_free(self);
    ref owned_type = steal(reinterpret_cast<PyObject*>(type));  // instances own a reference to their heap type
}

PyType_Slot token_stream_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(token_stream_next)},
    {Py_tp_traverse, reinterpret_cast<void*>(token_stream_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(token_stream_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(token_stream_dealloc)},
    {0, nullptr},
};

PyType_Spec token_stream_spec{
    "orvel.paths._TokenStream", sizeof(TokenStream), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, token_stream_slots};

ref new_token_stream(PyObject* lexer) noexcept {
    PyObject* obj = PyType_GenericAlloc(token_stream_type, 0);
    if (obj == nullptr) {
        return {};
    }
    auto* stream = reinterpret_cast<TokenStream*>(obj);
    new (&stream->lexer) ref(borrow(lexer));
    stream->done = false;
    return steal(obj);
}

// ---------------------------------------------------------------------------
// The pool of jsonpath-ng parsers.

// A new entry: (JsonPathParser(), its PLY parser's __dict__, a PLY lexer made
// as JsonPathLexer.tokenize makes it).
ref new_entry(PyObject* cls) noexcept {
    ref parser = steal(PyObject_CallNoArgs(cls));
    ref lr_parser = parser ? steal(PyObject_GetAttr(parser.get(), n_parser.get())) : ref();
    ref lr_dict = lr_parser ? steal(PyObject_GenericGetDict(lr_parser.get(), nullptr)) : ref();
    ref lexer_cls = lr_dict ? steal(PyObject_GetAttr(parser.get(), n_lexer_class.get())) : ref();
    ref lexer_obj = lexer_cls ? steal(PyObject_CallNoArgs(lexer_cls.get())) : ref();
    if (!lexer_obj) {
        return {};
    }
    // jsonpath_ng._ply.lex.lex(module=self, debug=False, optimize=True, lextab=self._ply_table_module, errorlog=logger)
    ref table = steal(PyObject_GetAttr(lexer_obj.get(), lex_table_name));
    ref kwargs = table ? steal(Py_BuildValue("{sOsOsOsOsO}", "module", lexer_obj.get(), "debug", Py_False, "optimize",
                                             Py_True, "lextab", table.get(), "errorlog", lex_logger))
                       : ref();
    ref lexer = kwargs ? steal(PyObject_Call(lex_function, empty_tuple, kwargs.get())) : ref();
    if (!lexer) {
        return {};
    }
    return steal(PyTuple_Pack(3, parser.get(), lr_dict.get(), lexer.get()));
}

ref take_entry(PyObject* pool, PyObject* cls) noexcept {
    Py_ssize_t n = PyList_GET_SIZE(pool);
    if (n == 0) {
        return new_entry(cls);
    }
    ref entry = borrow(PyList_GET_ITEM(pool, n - 1));
    if (PyList_SetSlice(pool, n - 1, n, nullptr) < 0) {
        return {};
    }
    return entry;
}

bool pop_key(PyObject* dict, const Name& key) noexcept { return PyDict_Pop(dict, key.get(), nullptr) >= 0; }

// Drops what LRParser.parse left on the PLY parser, which a new one does not
// have, and sets errorok back. False with an exception set.
bool release_entry(PyObject* entry) noexcept {
    PyObject* lr_dict = PyTuple_GET_ITEM(entry, 1);
    return pop_key(lr_dict, n_token) && pop_key(lr_dict, n_statestack) && pop_key(lr_dict, n_symstack) &&
           pop_key(lr_dict, n_state) && PyDict_SetItem(lr_dict, n_errorok.get(), Py_True) == 0;
}

// The entry's JsonPathParser reads `text` with the entry's lexer, reset.
ref run_entry(PyObject* entry, PyObject* text) noexcept {
    PyObject* parser = PyTuple_GET_ITEM(entry, 0);
    PyObject* lexer = PyTuple_GET_ITEM(entry, 2);
    ref begun = call_method(lexer, n_begin, n_initial.get());
    ref states = begun ? steal(PyList_New(0)) : ref();
    if (!states || PyObject_SetAttr(lexer, n_lexstatestack.get(), states.get()) < 0) {
        return {};
    }
    ref one = steal(PyLong_FromLong(1));
    ref zero = one ? steal(PyLong_FromLong(0)) : ref();
    if (!zero || PyObject_SetAttr(lexer, n_lineno.get(), one.get()) < 0 ||
        PyObject_SetAttr(lexer, n_latest_newline.get(), zero.get()) < 0 ||
        PyObject_SetAttr(lexer, n_string_value.get(), Py_None) < 0) {
        return {};
    }
    ref input = call_method(lexer, n_input, text);
    ref stream = input ? new_token_stream(lexer) : ref();
    if (!stream) {
        return {};
    }
    return call_method(parser, n_parse_token_stream, stream.get());
}

// `text` read by an entry of `pool`, whose parsers are made by `cls`.
ref pooled_parse_in(PyObject* pool, PyObject* cls, PyObject* text) noexcept {
    unsigned long taken = generation;
    ref entry = take_entry(pool, cls);
    if (!entry) {
        return {};
    }
    ref result = run_entry(entry.get(), text);
    // Give the entry back, the call's exception (if any) held meanwhile.
    PyObject* raised = PyErr_GetRaisedException();
    if (release_entry(entry.get())) {
        if (taken == generation && !dirty && PyList_GET_SIZE(pool) < pool_capacity &&
            PyList_Append(pool, entry.get()) < 0) {
            PyErr_Clear();
        }
    } else {
        PyErr_Clear();  // an entry that cannot be reset is dropped
    }
    PyErr_SetRaisedException(raised);
    return result;
}

ref pooled_parse(PyObject* text) noexcept { return pooled_parse_in(pool, parser_class, text); }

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

// Everything the native and pooled routes rely on, checked and captured.
// 1 when they may run, 0 when not, -1 with an exception set.
int set_up() noexcept {
    bool release_ok = false;
    if (checked_release(release_ok) < 0) {
        return -1;
    }
    if (!release_ok) {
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
    if (dict_watcher < 0 && (dict_watcher = PyDict_AddWatcher(on_dict_event)) < 0) {
        PyErr_Clear();
        return 0;
    }
    if (type_watcher < 0 && (type_watcher = PyType_AddWatcher(on_type_modified)) < 0) {
        PyErr_Clear();
        return 0;
    }
    if (keep(builtins_dict, borrow(PyModule_GetDict(builtins.get()))) < 0 ||
        PyDict_Watch(dict_watcher, builtins_dict) < 0) {
        return -1;
    }
    for (size_t i = 0; i < watched_builtins.size(); ++i) {
        PyObject* found = nullptr;
        if (PyDict_GetItemStringRef(builtins_dict, watched_builtins[i], &found) <= 0) {
            return PyErr_Occurred() ? -1 : 0;
        }
        if (keep(builtin_snapshot[i], steal(found)) < 0) {
            return -1;
        }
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
        if (snapshot_dict(dict) < 0) {
            return -1;
        }
    }
    for (PyObject* cls : {base.get(), parser_cls.get(), lexer_cls.get(), stream_cls.get(), ply_lexer.get()}) {
        if ((ok = snapshot_type(cls)) <= 0) {
            return ok;
        }
    }
    for (ref& cls : classes) {
        if ((ok = snapshot_type(cls.get())) <= 0) {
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

// The statics that the loading steps fill in place, and the name slots that
// calls fill, are recorded whole at load.
int record_arrays() noexcept {
    for (PyObject*& slot : kept_names) {
        if (record(&slot) < 0) {
            return -1;
        }
    }
    for (DictSnapshot& snap : dict_snapshots) {
        if (record(&snap.dict) < 0 || record(&snap.copy) < 0) {
            return -1;
        }
    }
    for (TypeSnapshot& snap : type_snapshots) {
        if (record(&snap.type) < 0 || record(&snap.dict) < 0 || record(&snap.mro) < 0) {
            return -1;
        }
    }
    return 0;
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

// ---- for the extended reader (parser_ext.cpp) ---------------------------------

namespace reading {

bool base_verified() noexcept { return verified; }

unsigned long changes_seen() noexcept { return changes; }
int watch_dict(PyObject* dict) noexcept { return snapshot_dict(dict); }
int watch_type(PyObject* cls) noexcept { return snapshot_type(cls); }
int dicts_watched() noexcept { return dict_snapshot_count; }
int types_watched() noexcept { return type_snapshot_count; }
int check_plain_class(PyObject* cls, PyObject* module, const char* name,
                      std::initializer_list<PyObject*> bases) noexcept {
    return plain_class(cls, module, name, bases);
}
ref read_pooled(PyObject* pool, PyObject* cls, PyObject* text) noexcept { return pooled_parse_in(pool, cls, text); }
int base_reduce(Act act, lr::Sym* rhs, lr::Sym& out) noexcept { return reduce(act, rhs, out); }
std::span<const lr::ProdSpec> base_productions() noexcept { return prod_specs; }
PyObject* node_class(Node node) noexcept { return reinterpret_cast<PyObject*>(node_types[node]); }
int read_quoted(PyObject* text, Py_ssize_t& pos, Py_UCS4 quote, ref& value) noexcept {
    return paths::read_quoted(text, PyUnicode_KIND(text), PyUnicode_DATA(text), PyUnicode_GET_LENGTH(text), pos, quote,
                              value);
}

}  // namespace reading

int load_parser() noexcept {
    if (intern({&n_parse, &n_parser, &n_left, &n_right, &n_fields, &n_deprecated, &n_indices, &n_start, &n_end,
                &n_step, &n_begin, &n_initial, &n_lexstatestack, &n_lineno, &n_latest_newline, &n_string_value,
                &n_input, &n_token, &n_lexpos, &n_col, &n_parse_token_stream, &n_lexer_class, &n_errorok,
                &n_statestack, &n_symstack, &n_state}) < 0) {
        return -1;
    }
    if (on_reset(forget_watchers) < 0 || record_arrays() < 0) {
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
    intact = verified;
    dirty = false;
    return 0;
}

bool jsonpath_ng_intact() noexcept {
    if (dirty && verified) {
        refresh();
    }
    return intact;
}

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
        unsigned long before = changes;
        ref pooled = pooled_parse(text);
        keep = may_warn(text) || changes != before ? Keep::no : Keep::yes;
        return pooled;
    }
    // A jsonpath-ng changed since load is read as it is now, and not kept
    // (until the change is undone).
    keep = verified || may_warn(text) ? Keep::no : Keep::yes;
    return direct_parse(text);
}

}  // namespace orvel::paths

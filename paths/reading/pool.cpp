// The pool of jsonpath-ng's own parsers, for the texts the native readers
// decline.
//
// In Python terms, for the base grammar:
//
//     entry = pool.pop() if pool else (JsonPathParser(), <its PLY parser>, lex.lex(...))
//     lexer.begin("INITIAL"); lexer.lexstatestack = []; lexer.lineno = 1
//     lexer.latest_newline = 0; lexer.string_value = None; lexer.input(text)
//     expression = parser.parse_token_stream(<JsonPathLexer.tokenize's tokens>)
//     <drop what LRParser.parse left on the PLY parser>; pool.append(entry)
//
// Building a JsonPathParser (yacc) and a PLY lexer (lex.lex, which
// `JsonPathLexer.tokenize` does on every call) cost about 0.4 ms and
// 0.25 ms, most of `jsonpath_ng.parser.parse`. A pool entry is a
// JsonPathParser with a PLY lexer of its own; a call takes one out of the
// pool (or makes one when the pool is empty), so threads and re-entrant
// calls never share one, and puts it back after. The lexer is reset before
// each use to the state a fresh `lex.lex` leaves (`begin('INITIAL')`, an
// empty state stack, line 1) plus what `tokenize` sets (latest_newline 0,
// string_value None), and the token stream made here (`_TokenStream`) does
// what `tokenize`'s generator does (the `col` of each token, the error for
// an unterminated quote). After each use the PLY parser drops what `parse`
// left on it (its stacks, its token function, its state), so an entry in the
// pool holds no expression, and errorok is set back to True. Errors are
// jsonpath-ng's own, raised by its code on each call. The extended grammar
// has a pool of its own (parser_ext.cpp), of ExtendedJsonPathParsers.
#include "base.hpp"
#include "reading.hpp"
#include "trust.hpp"

#include "names.hpp"

#include <new>

namespace orvel::paths {
using namespace reading;
namespace reading {

PyObject* parser_class = nullptr;           // JsonPathParser, held for the life of the process
PyObject* lexer_error = nullptr;            // JsonPathLexerError, held for the life of the process
PyObject* lex_function = nullptr;           // jsonpath_ng._ply.lex.lex, held for the life of the process
PyObject* lex_logger = nullptr;             // jsonpath_ng.lexer.logger, held for the life of the process
PyObject* lex_table_name = nullptr;         // "_ply_table_module", held for the life of the process
PyObject* pool = nullptr;                   // list of pool entries, held for the life of the process
PyObject* empty_tuple = nullptr;            // held for the life of the process
PyTypeObject* token_stream_type = nullptr;  // held for the life of the process

// The pool keeps at most this many idle entries; more are made when calls
// overlap (threads, re-entrant calls) and dropped when they come back.
constexpr Py_ssize_t pool_capacity = 8;

// Counts the refreshes: a pool entry taken out before one is not put back.
unsigned long generation = 0;

Name n_parser{"parser"};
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

}  // namespace reading

namespace {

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

}  // namespace

namespace reading {

PyType_Spec token_stream_spec{
    "orvel.paths._TokenStream", sizeof(TokenStream), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, token_stream_slots};


}  // namespace reading

namespace {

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

}  // namespace

namespace reading {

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
        if (taken == generation && !trust::pending(trust::base | trust::ext) && PyList_GET_SIZE(pool) < pool_capacity &&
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

ref read_pooled(PyObject* pool, PyObject* cls, PyObject* text) noexcept { return pooled_parse_in(pool, cls, text); }

}  // namespace reading
}  // namespace orvel::paths

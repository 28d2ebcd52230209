// The LR driver that both native readers (base.cpp for the base grammar,
// reader_ext.cpp and plan_reader.cpp for the extended one) run over
// jsonpath-ng's own parse tables, read at load exactly as PLY reads them (optimize=True), so every
// precedence and associativity comes out as PLY resolves it.
//
// A grammar is its terminal and nonterminal names, in the order of its Term
// and Nonterm enums, and the productions it knows, each with the action its
// reduce function runs. A table with any other production, or any other
// symbol, is refused (the reader stays off).
#pragma once

#include "ref.hpp"

#include <climits>
#include <cstdint>
#include <new>
#include <span>
#include <utility>

namespace orvel::paths::lr {

// A fixed-capacity stack on the C++ stack: no allocation while reading.
template <class T, int N>
class Stack {
public:
    Stack() noexcept = default;
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;
    ~Stack() {
        while (size_ > 0) {
            pop();
        }
    }
    bool full() const noexcept { return size_ == N; }
    int size() const noexcept { return size_; }
    T& operator[](int i) noexcept { return *std::launder(reinterpret_cast<T*>(&slots_[i])); }
    T& back() noexcept { return (*this)[size_ - 1]; }
    T* data() noexcept { return std::launder(reinterpret_cast<T*>(slots_)); }
    void push(T&& value) noexcept { new (&slots_[size_++]) T(std::move(value)); }
    void pop() noexcept { (*this)[--size_].~T(); }

private:
    struct alignas(T) Slot {
        unsigned char bytes[sizeof(T)];
    };
    Slot slots_[N];
    int size_ = 0;
};

constexpr int max_tokens = 96;
constexpr int max_states = 128;
constexpr int max_prods = 80;
constexpr std::int16_t no_action = INT16_MIN;

// Term 0 is `$end` in every grammar.
struct Token {
    std::uint8_t term = 0;
    ref value;             // what the lexer gave the token (a name in a 1-tuple, a str, a float, a bool)
    long long number = 0;  // a NUMBER, or a sort direction (1 for `/`)
    bool quoted = false;   // an ID written in quotes
};

using Tokens = Stack<Token, max_tokens>;

struct Sym {
    ref obj;                // a node, a str, a tuple of names or indices, a list
    long long number = 0;   // a NUMBER, or maybe_int's number
    bool has_number = false;
    bool wildcard = false;  // fields_or_any that holds a Wildcard
    bool quoted = false;    // an ID written in quotes
};

struct Prod {
    std::uint8_t act;
    std::uint8_t len;
    std::uint8_t lhs;
};

// A production by the text PLY gives it, the name of its function and the
// reader's action for it; act 0 is the start production `S' -> ...`.
struct ProdSpec {
    const char* text;
    const char* func;
    std::uint8_t act;
};

// A production is looked up in `prods`, then in `shared` (those it has in
// common with another grammar).
struct Grammar {
    std::span<const char* const> terms;
    std::span<const char* const> nonterms;
    std::span<const ProdSpec> prods;
    std::span<const ProdSpec> shared = {};
};

template <int Terms, int Nonterms>
struct Table {
    std::int16_t action[max_states][Terms];
    std::int16_t go[max_states][Nonterms];
    Prod prods[max_prods];
    int prod_count = 0;
};

// Reads `_lr_action`, `_lr_goto` and `_lr_productions` of the table module
// `module` for `grammar` into action, go and prods. 1, 0 (not as expected)
// or -1 with an exception set. Defined in tables.cpp.
int read_table_module(const Grammar& grammar, PyObject* module, std::int16_t* action, int terms, std::int16_t* go,
                      int nonterms, Prod* prods, int& prod_count) noexcept;

template <int Terms, int Nonterms>
int load(Table<Terms, Nonterms>& table, const Grammar& grammar, PyObject* module) noexcept {
    return read_table_module(grammar, module, &table.action[0][0], Terms, &table.go[0][0], Nonterms, table.prods,
                             table.prod_count);
}

// (item,), for a new reference `item` (null passes through).
inline ref tuple_of(ref item) noexcept {
    if (!item) {
        return {};
    }
    ref tuple = steal(PyTuple_New(1));
    if (tuple) {
        PyTuple_SET_ITEM(tuple.get(), 0, item.release());
    }
    return tuple;
}

// Runs `table` over `tokens` (ending with term 0), reducing with
// `reduce(act, rhs, out)` (1, 0 declined, -1 error). Returns the expression;
// or null with `declined` set (no exception: a syntax error, a declined
// production, a stack too deep); or null with an exception set.
template <int Terms, int Nonterms, class Reduce>
ref drive(const Table<Terms, Nonterms>& table, Tokens& tokens, Reduce&& reduce, bool& declined) noexcept {
    declined = true;
    constexpr int depth = max_tokens + 8;
    // The symbols and the states they were pushed in, side by side: `top`
    // is the last of both, `state` the one the driver is in.
    Stack<Sym, depth> syms;
    std::int16_t states[depth];
    int top = 0;
    int state = 0;
    states[0] = 0;
    syms.push(Sym{});  // $end
    Token* token = tokens.data();
    for (;;) {
        int action = table.action[state][token->term];
        if (action > 0) {
            if (token->term == 0 || top + 1 == depth) {
                return {};
            }
            syms.push(Sym{std::move(token->value), token->number, false, false, token->quoted});
            state = action;
            states[++top] = static_cast<std::int16_t>(state);
            ++token;
            continue;
        }
        if (action == 0) {
            declined = false;
            return std::move(syms.back().obj);
        }
        if (action == no_action) {
            return {};  // a syntax error: jsonpath-ng's parser raises it
        }
        const Prod& prod = table.prods[-action];
        Sym out;
        int reduced = reduce(prod.act, syms.data() + (top + 1 - prod.len), out);
        if (reduced <= 0) {
            declined = reduced == 0;
            return {};
        }
        for (int i = 0; i < prod.len; ++i) {
            syms.pop();
        }
        top -= prod.len;
        state = table.go[states[top]][prod.lhs];
        if (state < 0 || top + 1 == depth) {
            return {};
        }
        syms.push(std::move(out));
        states[++top] = static_cast<std::int16_t>(state);
    }
}

// `text` split by `lex` (1, 0 declined, -1 error) and driven over `table`:
// the expression; or null with `declined` set (no exception); or null with
// an exception set.
template <int Terms, int Nonterms, class Reduce>
ref read(PyObject* text, int (*lex)(PyObject*, Tokens&) noexcept, const Table<Terms, Nonterms>& table,
         Reduce&& reduce, bool& declined) noexcept {
    Tokens tokens;
    int lexed = lex(text, tokens);
    if (lexed <= 0) {
        declined = lexed == 0;
        return {};
    }
    return drive(table, tokens, reduce, declined);
}

}  // namespace orvel::paths::lr

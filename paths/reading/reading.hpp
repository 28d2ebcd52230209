// What the extended reader (parser_ext.cpp and its files) shares with the base
// reader (base.cpp and its files): the class checks, the node construction
// and the pool.
//
// The extended grammar's routes are set up on the first `parse_ext` call
// (jsonpath_ng.ext is not imported before). What they rely on is watched by
// the trust component (trust.hpp) as its concern `ext`; they run while both
// trust::on(trust::base) and trust::on(trust::ext) hold.
#pragma once

#include "lr.hpp"
#include "names.hpp"
#include "ref.hpp"

#include <cstdint>
#include <initializer_list>
#include <span>

namespace orvel::paths {

enum class Setup { not_yet, running, done, failed };

// Defined in parser_ext.cpp; reset by base.cpp's forget_setup.
extern Setup ext_setup;
extern PyObject* ext_pool;  // list of idle extended pool entries, held for the life of the process
// jsonpath_ng.ext.filter's Filter, Expression, Or and And once checked (null
// before, or when its filter code is not as expected), held for the life of
// the process.
extern PyTypeObject* ext_filter_type;
extern PyTypeObject* ext_expression_type;
extern PyTypeObject* ext_or_type;
extern PyTypeObject* ext_and_type;

// Whether native filters may run now: the classes above are set, and
// everything the base and extended routes watch is as captured.
bool ext_filters_ready() noexcept;

// The classes the base reader builds, and the actions of the base grammar's
// productions (base.cpp), which the extended grammar shares.
enum Node : int { child, descendants, fields, index, parent, root, slice, this_, where, where_not, wildcard, node_count };

enum class Act : std::uint8_t {
    start, child, descendants, where, where_not, decline, fields_or_any, named, root, idx, slice, fieldbrackets,
    child_fields, child_idx, child_slice, parens, foa_fields, foa_star, foa_number, fields_id, fields_comma,
    idx_number, idx_comma, slice_star, slice_range, slice_step, maybe_number, maybe_empty, empty, count
};

constexpr std::uint8_t code(Act act) noexcept { return static_cast<std::uint8_t>(act); }

namespace reading {

// jsonpath-ng 1.18.x, checked and captured at load (the watchers exist).
bool base_verified() noexcept;
// `cls` is a plain class of `module` named `name`, MRO `cls`, `bases...`,
// object, its instances given a managed dict, its functions all compiled
// from the module's file. 1, 0, -1.
int check_plain_class(PyObject* cls, PyObject* module, const char* name,
                      std::initializer_list<PyObject*> bases) noexcept;
// `function` is a function compiled from `module`'s file. 1, 0, -1.
int function_of(PyObject* function, PyObject* module) noexcept;
// `text` read by an entry of `pool` (a list), whose parsers `cls()` makes.
ref read_pooled(PyObject* pool, PyObject* cls, PyObject* text) noexcept;

// For the extended reader (reader_ext.cpp): the base reader's pieces.
// What the base production `act` makes of `rhs` (1, 0 declined, -1 error).
int base_reduce(Act act, lr::Sym* rhs, lr::Sym& out) noexcept;
// The base grammar's productions, each with its action.
std::span<const lr::ProdSpec> base_productions() noexcept;
// An attribute a new node is given.
struct Item {
    const orvel::Name& name;
    PyObject* value;
};
// A new node of the base classes, built as the base reader builds them:
// `node` with no attributes (Root, This, Parent, Wildcard), `node(left,
// right)` (Child, Descendants, Where, WhereNot), Fields of a tuple of names,
// Index of a tuple of indices.
ref new_node(Node node, std::initializer_list<Item> items = {}) noexcept;
// `type.__new__(type)` for a class checked as plain (check_plain_class),
// given `items` as its attributes, in order, as new_node gives them.
ref new_instance(PyTypeObject* type, std::initializer_list<Item> items) noexcept;
// No class attribute named `name`, so that new_instance may set one (1, 0, -1).
int no_class_attr(PyObject* cls, const orvel::Name& name) noexcept;
ref binary(Node node, PyObject* left, PyObject* right) noexcept;
ref fields_node(PyObject* names) noexcept;
ref index_node(PyObject* indices) noexcept;
// The class the base reader builds for `node` (borrowed; null before load).
PyObject* node_class(Node node) noexcept;
// (text[start:end],), for an ASCII text: plain names are shared.
ref name_tuple(PyObject* text, Py_ssize_t start, Py_ssize_t end) noexcept;
// The text of a quoted name starting after the opening `quote` at `pos`;
// `pos` ends after the closing quote. 1, 0 (declined) or -1 (error).
int read_quoted(PyObject* text, Py_ssize_t& pos, Py_UCS4 quote, ref& value) noexcept;
// The lexer table module `table` holds what `expected` (the repr of its
// settings) says. 1, 0, -1.
int lexer_table_is(PyObject* table, const char* expected) noexcept;

// The extended reader (reader_ext.cpp, plan_reader.cpp). Set up from parser_ext.cpp's set-up,
// with jsonpath_ng.ext.parser and the extended table modules: checks what
// the reader relies on and watches the modules of the extended nodes.
// 1 when it may run, 0 when not, -1 with an exception set.
int set_up_ext_reader(PyObject* parser_module, PyObject* parser_table, PyObject* lexer_table) noexcept;
bool ext_reader_ready() noexcept;
// The native reading of an extended text: the expression; or null with
// `declined` set (no exception); or null with an exception set.
ref read_ext_native(PyObject* text, bool& declined) noexcept;
// The same straight into a plan with no nodes (plan.hpp), for the forms the
// plan reader is sure of: 1 with `plan` set, 0 declined (no exception; the
// text is read into nodes then), -1 with an exception set.
int read_ext_plan(PyObject* text, ref& plan) noexcept;

}  // namespace reading
}  // namespace orvel::paths

// What the extended reader (parser_ext.cpp) shares with the base reader
// (parser.cpp): the watchers and snapshots, the class checks and the pool.
//
// The extended grammar's routes are set up on the first `parse_ext` call
// (jsonpath_ng.ext is not imported before). Its snapshots follow the base
// ones in the same arrays, from `ext_dict_from` and `ext_type_from` on; a
// refresh (parser.cpp) compares both ranges and sets `ext_intact`: the base
// routes intact, and everything the extended ones rely on as captured.
#pragma once

#include "ref.hpp"

#include <initializer_list>

namespace orvel::paths {

enum class Setup { not_yet, running, done, failed };

// Defined in parser_ext.cpp; reset by parser.cpp's forget_watchers.
extern Setup ext_setup;
extern bool ext_intact;
extern int ext_dict_from;
extern int ext_type_from;
extern PyObject* ext_pool;  // list of idle extended pool entries, held for the life of the process
// jsonpath_ng.ext.filter's Filter and Expression once checked (null before,
// or when its filter code is not as expected), held for the life of the process.
extern PyTypeObject* ext_filter_type;
extern PyTypeObject* ext_expression_type;

// Whether native filters may run now: the classes above are set, and
// everything the base and extended routes watch is as captured.
bool ext_filters_ready() noexcept;

namespace reading {

// jsonpath-ng 1.18.x, checked and captured at load (the watchers exist).
bool base_verified() noexcept;
// How many changes the watchers have seen: a read that ran Python code is
// kept only when none came while it ran.
unsigned long changes_seen() noexcept;
// Snapshot and watch a dict, or a class (1, 0: no version tag, -1 error).
int watch_dict(PyObject* dict) noexcept;
int watch_type(PyObject* cls) noexcept;
int dicts_watched() noexcept;
int types_watched() noexcept;
// `cls` is a plain class of `module` named `name`, MRO `cls`, `bases...`,
// object, its functions all compiled from the module's file. 1, 0, -1.
int check_plain_class(PyObject* cls, PyObject* module, const char* name,
                      std::initializer_list<PyObject*> bases) noexcept;
// `text` read by an entry of `pool` (a list), whose parsers `cls()` makes.
ref read_pooled(PyObject* pool, PyObject* cls, PyObject* text) noexcept;
// The text holds a `|` or an `&`.
bool binop_may_warn(PyObject* text) noexcept;

}  // namespace reading
}  // namespace orvel::paths

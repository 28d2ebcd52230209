// The function type that every public function of the package is an instance of.
//
// A function is a name, a parameter list (every parameter positional-or-
// keyword, the trailing ones with defaults) and a C++ body. The body receives
// its arguments already matched: an array with one borrowed object per
// parameter, in parameter order, defaults filled in. It returns a new
// reference, or null with an exception set.
//
// The objects behave like functions written in Python: they bind as methods
// when stored in a class or type (`tp_descr_get`), so `d.find(p)` passes `d`
// as the first argument; the type is a method descriptor with vectorcall, so
// such a call makes no bound-method object. They carry `__name__`,
// `__qualname__`, `__module__`, `__doc__`, `__defaults__`, a `__dict__`,
// `__text_signature__` (for `inspect.signature` and `help`), weak references,
// and pickle and copy by qualified name.
#pragma once

#include "ref.hpp"

#include <span>

namespace orvel {

using Body = PyObject* (*)(PyObject* const* args) noexcept;

// The largest parameter list a function may have; matching uses a buffer of
// this size on the stack.
inline constexpr Py_ssize_t max_params = 10;

struct FunctionSpec {
    const char* name;
    const char* doc;  // the signature line
    std::span<const char* const> params;
    Body body;
    const char* qualname = nullptr;  // null: the same as `name`
    // Accepts `*args, **kwargs` after its parameters and ignores them.
    bool variadic = false;
    // A call that does not match says so in the words of a function defined
    // in Python (for a function that stands in for one), not of the conventions.
    bool python_messages = false;
    // The name those messages give the function (null: `name`).
    const char* message_name = nullptr;
};

// Makes the function described by `spec` (which must outlive it) for
// `module`, with `defaults` for its trailing parameters (null: none), and
// binds it in the module namespace under its name. Returns -1 with an
// exception set.
int add_function(PyObject* module, const FunctionSpec& spec, PyObject* defaults = nullptr) noexcept;

// The same, returning the function instead of binding it.
ref make_function(PyObject* module, const FunctionSpec& spec, PyObject* defaults = nullptr) noexcept;

}  // namespace orvel

// Name lookup at call time, the way a global name in a Python function body
// is resolved: the module's namespace first, then the builtins; a miss raises
// NameError "name '...' is not defined".
//
// The strings themselves are interned once while a module loads (`Name`), so
// a lookup at call time allocates nothing.
#pragma once

#include "ref.hpp"

#include <initializer_list>

namespace orvel {

// An interned name, made once at load and held for the life of the process
// (a recorded static: a failed load or the end of the runtime lets it go).
struct Name {
    const char* text;
    PyObject* str = nullptr;

    PyObject* get() const noexcept { return str; }
};

// Interns every name that is not interned yet, recording each string as a
// process-wide static. Returns -1 with an exception set.
inline int intern(std::initializer_list<Name*> names) noexcept {
    for (Name* name : names) {
        if (name->str == nullptr &&
            (record(&name->str) < 0 || (name->str = PyUnicode_InternFromString(name->text)) == nullptr)) {
            return -1;
        }
    }
    return 0;
}

// Raises the NameError that Python raises for an unbound global.
[[gnu::cold, gnu::noinline]] inline void raise_name_error(PyObject* name) noexcept {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    ErrorScope error;
    // Like the interpreter's own, the exception names what was missing (an
    // error here is dropped as the scope ends).
    (void)PyObject_SetAttrString(error.exception(), "name", name);
}

// `self.name(*args)`, looked up as the interpreter looks up a method.
template <class... Args>
[[nodiscard]] ref call_method(PyObject* self, const Name& name, Args... args) noexcept {
    PyObject* argv[] = {self, args...};
    return steal(PyObject_VectorcallMethod(name.get(), argv, (1 + sizeof...(args)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           nullptr));
}

// A module namespace together with the builtins it falls back on.
// Bound once when the module loads; both dictionaries are held for the life
// of the process (the module object itself is never dropped after loading).
// The three references are recorded process-wide statics, so a failed load
// or the end of the runtime unbinds the scope.
class Scope {
public:
    // Binds `module`, its namespace and the namespace of the builtins module.
    int bind(PyObject* module) noexcept {
        PyObject* globals = PyModule_GetDict(module);  // borrowed
        ref builtins = steal(PyImport_ImportModule("builtins"));
        if (globals == nullptr || !builtins) {
            return -1;
        }
        PyObject* builtins_dict = PyModule_GetDict(builtins.get());  // borrowed
        if (keep(module_, borrow(module)) < 0 || keep(globals_, borrow(globals)) < 0 ||
            keep(builtins_, borrow(builtins_dict)) < 0) {
            return -1;
        }
        return 0;
    }

    PyObject* module() const noexcept { return module_; }
    PyObject* globals() const noexcept { return globals_; }
    PyObject* builtins() const noexcept { return builtins_; }

    // The object bound to `name` now: module namespace, then builtins.
    // Returns a new reference, or null with NameError (or the error that a
    // lookup raised) set.
    ref lookup(const Name& name) const noexcept {
        if (globals_ == nullptr) [[unlikely]] {
            // Unbound: a function that outlived the failed load that made it.
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", name.text);
            return {};
        }
        PyObject* found = nullptr;
        int status = PyDict_GetItemRef(globals_, name.get(), &found);
        if (status == 0) {
            status = PyDict_GetItemRef(builtins_, name.get(), &found);
            if (status == 0) {
                raise_name_error(name.get());
            }
        }
        return steal(found);
    }

private:
    PyObject* module_ = nullptr;    // held for the life of the process
    PyObject* globals_ = nullptr;   // held for the life of the process
    PyObject* builtins_ = nullptr;  // held for the life of the process
};

}  // namespace orvel

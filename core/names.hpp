// Name lookup at call time, the way a global name in a Python function body
// is resolved: the module's namespace first, then the builtins; a miss raises
// NameError "name '...' is not defined".
//
// The strings themselves are interned once while a module loads (`Name`), so
// a lookup at call time allocates nothing. Each name remembers what its last
// lookup found, and hands that out again while neither namespace has changed
// since: every change to a dict gives it a new version tag, so a rebinding
// (by whatever code, a finaliser in the middle of a call among them) is seen
// by the very next lookup.
#pragma once

#include "ref.hpp"

#include <cstdint>
#include <initializer_list>

namespace orvel {

// The version tag of `dict`: CPython 3.13 gives a dict a new one on every
// change to it (an insertion, a rebinding to another object, a deletion, a
// clear), the same events its watchers are told of. The field is deprecated
// as public API, not as state: the interpreter keeps it current.
inline std::uint64_t dict_version(PyObject* dict) noexcept {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#pragma GCC diagnostic pop
}

// What a lookup of a name found, and the version tags of the namespaces it
// was found with (the builtins' only where it came from them). The
// namespace that binds `found` holds it while its tag stands.
struct Binding {
    handle found;
    std::uint64_t globals_version = 0;
    std::uint64_t builtins_version = 0;
    unsigned long scope = 0;  // the Scope::bind that it was found under; 0: none
    bool from_builtins = false;
};

// An interned name, made once at load and held for the life of the process
// (a recorded static: a failed load or the end of the runtime lets it go).
struct Name {
    const char* text;
    PyObject* str = nullptr;
    mutable Binding seen{};  // Scope::lookup's last result for this name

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
        // A binding remembered under an earlier load (one that failed, or
        // one of a runtime since finalised) names objects of its own.
        binds_ = ++bind_count();
        return 0;
    }

    PyObject* module() const noexcept { return module_; }
    PyObject* globals() const noexcept { return globals_; }
    PyObject* builtins() const noexcept { return builtins_; }

    // The object bound to `name` now: module namespace, then builtins.
    // Returns a new reference, or null with NameError (or the error that a
    // lookup raised) set. While neither namespace changed since the last
    // lookup of `name`, that one's result, with no lookup at all.
    ref lookup(const Name& name) const noexcept {
        if (PyObject* found = standing(name)) [[likely]] {
            return borrow(found);
        }
        return lookup_anew(name);
    }

    // What `lookup(name)` would return while its last result still stands
    // (borrowed: the namespace that binds it holds it), else null, with no
    // lookup made and no exception set. For a caller that only compares the
    // object, or takes its own reference before any code runs.
    PyObject* standing(const Name& name) const noexcept {
        const Binding& seen = name.seen;
        if (seen.scope == binds_ && globals_ != nullptr && seen.globals_version == dict_version(globals_) &&
            (!seen.from_builtins || seen.builtins_version == dict_version(builtins_))) [[likely]] {
            return seen.found.get();
        }
        return nullptr;
    }

private:
    [[gnu::noinline]] ref lookup_anew(const Name& name) const noexcept {
        if (globals_ == nullptr) [[unlikely]] {
            // Unbound: a function that outlived the failed load that made it.
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", name.text);
            return {};
        }
        // The tags before the lookups: a lookup runs no Python code (exact
        // str keys compare natively; any other key's __eq__ may run some,
        // and may change the namespace, which then has another tag).
        Binding seen{{}, dict_version(globals_), dict_version(builtins_), binds_, false};
        PyObject* found = nullptr;
        int status = PyDict_GetItemRef(globals_, name.get(), &found);
        if (status == 0) {
            seen.from_builtins = true;
            status = PyDict_GetItemRef(builtins_, name.get(), &found);
            if (status == 0) {
                raise_name_error(name.get());
            }
        }
        if (status > 0) {
            seen.found = borrowed(found);
            name.seen = seen;
        }
        return steal(found);
    }

    // Counts the binds of every scope of the module, for the life of the process.
    static unsigned long& bind_count() noexcept {
        static unsigned long count = 0;
        return count;
    }

    PyObject* module_ = nullptr;    // held for the life of the process
    PyObject* globals_ = nullptr;   // held for the life of the process
    PyObject* builtins_ = nullptr;  // held for the life of the process
    unsigned long binds_ = 0;       // this scope's bind in bind_count; 0: unbound
};

}  // namespace orvel

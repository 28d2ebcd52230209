// Owned references.
//
// `ref` owns exactly one reference to a Python object (or nothing). It is
// made only through `steal` (take over a new reference that a C API call
// returned) or `borrow` (add a reference to an object someone else owns), so
// every call site says which of the two it is. `release()` hands the
// reference back to the caller, typically as a function's result.
//
// Process-wide statics must never be `ref`s: their destructors would run
// after the interpreter has finalised. They are plain pointers documented as
// held for the life of the process, and a static that the loading steps set
// is recorded (`keep`, `record`): the loader releases what a failed load
// recorded, in the interpreter that made it, and forgets everything when the
// runtime finalises, so that a later load starts afresh. State of a load that
// holds no reference (watcher ids, say) is reset by a hook (`on_reset`).
//
// `handle` is a borrowed pointer as a type: it owns nothing, and whoever
// makes one says that something else keeps the object alive for as long as
// the handle is used (a container that is not changed meanwhile, an argument
// of the call, a static held for the life of the process). `own()` takes a
// reference of its own where the object must outlive that.
//
// `ErrorScope` holds the pending exception while the interpreter is called
// and puts it back when it ends.
#pragma once

#define PY_SSIZE_T_CLEAN
// pyconfig.h first (Python.h starts with it too): it says which build this is.
#include <pyconfig.h>

// The native code reads object layouts and fields of the default build, and
// relies on the GIL for its process-wide state (docs/internals.md). The
// free-threaded build lays objects out otherwise: refuse it here, before any
// other header is read, rather than read outside an object.
#ifdef Py_GIL_DISABLED
#error "orvel cannot be built for a free-threaded CPython (Py_GIL_DISABLED, python3.13t): build it with a CPython 3.13 that has the GIL."
#endif

#include <Python.h>

#include <utility>

namespace orvel {

class ref {
public:
    ref() noexcept = default;
    ref(const ref& other) noexcept : p_(Py_XNewRef(other.p_)) {}
    ref(ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ref& operator=(ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~ref() { Py_XDECREF(p_); }

    // Takes over a new reference (may be null, as C API calls return on error).
    [[nodiscard]] static ref steal(PyObject* p) noexcept { return ref(p); }
    // Adds a reference to an object that stays owned elsewhere.
    [[nodiscard]] static ref borrow(PyObject* p) noexcept { return ref(Py_XNewRef(p)); }

    [[nodiscard]] PyObject* get() const noexcept { return p_; }
    // Gives up ownership without decrementing: the caller now owns it.
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

[[nodiscard]] inline ref steal(PyObject* p) noexcept { return ref::steal(p); }
[[nodiscard]] inline ref borrow(PyObject* p) noexcept { return ref::borrow(p); }

class handle {
public:
    handle() noexcept = default;
    // A pointer that stays owned elsewhere (may be null).
    [[nodiscard]] static handle of(PyObject* p) noexcept { return handle(p); }
    // What a `ref` holds, while that `ref` holds it.
    handle(const ref& owner) noexcept : p_(owner.get()) {}
    handle(ref&&) = delete;  // a temporary's object would go with it

    [[nodiscard]] PyObject* get() const noexcept { return p_; }
    [[nodiscard]] ref own() const noexcept { return borrow(p_); }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    friend bool operator==(handle a, handle b) noexcept { return a.p_ == b.p_; }

private:
    explicit handle(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

[[nodiscard]] inline handle borrowed(PyObject* p) noexcept { return handle::of(p); }

// Records `slot`, a process-wide static that holds a reference made while
// the module loads (or null). Returns -1 with MemoryError set.
int record(PyObject** slot) noexcept;

// Stores `value` in the process-wide static `slot`, releasing what it held,
// and records the slot. Returns -1 with an exception set (also when `value`
// is null, as a failed call leaves it).
int keep(PyObject*& slot, ref value) noexcept;

// The same for a static that holds a type.
inline int record(PyTypeObject** slot) noexcept { return record(reinterpret_cast<PyObject**>(slot)); }
inline int keep(PyTypeObject*& slot, ref value) noexcept {
    return keep(reinterpret_cast<PyObject*&>(slot), std::move(value));
}

// Why the recorded statics end: a failed load, in the interpreter that ran
// it (the hook may call the interpreter; no exception is set, and it leaves
// none), or the end of the runtime (nothing of it may be touched).
enum class Reset { failed_load, finalised };
using ResetHook = void (*)(Reset) noexcept;

// Registers `hook` for state of a load that is not a reference (watcher ids,
// counts, flags): it runs once, when this load fails or the runtime ends,
// before the recorded statics let go of their objects, the last registered
// first; a later load registers afresh. Returns -1 with MemoryError set.
int on_reset(ResetHook hook) noexcept;

// Holds the exception pending when it is made (or none) and restores exactly
// that state when it ends: whatever was raised in between is dropped. So the
// interpreter is never called with an exception set, and the exception that
// matters is the one that goes on.
class ErrorScope {
public:
    ErrorScope() noexcept : held_(steal(PyErr_GetRaisedException())) {}
    ErrorScope(const ErrorScope&) = delete;
    ErrorScope& operator=(const ErrorScope&) = delete;
    ~ErrorScope() {
        if (restore_) {
            PyErr_SetRaisedException(held_.release());
        }
    }

    // The held exception (borrowed), or null.
    [[nodiscard]] PyObject* exception() const noexcept { return held_.get(); }
    // Drops the held exception: what is raised in the scope then goes on.
    void drop() noexcept {
        held_ = ref();
        restore_ = false;
    }

private:
    ref held_;
    bool restore_ = true;
};

// `callable(*args)`, the arguments borrowed. Returns the new reference that
// the call returned (null with an exception set on failure).
template <class... Args>
[[nodiscard]] ref call(PyObject* callable, Args... args) noexcept {
    PyObject* argv[] = {nullptr, args...};  // slot 0 free for PY_VECTORCALL_ARGUMENTS_OFFSET
    return steal(PyObject_Vectorcall(callable, argv + 1, sizeof...(args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

}  // namespace orvel

#include "loading.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace orvel {
namespace {

// Everything here is per shared library: each module links its own copy of
// core/ with hidden visibility, and each library holds exactly one module.
struct Loader {
    const char* name = nullptr;  // the bare module name
    LoadSteps steps = nullptr;
    BareName bare = BareName::enter;
    PyModuleDef def{};
    PyModuleDef_Slot slots[5]{};
    std::atomic<int64_t> interpreter{-1};  // the interpreter that loads or has loaded it
    std::atomic<int64_t> ended{-1};        // that interpreter, once it has begun to end
    PyObject* module = nullptr;            // the loaded module, held for the life of the process
    handle loading;                        // the module whose loading steps are running
    void* dropped_state = nullptr;         // see note_dropped_state
    bool at_exit = false;                  // runtime_ended is registered with this runtime
};

Loader loader;

// ---- recorded process-wide statics ----------------------------------------------

// The statics that the loading steps set (a plain array: it must outlive the
// runtime, and growing it must not throw).
struct Recorded {
    PyObject*** slots = nullptr;
    size_t size = 0;
    size_t capacity = 0;
};

Recorded recorded;

// The hooks that reset what the load set besides references (the same kind
// of array).
struct Hooks {
    ResetHook* hooks = nullptr;
    size_t size = 0;
    size_t capacity = 0;
};

Hooks reset_hooks;

// Each hook runs once, the last registered first, and is forgotten.
void run_reset_hooks(Reset reset) noexcept {
    while (reset_hooks.size > 0) {
        reset_hooks.hooks[--reset_hooks.size](reset);
    }
    std::free(reset_hooks.hooks);
    reset_hooks = Hooks{};
}

// After a failed load, in the interpreter that ran it: the hooks run, then
// each recorded static lets go of its object, the last recorded first.
void release_recorded() noexcept {
    run_reset_hooks(Reset::failed_load);
    while (recorded.size > 0) {
        Py_CLEAR(*recorded.slots[--recorded.size]);
    }
}

// At the end of the runtime, whose objects are gone with it: the hooks run,
// nothing is released, every static is simply emptied.
void forget_recorded() noexcept {
    run_reset_hooks(Reset::finalised);
    for (size_t i = 0; i < recorded.size; ++i) {
        *recorded.slots[i] = nullptr;
    }
    std::free(recorded.slots);
    recorded = Recorded{};
}

// The loaded module, its interpreter and every recorded static are
// forgotten, and `next` (-1: none) becomes the interpreter that loads it.
void forget_everything(int64_t next = -1) noexcept {
    forget_recorded();
    loader.module = nullptr;
    loader.loading = {};
    loader.dropped_state = nullptr;
    loader.ended.store(-1);
    loader.interpreter.store(next);
}

// The end of an interpreter that loads or has loaded the module. Each such
// interpreter holds a capsule in its own dict (PyInterpreterState_GetDict,
// which only C code reaches), which it drops as it is cleared, after its
// modules: a subinterpreter in Py_EndInterpreter, the main one in
// Py_FinalizeEx. Its last collection and the end of its types come later and
// still reach the module's statics, so nothing is forgotten yet: the
// interpreter is only marked as ending (see take_over). The capsule of an
// interpreter whose load failed marks nothing.
void interpreter_ending(PyObject* capsule) noexcept {
    auto id = static_cast<int64_t>(reinterpret_cast<intptr_t>(PyCapsule_GetContext(capsule)));
    if (loader.interpreter.load() == id) {
        loader.ended.store(id);
    }
}

// Once the runtime has finalised (Py_AtExit): Py_Initialize() after
// Py_FinalizeEx() loads the module afresh.
void runtime_ended() noexcept {
    forget_everything();
    loader.at_exit = false;  // the runtime has run and dropped its Py_AtExit functions
}

// Whether the interpreter with this id still exists. Interpreter ids are
// never reused within a runtime; an interpreter leaves the list only once it
// has been cleared and its types finalised, just before it is freed.
bool interpreter_exists(int64_t id) noexcept {
    for (PyInterpreterState* interpreter = PyInterpreterState_Head(); interpreter != nullptr;
         interpreter = PyInterpreterState_Next(interpreter)) {
        if (PyInterpreterState_GetID(interpreter) == id) {
            return true;
        }
    }
    return false;
}

// The interpreter `current` takes the module over from `recorded`, once
// that has ended and is gone: an interpreter that no longer exists can no
// longer be served. What it made is its own (it freed or kept it as it
// ended), so the statics are forgotten, never released from here; then
// `current` loads the module afresh, as after a failed load. Of several
// interpreters that try at once, one wins; the others are refused.
bool take_over(int64_t recorded, int64_t current) noexcept {
    if (loader.ended.load() != recorded || interpreter_exists(recorded)) {
        return false;
    }
    int64_t expected = recorded;
    if (!loader.interpreter.compare_exchange_strong(expected, current)) {
        return false;
    }
    forget_everything(current);
    return true;
}

// Hooks the current interpreter's end: by the create step that records the
// interpreter, and again before the loading steps, so that a load whose steps
// succeeded cannot fail afterwards. The capsule holds the id of the
// interpreter whose dict holds it; its key is the module's own name, so the
// package's modules never share one.
int hook_into_finalisation() noexcept {
    if (!loader.at_exit) {
        if (Py_AtExit(runtime_ended) < 0) {
            PyErr_Format(PyExc_ImportError, "Module '%s' cannot register its finalisation (Py_AtExit is full).",
                         loader.name);
            return -1;
        }
        loader.at_exit = true;
    }
    PyInterpreterState* current = PyInterpreterState_Get();
    PyObject* dict = PyInterpreterState_GetDict(current);  // borrowed
    if (dict == nullptr) {
        PyErr_Format(PyExc_ImportError, "Module '%s' cannot register its finalisation (no interpreter dict).",
                     loader.name);
        return -1;
    }
    ref key = steal(PyUnicode_FromFormat("orvel.%s: the end of the loading interpreter", loader.name));
    if (!key) {
        return -1;
    }
    switch (PyDict_Contains(dict, key.get())) {
        case 1:
            return 0;  // hooked already, by this interpreter's create step or an earlier load
        case 0:
            break;
        default:
            return -1;
    }
    ref capsule = steal(PyCapsule_New(&loader, "orvel.loader", nullptr));
    if (!capsule ||
        PyCapsule_SetContext(capsule.get(), reinterpret_cast<void*>(static_cast<intptr_t>(PyInterpreterState_GetID(current)))) < 0 ||
        PyDict_SetItem(dict, key.get(), capsule.get()) < 0) {
        return -1;
    }
    // Only once the dict holds it: a capsule that never got there marks nothing.
    return PyCapsule_SetDestructor(capsule.get(), interpreter_ending);
}

// ---- the module-state block ---------------------------------------------------------

// With m_size 0 the interpreter still gives the module a zero-size state
// block, at its exec step: the block marks the module as executed, which is
// why importlib.reload never reaches the exec step again. An import after
// removal from sys.modules does: the create step hands back the loaded
// module, the interpreter resets its state pointer without freeing the block
// (it expects a new module), and the exec step allocates another. So the
// create step notes the block that is about to be dropped, and the exec step
// frees it once the module holds its new one. A block that the module still
// holds is never freed. That PyModule_FromDefAndSpec2 drops the block without
// freeing it is a behaviour of CPython, not a documented promise: the tests
// check it on every CPython they run on (the block is still live, with the
// allocator's debug hooks, after a create step alone), and docs/internals.md
// lists it with the releases it was checked on.
void note_dropped_state(PyObject* module) noexcept {
    void* state = PyModule_GetState(module);
    if (loader.dropped_state != nullptr && loader.dropped_state != state) {
        PyMem_Free(loader.dropped_state);  // dropped by a create step that no exec step followed
    }
    loader.dropped_state = state;
}

void free_dropped_state(PyObject* module) noexcept {
    if (loader.dropped_state != nullptr && loader.dropped_state != PyModule_GetState(module)) {
        PyMem_Free(loader.dropped_state);
    }
    loader.dropped_state = nullptr;
}

// ---- create and exec ------------------------------------------------------------------

[[gnu::cold, gnu::noinline]] void refuse_nested_load() noexcept {
    PyErr_Format(PyExc_ImportError, "Module '%s' is being loaded. A nested load is not supported.", loader.name);
}

int set_from_spec(PyObject* module, const char* attribute, PyObject* spec, const char* field) noexcept {
    ref value = steal(PyObject_GetAttrString(spec, field));
    if (!value) {
        return -1;
    }
    return value.get() == Py_None ? 0 : PyObject_SetAttrString(module, attribute, value.get());
}

ref new_module(PyObject* spec) noexcept {
    ref name = steal(PyObject_GetAttrString(spec, "name"));
    ref module = name ? steal(PyModule_NewObject(name.get())) : ref();
    if (!module || set_from_spec(module.get(), "__loader__", spec, "loader") < 0 ||
        set_from_spec(module.get(), "__file__", spec, "origin") < 0 ||
        set_from_spec(module.get(), "__package__", spec, "parent") < 0 ||
        set_from_spec(module.get(), "__path__", spec, "submodule_search_locations") < 0) {
        return {};
    }
    return module;
}

PyObject* create(PyObject* spec, PyModuleDef*) noexcept {
    int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    int64_t expected = -1;
    if (!loader.interpreter.compare_exchange_strong(expected, current) && expected != current) {
        if (take_over(expected, current)) {
            expected = -1;  // recorded by this call, as for a first load
        }
    }
    if (expected != -1 && expected != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    // Recorded by this call: hooked at once, so that the interpreter's end
    // frees the module for the next one even if no exec step ever follows.
    if (expected == -1 && hook_into_finalisation() < 0) {
        loader.interpreter.store(-1);
        return nullptr;
    }
    if (loader.module != nullptr) {
        note_dropped_state(loader.module);
        return Py_NewRef(loader.module);
    }
    if (loader.loading) {
        refuse_nested_load();
        return nullptr;
    }
    ref module = new_module(spec);
    if (!module && expected == -1) {
        loader.interpreter.store(-1);  // recorded by this call, for a module that never came to be
    }
    return module.release();
}

int warn_on_version_mismatch() noexcept {
    int major = static_cast<int>(Py_Version >> 24);
    int minor = static_cast<int>((Py_Version >> 16) & 0xff);
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) {
        return 0;
    }
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                            PY_MAJOR_VERSION, PY_MINOR_VERSION, loader.name, "does not match", major, minor);
}

// The module's own steps, then `__test__` last.
int run_steps(PyObject* module) noexcept {
    if (loader.steps(module) < 0) {
        return -1;
    }
    ref test = steal(PyDict_New());
    return test ? PyModule_AddObjectRef(module, "__test__", test.get()) : -1;
}

// The loading steps proper. `bare_key` receives the sys.modules key that
// this call entered, so that a failure can take it out again.
int load(PyObject* module, ref& bare_key) noexcept {
    ref builtins = steal(PyImport_ImportModule("builtins"));
    if (!builtins || PyModule_AddObjectRef(module, "__builtins__", builtins.get()) < 0) {
        return -1;
    }
    if (warn_on_version_mismatch() < 0) {
        return -1;
    }
    if (loader.bare == BareName::skip) {
        return run_steps(module);
    }
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    ref key = steal(PyUnicode_FromString(loader.name));
    if (!key) {
        return -1;
    }
    switch (PyDict_SetDefaultRef(modules, key.get(), module, nullptr)) {
        case -1:
            return -1;
        case 0:
            bare_key = borrow(key.get());  // inserted by us
            break;
        default:
            break;  // taken: left as it is
    }
    return run_steps(module);
}

// After a failed load: the half-built module leaves sys.modules where this
// call put it (importlib removes it under its full name), what the steps
// recorded is released, and the interpreter is no longer the one that loads
// the module, so that this or another interpreter starts afresh later. The
// load's own exception is what goes on.
void drop_failed_load(PyObject* module, const ref& bare_key) noexcept {
    ErrorScope error;
    if (bare_key) {
        PyObject* modules = PyImport_GetModuleDict();  // borrowed
        PyObject* found = nullptr;
        ref entry = PyDict_GetItemRef(modules, bare_key.get(), &found) > 0 ? steal(found) : ref();
        if (entry.get() == module) {
            (void)PyDict_DelItem(modules, bare_key.get());
        }
    }
    release_recorded();
    loader.interpreter.store(-1);
}

int exec(PyObject* module) noexcept {
    if (module == loader.module) {
        free_dropped_state(module);
        return 0;  // loaded once for the process: nothing runs again
    }
    if (loader.module != nullptr) {
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.", loader.name);
        return -1;
    }
    // An import hook that imports the module again while its steps run
    // would bind the scope to a second module object.
    if (loader.loading) {
        refuse_nested_load();
        return -1;
    }
    ref bare_key;
    if (hook_into_finalisation() < 0) {
        drop_failed_load(module, bare_key);
        return -1;
    }
    loader.loading = borrowed(module);
    int status = load(module, bare_key);
    loader.loading = {};
    if (status < 0) {
        drop_failed_load(module, bare_key);
        return -1;
    }
    loader.module = Py_NewRef(module);
    return 0;
}

}  // namespace

int record(PyObject** slot) noexcept {
    if (recorded.size == recorded.capacity) {
        size_t capacity = recorded.capacity == 0 ? 64 : recorded.capacity * 2;
        void* grown = std::realloc(static_cast<void*>(recorded.slots), capacity * sizeof(PyObject**));
        if (grown == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
        recorded.slots = static_cast<PyObject***>(grown);
        recorded.capacity = capacity;
    }
    recorded.slots[recorded.size++] = slot;
    return 0;
}

int on_reset(ResetHook hook) noexcept {
    if (reset_hooks.size == reset_hooks.capacity) {
        size_t capacity = reset_hooks.capacity == 0 ? 8 : reset_hooks.capacity * 2;
        void* grown = std::realloc(static_cast<void*>(reset_hooks.hooks), capacity * sizeof(ResetHook));
        if (grown == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
        reset_hooks.hooks = static_cast<ResetHook*>(grown);
        reset_hooks.capacity = capacity;
    }
    reset_hooks.hooks[reset_hooks.size++] = hook;
    return 0;
}

int keep(PyObject*& slot, ref value) noexcept {
    if (!value || record(&slot) < 0) {
        return -1;
    }
    Py_XSETREF(slot, value.release());
    return 0;
}

PyObject* module_init(const char* name, const char* doc, LoadSteps steps, BareName bare) noexcept {
    if (loader.name == nullptr) {
        loader.name = name;
        loader.steps = steps;
        loader.bare = bare;
        loader.slots[0] = {Py_mod_create, reinterpret_cast<void*>(create)};
        loader.slots[1] = {Py_mod_exec, reinterpret_cast<void*>(exec)};
        // Every kind of interpreter reaches the create step, which refuses
        // all but the first with the package's own ImportError.
        loader.slots[2] = {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED};
        loader.slots[3] = {Py_mod_gil, Py_MOD_GIL_USED};
        loader.slots[4] = {0, nullptr};
        loader.def = {PyModuleDef_HEAD_INIT, name, doc, 0, nullptr, loader.slots, nullptr, nullptr, nullptr};
    }
    return PyModuleDef_Init(&loader.def);
}

ref import_name(const Scope& scope, const char* name, PyObject* fromlist, int level) noexcept {
    PyObject* import = nullptr;
    if (PyDict_GetItemStringRef(scope.builtins(), "__import__", &import) == 0) {
        PyErr_SetString(PyExc_ImportError, "__import__ not found");
    }
    ref hook = steal(import);
    if (!hook) {
        return {};
    }
    // The module's namespace as globals and as locals, as the import
    // statement passes them at module level.
    return steal(PyObject_CallFunction(hook.get(), "sOOOi", name, scope.globals(), scope.globals(),
                                       fromlist == nullptr ? Py_None : fromlist, level));
}

ref import_from(PyObject* module, const Name& name) noexcept {
    PyObject* value = nullptr;
    if (PyObject_GetOptionalAttr(module, name.get(), &value) != 0) {
        return steal(value);
    }
    // As the import statement does for circular imports: the submodule
    // registered under "<module>.<name>".
    ref package = steal(PyObject_GetAttrString(module, "__name__"));
    if (package && PyUnicode_Check(package.get())) {
        ref full = steal(PyUnicode_FromFormat("%U.%U", package.get(), name.get()));
        ref submodule = full ? steal(PyImport_GetModule(full.get())) : ref();
        if (submodule || PyErr_Occurred()) {
            return submodule;
        }
    }
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name %S", name.get());
    return {};
}

int import_star(const Scope& scope, PyObject* module) noexcept {
    PyObject* listed = nullptr;
    if (PyObject_GetOptionalAttrString(module, "__all__", &listed) < 0) {
        return -1;
    }
    ref names = steal(listed);
    bool public_only = !names;
    if (public_only) {
        ref dict = steal(PyObject_GetAttrString(module, "__dict__"));
        names = dict ? steal(PyMapping_Keys(dict.get())) : ref();
        if (!names) {
            return -1;
        }
    }
    for (Py_ssize_t i = 0;; ++i) {
        ref name = steal(PySequence_GetItem(names.get(), i));
        if (!name) {
            if (!PyErr_ExceptionMatches(PyExc_IndexError)) {
                return -1;
            }
            PyErr_Clear();
            return 0;
        }
        if (!PyUnicode_Check(name.get())) {
            ref module_name = steal(PyModule_GetNameObject(module));
            if (module_name) {
                PyErr_Format(PyExc_TypeError, "%s in %U.%s must be str, not %.100s", public_only ? "Key" : "Item",
                             module_name.get(), public_only ? "__dict__" : "__all__", Py_TYPE(name.get())->tp_name);
            }
            return -1;
        }
        if (public_only && PyUnicode_GetLength(name.get()) > 0 && PyUnicode_READ_CHAR(name.get(), 0) == '_') {
            continue;
        }
        ref value = steal(PyObject_GetAttr(module, name.get()));
        if (!value || PyDict_SetItem(scope.globals(), name.get(), value.get()) < 0) {
            return -1;
        }
    }
}

}  // namespace orvel

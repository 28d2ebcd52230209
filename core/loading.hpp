// How every module of the package loads.
//
// `ORVEL_MODULE(name, doc, steps)` defines `PyInit_<name>`, which returns a
// module definition with a create step and an exec step (multi-phase
// initialisation). Around the module's own loading `steps` they apply the
// package's conventions:
//
// create: only the first interpreter of the process that loads the module
//   may have it (ImportError otherwise), for as long as that interpreter
//   exists: once it has been finalised, the next interpreter to import the
//   module loads it afresh and has it in turn. Once the module has loaded,
//   the same module object is handed back, so a re-import after removal from
//   sys.modules gives that object again.
// exec: returns at once for the loaded module, which such a re-import hands
//   it, and refuses any other module object (RuntimeError). importlib.reload
//   never gets this far: the interpreter skips the exec step of a module
//   that has its state block, which every loaded module has. Then, in this
//   order: binds `__builtins__`; warns when the running interpreter is not
//   the version the module was built for; enters the module in sys.modules
//   under its bare name when that key is free; runs `steps`; binds
//   `__test__` to a new dict. On failure the half-built module is dropped,
//   the hooks the steps registered (`on_reset`) run, what they recorded
//   (names, scope, objects kept with `keep`) is released and the interpreter
//   is forgotten, so that a later import, from any interpreter, starts afresh.
// While the steps run, importing the module again (an import hook that took
//   it out of sys.modules) fails with ImportError: a second module object
//   would take over the module-wide scope.
//
// The module object is kept in a process-wide static (no per-module state),
// which is why a second interpreter is refused. When the interpreter that has
// the module is gone, or the runtime finalises, the hooks run and every such
// static is forgotten (what they held went with that interpreter), so that
// another interpreter, or an embedding program that calls Py_Initialize()
// again, loads the module afresh.
#pragma once

#include "names.hpp"
#include "ref.hpp"

namespace orvel {

using LoadSteps = int (*)(PyObject* module) noexcept;

// Whether the exec step enters the module in sys.modules under its bare
// name. The four modules of the conventions do; a module the package adds of
// its own (orvel.paths) does not, so it never hides a user's module.
enum class BareName { enter, skip };

// Builds the definition once and returns it, initialised, for PyInit.
PyObject* module_init(const char* name, const char* doc, LoadSteps steps, BareName bare = BareName::enter) noexcept;

// `import name` (level 0) or `from . import ...` style imports (level 1),
// through the builtins' `__import__` with the module's namespace as globals,
// exactly as the import statement calls it. Returns a new reference.
ref import_name(const Scope& scope, const char* name, PyObject* fromlist, int level) noexcept;

// `from module import name`: the attribute, or else the submodule registered
// in sys.modules as "<module>.<name>"; ImportError "cannot import name x" (unquoted).
ref import_from(PyObject* module, const Name& name) noexcept;

// `from module import *` into the namespace of `scope`: the names in
// `module.__all__`, or else every public name of its namespace.
int import_star(const Scope& scope, PyObject* module) noexcept;

}  // namespace orvel

#define ORVEL_MODULE(name, doc, steps) \
    PyMODINIT_FUNC PyInit_##name(void) { return ::orvel::module_init(#name, doc, steps); }

// The same for a module of the package's own that registers no bare name.
#define ORVEL_PACKAGE_MODULE(name, doc, steps) \
    PyMODINIT_FUNC PyInit_##name(void) { return ::orvel::module_init(#name, doc, steps, ::orvel::BareName::skip); }

#include "function.hpp"

#include <cstddef>

namespace orvel {
namespace {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Body body;                // spec->body, read by every call
    const FunctionSpec* spec;
    Py_ssize_t nparams;
    Py_ssize_t nrequired;
    PyObject* params;         // tuple of interned parameter names
    PyObject* name;           // __name__
    PyObject* qualname;       // __qualname__
    PyObject* module;         // __module__: the bare module name
    PyObject* module_path;    // the module's full dotted name, for pickling
    PyObject* doc;            // __doc__
    PyObject* defaults;       // __defaults__: a tuple, or None
    PyObject* dict;           // __dict__, made on first use
    PyObject* weakreflist;
};

FunctionObject* as_function(PyObject* self) noexcept { return reinterpret_cast<FunctionObject*>(self); }

// ---- argument errors (kept off the fast path) --------------------------------

const char* called(const FunctionObject* f) noexcept {
    return f->spec->message_name != nullptr ? f->spec->message_name : f->spec->name;
}

[[gnu::cold, gnu::noinline]] PyObject* raise_count(const FunctionObject* f, const char* bound, Py_ssize_t expected,
                                                   Py_ssize_t given) noexcept {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", called(f),
                 bound, expected, expected == 1 ? "" : "s", given);
    return nullptr;
}

[[gnu::cold, gnu::noinline]] PyObject* raise_too_many(const FunctionObject* f, Py_ssize_t given) noexcept {
    if (f->spec->python_messages) {
        // f() takes 1 positional argument but 2 were given; f() takes from 1 to 2 positional arguments but 3 were given
        ref takes = f->nrequired == f->nparams ? steal(PyUnicode_FromFormat("%zd", f->nparams))
                                               : steal(PyUnicode_FromFormat("from %zd to %zd", f->nrequired, f->nparams));
        if (takes) {
            PyErr_Format(PyExc_TypeError, "%.200s() takes %U positional argument%s but %zd %s given", called(f),
                         takes.get(), f->nparams == 1 && f->nrequired == f->nparams ? "" : "s", given,
                         given == 1 ? "was" : "were");
        }
        return nullptr;
    }
    return raise_count(f, f->nrequired == f->nparams ? "exactly" : "at most", f->nparams, given);
}

// f() missing 1 required positional argument: 'a'; ... 2 ...: 'a' and 'b'; ... 3 ...: 'a', 'b', and 'c'
[[gnu::cold, gnu::noinline]] PyObject* raise_missing_named(const FunctionObject* f, PyObject* const* slots) noexcept {
    ref names = steal(PyList_New(0));
    for (Py_ssize_t i = 0; names && i < f->nrequired; ++i) {
        ref name = slots[i] == nullptr ? steal(PyObject_Repr(PyTuple_GET_ITEM(f->params, i))) : ref();
        if (slots[i] == nullptr && (!name || PyList_Append(names.get(), name.get()) < 0)) {
            return nullptr;
        }
    }
    if (!names) {
        return nullptr;
    }
    Py_ssize_t n = PyList_GET_SIZE(names.get());
    ref last = borrow(PyList_GET_ITEM(names.get(), n - 1));
    ref text = last;
    if (n > 1) {
        ref head = steal(PyList_GetSlice(names.get(), 0, n - 1));
        ref comma = head ? steal(PyUnicode_FromString(", ")) : ref();
        ref joined = comma ? steal(PyUnicode_Join(comma.get(), head.get())) : ref();
        text = joined ? steal(PyUnicode_FromFormat(n == 2 ? "%U and %U" : "%U, and %U", joined.get(), last.get())) : ref();
    }
    if (text) {
        PyErr_Format(PyExc_TypeError, "%.200s() missing %zd required positional argument%s: %U", called(f), n,
                     n == 1 ? "" : "s", text.get());
    }
    return nullptr;
}

[[gnu::cold, gnu::noinline]] PyObject* raise_missing(const FunctionObject* f, Py_ssize_t given, PyObject* const* slots) noexcept {
    if (f->spec->python_messages) {
        return raise_missing_named(f, slots);
    }
    bool optional = f->nrequired < f->nparams || f->spec->variadic;
    return raise_count(f, optional ? "at least" : "exactly", f->nrequired, given);
}

[[gnu::cold, gnu::noinline]] PyObject* raise_keyword(const FunctionObject* f, const char* format, PyObject* key) noexcept {
    PyErr_Format(PyExc_TypeError, format, called(f), key);
    return nullptr;
}

[[gnu::cold, gnu::noinline]] PyObject* raise_keyword_type(const FunctionObject* f) noexcept {
    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", called(f));
    return nullptr;
}

// ---- argument matching -----------------------------------------------------------

// The position of the parameter named `key`, or -1.
Py_ssize_t find_param(const FunctionObject* f, PyObject* key) noexcept {
    PyObject* const* names = &PyTuple_GET_ITEM(f->params, 0);
    for (Py_ssize_t i = 0; i < f->nparams; ++i) {
        if (names[i] == key) {
            return i;
        }
    }
    for (Py_ssize_t i = 0; i < f->nparams; ++i) {
        if (PyUnicode_Compare(names[i], key) == 0) {
            return i;
        }
    }
    return -1;
}

// Matches keywords and fills defaults, then runs the body. `slots` holds the
// positional arguments already; the keyword values follow the positional
// ones in `args`, as vectorcall lays them out.
[[gnu::noinline]] PyObject* call_with_keywords(FunctionObject* f, PyObject** slots, Py_ssize_t nargs,
                                               PyObject* const* args, PyObject* kwnames) noexcept {
    Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, i);
        if (!PyUnicode_Check(key)) {
            return raise_keyword_type(f);
        }
        Py_ssize_t index = find_param(f, key);
        if (index < 0) {
            if (f->spec->variadic) {
                continue;  // collected by **kwargs, which the body ignores
            }
            return raise_keyword(f, "%s() got an unexpected keyword argument '%U'", key);
        }
        if (slots[index] != nullptr) {
            return raise_keyword(f,
                                 f->spec->python_messages ? "%s() got multiple values for argument '%U'"
                                                          : "%s() got multiple values for keyword argument '%U'",
                                 key);
        }
        slots[index] = args[nargs + i];
    }
    for (Py_ssize_t i = 0; i < f->nrequired; ++i) {
        if (slots[i] == nullptr) {
            return raise_missing(f, nkw == 0 ? nargs : i, slots);
        }
    }
    for (Py_ssize_t i = f->nrequired; i < f->nparams; ++i) {
        if (slots[i] == nullptr) {
            slots[i] = PyTuple_GET_ITEM(f->defaults, i - f->nrequired);
        }
    }
    return f->body(slots);
}

// A call with keywords, or with other than one positional argument per
// parameter: the arguments matched to the parameters first.
[[gnu::noinline]] PyObject* call_matched(FunctionObject* f, PyObject* const* args, size_t nargsf,
                                         PyObject* kwnames) noexcept {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    bool keywords = kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0;
    if (!keywords && nargs == f->nparams) {
        return f->body(args);
    }
    if (nargs > f->nparams) {
        if (!f->spec->variadic) {
            return raise_too_many(f, nargs);
        }
        nargs = f->nparams;  // the rest goes to *args, which the body ignores
        if (!keywords) {
            return f->body(args);
        }
    }
    PyObject* slots[max_params] = {};  // borrowed from `args` or the defaults
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        slots[i] = args[i];
    }
    // Keyword values sit after all positional arguments, also those cut off above.
    return call_with_keywords(f, slots, nargs, args + (PyVectorcall_NARGS(nargsf) - nargs), kwnames);
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    FunctionObject* f = as_function(self);
    if (kwnames == nullptr && PyVectorcall_NARGS(nargsf) == f->nparams) [[likely]] {
        return f->body(args);  // the fast path: nothing to match
    }
    return call_matched(f, args, nargsf, kwnames);
}

// ---- the type --------------------------------------------------------------------

int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    FunctionObject* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->defaults);
    Py_VISIT(f->dict);
    return 0;
}

// Breaks a reference cycle through the function. Only `__dict__` can close
// one: the defaults are a tuple built at load from constants, and the rest
// are strings. A cleared function may still be called or shown (a finalizer
// or a weak reference callback in the same collection can reach it), so
// everything a call, a repr or an attribute reads stays; `__dict__` is made
// anew on its next use.
int function_clear(PyObject* self) noexcept {
    Py_CLEAR(as_function(self)->dict);
    return 0;
}

void function_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    FunctionObject* f = as_function(self);
    PyObject_GC_UnTrack(self);
    if (f->weakreflist != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    Py_CLEAR(f->params);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->module_path);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->dict);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) noexcept {
    FunctionObject* f = as_function(self);
    return PyUnicode_FromFormat("<native function %U.%U>", f->module, f->qualname);
}

// Binds like a function written in Python: the function itself when read
// through the class, a bound method when read through an instance.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) noexcept {
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, obj);
}

// "(json, path, value=None)": what inspect.signature() and help() read.
PyObject* function_text_signature(PyObject* self, void*) noexcept {
    FunctionObject* f = as_function(self);
    ref parts = steal(PyList_New(0));
    if (!parts) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < f->nparams; ++i) {
        PyObject* param = PyTuple_GET_ITEM(f->params, i);
        ref part = i < f->nrequired
                       ? borrow(param)
                       : steal(PyUnicode_FromFormat("%U=%R", param, PyTuple_GET_ITEM(f->defaults, i - f->nrequired)));
        if (!part || PyList_Append(parts.get(), part.get()) < 0) {
            return nullptr;
        }
    }
    if (f->spec->variadic) {
        ref rest = steal(PyUnicode_FromString("*args, **kwargs"));
        if (!rest || PyList_Append(parts.get(), rest.get()) < 0) {
            return nullptr;
        }
    }
    ref separator = steal(PyUnicode_FromString(", "));
    ref joined = separator ? steal(PyUnicode_Join(separator.get(), parts.get())) : ref();
    return joined ? PyUnicode_FromFormat("(%U)", joined.get()) : nullptr;
}

// Pickles (and copies) as a reference to the function by its qualified name
// in its module, resolved again when loaded, as functions written in Python do.
PyObject* function_reduce(PyObject* self, PyObject*) noexcept {
    FunctionObject* f = as_function(self);
    ref pkgutil = steal(PyImport_ImportModule("pkgutil"));
    ref resolve = pkgutil ? steal(PyObject_GetAttrString(pkgutil.get(), "resolve_name")) : ref();
    if (!resolve) {
        return nullptr;
    }
    return Py_BuildValue("O(N)", resolve.get(), PyUnicode_FromFormat("%U:%U", f->module_path, f->qualname));
}

PyMemberDef function_members[] = {
    {"__name__", Py_T_OBJECT_EX, offsetof(FunctionObject, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(FunctionObject, qualname), Py_READONLY, nullptr},
    {"__module__", Py_T_OBJECT_EX, offsetof(FunctionObject, module), Py_READONLY, nullptr},
    {"__doc__", Py_T_OBJECT_EX, offsetof(FunctionObject, doc), Py_READONLY, nullptr},
    {"__defaults__", Py_T_OBJECT_EX, offsetof(FunctionObject, defaults), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakreflist), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__text_signature__", function_text_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "orvel.native_function",
    sizeof(FunctionObject),
    0,
    // A method descriptor with vectorcall: `obj.method(...)` calls straight
    // through with `obj` first, making no bound-method object.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

// The type, made by the first load that makes a function; a recorded
// process-wide static, so a failed load or the end of the runtime lets it go.
PyObject* function_type = nullptr;

PyTypeObject* get_function_type() noexcept {
    if (function_type == nullptr && keep(function_type, steal(PyType_FromSpec(&function_spec))) < 0) {
        return nullptr;
    }
    return reinterpret_cast<PyTypeObject*>(function_type);
}

// The last component of a dotted module name.
ref bare_name(PyObject* module_path) noexcept {
    Py_ssize_t length = PyUnicode_GetLength(module_path);
    Py_ssize_t dot = PyUnicode_FindChar(module_path, '.', 0, length, -1);
    if (dot == -2) {
        return {};
    }
    return steal(PyUnicode_Substring(module_path, dot + 1, length));
}

}  // namespace

ref make_function(PyObject* module, const FunctionSpec& spec, PyObject* defaults) noexcept {
    Py_ssize_t nparams = static_cast<Py_ssize_t>(spec.params.size());
    Py_ssize_t ndefaults = defaults == nullptr ? 0 : PyTuple_GET_SIZE(defaults);
    if (nparams > max_params || ndefaults > nparams) {
        PyErr_Format(PyExc_SystemError, "bad parameter list for %s()", spec.name);
        return {};
    }
    PyTypeObject* type = get_function_type();
    ref module_path = steal(PyModule_GetNameObject(module));
    if (type == nullptr || !module_path) {
        return {};
    }
    ref self = steal(PyType_GenericAlloc(type, 0));
    if (!self) {
        return {};
    }
    FunctionObject* f = as_function(self.get());
    f->vectorcall = function_vectorcall;
    f->body = spec.body;
    f->spec = &spec;
    f->nparams = nparams;
    f->nrequired = nparams - ndefaults;
    f->defaults = Py_NewRef(defaults == nullptr ? Py_None : defaults);
    f->module = bare_name(module_path.get()).release();
    f->module_path = module_path.release();
    f->name = PyUnicode_InternFromString(spec.name);
    f->qualname = PyUnicode_InternFromString(spec.qualname == nullptr ? spec.name : spec.qualname);
    f->doc = PyUnicode_FromString(spec.doc);
    f->params = PyTuple_New(nparams);
    if (f->module == nullptr || f->name == nullptr || f->qualname == nullptr || f->doc == nullptr ||
        f->params == nullptr) {
        return {};
    }
    for (Py_ssize_t i = 0; i < nparams; ++i) {
        PyObject* param = PyUnicode_InternFromString(spec.params[static_cast<size_t>(i)]);
        if (param == nullptr) {
            return {};
        }
        PyTuple_SET_ITEM(f->params, i, param);
    }
    return self;
}

int add_function(PyObject* module, const FunctionSpec& spec, PyObject* defaults) noexcept {
    ref function = make_function(module, spec, defaults);
    return function ? PyModule_AddObjectRef(module, spec.name, function.get()) : -1;
}

}  // namespace orvel

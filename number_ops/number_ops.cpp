// number_ops: conversions to text, integer and float, and timestamps as local time text.
//
// In Python terms, with `str`, `int` and `float` the built-in types themselves
// (never looked up by name), and `datetime` resolved at every call, module
// namespace first, then the builtins:
//
//     import datetime
//
//     def number_str(x):
//         return x if type(x) is str else str(x)
//
//     def number_int(x):
//         return x if type(x) is int else int(x)
//
//     def number_float(x):
//         return x if type(x) is float else float(x)
//
//     def number_time(x, fmt='%Y-%m-%d %H:%M:%S.%f'):
//         try:
//             datetime_object = datetime.datetime.fromtimestamp(x)
//             return datetime_object.strftime(fmt)
//         except Exception as e:
//             return e
#include "function.hpp"
#include "loading.hpp"
#include "names.hpp"

#include <array>

namespace {

using orvel::call_method;
using orvel::ref;
using orvel::steal;

orvel::Scope scope;
orvel::Name n_datetime{"datetime"}, n_fromtimestamp{"fromtimestamp"}, n_strftime{"strftime"};

// ---- number_str(x), number_int(x), number_float(x) ---------------------------

// Exactly str(x): the argument itself when it is a str already.
PyObject* number_str(PyObject* const* args) noexcept { return PyObject_Str(args[0]); }

PyObject* number_int(PyObject* const* args) noexcept {
    return PyLong_CheckExact(args[0]) ? Py_NewRef(args[0]) : PyNumber_Long(args[0]);
}

PyObject* number_float(PyObject* const* args) noexcept {
    return PyFloat_CheckExact(args[0]) ? Py_NewRef(args[0]) : PyNumber_Float(args[0]);
}

// ---- number_time(x, fmt='%Y-%m-%d %H:%M:%S.%f') ----------------------------------

PyObject* number_time(PyObject* const* args) noexcept {
    ref module = scope.lookup(n_datetime);
    ref type = module ? steal(PyObject_GetAttr(module.get(), n_datetime.get())) : ref();
    ref datetime_object = type ? call_method(type.get(), n_fromtimestamp, args[0]) : ref();
    ref text = datetime_object ? call_method(datetime_object.get(), n_strftime, args[1]) : ref();
    if (text || !PyErr_ExceptionMatches(PyExc_Exception)) {
        return text.release();  // KeyboardInterrupt and SystemExit go on to the caller
    }
    // The exception is the result. Raising and catching it here leaves the
    // exception that the caller may be handling as it was.
    return PyErr_GetRaisedException();
}

// ---- loading ---------------------------------------------------------------------------

constexpr std::array<const char*, 1> x_param{"x"};
constexpr std::array<const char*, 2> time_params{"x", "fmt"};

const orvel::FunctionSpec functions[] = {
    {"number_str", "number_str(x)", x_param, number_str},
    {"number_int", "number_int(x)", x_param, number_int},
    {"number_float", "number_float(x)", x_param, number_float},
    {"number_time", "number_time(x, fmt='%Y-%m-%d %H:%M:%S.%f')", time_params, number_time},
};

int load(PyObject* module) noexcept {
    if (scope.bind(module) < 0 || orvel::intern({&n_datetime, &n_fromtimestamp, &n_strftime}) < 0) {
        return -1;
    }
    // 1. import datetime
    ref datetime = orvel::import_name(scope, "datetime", nullptr, 0);
    if (!datetime || PyModule_AddObjectRef(module, "datetime", datetime.get()) < 0) {
        return -1;
    }
    // 2. the functions
    ref time_defaults = steal(Py_BuildValue("(s)", "%Y-%m-%d %H:%M:%S.%f"));
    if (!time_defaults) {
        return -1;
    }
    PyObject* defaults[] = {nullptr, nullptr, nullptr, time_defaults.get()};
    for (size_t i = 0; i < std::size(functions); ++i) {
        if (orvel::add_function(module, functions[i], defaults[i]) < 0) {
            return -1;
        }
    }
    return 0;
}

}  // namespace

ORVEL_MODULE(number_ops, "Conversions to text, integer and float, and timestamps as local time text.", load)

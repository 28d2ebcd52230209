// type_patch: OrvelTypePatch, which installs the package's functions as
// methods of dict, list, str, int and float.
//
// In Python terms (every global name resolved when the statement runs,
// module namespace first, then the builtins):
//
//     import gc
//     from .function import *
//
//     def __init__(self, *args, **kwargs):
//         self._extend_dict(); self._extend_list(); self._extend_str(); self._extend_file()
//         self._extend_dir(); self._extend_int(); self._extend_float()
//
//     def _extend_dict():
//         d = gc.get_referents(dict.__dict__)[0]   # the type's own attribute dictionary
//         d['find'] = dict_find_path
//         ...                                      # one item assignment per row below
//
//     OrvelTypePatch = type('OrvelTypePatch', (), {
//         '__module__': 'type_patch', '__qualname__': 'OrvelTypePatch', '__init__': __init__,
//         '_extend_dict': staticmethod(_extend_dict), ..., '_extend_float': staticmethod(_extend_float)})
//
// After its writes a step announces the change of its type to the
// interpreter, so an attribute lookup cached before cannot hide a new entry.
#include "function.hpp"
#include "loading.hpp"
#include "names.hpp"

#include <array>
#include <span>
#include <string>
#include <utility>

namespace {

using orvel::call;
using orvel::call_method;
using orvel::Name;
using orvel::ref;
using orvel::steal;

orvel::Scope scope;
Name n_gc{"gc"}, n_get_referents{"get_referents"}, n_dict{"__dict__"};

// ---- the installation tables ---------------------------------------------------------

struct Row {
    Name key;
    Name function;
};

struct Step {
    Name name;        // the static method, e.g. _extend_dict
    const char* doc;  // its signature line
    PyTypeObject* type;
    std::span<Row> rows;
};

std::array dict_rows{
    Row{{"find"}, {"dict_find_path"}},       Row{{"find_all"}, {"dict_find_all_path"}},
    Row{{"modify"}, {"dict_update_path"}},   Row{{"delete"}, {"dict_delete_path"}},
    Row{{"write_yaml"}, {"dict_write_yaml"}},
};
std::array list_rows{
    Row{{"set"}, {"list_set"}},
    Row{{"diff"}, {"list_diff"}},
    Row{{"inter"}, {"list_intersect"}},
    Row{{"intersect"}, {"list_intersect"}},
};
std::array str_rows{
    Row{{"int"}, {"str_int"}},           Row{{"float"}, {"str_float"}},
    Row{{"timestamp"}, {"str_time"}},    Row{{"f"}, {"str_format"}},
    Row{{"s"}, {"str_format_s"}},        Row{{"yaml"}, {"str_read_yaml"}},
    Row{{"read"}, {"str_read_file"}},    Row{{"read_line"}, {"str_read_line"}},
    Row{{"read_lines"}, {"str_read_lines"}}, Row{{"write"}, {"str_write_file"}},
};
std::array file_rows{
    Row{{"isfile"}, {"str_isfile"}},
    Row{{"remove"}, {"str_file_delete"}},
    Row{{"copy"}, {"str_copy"}},
    Row{{"move"}, {"str_move"}},
};
std::array dir_rows{
    Row{{"isdir"}, {"str_isdir"}},       Row{{"files_dict"}, {"str_files_dict"}},
    Row{{"files"}, {"str_files_list"}},  Row{{"files_list"}, {"str_files_list"}},
    Row{{"delete"}, {"str_dir_delete"}}, Row{{"rmtree"}, {"str_dir_delete"}},
    Row{{"copy"}, {"str_copy"}},         Row{{"move"}, {"str_move"}},
};
std::array number_rows{
    Row{{"str"}, {"number_str"}},
    Row{{"int"}, {"number_int"}},
    Row{{"float"}, {"number_float"}},
    Row{{"time"}, {"number_time"}},
};
// Two copies of the number rows: int and float each have their own table.
std::array float_rows = number_rows;

std::array steps{
    Step{{"_extend_dict"}, "OrvelTypePatch._extend_dict()", &PyDict_Type, dict_rows},
    Step{{"_extend_list"}, "OrvelTypePatch._extend_list()", &PyList_Type, list_rows},
    Step{{"_extend_str"}, "OrvelTypePatch._extend_str()", &PyUnicode_Type, str_rows},
    Step{{"_extend_file"}, "OrvelTypePatch._extend_file()", &PyUnicode_Type, file_rows},
    Step{{"_extend_dir"}, "OrvelTypePatch._extend_dir()", &PyUnicode_Type, dir_rows},
    Step{{"_extend_int"}, "OrvelTypePatch._extend_int()", &PyLong_Type, number_rows},
    Step{{"_extend_float"}, "OrvelTypePatch._extend_float()", &PyFloat_Type, float_rows},
};

// ---- one installation step ------------------------------------------------------------

// Writes each row of `step`, in order, into the type's own dictionary.
bool install(const Step& step, PyObject* type_dict) noexcept {
    for (const Row& row : step.rows) {
        ref function = scope.lookup(row.function);
        if (!function || PyObject_SetItem(type_dict, row.key.get(), function.get()) < 0) {
            return false;  // the rows before stay written
        }
    }
    return true;
}

template <size_t N>
PyObject* extend(PyObject* const*) noexcept {
    const Step& step = steps[N];
    PyObject* type = reinterpret_cast<PyObject*>(step.type);
    ref gc = scope.lookup(n_gc);
    ref get_referents = gc ? steal(PyObject_GetAttr(gc.get(), n_get_referents.get())) : ref();
    ref proxy = get_referents ? steal(PyObject_GetAttr(type, n_dict.get())) : ref();
    ref referents = proxy ? call(get_referents.get(), proxy.get()) : ref();
    // [0], subscripted as Python does it: a mapping with the key 0 will do.
    ref zero = referents ? steal(PyLong_FromLong(0)) : ref();
    ref type_dict = zero ? steal(PyObject_GetItem(referents.get(), zero.get())) : ref();
    if (!type_dict) {
        return nullptr;
    }
    bool installed = install(step, type_dict.get());
    {
        // Also after a partial write, what was written stays. Type watchers
        // run inside: the failed row's exception waits aside meanwhile.
        orvel::ErrorScope pending;
        PyType_Modified(step.type);
    }
    if (!installed) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

template <size_t... N>
constexpr std::array<orvel::Body, sizeof...(N)> step_bodies(std::index_sequence<N...>) {
    return {extend<N>...};
}
constexpr auto extend_bodies = step_bodies(std::make_index_sequence<steps.size()>());

// ---- OrvelTypePatch.__init__(self, *args, **kwargs) ---------------------------------

PyObject* init(PyObject* const* args) noexcept {
    // Each step through the instance, so a subclass's own version runs.
    for (const Step& step : steps) {
        if (!call_method(args[0], step.name)) {
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

// ---- loading ---------------------------------------------------------------------------

constexpr std::array<const char*, 1> init_params{"self"};
const orvel::FunctionSpec init_spec{"__init__", "OrvelTypePatch.__init__(self, *args, **kwargs)", init_params, init,
                                    "OrvelTypePatch.__init__", true};

std::array<std::string, steps.size()> step_qualnames;
std::array<orvel::FunctionSpec, steps.size()> step_specs;

int load(PyObject* module) noexcept {
    if (scope.bind(module) < 0 || orvel::intern({&n_gc, &n_get_referents, &n_dict}) < 0) {
        return -1;
    }
    for (Step& step : steps) {
        if (orvel::intern({&step.name}) < 0) {
            return -1;
        }
        for (Row& row : step.rows) {
            if (orvel::intern({&row.key, &row.function}) < 0) {
                return -1;
            }
        }
    }
    // 1. import gc
    ref gc = orvel::import_name(scope, "gc", nullptr, 0);
    if (!gc || PyModule_AddObjectRef(module, "gc", gc.get()) < 0) {
        return -1;
    }
    // 2. from .function import *
    ref fromlist = steal(Py_BuildValue("(s)", "*"));
    ref function = fromlist ? orvel::import_name(scope, "function", fromlist.get(), 1) : ref();
    if (!function || orvel::import_star(scope, function.get()) < 0) {
        return -1;
    }
    // 3. the class
    ref namespace_ = steal(Py_BuildValue("{ssss}", "__module__", "type_patch", "__qualname__", "OrvelTypePatch"));
    ref init_function = namespace_ ? orvel::make_function(module, init_spec) : ref();
    if (!init_function || PyDict_SetItemString(namespace_.get(), "__init__", init_function.get()) < 0) {
        return -1;
    }
    for (size_t i = 0; i < steps.size(); ++i) {
        const char* name = steps[i].name.text;
        step_qualnames[i] = std::string("OrvelTypePatch.") + name;
        step_specs[i] = {name, steps[i].doc, {}, extend_bodies[i], step_qualnames[i].c_str()};
        ref step_function = orvel::make_function(module, step_specs[i]);
        ref static_method = step_function ? steal(PyStaticMethod_New(step_function.get())) : ref();
        if (!static_method || PyDict_SetItem(namespace_.get(), steps[i].name.get(), static_method.get()) < 0) {
            return -1;
        }
    }
    ref type_args = steal(Py_BuildValue("(s()O)", "OrvelTypePatch", namespace_.get()));
    ref cls = type_args ? steal(PyObject_Call(reinterpret_cast<PyObject*>(&PyType_Type), type_args.get(), nullptr))
                        : ref();
    return cls ? PyModule_AddObjectRef(module, "OrvelTypePatch", cls.get()) : -1;
}

}  // namespace

ORVEL_MODULE(type_patch, "OrvelTypePatch: installs the package's functions as methods of the built-in types.", load)

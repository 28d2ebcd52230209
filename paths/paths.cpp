// paths: a fast `parse` for the path functions of dict_ops.
//
//     from orvel import dict_ops, paths
//     dict_ops.parse = paths.parse
//
// For now `paths.parse` is jsonpath-ng's own parser.
#include "function.hpp"
#include "loading.hpp"
#include "names.hpp"

namespace {

int load(PyObject* module) noexcept {
    PyObject* parser = PyImport_ImportModule("jsonpath_ng.parser");
    if (parser == nullptr) {
        return -1;
    }
    PyObject* parse = PyObject_GetAttrString(parser, "parse");
    Py_DECREF(parser);
    if (parse == nullptr) {
        return -1;
    }
    int status = PyModule_AddObjectRef(module, "parse", parse);
    Py_DECREF(parse);
    return status;
}

}  // namespace

ORVEL_PACKAGE_MODULE(paths, "A fast, cached JSONPath parser for the path functions of orvel.dict_ops.", load)

// For now: jsonpath-ng's own parser, every time.
#include "parser.hpp"

namespace orvel::paths {
namespace {
PyObject* jsonpath_parse = nullptr;  // jsonpath_ng.parser.parse, held for the life of the process
}

int load_parser() noexcept {
    ref parser = steal(PyImport_ImportModule("jsonpath_ng.parser"));
    ref parse = parser ? steal(PyObject_GetAttrString(parser.get(), "parse")) : ref();
    if (!parse) {
        return -1;
    }
    Py_XSETREF(jsonpath_parse, parse.release());
    return 0;
}

ref parse_text(PyObject* text, Keep& keep) noexcept {
    keep = Keep::no;
    return call(jsonpath_parse, text);
}

}  // namespace orvel::paths

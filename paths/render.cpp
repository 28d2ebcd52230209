// Render: the full path text of a match, as the path functions write it.
//
// In Python terms, for a match of jsonpath-ng's own classes:
//
//     "$.%s" % match.full_path
//
// where `full_path` joins the paths of the match and its contexts with
// JSONPath.child (Root and This dropped where they add nothing), and str()
// of the result is jsonpath-ng's: Child writes "left.right" (and imports
// jsonpath_ng.ext.filter and jsonpath_ng.ext.iterable on every call, which
// the first time loads them); Fields writes a name as it is where
// re.match(r"^@?[A-Za-z_][A-Za-z0-9_@-]*$", name) matches (so also before a
// trailing newline), else as repr(name), and joins several with ","; Index
// writes "[i,j]"; Root "$"; This "`this`". Anything else (another class, a
// name that is not a str, a context that is not a match, the two modules
// not loaded yet, `re.match` not the one it was at load) is left to
// jsonpath-ng itself.
#include "native.hpp"
#include "plan.hpp"

#include <new>
#include <utility>
#include <vector>

namespace orvel::paths {
namespace {

Name n_filter_module{"jsonpath_ng.ext.filter"}, n_iterable_module{"jsonpath_ng.ext.iterable"}, n_filter_class{"Filter"},
    n_sorted_this{"SortedThis"}, n_match{"match"};

// Held for the life of the process (recorded statics, set at load).
PyObject* re_module_dict = nullptr;  // the namespace of `re`, and its `match` at load
PyObject* re_match = nullptr;

PyObject* instance_attribute(PyObject* object, const Name& name) noexcept {
    PyObject* value = PyObject_GenericGetAttr(object, name.get());
    if (value == nullptr) {
        PyErr_Clear();
    }
    return value;
}

// Whether `from .ext.filter import Filter` and `from .ext.iterable import
// SortedThis` would only read sys.modules: both loaded, with those names.
bool extensions_loaded() noexcept {
    PyObject* modules = PySys_GetObject("modules");  // borrowed
    if (modules == nullptr || !PyDict_CheckExact(modules)) {
        return false;
    }
    for (auto [module_name, name] : {std::pair{&n_filter_module, &n_filter_class}, std::pair{&n_iterable_module, &n_sorted_this}}) {
        PyObject* found = nullptr;
        if (PyDict_GetItemRef(modules, module_name->get(), &found) < 0) {
            PyErr_Clear();
        }
        ref module = steal(found);
        if (!module || !PyModule_CheckExact(module.get())) {
            return false;
        }
        PyObject* dict = PyModule_GetDict(module.get());
        if (PyDict_GetItemRef(dict, name->get(), &found) < 0) {
            PyErr_Clear();
        }
        ref bound = steal(found);
        if (!bound) {
            return false;
        }
    }
    return true;
}

// re.match(r"^@?[A-Za-z_][A-Za-z0-9_@-]*$", name) is not None
bool plain_name(PyObject* name) noexcept {
    Py_ssize_t length = PyUnicode_GET_LENGTH(name);
    int kind = PyUnicode_KIND(name);
    const void* data = PyUnicode_DATA(name);
    auto at = [&](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); };
    auto letter = [](Py_UCS4 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    Py_ssize_t i = 0;
    if (i < length && at(i) == '@') {
        ++i;
    }
    if (i >= length || !letter(at(i))) {
        return false;
    }
    for (++i; i < length; ++i) {
        Py_UCS4 c = at(i);
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '@' && c != '-') {
            return i == length - 1 && c == '\n';  // `$` matches before a trailing newline too
        }
    }
    return true;
}

// str(node) for Root, This, Fields and Index; 0 for another node (nothing
// appended), -1 with an exception set.
int append_segment(PyObject* node, std::vector<PyObject*>& parts, ref& hold) noexcept {
    PyTypeObject* type = Py_TYPE(node);
    if (type == env.cls[c_root]) {
        hold = steal(PyUnicode_FromString("$"));
    } else if (type == env.cls[c_this]) {
        hold = steal(PyUnicode_FromString("`this`"));
    } else if (type == env.cls[c_fields] || type == env.cls[c_index]) {
        bool fields = type == env.cls[c_fields];
        ref items = steal(instance_attribute(node, fields ? n_fields : n_indices));
        ref wildcard = fields ? steal(instance_attribute(node, n_wildcard_use)) : ref();
        if (!items || !PyTuple_CheckExact(items.get()) || (fields && !wildcard)) {
            return 0;
        }
        int deprecated = fields ? PyObject_IsTrue(wildcard.get()) : 0;
        if (deprecated < 0 || (fields && !PyBool_Check(wildcard.get()))) {
            PyErr_Clear();
            return 0;
        }
        Py_ssize_t count = PyTuple_GET_SIZE(items.get());
        ref rendered = steal(PyTuple_New(count));
        if (!rendered) {
            return -1;
        }
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* item = PyTuple_GET_ITEM(items.get(), i);
            PyObject* text = nullptr;
            if (fields) {
                if (!PyUnicode_CheckExact(item)) {
                    return 0;  // re.match raises for it: jsonpath-ng's own str says how
                }
                bool star = deprecated && PyUnicode_CompareWithASCIIString(item, "*") == 0;
                text = star || plain_name(item) ? Py_NewRef(item) : PyObject_Repr(item);
            } else {
                if (!PyLong_CheckExact(item)) {
                    return 0;
                }
                text = PyObject_Str(item);
            }
            if (text == nullptr) {
                return -1;
            }
            PyTuple_SET_ITEM(rendered.get(), i, text);
        }
        ref comma = steal(PyUnicode_FromString(","));
        ref joined = comma ? steal(PyUnicode_Join(comma.get(), rendered.get())) : ref();
        hold = !joined ? ref() : fields ? joined : steal(PyUnicode_FromFormat("[%U]", joined.get()));
    } else {
        return 0;
    }
    if (!hold) {
        return -1;
    }
    try {
        parts.push_back(hold.get());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
    return 1;
}

}  // namespace

int full_path_text(PyObject* match, ref& text) noexcept {
    if (!native_ready()) {
        return 0;
    }
    // re.match is still the one jsonpath-ng's Fields.__str__ found at load.
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(re_module_dict, n_match.get(), &found) < 0) {
        PyErr_Clear();
    }
    ref now = steal(found);
    if (found != re_match) {
        return 0;
    }
    // The paths of the match and its contexts, from the outermost context in.
    std::vector<PyObject*> paths;
    std::vector<ref> held;
    try {
        for (PyObject* datum = match; datum != Py_None;) {
            if (Py_TYPE(datum) != datum_type()) {
                return 0;
            }
            ref path = steal(instance_attribute(datum, n_path));
            ref context = path ? steal(instance_attribute(datum, n_context)) : ref();
            if (!context) {
                return 0;
            }
            paths.push_back(path.get());
            datum = context.get();
            held.push_back(std::move(path));
            held.push_back(std::move(context));
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
    // full_path: JSONPath.child folded over them, kept as the segments of a
    // Child chain (one segment: no Child at all).
    std::vector<PyObject*> segments;
    try {
        for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
            PyObject* node = *it;
            bool root = Py_TYPE(node) == env.cls[c_root], this_ = Py_TYPE(node) == env.cls[c_this];
            if (segments.size() == 1 &&
                (Py_TYPE(segments[0]) == env.cls[c_root] || Py_TYPE(segments[0]) == env.cls[c_this])) {
                segments[0] = node;
            } else if (segments.empty() || root) {
                segments.assign(1, node);
            } else if (!this_) {
                segments.push_back(node);
            }
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
    if (segments.size() > 1 && !extensions_loaded()) {
        return 0;  // str(Child) imports them: jsonpath-ng's own str does that
    }
    std::vector<PyObject*> parts;
    std::vector<ref> rendered(segments.size());
    for (size_t i = 0; i < segments.size(); ++i) {
        int status = append_segment(segments[i], parts, rendered[i]);
        if (status <= 0) {
            return status;
        }
    }
    ref list = steal(PyList_New(static_cast<Py_ssize_t>(parts.size())));
    if (!list) {
        return -1;
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Py_NewRef(parts[i]));
    }
    ref dot = steal(PyUnicode_FromString("."));
    ref joined = dot ? steal(PyUnicode_Join(dot.get(), list.get())) : ref();
    text = joined ? steal(PyUnicode_FromFormat("$.%U", joined.get())) : ref();
    return text ? 1 : -1;
}

int load_render() noexcept {
    if (intern({&n_filter_module, &n_iterable_module, &n_filter_class, &n_sorted_this, &n_match}) < 0) {
        return -1;
    }
    ref re = steal(PyImport_ImportModule("re"));
    ref match = re ? steal(PyObject_GetAttr(re.get(), n_match.get())) : ref();
    if (!match) {
        return -1;
    }
    if (keep(re_module_dict, borrow(PyModule_GetDict(re.get()))) < 0 || keep(re_match, std::move(match)) < 0) {
        return -1;
    }
    return 0;
}

}  // namespace orvel::paths

// Building jsonpath-ng's nodes as its parser's productions build them.
//
// In Python terms, for the classes of jsonpath_ng.jsonpath that the parser
// names (checked at load to be jsonpath-ng's own plain classes):
//
//     node = cls.__new__(cls)
//     node.__dict__ = {name: value, ...}   # the attributes __init__ sets, in order
//
// which is what `_compliant_constructor` and the trivial `__init__`s of
// Child, Descendants, Where, WhereNot and Index leave: Child(left, right),
// Fields(*names), Index(*indices) and the nodes with no attributes.
#include "base.hpp"
#include "reading.hpp"

namespace orvel::paths {
namespace reading {

PyTypeObject* node_types[node_count] = {};  // held for the life of the process

Name n_left{"left"};
Name n_right{"right"};
Name n_fields{"fields"};
Name n_deprecated{"_deprecated_wildcard_use"};
Name n_indices{"indices"};
Name n_start{"start"};
Name n_end{"end"};
Name n_step{"step"};

// `cls.__new__(cls)`: the classes' __new__ is object's, which allocates
// through tp_alloc for a class that is not abstract (checked at load), and
// then `obj.name = value` for each of `items`, in order, as __init__ sets
// them: the classes' __setattr__ is object's and no class attribute has
// such a name (checked at load), so each lands in the instance dict.
//
// The node gets a dict of its own before its first attribute: stores into
// a dict with a table of its own reach dict watchers, which is how a plan
// sees a change to a node at no cost while there is none (stores into
// inline values reach none). The dict is the node's from the start, so
// every read of `node.__dict__` gives that one object, as for any node. It
// is filled first and then set as `obj.__dict__ = d` sets it (the classes'
// instances keep a managed dict, checked at load), which leaves the inline
// values for good.
ref new_instance(PyTypeObject* type, std::initializer_list<Item> items) noexcept {
    ref dict = steal(PyDict_New());
    if (!dict) {
        return {};
    }
    for (const Item& item : items) {
        if (PyDict_SetItem(dict.get(), item.name.get(), item.value) < 0) {
            return {};
        }
    }
    ref obj = steal(type->tp_alloc(type, 0));
    if (!obj || _PyObject_SetManagedDict(obj.get(), dict.get()) < 0) {
        return {};
    }
    return obj;
}

ref new_node(Node node, std::initializer_list<Item> items) noexcept { return new_instance(node_types[node], items); }

// Child(left, right), Descendants, Where, WhereNot: __init__ sets left, right.
ref binary(Node node, PyObject* left, PyObject* right) noexcept {
    return new_node(node, {{n_left, left}, {n_right, right}});
}

// Fields._compliant_constructor(*names), `names` a tuple.
ref fields_node(PyObject* names) noexcept { return new_node(fields, {{n_fields, names}, {n_deprecated, Py_False}}); }

// Index(*indices), `indices` a tuple: __init__ sets indices.
ref index_node(PyObject* indices) noexcept { return new_node(index, {{n_indices, indices}}); }

PyObject* node_class(Node node) noexcept { return reinterpret_cast<PyObject*>(node_types[node]); }

}  // namespace reading
}  // namespace orvel::paths

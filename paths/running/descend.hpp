// Descendants' walk: the children that jsonpath-ng's Descendants.find
// pushes for one datum it visits, for the steps that make matches
// (find.cpp) and for those that run on values (values.cpp) alike.
//
// In Python terms, for the value of a visited datum:
//
//     if isinstance(value, list):
//         children = [DatumInContext(child, context=datum, path=Index(i))
//                     for i, child in enumerate(value)]
//         children.reverse()
//         stack.extend(children)
//     elif isinstance(value, dict):
//         stack.extend(DatumInContext(child, context=datum,
//                                     path=Fields._compliant_constructor(field))
//                      for field, child in reversed(value.items()))
//
// What a child becomes (a DatumInContext, or a place whose datum is made
// only if something asks for it) is the caller's `make`.
#pragma once

#include "plan.hpp"

#include <algorithm>
#include <new>
#include <vector>

namespace orvel::paths {

// A dict member as `reversed(value.items())` meets it: its key, its value,
// and the index of its entry in the dict's table.
struct Member {
    ref key;
    ref value;
    Py_ssize_t index;
};

// After Python code may have run in the middle of `reversed(value.items())`
// (a signal handler, another thread): what the iterator would find now at
// the entry of `member` (0; 1 when the entry is gone, which the iterator
// skips), or the RuntimeError it raises for a dict that changed size. Like
// the iterator, it reads the entry by its index: no key is hashed or compared.
int reread_member(PyObject* dict, size_t size, Member& member) noexcept;

// The context of a child of `datum`: `DatumInContext(child, context=datum,
// ...)` wraps a context that is not a DatumInContext in one (`exact`: the
// datum is an exact DatumInContext). Null with an exception set.
ref context_for(PyObject* datum, bool exact) noexcept;

// `field, child = item`, as UNPACK_SEQUENCE does it.
int unpack_pair(PyObject* item, ref& first, ref& second) noexcept;

// The children of the datum whose value is `value`, in the order
// jsonpath-ng makes them: `make(key, i, child)` for each (`key` null for
// the list element `i`; for a dict member its key, `i` unused), which
// pushes what it makes on `stack`. Afterwards the children on `stack` pop
// in their natural order. `members` is scratch room, emptied before use.
// 0, or -1 with an exception set.
template <class Stack, class Make>
int push_children(Stack& stack, std::vector<Member>& members, PyObject* value, Make make) noexcept {
    Shape shape = shape_of(value);
    int is_list = 0;
    int is_dict = 0;
    if (shape == Shape::other) {
        is_list = PyObject_IsInstance(value, reinterpret_cast<PyObject*>(&PyList_Type));
        is_dict = is_list == 0 ? PyObject_IsInstance(value, reinterpret_cast<PyObject*>(&PyDict_Type)) : 0;
        if (is_list < 0 || is_dict < 0) {
            return -1;
        }
    } else {
        is_list = Py_TYPE(value) == &PyList_Type;
        is_dict = shape == Shape::dict;
    }
    if (!is_list && !is_dict) {
        return 0;
    }
    try {
        if (is_list) {
            // enumerate(value), the list's own iteration for an exact list:
            // the size read afresh for each element
            size_t base = stack.size();
            ref iterator = Py_TYPE(value) == &PyList_Type ? ref() : steal(PyObject_GetIter(value));
            if (Py_TYPE(value) != &PyList_Type && !iterator) {
                return -1;
            }
            for (Py_ssize_t i = 0;; ++i) {
                if (pace() < 0) {
                    return -1;
                }
                ref child;
                if (!iterator) {
                    if (i >= PyList_GET_SIZE(value)) {
                        break;
                    }
                    child = borrow(PyList_GET_ITEM(value, i));
                } else if (!(child = steal(PyIter_Next(iterator.get())))) {
                    if (PyErr_Occurred()) {
                        return -1;
                    }
                    break;
                }
                if (make(ref(), i, std::move(child)) < 0) {
                    return -1;
                }
            }
            return reverse_paced(stack.begin() + static_cast<std::ptrdiff_t>(base), stack.end());
        }
        if (shape == Shape::dict) {
            // reversed(value.items()): the members collected, then made from the last.
            members.clear();
            Py_ssize_t pos = 0;
            PyObject* key;
            PyObject* child;
            while (PyDict_Next(value, &pos, &key, &child)) {
                members.push_back(Member{borrow(key), borrow(child), pos - 1});
            }
            unsigned long rounds = pace_rounds;
            for (auto it = members.rbegin(); it != members.rend(); ++it) {
                if (pace() < 0) {
                    return -1;
                }
                int gone = rounds != pace_rounds ? reread_member(value, members.size(), *it) : 0;
                if (gone != 0) {
                    if (gone < 0) {
                        return -1;
                    }
                    continue;
                }
                if (make(std::move(it->key), 0, std::move(it->value)) < 0) {
                    return -1;
                }
            }
            members.clear();
            return 0;
        }
        // A dict of another kind: its own items(), then reversed(), consumed one by one.
        ref items = call_method(value, n_items);
        ref reversed = items ? call(env.reversed, items.get()) : ref();
        ref iterator = reversed ? steal(PyObject_GetIter(reversed.get())) : ref();
        if (!iterator) {
            return -1;
        }
        while (ref item = steal(PyIter_Next(iterator.get()))) {
            ref field, child;
            if (pace() < 0 || unpack_pair(item.get(), field, child) < 0 ||
                make(std::move(field), 0, std::move(child)) < 0) {
                return -1;
            }
        }
        return PyErr_Occurred() ? -1 : 0;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
}

}  // namespace orvel::paths

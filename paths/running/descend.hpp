// What a step reaches within one plain value, written once for the steps
// that make matches (find.cpp) and for those that run on values
// (values.cpp) alike: the members a Fields, Index, Slice or Wildcard
// reaches, and the children that jsonpath-ng's Descendants.find pushes for
// one datum it visits.
//
// In Python terms, for the value of a visited datum, Descendants.find does:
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
// What a member or a child becomes (a DatumInContext, or a place or an item
// whose datum is made only if something asks for it) is the caller's.
#pragma once

#include "plan.hpp"

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

namespace orvel::paths {

// `for key, item in value.items()` over the exact dict `value` (DictWalk:
// paced, a change of the dict's size or keys raises as the iterator does),
// `body(key, item)` for each (borrowed: valid until the body returns). 0, or
// -1 with an exception set.
template <class Body>
int each_dict_item(PyObject* value, Body&& body) noexcept {
    DictWalk walk(value);
    PyObject* key;
    PyObject* item;
    int status;
    while ((status = walk.next(key, item)) > 0) {
        if (body(key, item) < 0) {
            return -1;
        }
    }
    return status;
}

// each_member's Wildcard and Slice: the members of a dict and the elements
// of a sequence (shape `shape`), given to `sink.member` and `sink.element`.
template <class Sink>
[[gnu::always_inline]] inline int each_reached(const Step& step, PyObject* value, Shape shape, Sink sink) noexcept {
    if (step.kind == Kind::wildcard && shape == Shape::dict) {
        return each_dict_item(value, [sink](PyObject* key, PyObject* item) mutable { return sink.member(key, item); });
    }
    if (shape != Shape::sequence || (step.kind == Kind::slice && step.step_zero)) {
        return 0;
    }
    Py_ssize_t start = 0, stop = 0, stride = 1, count = PY_SSIZE_T_MAX;
    if (step.kind == Kind::slice) {
        if (PySlice_Unpack(step.slice.get(), &start, &stop, &stride) < 0) {
            return -1;
        }
        count = PySlice_AdjustIndices(Py_SIZE(value), &start, &stop, stride);
    }
    for (Py_ssize_t k = 0; k < count; ++k) {
        Py_ssize_t i = start + k * stride;  // within the range: no overflow, however large the step
        if (pace() < 0) {
            return -1;
        }
        if (step.kind == Kind::wildcard && i >= Py_SIZE(value)) {
            break;
        }
        if (Py_SIZE(value) > 8192 && i + 16 < Py_SIZE(value)) {
            // the elements' headers, which the sink writes, asked for ahead (a hint)
            __builtin_prefetch(PySequence_Fast_ITEMS(value)[i + 16], 1);
        }
        PyObject* item = item_at(value, i);
        if (item == nullptr || sink.element(i, item) < 0) {
            return -1;
        }
    }
    return 0;
}

// each_member's Fields (the names, in the dict `value`) and Index (the
// indices, in the sequence `value`): one loop, made for each kind.
template <bool Fields, class Sink>
[[gnu::always_inline]] inline int each_keyed(const Step& step, PyObject* value, Sink sink) noexcept {
    for (Py_ssize_t n = 0; n < PyTuple_GET_SIZE(step.keys.get()); ++n) {
        if (pace() < 0) {
            return -1;
        }
        PyObject* key = PyTuple_GET_ITEM(step.keys.get(), n);
        PyObject* key_tuple = PyTuple_GET_ITEM(step.key_tuples.get(), n);
        if constexpr (Fields) {
            ref item;
            int status = field_get(value, key, item);
            if (status < 0 || (status > 0 && sink.field(std::move(item), key_tuple) < 0)) {
                return -1;
            }
        } else {
            PyObject* item = index_item(value, key);
            if (item != nullptr && sink.index(item, key_tuple) < 0) {
                return -1;
            }
        }
    }
    return 0;
}

// The members a native Fields, Index, Slice or Wildcard reaches in the plain
// `value` (a dict, list or tuple, as `shape` says), in the order the node's
// find reaches them, each given to `sink`:
//
//     Fields, on a dict: value[name] for each of its names the dict has
//         -> sink.field(item, (name,))       (item owned)
//     Index, on a sequence: value[i] for each index within it, a negative
//         one counted from the end           -> sink.index(item, (i,))
//     Wildcard, on a dict: for key, item in value.items()
//                                            -> sink.member(key, item)
//     Wildcard, on a sequence: enumerate(value), the size read afresh for
//         each element
//     Slice, on a sequence: range(0, len(value))[start:end:step], taken
//         once, and value[i] for each        -> sink.element(i, item)
//
// with pace() before each; any other pairing reaches nothing. Each sink call
// returns 0, or -1 with an exception set, and so does the walk. The sink is
// small and taken by value: its fields stay in registers through the loop
// (and the shape comes from the caller, which has read it already).
template <class Sink>
[[gnu::always_inline]] inline int each_member(const Step& step, PyObject* value, Shape shape, Sink sink) noexcept {
    switch (step.kind) {
        case Kind::fields:
            return shape == Shape::dict ? each_keyed<true>(step, value, sink) : 0;
        case Kind::index:
            return shape == Shape::sequence ? each_keyed<false>(step, value, sink) : 0;
        case Kind::slice:
        case Kind::wildcard:
            return each_reached(step, value, shape, sink);
        default:
            return 0;
    }
}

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

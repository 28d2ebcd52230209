// Values and places: the left side of an update or a filter run on values.
//
// Child._update_with_root and _filter_with_root read only `datum.value` of
// the left side's matches. Where nothing but native steps sees them, the
// matches need not exist: the left side runs on values, each remembering
// where it came from, and a DatumInContext (with its whole context chain,
// made once per place and shared as find shares it) is made only for a
// node's own method that needs one, on a value of another kind.
//
// In Python terms: `[m.value for m in left.find(data)]`, where the matches
// are made only if a node's own method asks for one.
#include "depth.hpp"
#include "native.hpp"
#include "pace.hpp"
#include "plan.hpp"

#include <new>
#include <utility>

namespace orvel::paths {
namespace {

int add_index(std::vector<int>& out, int place) noexcept {
    try {
        out.push_back(place);
        return 0;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
}

// The DatumInContext of a place, made with its contexts where they are missing.
PyObject* datum_of(Places& places, int index) noexcept {
    if (places[static_cast<size_t>(index)].datum) {
        return places[static_cast<size_t>(index)].datum.get();
    }
    int parent = places[static_cast<size_t>(index)].parent;
    PyObject* context = Py_None;
    if (parent >= 0) {
        context = datum_of(places, parent);
        if (context == nullptr) {
            return nullptr;
        }
    }
    Place& place = places[static_cast<size_t>(index)];
    ref path;
    switch (place.origin) {
        case Origin::root:
            path = make_plain(c_root);
            break;
        case Origin::fields:
            path = make_fields_path(place.key.get());
            break;
        case Origin::index:
            path = make_index_path(place.key.get());
            break;
        default:
            path = make_plain(c_this);
            break;
    }
    place.datum = path ? make_datum(place.value.get(), path.get(), context) : ref();
    return place.datum.get();
}

// A leaf on a value of another kind: the node's own find, with the very
// argument jsonpath-ng passes (the caller's data itself at the top).
int places_by_python(const Step& step, Places& places, int in, std::vector<int>& out) noexcept {
    PyObject* arg = places[static_cast<size_t>(in)].origin == Origin::top ? places[static_cast<size_t>(in)].value.get()
                                                                         : datum_of(places, in);
    if (arg == nullptr) {
        return -1;
    }
    ref matches = call_method(step.node.get(), n_find, arg);
    ref iterator = matches ? steal(PyObject_GetIter(matches.get())) : ref();
    if (!iterator) {
        return -1;
    }
    while (ref match = steal(PyIter_Next(iterator.get()))) {
        int place = add_place(places, {}, {}, -1, Origin::foreign, std::move(match));
        if (place < 0 || add_index(out, place) < 0 || pace() < 0) {
            return -1;
        }
    }
    return PyErr_Occurred() ? -1 : 0;
}

}  // namespace

int add_place(Places& places, ref value, ref key, int parent, Origin origin, ref datum) noexcept {
    try {
        places.push_back(Place{std::move(value), std::move(datum), std::move(key), parent, origin});
        return static_cast<int>(places.size() - 1);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
}

// The value of a place (`datum.value` for a foreign match).
PyObject* value_of(Places& places, int index) noexcept {
    Place& place = places[static_cast<size_t>(index)];
    if (!place.value) {
        PyObject* datum = place.datum.get();
        place.value = Py_TYPE(datum) == datum_type() ? steal(PyObject_GenericGetAttr(datum, n_value.get()))
                                                     : steal(PyObject_GetAttr(datum, n_value_property.get()));
    }
    return place.value.get();
}

// Whether the steps from `index` down run here on values: no Python step, no
// Descendants, a Root only where it meets the caller's data.
bool runs_on_values(const Plan& plan, int index, bool leftmost) noexcept {
    const Step& step = plan.steps[static_cast<size_t>(index)];
    switch (step.kind) {
        case Kind::child:
            return runs_on_values(plan, step.left, leftmost) && runs_on_values(plan, step.right, false);
        case Kind::root:
            return leftmost;
        case Kind::fields:
        case Kind::index:
        case Kind::slice:
        case Kind::wildcard:
        case Kind::this_:
            return true;
        default:
            return false;
    }
}

int run_places(const Plan& plan, int index, Places& places, int in, std::vector<int>& out) noexcept {
    const Step& step = plan.steps[static_cast<size_t>(index)];
    bool foreign_in = places[static_cast<size_t>(in)].origin == Origin::foreign &&
                      Py_TYPE(places[static_cast<size_t>(in)].datum.get()) != datum_type();
    if (step.kind == Kind::child) {
        Level level(1, 1);  // Child.find
        if (!level.ok()) {
            return -1;
        }
        std::vector<int> left;
        if (run_places(plan, step.left, places, in, left) < 0) {
            return -1;
        }
        for (int sub : left) {
            if (pace() < 0) {
                return -1;
            }
            Place& place = places[static_cast<size_t>(sub)];
            if (place.origin == Origin::foreign && Py_TYPE(place.datum.get()) != datum_type()) {
                int auto_id = PyObject_IsInstance(place.datum.get(), reinterpret_cast<PyObject*>(env.cls[c_auto_id]));
                if (auto_id < 0) {
                    return -1;
                }
                if (auto_id == 1) {
                    continue;
                }
            }
            if (run_places(plan, step.right, places, sub, out) < 0) {
                return -1;
            }
        }
        return 0;
    }
    PyObject* value = foreign_in ? nullptr : value_of(places, in);
    if (!foreign_in && value == nullptr) {
        return -1;
    }
    if (foreign_in || shape_of(value) == Shape::other) {
        return places_by_python(step, places, in, out);
    }
    ref hold = borrow(value);
    bool top = places[static_cast<size_t>(in)].origin == Origin::top;
    if (!levels_left(leaf_levels(step.kind, !top))) {
        return -1;
    }
    switch (step.kind) {
        case Kind::root:
        case Kind::this_: {
            if (step.kind == Kind::this_ && !top) {
                return add_index(out, in);
            }
            int place = add_place(places, borrow(value), {}, -1, step.kind == Kind::root ? Origin::root : Origin::this_);
            return place < 0 ? -1 : add_index(out, place);
        }
        case Kind::fields: {
            if (shape_of(value) != Shape::dict) {
                return 0;
            }
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(step.keys.get()); ++i) {
                if (pace() < 0) {
                    return -1;
                }
                ref item;
                int status = field_get(value, PyTuple_GET_ITEM(step.keys.get(), i), item);
                if (status <= 0) {
                    if (status < 0) {
                        return -1;
                    }
                    continue;
                }
                int place = add_place(places, std::move(item), borrow(PyTuple_GET_ITEM(step.key_tuples.get(), i)), in,
                                      Origin::fields);
                if (place < 0 || add_index(out, place) < 0) {
                    return -1;
                }
            }
            return 0;
        }
        case Kind::index: {
            if (shape_of(value) != Shape::sequence) {
                return 0;
            }
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(step.keys.get()); ++i) {
                if (pace() < 0) {
                    return -1;
                }
                Py_ssize_t length = Py_SIZE(value);
                int overflow = 0;
                long long at = PyLong_AsLongLongAndOverflow(PyTuple_GET_ITEM(step.keys.get(), i), &overflow);
                if (overflow != 0 || length == 0 || at < -length || at >= length) {
                    continue;
                }
                Py_ssize_t position = static_cast<Py_ssize_t>(at < 0 ? at + length : at);
                PyObject* item = PyList_Check(value) ? PyList_GET_ITEM(value, position) : PyTuple_GET_ITEM(value, position);
                int place = add_place(places, borrow(item), borrow(PyTuple_GET_ITEM(step.key_tuples.get(), i)), in,
                                      Origin::index);
                if (place < 0 || add_index(out, place) < 0) {
                    return -1;
                }
            }
            return 0;
        }
        case Kind::slice:
        case Kind::wildcard: {
            Shape shape = shape_of(value);
            if (step.kind == Kind::wildcard && shape == Shape::dict) {
                DictWalk walk(value);
                PyObject* key;
                PyObject* item;
                int status;
                while ((status = walk.next(key, item)) > 0) {
                    ref tuple = steal(PyTuple_Pack(1, key));
                    int place = tuple ? add_place(places, borrow(item), std::move(tuple), in, Origin::fields) : -1;
                    if (place < 0 || add_index(out, place) < 0) {
                        return -1;
                    }
                }
                return status;
            }
            if (shape != Shape::sequence || (step.kind == Kind::slice && step.step_zero)) {
                return 0;
            }
            // Wildcard: enumerate(value), the size read afresh for each element.
            // Slice: range(0, len(value))[start:end:step], taken once, and `value[i]` for each.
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
                PyObject* item = item_at(value, i);
                ref tuple = item ? index_tuple_for(i) : ref();
                int place = tuple ? add_place(places, borrow(item), std::move(tuple), in, Origin::index) : -1;
                if (place < 0 || add_index(out, place) < 0) {
                    return -1;
                }
            }
            return 0;
        }
        default:
            return places_by_python(step, places, in, out);
    }
}

}  // namespace orvel::paths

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
#include "depth.hpp"
#include "trust.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace orvel::paths {
namespace {

Name n_filter_module{"jsonpath_ng.ext.filter"}, n_iterable_module{"jsonpath_ng.ext.iterable"}, n_filter_class{"Filter"},
    n_sorted_this{"SortedThis"}, n_match{"match"}, n_dollar{"$"}, n_this_text{"`this`"}, n_comma{","}, n_dot{"."};

PyObject* instance_attribute(PyObject* object, const Name& name) noexcept {
    PyObject* value = PyObject_GenericGetAttr(object, name.get());
    if (value == nullptr) {
        PyErr_Clear();
    }
    return value;
}

// The last time extensions_loaded() found both loaded: sys.modules and the
// two namespaces it read, with their version tags (every change to a dict
// gives it a tag never used before in the runtime, names.hpp). While the
// tags hold, so does the answer; while sys.modules keeps its tag it still
// holds both modules, so the namespaces remembered are alive when their tags
// are read. Forgotten when the load's statics go (a new runtime counts tags
// afresh).
struct LoadedMemo {
    PyObject* modules = nullptr;
    PyObject* dicts[2] = {};
    std::uint64_t tags[3] = {};
};

LoadedMemo loaded_memo;

void forget_loaded_memo(Reset) noexcept { loaded_memo = LoadedMemo{}; }

// Whether `from .ext.filter import Filter` and `from .ext.iterable import
// SortedThis` would only read sys.modules: both loaded, with those names.
bool extensions_loaded() noexcept {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    const LoadedMemo& memo = loaded_memo;
    if (modules != nullptr && modules == memo.modules && dict_version(modules) == memo.tags[0] &&
        dict_version(memo.dicts[0]) == memo.tags[1] && dict_version(memo.dicts[1]) == memo.tags[2]) [[likely]] {
        return true;
    }
    if (modules == nullptr || !PyDict_CheckExact(modules)) {
        return false;
    }
    LoadedMemo found{modules, {}, {dict_version(modules)}};
    size_t k = 0;
    for (auto [module_name, name] : {std::pair{&n_filter_module, &n_filter_class}, std::pair{&n_iterable_module, &n_sorted_this}}) {
        PyObject* item = nullptr;
        if (PyDict_GetItemRef(modules, module_name->get(), &item) < 0) {
            PyErr_Clear();
        }
        ref module = steal(item);
        if (!module || !PyModule_CheckExact(module.get())) {
            return false;
        }
        PyObject* dict = PyModule_GetDict(module.get());
        if (PyDict_GetItemRef(dict, name->get(), &item) < 0) {
            PyErr_Clear();
        }
        ref bound = steal(item);
        if (!bound) {
            return false;
        }
        found.dicts[k] = dict;
        found.tags[++k] = dict_version(dict);
    }
    // Nothing above ran Python code (exact dicts, str keys): the tags read
    // first are those of what was found.
    if (found.tags[0] == dict_version(modules)) {
        loaded_memo = found;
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

// A path node of one of the four classes, as its str() reads it: the class,
// and for Fields and Index their names or indices (borrowed).
struct Segment {
    Class cls;
    PyObject* items;
    bool deprecated;
};

// The segment of a path node; false for any other node.
bool segment_of(PyObject* node, Segment& segment, std::vector<ref>& held) noexcept {
    PyTypeObject* type = Py_TYPE(node);
    for (Class cls : {c_root, c_this}) {
        if (type == env.cls[cls]) {
            segment = Segment{cls, nullptr, false};
            return true;
        }
    }
    if (type != env.cls[c_fields] && type != env.cls[c_index]) {
        return false;
    }
    bool fields = type == env.cls[c_fields];
    ref items = steal(instance_attribute(node, fields ? n_fields : n_indices));
    ref wildcard = fields ? steal(instance_attribute(node, n_wildcard_use)) : ref();
    if (!items || !PyTuple_CheckExact(items.get()) || (fields && (!wildcard || !PyBool_Check(wildcard.get())))) {
        return false;
    }
    segment = Segment{fields ? c_fields : c_index, items.get(), wildcard.get() == Py_True};
    try {
        held.push_back(std::move(items));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// str() of one name or index of a Fields or Index segment: 1 with
// `written` set; 0 when jsonpath-ng's own str must say it; -1 with an
// exception set.
int item_text(const Segment& segment, PyObject* item, ref& written) noexcept {
    if (segment.cls == c_fields) {
        if (!PyUnicode_CheckExact(item)) {
            return 0;  // re.match raises for it: jsonpath-ng's own str says how
        }
        bool star = segment.deprecated && PyUnicode_CompareWithASCIIString(item, "*") == 0;
        written = star || plain_name(item) ? borrow(item) : steal(PyObject_Repr(item));
    } else {
        if (!PyLong_CheckExact(item)) {
            return 0;
        }
        written = steal(PyObject_Str(item));
    }
    return written ? 1 : -1;
}

// str() of a segment: 1 with `text` set; 0 when jsonpath-ng's own str must
// say it; -1 with an exception set. One name or index is written as it is,
// several joined with ",".
int segment_text(const Segment& segment, ref& text) noexcept {
    if (segment.cls == c_root || segment.cls == c_this) {
        text = borrow(segment.cls == c_root ? n_dollar.get() : n_this_text.get());
        return 1;
    }
    Py_ssize_t count = PyTuple_GET_SIZE(segment.items);
    ref joined;
    if (count == 1) {
        int status = item_text(segment, PyTuple_GET_ITEM(segment.items, 0), joined);
        if (status <= 0) {
            return status;
        }
    } else {
        ref rendered = steal(PyTuple_New(count));
        if (!rendered) {
            return -1;
        }
        for (Py_ssize_t i = 0; i < count; ++i) {
            ref written;
            int status = item_text(segment, PyTuple_GET_ITEM(segment.items, i), written);
            if (status <= 0) {
                return status;
            }
            PyTuple_SET_ITEM(rendered.get(), i, written.release());
        }
        joined = steal(PyUnicode_Join(n_comma.get(), rendered.get()));
    }
    text = !joined ? ref() : segment.cls == c_fields ? joined : steal(PyUnicode_FromFormat("[%U]", joined.get()));
    return text ? 1 : -1;
}

}  // namespace

bool writable(size_t segments) noexcept {
    if (!native_ready()) {
        return false;
    }
    // re.match is still the one jsonpath-ng's Fields.__str__ found at load
    // (the trust component's concern `texts`).
    if (!trust::on(trust::texts)) {
        return false;
    }
    // str(Child) imports the extensions: jsonpath-ng's own str does that.
    return segments <= 1 || extensions_loaded();
}

namespace {

// "$.%s" % full_path for the paths of a match and its contexts, outermost
// first: JSONPath.child folded over them, kept as the segments of a Child
// chain (one segment: no Child at all), then str() of that.
int path_text(const std::vector<Segment>& paths, ref& text) noexcept {
    std::vector<Segment> segments;
    try {
        segments.reserve(paths.size());
        for (const Segment& segment : paths) {
            bool root = segment.cls == c_root, this_ = segment.cls == c_this;
            if (segments.size() == 1 && (segments[0].cls == c_root || segments[0].cls == c_this)) {
                segments[0] = segment;
            } else if (segments.empty() || root) {
                segments.assign(1, segment);
            } else if (!this_) {
                segments.push_back(segment);
            }
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
    if (!writable(segments.size())) {
        return 0;
    }
    // "$." + ".".join(parts) is ".".join(["$", *parts]).
    ref parts = steal(PyTuple_New(static_cast<Py_ssize_t>(segments.size() + 1)));
    if (!parts) {
        return -1;
    }
    PyTuple_SET_ITEM(parts.get(), 0, Py_NewRef(n_dollar.get()));
    for (size_t i = 0; i < segments.size(); ++i) {
        ref part;
        int status = segment_text(segments[i], part);
        if (status <= 0) {
            return status;
        }
        PyTuple_SET_ITEM(parts.get(), static_cast<Py_ssize_t>(i + 1), part.release());
    }
    text = steal(PyUnicode_Join(n_dot.get(), parts.get()));
    return text ? 1 : -1;
}

}  // namespace

int full_path_text(PyObject* match, ref& text) noexcept {
    std::vector<Segment> paths;
    std::vector<ref> held;
    // DatumInContext.full_path calls itself on each context in turn: one
    // Python level each (and the call of JSONPath.child on the way back, one
    // more), so a context that loops back, or one deeper than the recursion
    // limit, raises RecursionError as it does, and soon. The levels stay
    // taken until the walk ends, as the nested calls would hold them.
    LevelsTaken levels;
    try {
        for (PyObject* datum = match; datum != Py_None;) {
            if (Py_TYPE(datum) != datum_type()) {
                return 0;
            }
            if (!levels.take(2, false)) {
                return -1;
            }
            if (pace() < 0) {
                return -1;
            }
            ref path = steal(instance_attribute(datum, n_path));
            ref context = path ? steal(instance_attribute(datum, n_context)) : ref();
            Segment segment;
            if (!context || !segment_of(path.get(), segment, held)) {
                return 0;
            }
            paths.push_back(segment);
            datum = context.get();
            held.push_back(std::move(context));
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
    std::reverse(paths.begin(), paths.end());
    return path_text(paths, text);
}

int place_text(Places& places, int index, ref& text) noexcept {
    std::vector<Segment> paths;
    try {
        for (int at = index; at >= 0; at = places[static_cast<size_t>(at)].parent) {
            Place& place = places[static_cast<size_t>(at)];
            switch (place.origin) {
                case Origin::fields:
                case Origin::index:
                    if (key_of(place) == nullptr) {
                        return -1;
                    }
                    paths.push_back(Segment{place.origin == Origin::fields ? c_fields : c_index, place.key.get(), false});
                    break;
                case Origin::root:
                    paths.push_back(Segment{c_root, nullptr, false});
                    break;
                case Origin::top:
                case Origin::this_:
                    paths.push_back(Segment{c_this, nullptr, false});  // DatumInContext.wrap(data) at the top
                    break;
                default:
                    return 0;
            }
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
    std::reverse(paths.begin(), paths.end());
    return path_text(paths, text);
}

int chain_text(const Plan& plan, ref& text) noexcept {
    std::vector<Segment> paths;
    try {
        paths.reserve(plan.chain.size() + 1);
        paths.push_back(Segment{c_this, nullptr, false});  // DatumInContext.wrap(data) at the top
        for (size_t i = 0; i < plan.chain.size(); ++i) {
            const Step& step = plan[plan.chain[i]];
            switch (step.kind) {
                case Kind::fields:
                case Kind::index:
                    paths.push_back(Segment{step.kind == Kind::fields ? c_fields : c_index,
                                            PyTuple_GET_ITEM(step.key_tuples.get(), 0), false});
                    break;
                case Kind::root:
                    paths.assign(1, Segment{c_root, nullptr, false});  // a match with no context
                    break;
                case Kind::this_:
                    if (i == 0) {
                        paths.assign(1, Segment{c_this, nullptr, false});
                    }
                    break;  // within a value: the same match
                default:
                    return 0;
            }
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
    return path_text(paths, text);
}

size_t chain_segments(const Plan& plan) noexcept {
    size_t keyed = 0;
    for (size_t i = 0; i < plan.chain.size(); ++i) {
        Kind kind = plan[plan.chain[i]].kind;
        if (kind == Kind::root || (kind == Kind::this_ && i == 0)) {
            keyed = 0;  // a match with no context: the chain written so far is dropped
        } else if (kind == Kind::fields || kind == Kind::index) {
            ++keyed;
        }
    }
    return keyed > 1 ? keyed : 1;
}

int load_render() noexcept {
    if (intern({&n_filter_module, &n_iterable_module, &n_filter_class, &n_sorted_this, &n_match, &n_dollar, &n_this_text, &n_comma, &n_dot}) < 0) {
        return -1;
    }
    ref re = steal(PyImport_ImportModule("re"));
    ref match = re ? steal(PyObject_GetAttr(re.get(), n_match.get())) : ref();
    if (!match) {
        return -1;
    }
    if (on_reset(forget_loaded_memo) < 0) {
        return -1;
    }
    if (!trust::release_ok()) {
        trust::settle(trust::texts, false);
        return 0;
    }
    if (trust::watch_dict(PyModule_GetDict(re.get()), trust::texts, trust::Rule::only, {"match"}) < 0) {
        return -1;
    }
    trust::settle(trust::texts, true);
    return 0;
}

}  // namespace orvel::paths

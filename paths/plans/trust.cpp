// Trust: the release installed, the snapshots, the two watchers and the
// verdict of each concern (trust.hpp).
//
// In Python terms, at load:
//
//     release_ok = checked_release()
//     snapshots = [(namespace, dict(namespace), concerns, rule), ...]   # watch_dict
//     classes = [(cls, <its namespace, MRO, metaclass, slots>, concerns), ...]  # watch_type
//
// and at each call, for a concern a watcher marked changed since its last
// comparison: `all(now == then for each snapshot of the concern)`, by
// identity. The watchers only set flags: they run inside the interpreter's
// own mutation of a dict or a type, where no Python code may run.
#include "trust.hpp"
#include "plan.hpp"
#include "reading.hpp"

#include "loading.hpp"
#include "names.hpp"

#include <dirent.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

namespace orvel::paths {

// ---- the release installed ------------------------------------------------------

namespace {

// The releases of jsonpath-ng that the differential suite has been run
// against: the native routes run on these alone.
constexpr const char* checked_releases[] = {"1.18.0"};

// The `Version:` of the one `jsonpath_ng-*.dist-info` (any spelling of the
// name) beside `site`, the folder the package was imported from; empty when
// there is none, more than one, or no such line.
// (The folder and the file are closed however this ends: std::string may throw.)
std::string installed_version(const std::string& site) {
    std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(site.c_str()), closedir);
    if (!folder) {
        return {};
    }
    std::string found;
    int count = 0;
    while (dirent* entry = readdir(folder.get())) {
        std::string name = entry->d_name;
        constexpr std::string_view suffix = ".dist-info";
        if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        size_t dash = name.rfind('-', name.size() - suffix.size());  // <name>-<version>.dist-info
        if (dash == std::string::npos) {
            continue;
        }
        std::string project = name.substr(0, dash);
        for (char& c : project) {
            c = c == '-' || c == '.' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (project == "jsonpath_ng") {
            ++count;
            found = name;
        }
    }
    folder.reset();
    if (count != 1) {
        return {};
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen((site + "/" + found + "/METADATA").c_str(), "r"),
                                                         std::fclose);
    if (!file) {
        return {};
    }
    std::string version;
    char line[512];
    while (std::fgets(line, sizeof line, file.get()) != nullptr) {
        std::string_view text = line;
        if (text == "\n" || text == "\r\n") {
            break;  // the headers end here
        }
        if (text.starts_with("Version:")) {
            text.remove_prefix(8);
            while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
                text.remove_prefix(1);
            }
            while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
                text.remove_suffix(1);
            }
            version = text;
            break;
        }
    }
    return version;
}

}  // namespace

int checked_release(bool& ok) noexcept {
    ok = false;
    ref package = steal(PyImport_ImportModule("jsonpath_ng"));
    if (!package) {
        return -1;
    }
    // A package with no file (frozen, a namespace package) has no metadata beside it.
    ref file = steal(PyModule_GetFilenameObject(package.get()));
    ref bytes = file ? steal(PyUnicode_EncodeFSDefault(file.get())) : ref();
    if (!bytes) {
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
            return -1;
        }
        PyErr_Clear();
        return 0;
    }
    std::string path = PyBytes_AS_STRING(bytes.get());
    std::string version;
    try {
        // <site>/jsonpath_ng/__init__.py
        for (int up = 0; up < 2; ++up) {
            size_t slash = path.rfind('/');
            path.resize(slash == std::string::npos ? 0 : slash);
        }
        version = path.empty() ? std::string() : installed_version(path);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
    for (const char* release : checked_releases) {
        ok = ok || version == release;
    }
    return 0;
}

namespace trust {

State state;

namespace {

// ---- the snapshots -----------------------------------------------------------------
//
// Held for the life of the process: recorded statics, which a failed load or
// the end of the runtime lets go (the arrays are recorded whole at load).

constexpr int max_names = 4;

struct DictSnapshot {
    PyObject* dict = nullptr;  // the namespace, held
    PyObject* copy = nullptr;  // as it was when captured, held
    unsigned concerns = 0;
    Rule rule = Rule::same;
    int name_count = 0;
    const char* names[max_names] = {};
};

struct TypeSnapshot {
    PyTypeObject* type = nullptr;  // held
    PyObject* dict = nullptr;      // a copy of its namespace, held
    PyObject* mro = nullptr;       // held
    PyTypeObject* meta = nullptr;
    newfunc tp_new = nullptr;
    allocfunc tp_alloc = nullptr;
    initproc tp_init = nullptr;
    setattrofunc tp_setattro = nullptr;
    unsigned long flags = 0;
    unsigned concerns = 0;
};

constexpr int max_dicts = 32;
constexpr int max_types = 48;
DictSnapshot dicts[max_dicts];
int dict_count = 0;
TypeSnapshot types[max_types];
int type_count = 0;

PyObject* builtins_dict = nullptr;  // held for the life of the process
int dicts_id = -1;
int types_id = -1;
bool release = false;    // a checked release, and the watchers exist
unsigned captured = 0;   // the concerns whose snapshots are complete
unsigned broken = 0;     // the concerns with a class that can no longer be watched
unsigned long change_count = 0;
void (*recheck_hook)(unsigned) noexcept = nullptr;

constexpr unsigned reading = base | ext;

bool is_ascii_key(PyObject* key, const char* text) noexcept {
    return key != nullptr && PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, text) == 0;
}

// Names whose changes concern no route: a warning attributed to a module
// records itself in `__warningregistry__`; reading a class's
// `__annotations__` may create it; copyreg caches `__slotnames__` on a class
// the first time one of its instances is copied or pickled.
bool ignored_key(PyObject* key) noexcept {
    return is_ascii_key(key, "__warningregistry__") || is_ascii_key(key, "__annotations__") ||
           is_ascii_key(key, "__slotnames__");
}

bool named(const DictSnapshot& snap, PyObject* key) noexcept {
    for (int i = 0; i < snap.name_count; ++i) {
        if (is_ascii_key(key, snap.names[i])) {
            return true;
        }
    }
    return false;
}

// Whether a change of `key` (null: the whole dict) concerns the snapshot.
bool concerns_snapshot(const DictSnapshot& snap, PyObject* key) noexcept {
    if (key == nullptr) {
        return true;
    }
    if (ignored_key(key)) {
        return false;
    }
    switch (snap.rule) {
        case Rule::only: return named(snap, key);
        case Rule::bound: return !named(snap, key);
        case Rule::same: return true;
    }
    return true;
}

void mark(unsigned concerns) noexcept {
    state.dirty |= concerns;
    change_count += (concerns & reading) != 0 ? 1 : 0;
}

// A node's dict (one that no snapshot names) lives as long as the plans
// that watch it, so its end tells them nothing; nor can it be a namespace's,
// which the snapshots hold: the end of a dict is dismissed at once.
int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject*) noexcept {
    if (event == PyDict_EVENT_DEALLOCATED) {
        return 0;
    }
    bool namespace_ = false;
    unsigned concerns = 0;
    for (int i = 0; i < dict_count; ++i) {
        if (dicts[i].dict == dict) {
            namespace_ = true;
            concerns |= concerns_snapshot(dicts[i], key) ? dicts[i].concerns : 0;
        }
    }
    if (namespace_) {
        mark(concerns);
    } else {
        ++env.node_changes;
    }
    return 0;
}

int on_type_event(PyTypeObject* type) noexcept {
    for (int i = 0; i < type_count; ++i) {
        if (types[i].type == type) {
            mark(types[i].concerns);
        }
    }
    return 0;
}

// A failed load takes what it watched off the watchers and clears them, in
// the interpreter that registered them; the end of the runtime takes the ids
// with it. Either way the next load captures and watches afresh.
void forget(Reset reset) noexcept {
    if (reset == Reset::failed_load && dicts_id >= 0) {
        for (int i = 0; i < dict_count; ++i) {
            if (PyDict_Unwatch(dicts_id, dicts[i].dict) < 0) {
                PyErr_Clear();
            }
        }
        if (PyDict_ClearWatcher(dicts_id) < 0) {
            PyErr_Clear();
        }
    }
    if (reset == Reset::failed_load && types_id >= 0) {
        for (int i = 0; i < type_count; ++i) {
            if (PyType_Unwatch(types_id, reinterpret_cast<PyObject*>(types[i].type)) < 0) {
                PyErr_Clear();
            }
        }
        if (PyType_ClearWatcher(types_id) < 0) {
            PyErr_Clear();
        }
    }
    dicts_id = -1;
    types_id = -1;
    env.dict_watcher = -1;
    dict_count = 0;
    type_count = 0;
    release = false;
    captured = 0;
    broken = 0;
    recheck_hook = nullptr;
    state = State{};
}

// ---- the comparisons -------------------------------------------------------------

// Every key of `then` (but the ignored ones and those `skip` names) is in
// `now`, bound to the very same object; with `exact`, `now` has no other.
// 1, 0, or -1 with an exception set.

// (Both dicts have exact str keys only, so that no lookup runs Python code.)
template <class Skip>
int same_items(PyObject* now, PyObject* then, bool exact, Skip skip) noexcept {
    if (!all_keys_exact_str(now) || !all_keys_exact_str(then)) {
        return 0;
    }
    auto count = [&](PyObject* dict) noexcept {
        Py_ssize_t n = 0;
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* value;
        while (PyDict_Next(dict, &pos, &key, &value)) {
            n += ignored_key(key) || skip(key) ? 0 : 1;
        }
        return n;
    };
    if (exact && count(now) != count(then)) {
        return 0;
    }
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(then, &pos, &key, &value)) {
        if (ignored_key(key) || skip(key)) {
            continue;
        }
        PyObject* found = nullptr;
        int status = PyDict_GetItemRef(now, key, &found);
        ref held = steal(found);
        if (status <= 0 || found != value) {
            return status < 0 ? -1 : 0;
        }
    }
    return 1;
}

int same_dict(const DictSnapshot& snap) noexcept {
    PyObject* now = snap.dict;
    switch (snap.rule) {
        case Rule::same:
            return same_items(now, snap.copy, true, [](PyObject*) noexcept { return false; });
        case Rule::only:
            for (int i = 0; i < snap.name_count; ++i) {
                PyObject* found = nullptr;
                PyObject* then = nullptr;
                int status = PyDict_GetItemStringRef(now, snap.names[i], &found);
                ref held = steal(found);
                int was = status < 0 ? -1 : PyDict_GetItemStringRef(snap.copy, snap.names[i], &then);
                ref held_then = steal(then);
                if (was < 0 || found != then) {
                    return was < 0 ? -1 : 0;
                }
            }
            return 1;
        case Rule::bound: {
            int same = same_items(now, snap.copy, false, [&](PyObject* key) noexcept { return named(snap, key); });
            if (same <= 0 || now == builtins_dict) {
                return same;
            }
            // No new global hides a builtin.
            Py_ssize_t pos = 0;
            PyObject* key;
            PyObject* value;
            while (PyDict_Next(now, &pos, &key, &value)) {
                int known = PyDict_Contains(snap.copy, key);
                int builtin = known == 0 ? PyDict_Contains(builtins_dict, key) : 0;
                if (known < 0 || builtin != 0) {
                    return known < 0 || builtin < 0 ? -1 : 0;
                }
            }
            return 1;
        }
    }
    return 0;
}

int same_type(const TypeSnapshot& snap) noexcept {
    PyTypeObject* type = snap.type;
    if (Py_TYPE(type) != snap.meta || type->tp_new != snap.tp_new || type->tp_alloc != snap.tp_alloc ||
        type->tp_init != snap.tp_init || type->tp_setattro != snap.tp_setattro ||
        (type->tp_flags & Py_TPFLAGS_IS_ABSTRACT) != snap.flags || type->tp_mro == nullptr ||
        PyTuple_GET_SIZE(type->tp_mro) != PyTuple_GET_SIZE(snap.mro)) {
        return 0;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(snap.mro); ++i) {
        if (PyTuple_GET_ITEM(type->tp_mro, i) != PyTuple_GET_ITEM(snap.mro, i)) {
            return 0;
        }
    }
    ref dict = steal(PyType_GetDict(type));
    return dict ? same_items(dict.get(), snap.dict, true, [](PyObject*) noexcept { return false; }) : -1;
}

// Dict and type watchers alike only ask whether a namespace changed; a
// process has a few ids of each (8 type watchers, 6 dict watchers, for every
// extension together). The routes can do without theirs, code that needs one
// may not: they take one only while another is left for such code.
template <class Add, class Clear, class Callback>
int take_id(Add add, Clear clear, Callback callback) noexcept {
    int id = add(callback);
    int spare = id < 0 ? -1 : add(callback);
    if (spare < 0) {
        PyErr_Clear();
        if (id >= 0 && clear(id) < 0) {
            PyErr_Clear();
        }
        return -1;
    }
    if (clear(spare) < 0) {
        PyErr_Clear();
    }
    return id;
}

}  // namespace

// ---- the interface ----------------------------------------------------------------

int load() noexcept {
    if (on_reset(forget) < 0) {
        return -1;
    }
    for (DictSnapshot& snap : dicts) {
        if (record(&snap.dict) < 0 || record(&snap.copy) < 0) {
            return -1;
        }
    }
    for (TypeSnapshot& snap : types) {
        if (record(&snap.type) < 0 || record(&snap.dict) < 0 || record(&snap.mro) < 0) {
            return -1;
        }
    }
    state = State{};
    bool release_checked = false;
    if (checked_release(release_checked) < 0) {
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
            return -1;
        }
        PyErr_Clear();  // jsonpath-ng's own code says what is wrong with it
        return 0;
    }
    ref builtins = release_checked ? steal(PyImport_ImportModule("builtins")) : ref();
    if (!release_checked || !builtins) {
        return builtins || !release_checked ? 0 : -1;
    }
    if (keep(builtins_dict, borrow(PyModule_GetDict(builtins.get()))) < 0) {
        return -1;
    }
    // No watcher id left (the process has only a few): nothing native.
    dicts_id = take_id(PyDict_AddWatcher, PyDict_ClearWatcher, on_dict_event);
    types_id = dicts_id < 0 ? -1 : take_id(PyType_AddWatcher, PyType_ClearWatcher, on_type_event);
    if (types_id < 0) {
        if (dicts_id >= 0 && PyDict_ClearWatcher(dicts_id) < 0) {
            PyErr_Clear();
        }
        dicts_id = -1;
        return 0;
    }
    env.dict_watcher = dicts_id;
    release = true;
    return 0;
}

bool release_ok() noexcept { return release; }

int watch_dict(PyObject* dict, unsigned concerns, Rule rule, std::initializer_list<const char*> names) noexcept {
    if (!release || dict_count == max_dicts || names.size() > max_names) {
        PyErr_SetString(PyExc_RuntimeError, "orvel.paths cannot watch another namespace");
        return -1;
    }
    if (PyDict_Watch(dicts_id, dict) < 0) {
        return -1;
    }
    PyObject* copy = PyDict_Copy(dict);
    if (copy == nullptr) {
        return -1;
    }
    DictSnapshot& snap = dicts[dict_count++];
    snap = DictSnapshot{Py_NewRef(dict), copy, concerns, rule};
    for (const char* name : names) {
        snap.names[snap.name_count++] = name;
    }
    return 0;
}

int watch_type(PyObject* cls, unsigned concerns) noexcept {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    for (int i = 0; i < type_count; ++i) {
        if (types[i].type == type) {
            types[i].concerns |= concerns;
            return PyUnstable_Type_AssignVersionTag(type);
        }
    }
    if (!release || type_count == max_types) {
        PyErr_SetString(PyExc_RuntimeError, "orvel.paths cannot watch another class");
        return -1;
    }
    if (PyType_Watch(types_id, cls) < 0) {
        return -1;
    }
    ref dict = steal(PyType_GetDict(type));
    PyObject* copy = dict ? PyDict_Copy(dict.get()) : nullptr;
    if (copy == nullptr) {
        return -1;
    }
    types[type_count++] = TypeSnapshot{reinterpret_cast<PyTypeObject*>(Py_NewRef(cls)), copy, Py_NewRef(type->tp_mro),
                                       Py_TYPE(type), type->tp_new, type->tp_alloc, type->tp_init, type->tp_setattro,
                                       type->tp_flags & Py_TPFLAGS_IS_ABSTRACT, concerns};
    return PyUnstable_Type_AssignVersionTag(type);
}

void settle(unsigned concerns, bool ok) noexcept {
    if (ok && release) {
        captured |= concerns;
        state.ok |= concerns;
    } else {
        captured &= ~concerns;
        state.ok &= ~concerns;
    }
    state.dirty &= ~concerns;
}

void on_recheck(void (*hook)(unsigned concerns) noexcept) noexcept { recheck_hook = hook; }

unsigned long changes() noexcept { return change_count; }

bool pending(unsigned concerns) noexcept { return (state.dirty & concerns) != 0; }

int dict_watcher() noexcept { return dicts_id; }

// After a change: compare what `concern` relies on with the snapshot, and
// give its classes a version tag again (a type tells its watchers of a
// change only while it has one), or give up on them for good once that is
// no longer possible. A failed comparison only keeps the routes off.
bool recheck(Concern concern) noexcept {
    state.dirty &= ~concern;
    state.ok &= ~concern;
    if (recheck_hook != nullptr) {
        recheck_hook(concern);
    }
    bool same = (captured & ~broken & concern) != 0;
    for (int i = 0; same && i < dict_count; ++i) {
        same = (dicts[i].concerns & concern) == 0 || same_dict(dicts[i]) > 0;
    }
    for (int i = 0; same && i < type_count; ++i) {
        same = (types[i].concerns & concern) == 0 || same_type(types[i]) > 0;
    }
    for (int i = 0; i < type_count; ++i) {
        if ((types[i].concerns & concern) != 0 && PyUnstable_Type_AssignVersionTag(types[i].type) == 0) {
            broken |= types[i].concerns;
            same = false;
        }
    }
    PyErr_Clear();
    if (same) {
        state.ok |= concern;
    }
    return same;
}

}  // namespace trust

// ---- the environment of the plans ----------------------------------------------------

Env env;

namespace {

constexpr const char* class_names[c_count] = {"JSONPath", "DatumInContext", "AutoIdForDatum", "Root", "This",
                                              "Child", "Fields", "Wildcard", "Index", "Slice", "Descendants"};

// What native find trusts, captured and watched: 1 when it may run, 0 when
// something is missing or not as expected, -1 with an exception set.
int capture() noexcept {
    ref jsonpath = steal(PyImport_ImportModule("jsonpath_ng.jsonpath"));
    ref builtins = jsonpath ? steal(PyImport_ImportModule("builtins")) : ref();
    if (!builtins) {
        return -1;
    }
    ref classes[c_count];
    for (int i = 0; i < c_count; ++i) {
        classes[i] = steal(PyObject_GetAttrString(jsonpath.get(), class_names[i]));
        if (!classes[i]) {
            return -1;
        }
        if (!PyType_Check(classes[i].get()) || Py_TYPE(classes[i].get()) != &PyType_Type) {
            return 0;
        }
    }
    ref not_set = steal(PyObject_GetAttr(jsonpath.get(), n_not_set.get()));
    ref reversed = not_set ? steal(PyObject_GetAttrString(builtins.get(), "reversed")) : ref();
    if (!reversed) {
        return -1;
    }
    // jsonpath_ng.jsonpath: every name bound as at load (auto_id_field among
    // them, so it is None), and no new global hiding a builtin; the builtins
    // it reads (all but `_`, the interactive interpreter's last result).
    if (trust::watch_dict(PyModule_GetDict(jsonpath.get()), trust::plans, trust::Rule::bound) < 0 ||
        trust::watch_dict(PyModule_GetDict(builtins.get()), trust::plans, trust::Rule::bound, {"_"}) < 0) {
        return -1;
    }
    for (int i = 0; i < c_count; ++i) {
        int watched = trust::watch_type(classes[i].get(), trust::plans);
        if (watched <= 0) {
            return watched;
        }
        if (keep(env.cls[i], std::move(classes[i])) < 0) {
            return -1;
        }
    }
    if (keep(env.not_set, std::move(not_set)) < 0 || keep(env.reversed, std::move(reversed)) < 0) {
        return -1;
    }
    return 1;
}

}  // namespace

int load_environment() noexcept {
    // One policy for anything unexpected: the module loads, and native find
    // stays off, as the reader does (a release other than one checked, a
    // class missing, ...). Only a lack of memory fails the load.
    int status = trust::release_ok() && reading::base_verified() ? capture() : 0;
    if (status < 0) {
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
            return -1;
        }
        PyErr_Clear();
    }
    trust::settle(trust::plans, status > 0);
    return 0;
}

}  // namespace orvel::paths

// paths: a fast `parse` for the path functions of dict_ops.
//
//     from orvel import dict_ops, paths
//     dict_ops.parse = paths.parse
//
// In Python terms:
//
//     _cache = {}                    # text -> expression, at most 4096 texts
//
//     def parse(string):
//         if type(string) is not str:
//             return jsonpath_ng.parser.parse(string)
//         try:
//             return _cache[string]
//         except KeyError:
//             expression = Expression(<what jsonpath_ng.parser.parse(string) returns>)
//             if <the text may be kept> and len(string) <= 256:
//                 <evict the oldest text once 4096 are kept>
//                 _cache[string] = expression
//             return expression
//
// An Expression wraps the jsonpath-ng expression and behaves as it does:
// every attribute is the wrapped expression's (`__class__` among them, so
// isinstance() sees a Child as a Child; `__reduce_ex__` too, so a copy or a
// pickle is the jsonpath-ng expression itself), and so are `==`, hash(),
// repr() and str(); setting an attribute sets it on the wrapped expression.
// Its own methods are find, find_or_create, update, update_or_create, filter
// and the two `_..._with_root` helpers that jsonpath-ng's Child and
// Descendants call on their children. find, find_or_create, update and
// filter, called with their positional arguments on an exact dict, list or
// tuple, run a native plan (native.hpp); every other call is the wrapped
// expression's own method. The type subclasses jsonpath_ng.jsonpath.JSONPath.
//
// The type also offers dict_ops its routes (routes.hpp): while the type binds
// its own methods, dict_find_path and dict_find_all_path take the values of
// a find straight from the plan, dict_update_path its find_or_create and
// update in one (for a kept text, with the text's lookup), and
// dict_delete_path the whole deletion in one walk where the
// plan is a chain on plain values (delete.cpp), else its first find (the
// places of its matches, the full path text of the chosen ones) and its removal
// pass (the marker test run natively), with no matches made where the plan
// runs on values.
//
// Texts the reader marks as not to be kept (those whose reading warns) are
// read afresh on every call, so every call warns as jsonpath-ng's parse does.
// A text found in a cache lately is found again by identity (while the cache
// is unchanged), with no lookup by value.
//
// The path functions discard what parse raises. For them (the routes'
// parse_or_unreadable and find_text_values) a text of the base grammar
// whose reading raised JsonPathLexerError or JsonPathParserError, without a
// warning and with jsonpath-ng as it was at load, is kept as not reading
// (4096 texts, the oldest going first, as the expressions are): while
// jsonpath-ng is so and the error's class runs no code of anyone's to be
// made, a later call of theirs does not read it again, since nothing could
// tell the reading from none. paths.parse itself reads it, and raises a new
// exception, on every call.
#include "native.hpp"
#include "function.hpp"
#include "loading.hpp"
#include "names.hpp"
#include "parser.hpp"
#include "filter.hpp"
#include "routes.hpp"
#include "stack.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace {

using orvel::borrow;
using orvel::call;
using orvel::ref;
using orvel::steal;

orvel::Name n_find{"find"}, n_find_or_create{"find_or_create"}, n_update{"update"},
    n_update_or_create{"update_or_create"}, n_filter{"filter"}, n_update_with_root{"_update_with_root"},
    n_filter_with_root{"_filter_with_root"};

// ---- the cache ----------------------------------------------------------------------

// At most `cache_bound` texts are kept, each of at most `cache_text_limit`
// characters; once full, each new text evicts the oldest one (a ring of the
// keys in insertion order), so the memory stays flat however many distinct
// texts come.
constexpr Py_ssize_t cache_bound = 4096;
constexpr Py_ssize_t cache_text_limit = 256;

// A text found in a cache lately, by identity, and what the cache gave for
// it: while the cache's dict keeps its version tag (core/names.hpp), the
// dict is as it was, so the same text still finds the same value there. The
// slot holds its text (an exact str: freeing it runs nothing), so no other
// object takes its address meanwhile; the value is borrowed from the dict.
struct Recent {
    PyObject* text = nullptr;
    PyObject* value = nullptr;
    std::uint64_t version = 0;
};

constexpr std::size_t recent_slots = 64;

// One cache per grammar: the same text may mean different things in each.
struct Cache {
    PyObject* dict = nullptr;  // text -> Expression
    PyObject* ring = nullptr;  // list of cache_bound slots: a kept text, or None
    Py_ssize_t next = 0;       // the slot the next text takes
    Recent recent[recent_slots] = {};  // by the text's address
};

// Held for the life of the process (recorded statics, set at load).
// `unreadable` keeps, for texts the base grammar does not read, the class
// of the exception their reading raised (text -> class), for the path
// functions only (parse_or_unreadable).
Cache base_cache, ext_cache, unreadable;
PyObject* jsonpath_parse = nullptr;  // jsonpath_ng.parser.parse
PyObject* lexer_error = nullptr;     // jsonpath_ng.exceptions.JsonPathLexerError
PyObject* parser_error = nullptr;    // jsonpath_ng.exceptions.JsonPathParserError
PyObject* own_methods = nullptr;     // name -> method descriptor of the Expression type
PyTypeObject* expression_type = nullptr;
PyObject* parse_function = nullptr;  // this module's `parse`

// ---- the expression type -------------------------------------------------------

struct ExpressionData {
    PyObject* wrapped;    // the jsonpath-ng expression; null while `plan` is one read from the text with no nodes yet
    PyObject* plan;       // its compiled plan, None (nothing native), or null (not compiled yet)
    PyObject* chain_text; // the plan's TextMemo (native.hpp), or null
};

// Where an expression's data starts within it, past what the base class
// lays out: PyObject_GetTypeData's answer, the same for every instance of
// the type, taken as each is made (every one comes from wrap), so that
// finding the data is one addition.
Py_ssize_t data_offset = 0;

ExpressionData* data_of(PyObject* self) noexcept {
    return reinterpret_cast<ExpressionData*>(reinterpret_cast<char*>(self) + data_offset);
}

// The references an expression holds besides its managed dict.
std::array<PyObject**, 3> held_by(PyObject* self) noexcept {
    ExpressionData* data = data_of(self);
    return {&data->wrapped, &data->plan, &data->chain_text};
}

int expression_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    int status = PyObject_VisitManagedDict(self, visit, arg);
    if (status != 0) {
        return status;
    }
    for (PyObject** held : held_by(self)) {
        Py_VISIT(*held);
    }
    return 0;
}

int expression_clear(PyObject* self) {
    PyObject_ClearManagedDict(self);
    for (PyObject** held : held_by(self)) {
        Py_CLEAR(*held);
    }
    return 0;
}

void expression_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (type->tp_weaklistoffset != 0) {
        PyObject_ClearWeakRefs(self);
    }
    expression_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// The jsonpath-ng expression (borrowed), its nodes made first when the plan
// was read from the text; null with an exception set.
PyObject* tree_of(PyObject* self) noexcept {
    ExpressionData* data = data_of(self);
    if (data->wrapped == nullptr) {
        ref plan = borrow(data->plan);
        ref tree = orvel::paths::plan_tree(plan.get());
        if (!tree) {
            return nullptr;
        }
        if (data->wrapped == nullptr) {
            data->wrapped = tree.release();
        }
    }
    return data->wrapped;
}

// Our own methods come from the type, as it binds them now (a method the
// type was given in place of one of ours is honoured, as in any class);
// every other attribute is the wrapped expression's.
PyObject* expression_getattro(PyObject* self, PyObject* name) {
    if (PyUnicode_CheckExact(name)) {
        int own = PyDict_Contains(own_methods, name);
        if (own < 0) {
            return nullptr;
        }
        PyTypeObject* type = Py_TYPE(self);
        ref found = own ? borrow(_PyType_Lookup(type, name)) : ref();
        if (found) {
            descrgetfunc get = Py_TYPE(found.get())->tp_descr_get;
            return get ? get(found.get(), self, reinterpret_cast<PyObject*>(type)) : found.release();
        }
    }
    PyObject* tree = tree_of(self);
    return tree ? PyObject_GetAttr(tree, name) : nullptr;
}

// Whether the type still binds each of our method names to our own method
// (one comparison of the type's version tag while nothing changed; a change
// to the type or its bases takes the tag away, and this looks again).
unsigned int checked_version_tag = 0;

[[gnu::noinline]] bool recheck_own_methods() noexcept {
    checked_version_tag = 0;
    Py_ssize_t pos = 0;
    PyObject* name;
    PyObject* descriptor;
    while (PyDict_Next(own_methods, &pos, &name, &descriptor)) {
        if (_PyType_Lookup(expression_type, name) != descriptor) {
            return false;
        }
    }
    if (PyUnstable_Type_AssignVersionTag(expression_type)) {
        checked_version_tag = expression_type->tp_version_tag;
    }
    return true;
}

bool own_methods_bound() noexcept {
    if (checked_version_tag != 0 && expression_type->tp_version_tag == checked_version_tag) [[likely]] {
        return true;
    }
    return recheck_own_methods();
}

int expression_setattro(PyObject* self, PyObject* name, PyObject* value) {
    PyObject* tree = tree_of(self);
    return tree ? PyObject_SetAttr(tree, name, value) : -1;
}

PyObject* expression_repr(PyObject* self) {
    PyObject* tree = tree_of(self);
    return tree ? PyObject_Repr(tree) : nullptr;
}

PyObject* expression_str(PyObject* self) {
    PyObject* tree = tree_of(self);
    return tree ? PyObject_Str(tree) : nullptr;
}

Py_hash_t expression_hash(PyObject* self) {
    PyObject* tree = tree_of(self);
    return tree ? PyObject_Hash(tree) : -1;
}

PyObject* expression_richcompare(PyObject* self, PyObject* other, int op) {
    PyObject* tree = tree_of(self);
    return tree ? PyObject_RichCompare(tree, other, op) : nullptr;
}

// wrapped.<name>(*args, **kwargs), the arguments as vectorcall passed them.
PyObject* forward(PyObject* self, const orvel::Name& name, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) noexcept {
    // The wrapped expression's method may call this one again (a node that
    // holds the expression): its frames cost C stack, where jsonpath-ng's
    // own calls of one another cost none.
    if (!orvel::paths::stack_left()) {
        return nullptr;
    }
    PyObject* tree = tree_of(self);
    if (tree == nullptr) {
        return nullptr;
    }
    Py_ssize_t total = nargs + (kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames));
    constexpr Py_ssize_t small = 8;
    PyObject* buffer[small + 1];
    PyObject** argv = total < small ? buffer : static_cast<PyObject**>(PyMem_Malloc((total + 1) * sizeof(PyObject*)));
    if (argv == nullptr) {
        return PyErr_NoMemory();
    }
    argv[0] = tree;
    for (Py_ssize_t i = 0; i < total; ++i) {
        argv[i + 1] = args[i];
    }
    PyObject* result = PyObject_VectorcallMethod(name.get(), argv, static_cast<size_t>(nargs + 1), kwnames);
    if (argv != buffer) {
        PyMem_Free(argv);
    }
    return result;
}

// current_plan when the expression has no plan, one whose nodes changed, or
// one read from the text.
[[gnu::noinline]] PyObject* plan_anew(PyObject* expression, bool as_read) noexcept {
    ExpressionData* data = data_of(expression);
    if (data->wrapped == nullptr) {
        if (as_read) {
            return data->plan;
        }
        if (tree_of(expression) == nullptr) {
            return nullptr;
        }
        if (orvel::paths::plan_current(data->plan)) {
            return data->plan;
        }
    }
    ref plan = orvel::paths::compile_plan(data->wrapped);
    if (!plan) {
        return nullptr;
    }
    Py_XSETREF(data->plan, plan.release());
    Py_CLEAR(data->chain_text);  // a str: freeing it runs nothing
    return data->plan;
}

// The expression's plan, compiled afresh when a node changed since; borrowed.
// (Dropping the old plan may run a finaliser: the new one is in place first.)
// A plan read from the text is taken as it is where `as_read` (the values
// route, which makes the nodes if it needs them); anything else makes them
// first, so that the plan is what it would have been compiled from them.
PyObject* current_plan(PyObject* expression, bool as_read = false) noexcept {
    ExpressionData* data = data_of(expression);
    if (data->wrapped != nullptr && data->plan != nullptr &&
        (data->plan == Py_None || orvel::paths::plan_current(data->plan))) [[likely]] {
        return data->plan;
    }
    return plan_anew(expression, as_read);
}

bool plain_container(PyObject* data) noexcept {
    PyTypeObject* type = Py_TYPE(data);
    return type == &PyDict_Type || type == &PyList_Type || type == &PyTuple_Type;
}

// The plan to run a call with `nargs` positional arguments (and no keywords)
// on `data`: borrowed; None when the wrapped expression's own method runs;
// null with an exception set.
PyObject* plan_for(PyObject* self, Py_ssize_t nargs, Py_ssize_t expected, PyObject* kwnames, PyObject* const* args,
                   Py_ssize_t data_at) noexcept {
    if (nargs != expected || kwnames != nullptr || !plain_container(args[data_at]) ||
        !orvel::paths::native_ready()) {
        return Py_None;
    }
    // A plan may reach this expression again through a node's own method:
    // each such entry checks the stack (stack.hpp).
    if (!orvel::paths::stack_left()) {
        return nullptr;
    }
    return current_plan(self);
}

// find(data) and find_or_create(data): natively when a plan runs the call,
// else the wrapped expression's own method.
template <ref (*with_plan)(PyObject* plan, PyObject* data) noexcept, const orvel::Name& name>
PyObject* expression_lookup(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* plan = plan_for(self, nargs, 1, kwnames, args, 0);
    if (plan == nullptr) {
        return nullptr;
    }
    if (plan != Py_None) {
        return with_plan(plan, args[0]).release();
    }
    return forward(self, name, args, nargs, kwnames);
}

// update(data, val) and filter(fn, data), whose data is argument `data_at`:
// natively where the plan can, else the wrapped expression's own method.
template <int (*with_plan)(PyObject* plan, PyObject* first, PyObject* second, ref& result) noexcept,
          const orvel::Name& name, Py_ssize_t data_at>
PyObject* expression_change(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* plan = plan_for(self, nargs, 2, kwnames, args, data_at);
    if (plan == nullptr) {
        return nullptr;
    }
    if (plan != Py_None) {
        ref result;
        if (with_plan(plan, args[0], args[1], result) != 0) {
            return result.release();
        }
    }
    return forward(self, name, args, nargs, kwnames);
}

// The route dict_find_path and dict_find_all_path take (routes.hpp): the
// values a plan reaches, when `expression.find(data)` would run that plan.
// The plan a route runs for `expression` on `data`, when the expression's
// own method would run it: borrowed; None when it would not; null with an
// exception set.
[[gnu::always_inline]] inline PyObject* routed_plan(PyObject* expression, PyObject* data, bool values) noexcept {
    if (Py_TYPE(expression) != expression_type || !own_methods_bound() || !plain_container(data) ||
        !orvel::paths::native_ready()) {
        return Py_None;
    }
    if (!orvel::paths::stack_left()) {
        return nullptr;
    }
    return current_plan(expression, values);
}

// `run(plan)` when a route applies to `expression` on `data`; `otherwise`
// when none does; -1 with an exception set. `values`: the values route.
template <class Run>
int with_routed_plan(PyObject* expression, PyObject* data, int otherwise, Run run, bool values = false) noexcept {
    PyObject* plan = routed_plan(expression, data, values);
    if (plan == nullptr || plan == Py_None) {
        return plan == nullptr ? -1 : otherwise;
    }
    return run(plan);
}

// `status` of a route, with what it made (or null) handed out through `out`.
int hand_out(int status, ref made, PyObject** out) noexcept {
    *out = made.release();
    return status;
}

int find_values(PyObject* expression, PyObject* data, bool first, PyObject** values) noexcept {
    return with_routed_plan(
        expression, data, 0,
        [&](PyObject* plan) {
            ref result;
            int status = orvel::paths::find_values_with_plan(plan, data, first, result);
            return hand_out(status, std::move(result), values);
        },
        true);
}

// The update that dict_update_path makes after its find_or_create, as its
// own call goes: through the plan where the expression's own update would
// run it (checked again), else the expression's own update.
int update_route(PyObject* expression, PyObject* data, PyObject* value) noexcept {
    int status = with_routed_plan(expression, data, 0, [&](PyObject* plan) {
        ref result;
        return orvel::paths::update_with_plan(plan, data, value, result);
    });
    return status != 0 ? status : orvel::call_method(expression, n_update, data, value) ? 1 : -1;
}

// The text an expression keeps for `plan`, while that is its plan.
struct ExpressionMemo final : orvel::paths::TextMemo {
    ExpressionData* data;
    PyObject* plan;

    ExpressionMemo(PyObject* expression, PyObject* plan) noexcept : data(data_of(expression)), plan(plan) {}

    PyObject* get() noexcept override { return data->plan == plan ? data->chain_text : nullptr; }
    void put(PyObject* text) noexcept override {
        if (data->plan == plan) {
            Py_XSETREF(data->chain_text, Py_NewRef(text));  // the old one, a str: freeing it runs nothing
        }
    }
};

// The routes dict_delete_path takes: the text of a match's full path.
int full_path_text(PyObject* match, PyObject** text) noexcept {
    ref result;
    int status = orvel::paths::full_path_text(match, result);
    return hand_out(status, std::move(result), text);
}

// dict_delete_path's first find, and its removal pass with the marker test run natively.
int each_chosen_route(PyObject* expression, PyObject* data, PyObject* index, orvel::Routes::Chosen chosen,
                      void* context) noexcept {
    return with_routed_plan(expression, data, 0, [&](PyObject* plan) {
        ExpressionMemo memo(expression, plan);
        return orvel::paths::each_chosen_with_plan(plan, data, index, chosen, context, memo);
    });
}

int filter_marked_route(PyObject* expression, PyObject* data, PyObject* marker, PyObject* (*make_test)() noexcept) noexcept {
    return with_routed_plan(expression, data, 0, [&](PyObject* plan) {
        return orvel::paths::filter_marked_with_plan(plan, data, marker, make_test);
    });
}

PyObject* parse_text(PyObject* text) noexcept;
int parse_or_unreadable(PyObject* text, PyObject** expression) noexcept;
int find_text_values(PyObject* text, PyObject* data, bool first, PyObject** values) noexcept;
int set_text_with_create(PyObject* text, PyObject* data, PyObject* value) noexcept;

// dict_update_path's two calls, find_or_create then update, with one check
// of the plan: in one walk where the plan can (change.cpp); where Python code
// may have run after find_or_create, update goes as its own call would.
int set_with_create_route(PyObject* expression, PyObject* data, PyObject* value) noexcept {
    return with_routed_plan(expression, data, 0, [&](PyObject* plan) {
        int status = orvel::paths::set_with_create_with_plan(plan, data, value);
        return status == 2 ? update_route(expression, data, value) : status;
    });
}

// dict_delete_path as a whole, in one walk where the plan runs on plain values.
int delete_match_route(PyObject* expression, PyObject* data, PyObject* index) noexcept {
    if (!PyLong_CheckExact(index) && !PyBool_Check(index)) {
        return 0;  // the count compares with the index's own code: the full deletion
    }
    return with_routed_plan(expression, data, 0, [&](PyObject* plan) {
        return orvel::paths::delete_match_with_plan(plan, data, index);
    });
}

// Held for the life of the process: the type and the parse function are set at load.
orvel::Routes routes{orvel::routes_version,
                     nullptr,
                     nullptr,
                     parse_text,
                     find_values,
                     set_with_create_route,
                     full_path_text,
                     each_chosen_route,
                     filter_marked_route,
                     delete_match_route,
                     parse_or_unreadable,
                     find_text_values,
                     set_text_with_create};

constexpr auto expression_find = expression_lookup<orvel::paths::find_with_plan, n_find>;
constexpr auto expression_find_or_create = expression_lookup<orvel::paths::find_or_create_with_plan, n_find_or_create>;
constexpr auto expression_update = expression_change<orvel::paths::update_with_plan, n_update, 0>;
constexpr auto expression_filter = expression_change<orvel::paths::filter_with_plan, n_filter, 1>;

#define ORVEL_FORWARDING_METHOD(function, name)                                                             \
    PyObject* function(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {     \
        return forward(self, name, args, nargs, kwnames);                                                \
    }

ORVEL_FORWARDING_METHOD(expression_update_or_create, n_update_or_create)
ORVEL_FORWARDING_METHOD(expression_update_with_root, n_update_with_root)
ORVEL_FORWARDING_METHOD(expression_filter_with_root, n_filter_with_root)

#undef ORVEL_FORWARDING_METHOD

template <auto method>
PyCFunction as_cfunction() noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method));
}

PyMethodDef expression_methods[] = {
    {"find", as_cfunction<expression_find>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"find_or_create", as_cfunction<expression_find_or_create>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"update", as_cfunction<expression_update>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"update_or_create", as_cfunction<expression_update_or_create>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"filter", as_cfunction<expression_filter>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_update_with_root", as_cfunction<expression_update_with_root>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_filter_with_root", as_cfunction<expression_filter_with_root>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot expression_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(expression_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(expression_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(expression_clear)},
    {Py_tp_getattro, reinterpret_cast<void*>(expression_getattro)},
    {Py_tp_setattro, reinterpret_cast<void*>(expression_setattro)},
    {Py_tp_repr, reinterpret_cast<void*>(expression_repr)},
    {Py_tp_str, reinterpret_cast<void*>(expression_str)},
    {Py_tp_hash, reinterpret_cast<void*>(expression_hash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(expression_richcompare)},
    {Py_tp_methods, expression_methods},
    {Py_tp_doc, const_cast<char*>(
                    "What paths.parse and paths.parse_ext return: a jsonpath-ng expression, wrapped.\n\n"
                    "A subclass of jsonpath_ng.jsonpath.JSONPath that compares, hashes and prints as\n"
                    "the expression jsonpath-ng reads from the same text; its find, find_or_create,\n"
                    "update and filter give jsonpath-ng's results (natively where they can), and its\n"
                    "other attributes are the wrapped expression's. A copy or a pickle of it is\n"
                    "jsonpath-ng's own expression. It cannot be made directly, nor subclassed: call\n"
                    "paths.parse or paths.parse_ext.")},
    {0, nullptr},
};

// The data follows whatever the base class lays out (a negative size). The
// type cannot be immutable, as its base is not; a method given to the type in
// place of one of its own is what its instances then call (and the routes
// step aside for it).
PyType_Spec expression_spec = {
    "orvel.paths.Expression",
    -static_cast<int>(sizeof(ExpressionData)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    expression_slots,
};

// An expression for the jsonpath-ng expression `wrapped`; or, with `plan`
// and no `wrapped`, for the plan read from its text, whose nodes make it.
ref wrap(PyObject* wrapped, PyObject* plan = nullptr) noexcept {
    ref self = steal(PyType_GenericAlloc(expression_type, 0));
    if (!self) {
        return {};
    }
    data_offset = static_cast<char*>(PyObject_GetTypeData(self.get(), expression_type)) - reinterpret_cast<char*>(self.get());
    ExpressionData* data = data_of(self.get());
    data->wrapped = Py_XNewRef(wrapped);
    data->plan = Py_XNewRef(plan);
    data->chain_text = nullptr;
    return self;
}

// ---- parse(string) ------------------------------------------------------------------

// Keeps `expression` for `text`, or, when a call made while the text was
// being read kept one already, replaces `expression` with that one. No
// Python code runs while the cache is changed: the evicted expression (whose
// nodes' finalisers might run some) is released only once it is consistent.
// `missed_at`: the version tag of the dict when the text was not in it, or 0.
int cache_store(Cache& kept, PyObject* text, ref& expression, std::uint64_t missed_at = 0) noexcept {
    PyObject* cache = kept.dict;
    PyObject* ring = kept.ring;
    Py_ssize_t& ring_next = kept.next;
    // (A dict that kept its version tag since is as it was: the text is not in it.)
    if (missed_at == 0 || orvel::dict_version(cache) != missed_at) {
        PyObject* found = nullptr;
        int status = PyDict_GetItemRef(cache, text, &found);
        if (status != 0) {
            if (status > 0) {
                expression = steal(found);
            }
            return status < 0 ? -1 : 0;
        }
    }
    ref evicted_text = borrow(PyList_GET_ITEM(ring, ring_next));
    ref evicted;
    if (evicted_text.get() != Py_None) {
        PyObject* value = nullptr;
        if (PyDict_Pop(cache, evicted_text.get(), &value) < 0) {
            return -1;
        }
        evicted = steal(value);
    }
    PyObject* slot = PyDict_SetItem(cache, text, expression.get()) < 0 ? Py_None : text;
    PyList_SetItem(ring, ring_next, Py_NewRef(slot));  // the old slot held an exact str: freeing it runs nothing
    if (slot == Py_None) {
        return -1;
    }
    ring_next = (ring_next + 1) % cache_bound;
    return 0;
}

using Reader = ref (*)(PyObject* text, orvel::paths::Keep& keep) noexcept;
using PlanReader = int (*)(PyObject* text, ref& plan) noexcept;

// `text` read by `plan_reader` straight into a plan, when there is one and
// it reads the text; else by `reader`.
// `kept` says whether the result, or the failure, may be kept.
template <Reader reader, PlanReader plan_reader>
[[gnu::noinline]] PyObject* parse_miss(Cache& cache, PyObject* text, orvel::paths::Keep& kept,
                                       std::uint64_t missed_at = 0) noexcept {
    ref expression;
    if (plan_reader != nullptr) {
        ref plan;
        int read = plan_reader(text, plan);
        if (read < 0) {
            return nullptr;
        }
        if (read > 0) {
            expression = wrap(nullptr, plan.get());
            if (!expression) {
                return nullptr;
            }
        }
    }
    if (!expression) {
        ref parsed = reader(text, kept);
        expression = parsed ? wrap(parsed.get()) : ref();
    }
    if (!expression) {
        return nullptr;
    }
    if (kept == orvel::paths::Keep::yes && PyUnicode_GET_LENGTH(text) <= cache_text_limit &&
        cache_store(cache, text, expression, missed_at) < 0) {
        return nullptr;
    }
    return expression.release();
}

Recent& recent_slot(Cache& cache, PyObject* text) noexcept {
    return cache.recent[(reinterpret_cast<std::uintptr_t>(text) >> 4) % recent_slots];
}

[[gnu::noinline]] int cache_find_anew(Cache& cache, PyObject* text, PyObject** found) noexcept {
    std::uint64_t version = orvel::dict_version(cache.dict);
    int status = PyDict_GetItemRef(cache.dict, text, found);
    if (status > 0 && orvel::dict_version(cache.dict) == version) {
        Recent& slot = recent_slot(cache, text);
        Py_XSETREF(slot.text, Py_NewRef(text));  // the old one, a str: freeing it runs nothing
        slot.value = *found;
        slot.version = version;
    }
    return status;
}

// What `cache` keeps for `text` (an exact str): 1 with `found` set to a new
// reference, 0 when nothing, -1 with an exception set.
int cache_find(Cache& cache, PyObject* text, PyObject** found) noexcept {
    const Recent& slot = recent_slot(cache, text);
    if (slot.text == text && slot.version == orvel::dict_version(cache.dict)) [[likely]] {
        *found = Py_NewRef(slot.value);
        return 1;
    }
    return cache_find_anew(cache, text, found);
}

// The text that find_text_values last looked up in both caches and found in
// neither, with the version tags of the two dicts after those lookups (a
// lookup of an exact str among exact str keys runs no code of anyone's).
// parse_or_unreadable, asked for that text next while neither dict has
// changed, need not look again. The text is only compared, never read: were
// another str at its address, the lookups left out would only cost the
// reading that follows.
struct Missed {
    PyObject* text = nullptr;
    std::uint64_t kept = 0;
    std::uint64_t verdicts = 0;
};

Missed last_missed;

// The recent texts of every cache let go: at a failed load (they are str:
// freeing them runs nothing), or forgotten at the end of the runtime; the
// last text missed is forgotten with them.
void forget_recent(orvel::Reset reset) noexcept {
    for (Cache* cache : {&base_cache, &ext_cache, &unreadable}) {
        for (Recent& slot : cache->recent) {
            if (reset == orvel::Reset::failed_load) {
                Py_CLEAR(slot.text);
            }
            slot = Recent{};
        }
    }
    last_missed = Missed{};
}

// The kept expression for `text` (an exact str), or the readers'.
template <Reader reader, PlanReader plan_reader = nullptr>
PyObject* parse_cached(Cache& cache, PyObject* text) noexcept {
    PyObject* found = nullptr;
    int status = cache_find(cache, text, &found);
    if (status != 0) {
        return found;  // null with the error set when the lookup failed
    }
    // The dict as the lookup left it: a lookup of an exact str among exact
    // str keys runs no code of anyone's.
    std::uint64_t missed_at = orvel::dict_version(cache.dict);
    orvel::paths::Keep kept = orvel::paths::Keep::yes;
    return parse_miss<reader, plan_reader>(cache, text, kept, missed_at);
}

PyObject* parse(PyObject* const* args) noexcept {
    PyObject* text = args[0];
    if (!PyUnicode_CheckExact(text)) {
        return call(jsonpath_parse, text).release();
    }
    return parse_cached<orvel::paths::parse_text>(base_cache, text);
}

// parse_ext(path, debug=None): as jsonpath_ng.ext.parse(path, debug). A
// `debug` other than None warns on every call (jsonpath-ng's V2DEP09), so
// such a call reads afresh; so does a text that is not an exact str, whose
// expression is jsonpath-ng's own, as parse gives it.
PyObject* parse_ext(PyObject* const* args) noexcept {
    PyObject* text = args[0];
    PyObject* debug = args[1];
    if (!PyUnicode_CheckExact(text)) {
        return orvel::paths::direct_ext_parse(text, debug == Py_None ? nullptr : debug).release();
    }
    if (debug != Py_None) {
        ref parsed = orvel::paths::direct_ext_parse(text, debug);
        return parsed ? wrap(parsed.get()).release() : nullptr;
    }
    // The common forms are read straight into a plan; their nodes are made when asked for.
    return parse_cached<orvel::paths::parse_ext_text, orvel::paths::read_ext_plan_text>(ext_cache, text);
}

PyObject* parse_text(PyObject* text) noexcept {
    PyObject* args[] = {text};
    return parse(args);
}

// Whether making, raising and dropping an exception of class `cls` runs
// nothing but the interpreter's own code: jsonpath-ng's classes as they
// come, with no __new__, __init__ or __del__ of anyone's (a class given one
// since, or a base of it, has other slots), and no metaclass.
bool plain_exception(PyObject* cls) noexcept {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    auto* exception = reinterpret_cast<PyTypeObject*>(PyExc_Exception);
    return Py_TYPE(cls) == &PyType_Type && type->tp_new == exception->tp_new && type->tp_init == exception->tp_init &&
           type->tp_finalize == nullptr && type->tp_del == nullptr;
}

// Whether `text` is known not to read: its reading raised one of
// jsonpath-ng's two reading errors before, while jsonpath-ng was as it was at
// load, and would raise it again now (jsonpath-ng is so again, the class
// plain). No exception set either way.
bool known_unreadable(PyObject* text) noexcept {
    if (PyDict_GET_SIZE(unreadable.dict) == 0) {
        return false;  // no verdict kept (the common case): no lookup
    }
    PyObject* found = nullptr;
    int status = cache_find(unreadable, text, &found);
    if (status <= 0) {
        PyErr_Clear();
        return false;
    }
    ref cls = steal(found);  // a class held by jsonpath-ng's modules too: freeing it runs nothing
    return orvel::paths::jsonpath_ng_intact() && plain_exception(cls.get());
}

// After the reading of `text` failed (its exception pending): keeps the
// verdict when the failure is one of jsonpath-ng's reading errors, its
// reading issued no warning and nothing it relies on changed (`kept`).
// The exception stays as it was; a failure to keep the verdict is dropped.
void keep_unreadable(PyObject* text, orvel::paths::Keep kept) noexcept {
    if (kept != orvel::paths::Keep::yes || PyUnicode_GET_LENGTH(text) > cache_text_limit) {
        return;
    }
    PyObject* raised = PyErr_GetRaisedException();
    ref cls = raised != nullptr ? borrow(reinterpret_cast<PyObject*>(Py_TYPE(raised))) : ref();
    if (cls && (cls.get() == lexer_error || cls.get() == parser_error) && plain_exception(cls.get()) &&
        orvel::paths::jsonpath_ng_intact()) {
        if (cache_store(unreadable, text, cls) < 0) {
            PyErr_Clear();
        }
    }
    PyErr_SetRaisedException(raised);
}


// The routes' parse for the path functions, which discard what parse raises
// (routes.hpp): a text kept as not reading costs one lookup, as a kept
// expression does.
int parse_or_unreadable(PyObject* text, PyObject** expression) noexcept {
    if (!PyUnicode_CheckExact(text)) {
        *expression = call(jsonpath_parse, text).release();
        return *expression != nullptr ? 1 : -1;
    }
    std::uint64_t missed_at = orvel::dict_version(base_cache.dict);
    bool missed = last_missed.text == text && last_missed.kept == missed_at &&
                  last_missed.verdicts == orvel::dict_version(unreadable.dict);
    last_missed = Missed{};
    if (!missed) {
        int status = cache_find(base_cache, text, expression);
        if (status != 0) {
            return status;
        }
        if (known_unreadable(text)) {
            return 0;
        }
        missed_at = orvel::dict_version(base_cache.dict);
    }
    orvel::paths::Keep kept = orvel::paths::Keep::yes;
    *expression = parse_miss<orvel::paths::parse_text, nullptr>(base_cache, text, kept, missed_at);
    if (*expression == nullptr) {
        keep_unreadable(text, kept);
        return -1;
    }
    return 1;
}

// The routes' find_values of a kept text's expression (routes.hpp); a text
// not kept is left to parse, which reads it.
int find_text_values(PyObject* text, PyObject* data, bool first, PyObject** values) noexcept {
    if (!PyUnicode_CheckExact(text)) {
        return 0;
    }
    PyObject* found = nullptr;
    int status = cache_find(base_cache, text, &found);
    if (status <= 0) {
        if (status < 0) {
            PyErr_Clear();  // the lookup fails again, as parse's own, where it is made
        }
        if (known_unreadable(text)) {
            return 2;
        }
        if (status == 0) {
            last_missed = Missed{text, orvel::dict_version(base_cache.dict), orvel::dict_version(unreadable.dict)};
        }
        return 0;
    }
    // Held for the find: what it runs may evict the text.
    ref expression = steal(found);
    return find_values(expression.get(), data, first, values);
}

// The routes' set_with_create of a kept text's expression (routes.hpp); a
// text not kept (or known not to read) is left to parse, which says so.
int set_text_with_create(PyObject* text, PyObject* data, PyObject* value) noexcept {
    if (!PyUnicode_CheckExact(text)) {
        return 0;
    }
    PyObject* found = nullptr;
    int status = cache_find(base_cache, text, &found);
    if (status <= 0) {
        PyErr_Clear();  // the lookup fails again, as parse's own, where it is made
        return 0;
    }
    // Held for the update, as dict_update_path holds what parse returned.
    ref expression = steal(found);
    return set_with_create_route(expression.get(), data, value);
}

// _read(string): the reader's own result, never cached (for tests and benchmarks).
PyObject* read(PyObject* const* args) noexcept {
    orvel::paths::Keep kept;
    return orvel::paths::parse_text(args[0], kept).release();
}

// _native(expression): whether expression.find(<a dict>) would run natively now.
PyObject* native(PyObject* const* args) noexcept {
    PyObject* expression = args[0];
    if (Py_TYPE(expression) != expression_type || !orvel::paths::native_ready()) {
        Py_RETURN_FALSE;
    }
    PyObject* plan = current_plan(expression);
    if (plan == nullptr) {
        return nullptr;
    }
    return PyBool_FromLong(plan != Py_None);
}

// native_routes(): whether the native routes are on in this process now.
PyObject* native_routes(PyObject* const*) noexcept {
    return PyBool_FromLong(orvel::paths::native_ready() && orvel::paths::jsonpath_ng_intact());
}

// _made(expression): whether the expression's nodes exist; False for one
// read straight into a plan whose nodes nothing has asked for yet (for tests).
PyObject* made(PyObject* const* args) noexcept {
    PyObject* expression = args[0];
    return PyBool_FromLong(Py_TYPE(expression) != expression_type || data_of(expression)->wrapped != nullptr);
}

// _full_path_text(match): the native "$.%s" % match.full_path, or None where
// jsonpath-ng's own code would say it (for tests).
PyObject* full_path_text_of(PyObject* const* args) noexcept {
    ref text;
    int status = orvel::paths::full_path_text(args[0], text);
    return status < 0 ? nullptr : status == 0 ? Py_NewRef(Py_None) : text.release();
}

// _cache_info(): (texts kept, the bound, the longest text kept).
PyObject* cache_info(PyObject* const*) noexcept {
    return Py_BuildValue("(nnn)", PyDict_GET_SIZE(base_cache.dict), cache_bound, cache_text_limit);
}

// explain(data, path): orvel._explain.explain, imported by the first call
// (sys.modules hands it back to the later ones), so that importing this
// module costs nothing more.
PyObject* explain(PyObject* const* args) noexcept {
    ref module = steal(PyImport_ImportModule("orvel._explain"));
    ref function = module ? steal(PyObject_GetAttrString(module.get(), "explain")) : ref();
    return function ? call(function.get(), args[0], args[1]).release() : nullptr;
}

constexpr std::array<const char*, 1> string_params{"string"};
constexpr std::array<const char*, 1> expression_params{"expression"};
constexpr std::array<const char*, 0> no_params{};
constexpr std::array<const char*, 2> ext_params{"path", "debug"};
constexpr std::array<const char*, 2> data_path_params{"data", "path"};
// jsonpath_ng.parser.parse's own messages for a call that does not match.
const orvel::FunctionSpec parse_spec{"parse",
                                     "parse(string)\n\n"
                                     "The expression for `string`, as jsonpath_ng.parser.parse(string) gives it, read\n"
                                     "once and kept (4096 texts of up to 256 characters, the oldest going first).\n"
                                     "Bind it for every path function: dict_ops.parse = paths.parse. The expression\n"
                                     "compares, hashes and prints as jsonpath-ng's; its find, find_or_create, update\n"
                                     "and filter give jsonpath-ng's results, natively on plain dicts, lists and tuples\n"
                                     "while paths.native_routes() is True. A text jsonpath-ng cannot read raises its\n"
                                     "JsonPathLexerError or JsonPathParserError, afresh on every call; a path that is\n"
                                     "not a str goes to jsonpath-ng unchanged. Filters need parse_ext.",
                                     string_params, parse, nullptr, false, true};
// jsonpath_ng.ext.parse's own messages, which name it `parse`.
const orvel::FunctionSpec parse_ext_spec{"parse_ext",
                                         "parse_ext(path, debug=None)\n\n"
                                         "The expression for `path` in jsonpath-ng's extended grammar, as\n"
                                         "jsonpath_ng.ext.parser.parse(path, debug) gives it, read once and kept in a\n"
                                         "cache of its own. Bind it for filters ([?price > 10], [?name == 'a'] joined by\n"
                                         "&& and ||), sorting ([/key]), `len`, `keys`, arithmetic and string functions:\n"
                                         "dict_ops.parse = paths.parse_ext. It reads every text of the base grammar as\n"
                                         "parse does. Texts whose reading warns (a lone | or &, a comparison with an\n"
                                         "unquoted word) are read afresh on every call, and warn as jsonpath-ng does;\n"
                                         "a `debug` other than None is passed on to jsonpath-ng. A text it cannot read\n"
                                         "raises jsonpath-ng's error, afresh on every call.",
                                         ext_params, parse_ext, nullptr, false, true, "parse"};
const orvel::FunctionSpec explain_spec{"explain",
                                       "explain(data, path)\n\n"
                                       "Why a path function finds nothing at `path` in `data`, as one line of text, or\n"
                                       "None when the path matches. Names the step where the path stops matching\n"
                                       "(\"no key 'nope' in the dict at `data`\", \"index 7 out of range for the list\n"
                                       "of 3 at `a.b`\", \"`a.b` is an int, not a dict or list\"), or the text\n"
                                       "jsonpath-ng cannot read, with its message and a hint (quoting, filters, lists).\n"
                                       "Reads the grammar of dict_ops.parse: the base one for paths.parse and\n"
                                       "jsonpath-ng's base parse, the extended one otherwise. Never raises for any\n"
                                       "input and changes nothing.",
                                       data_path_params, explain};
const orvel::FunctionSpec read_spec{"_read", "_read(string)", string_params, read};
const orvel::FunctionSpec native_spec{"_native", "_native(expression)", expression_params, native};
const orvel::FunctionSpec native_routes_spec{"native_routes", "native_routes()\n\n"
    "True when this process runs the native routes: the installed jsonpath-ng is a\n"
    "release they have been checked against (today 1.18.0), everything they rely on\n"
    "was found at import and is as it was then. False when paths.parse, parse_ext,\n"
    "the expressions' methods and the path functions run jsonpath-ng's own code\n"
    "(another release, no distribution metadata beside the package, something\n"
    "missing, or jsonpath-ng changed since import; undoing the change turns them on\n"
    "again). The results are jsonpath-ng's either way; parse still keeps expressions.",
    no_params, native_routes};
const orvel::FunctionSpec made_spec{"_made", "_made(expression)", expression_params, made};
const orvel::FunctionSpec cache_info_spec{"_cache_info", "_cache_info()", no_params, cache_info};
constexpr std::array<const char*, 1> match_params{"match"};
const orvel::FunctionSpec full_path_text_spec{"_full_path_text", "_full_path_text(match)", match_params,
                                              full_path_text_of};

// ---- loading ----------------------------------------------------------------------

int load_expression_type(PyObject* module) noexcept {
    ref jsonpath = steal(PyImport_ImportModule("jsonpath_ng.jsonpath"));
    ref base = jsonpath ? steal(PyObject_GetAttrString(jsonpath.get(), "JSONPath")) : ref();
    ref bases = base ? steal(PyTuple_Pack(1, base.get())) : ref();
    ref type = bases ? steal(PyType_FromMetaclass(nullptr, module, &expression_spec, bases.get())) : ref();
    ref methods = type ? steal(PyDict_New()) : ref();
    if (!methods) {
        return -1;
    }
    for (const PyMethodDef* def = expression_methods; def->ml_name != nullptr; ++def) {
        ref descriptor = steal(PyObject_GetAttrString(type.get(), def->ml_name));
        if (!descriptor || PyDict_SetItemString(methods.get(), def->ml_name, descriptor.get()) < 0) {
            return -1;
        }
    }
    // Bound as `Expression`, so that isinstance() checks and annotations can name it.
    if (PyModule_AddObjectRef(module, "Expression", type.get()) < 0) {
        return -1;
    }
    routes.type = reinterpret_cast<PyTypeObject*>(type.get());
    ref capsule = steal(PyCapsule_New(&routes, orvel::routes_capsule_name, nullptr));
    if (!capsule || PyObject_SetAttrString(type.get(), orvel::routes_attribute, capsule.get()) < 0) {
        return -1;
    }
    checked_version_tag = 0;
    if (orvel::keep(own_methods, std::move(methods)) < 0 || orvel::keep(expression_type, std::move(type)) < 0) {
        return -1;
    }
    return 0;
}

int load_cache(Cache& cache) noexcept {
    ref dict = steal(PyDict_New());
    ref slots = dict ? steal(PyList_New(cache_bound)) : ref();
    if (!slots) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < cache_bound; ++i) {
        PyList_SET_ITEM(slots.get(), i, Py_NewRef(Py_None));
    }
    if (orvel::keep(cache.dict, std::move(dict)) < 0 || orvel::keep(cache.ring, std::move(slots)) < 0) {
        return -1;
    }
    cache.next = 0;
    return 0;
}

// jsonpath-ng's parse, and its two reading errors: without them (another
// release) no verdict on a text is kept, and the module loads all the same.
int load_jsonpath_parse() noexcept {
    ref parser = steal(PyImport_ImportModule("jsonpath_ng.parser"));
    ref function = parser ? steal(PyObject_GetAttrString(parser.get(), "parse")) : ref();
    if (!function || orvel::keep(jsonpath_parse, std::move(function)) < 0) {
        return -1;
    }
    ref exceptions = steal(PyImport_ImportModule("jsonpath_ng.exceptions"));
    ref lexer = exceptions ? steal(PyObject_GetAttrString(exceptions.get(), "JsonPathLexerError")) : ref();
    ref parser_failed = lexer ? steal(PyObject_GetAttrString(exceptions.get(), "JsonPathParserError")) : ref();
    if (!parser_failed || !PyType_Check(lexer.get()) || !PyType_Check(parser_failed.get())) {
        if (PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_MemoryError)) {
            return -1;
        }
        PyErr_Clear();
        return 0;
    }
    return orvel::keep(lexer_error, std::move(lexer)) < 0 || orvel::keep(parser_error, std::move(parser_failed)) < 0
               ? -1
               : 0;
}

int load(PyObject* module) noexcept {
    if (orvel::intern({&n_find, &n_find_or_create, &n_update, &n_update_or_create, &n_filter, &n_update_with_root,
                       &n_filter_with_root}) < 0) {
        return -1;
    }
    if (orvel::paths::load_parser() < 0 || orvel::paths::load_parser_ext() < 0 || orvel::paths::load_filters() < 0) {
        return -1;
    }
    if (orvel::paths::load_native() < 0 || orvel::paths::load_render() < 0) {
        return -1;
    }
    if (load_jsonpath_parse() < 0) {
        return -1;
    }
    if (load_expression_type(module) < 0) {
        return -1;
    }
    if (orvel::on_reset(forget_recent) < 0 || load_cache(base_cache) < 0 || load_cache(ext_cache) < 0 ||
        load_cache(unreadable) < 0) {
        return -1;
    }
    for (const orvel::FunctionSpec* spec : {&parse_spec, &read_spec, &native_spec, &native_routes_spec, &made_spec,
                                             &cache_info_spec, &full_path_text_spec, &explain_spec}) {
        if (orvel::add_function(module, *spec) < 0) {
            return -1;
        }
    }
    ref no_debug = steal(PyTuple_Pack(1, Py_None));
    if (!no_debug || orvel::add_function(module, parse_ext_spec, no_debug.get()) < 0) {
        return -1;
    }
    // The routes' parse: the function itself, held here, so no other object
    // can take its address while the routes name it.
    if (orvel::keep(parse_function, steal(PyObject_GetAttrString(module, "parse"))) < 0) {
        return -1;
    }
    routes.parse = parse_function;
    return 0;
}

}  // namespace

ORVEL_PACKAGE_MODULE(paths, "A fast, cached JSONPath parser for the path functions of orvel.dict_ops.", load)

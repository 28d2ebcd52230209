// dict_ops: JSONPath operations on nested dictionaries and lists, and a YAML writer.
//
// In Python terms (names such as `parse` are resolved at every call, module
// namespace first, then the builtins):
//
//     import yaml
//     from jsonpath_ng.parser import parse
//
//     def dict_find_path(json, path):
//         try:
//             result = [i.value for i in parse(path).find(json)]
//             return result[0] if result else None
//         except Exception:
//             return None
//
//     def dict_find_all_path(json, path):
//         try:
//             return [i.value for i in parse(path).find(json)]
//         except Exception:
//             return None
//
//     def dict_update_path(json, path, value=None):
//         try:
//             parse_json = parse(path)
//             parse_json.find_or_create(json)
//             parse_json.update(json, value)
//         except BaseException:
//             pass
//         return json
//
//     def dict_delete_path(json, path, index=1):
//         try:
//             number = 1
//             for i in parse(path).find(json):
//                 if number == index:
//                     full_path = "$.%s" % (i.full_path,)
//                     here = _place(json, full_path)
//                     if here is not None:
//                         own = here.value is i.value  # the place holds what the match found
//                         dict_update_path(json, full_path, _MARKER)
//                         left = True  # the marker may still stand
//                         try:
//                             parse(path).filter(lambda x: x is _MARKER, json)
//                             if own:
//                                 left = _remove_left(json, full_path)
//                         finally:
//                             if left:
//                                 _unmark(json, full_path, here.value)
//                 number += 1
//         except BaseException:
//             pass
//         return json
//
//     def _remove_left(json, full_path):  # after a pass that returned: may the marker still stand?
//         try:
//             now = _place(json, full_path)
//         except BaseException:
//             return False  # discarded, as _unmark's own failure is: nothing goes back
//         if now is None or now.value is not _MARKER:
//             return False
//         parse(full_path).filter(lambda x: x is _MARKER, json)  # at its own place
//         return True
//
//     def _place(json, full_path):  # the one match that renders back to full_path, or None
//         matches = list(parse(full_path).find(json))
//         if len(matches) == 1 and "$.%s" % (matches[0].full_path,) == full_path:
//             return matches[0]
//         return None
//
//     def _unmark(json, full_path, former):  # where the marker still stands, the former value goes back
//         try:
//             now = _place(json, full_path)
//             if now is not None and now.value is _MARKER:
//                 dict_update_path(json, full_path, types.MethodType(_put_back, former))
//         except BaseException:
//             pass  # what the removal pass did, returned or raised, goes on
//
//     def _put_back(former, value, container, key):
//         container[key] = former
//         return former
//
//     def dict_write_yaml(x, path, mode='w', default_style='', default_flow_style=False, canonical=False,
//                         indent=2, allow_unicode=True, encoding=None, sort_keys=False):
//         text = io.StringIO()
//         yaml.dump(x, text, default_style=default_style, ..., sort_keys=sort_keys)
//         if isinstance(mode, str) and "b" not in mode and isinstance(encoding, (str, type(None))):
//             io.TextIOWrapper(io.BytesIO(), io.text_encoding(encoding)).write(text.getvalue())
//         if mode in ("w", "wt", "tw"):
//             from ._writing import replace_text
//             replace_text(path, text.getvalue(), encoding, open)
//         elif mode in ("a", "at", "ta"):
//             from ._writing import append_text
//             append_text(path, text.getvalue(), encoding, open)
//         else:
//             with open(path, mode, encoding=encoding) as yaml_file:
//                 yaml_file.write(text.getvalue())
//
// `_MARKER` is a private object of this module: no caller's data can hold it,
// so a deletion removes the chosen entry and nothing else. The marker goes
// only to a place that exists and whose own full path reads the same text:
// jsonpath-ng renders a key holding a control character, such as a tab, in a
// form that it reads back as another key, and a full path recorded before an
// earlier removal may name nothing any more; the marker is then neither
// written under the other key nor into a place that `find_or_create` would
// add, and nothing is removed for that match. A removal pass on the
// caller's expression need not remove what it matched, even when it returns
// normally: a filter (`[?p > 100]`) tests the marker, which fails its test;
// `where` and `wherenot` filter by matching again, which the marker no
// longer does; `parent` has no filter of its own. Where the marker still
// stands at the chosen place after such a pass, a second pass removes it
// there, on the full path text that marked it (`del` for a list's entry, as
// jsonpath-ng's Index.filter does, so later entries move up; `pop` for a
// dict's), but only where that place held the match's own value (by
// identity) before the marker went in: a full path recorded at the first
// find may name another entry by then (an index equal to several counts, an
// earlier removal having moved later entries up), one not chosen or never
// matched at all, and the former value goes back there instead. The second pass
// need not remove the marker either (the field filter skips containers that
// are not dicts, a UserDict), and a pass may raise: a `parent` of several
// matches reaches a sibling in the first pass, whose Parent raises
// NotImplementedError. So after the passes, returned or raised, the former
// value goes back wherever the marker still stands; a pass that raised ends
// the deletion, and no second pass follows it. What the matches hold
// goes as the loop's references go: the list of matches from its end when
// the loop ends, then the loop's `i`, then `here`. It goes
// back through a callable, which jsonpath-ng calls as `val(value, container,
// key)`: `update` would pop the items of a list value one per index match and
// would call a callable value instead of storing it. The YAML text is
// made, and encoded in memory as the text file would encode it, before the
// file is opened, so a value that cannot be dumped or text that the file's
// encoding cannot hold leaves the file as it was. The modes "w" and "a" then
// write as str_write_file does (orvel._writing, imported at the first such
// write): "w" into a temporary file renamed over the target, "a" cut back to
// the file's length when the write fails, so a failure part-way keeps the old
// content. Any other mode opens the file itself. Every file object is made
// by the builtin `open`, taken once while the module loads.
//
// Where an expression's type offers routes (routes.hpp), the steps above run
// through them: the values of a find, find_or_create and update, and a
// deletion whole, in one call, while `parse` and `dict_update_path` as its
// steps would find them by name are the routes' parse and this module's own
// function (the type runs it in one walk where it can vouch for every step,
// see paths/delete.cpp); else of a deletion its first find (the matches
// counted, each chosen one's full path text and value, `i.value` read at the
// match's turn: a plain attribute of jsonpath-ng's matches) and the removal
// pass with the marker test run natively, the place checks asking the
// expression's own find; each step looks `parse` up by name as above. The
// marker write looks `dict_update_path` up by name too, and runs this
// module's own function straight away while that is what it finds. With the
// routes' own `parse` bound, the finds take a kept text's values in one call,
// dict_update_path a kept text's find_or_create and update in one call, and
// a step whose failure is discarded whole (the finds, dict_update_path's
// parse, a deletion's first parse) takes a text the routes know not to read
// as that failure, without reading it again. While `parse` finds what its
// last lookup found, the routes' parse is compared as it stands there, with
// no reference taken (its module holds it for the life of the process).
#include "function.hpp"
#include "loading.hpp"
#include "names.hpp"
#include "routes.hpp"

#include <array>
#include <utility>

namespace {

using orvel::borrow;
using orvel::call;
using orvel::call_method;
using orvel::ref;
using orvel::steal;

orvel::Scope scope;

orvel::Name n_parse{"parse"}, n_yaml{"yaml"}, n_dump{"dump"}, n_dict_update_path{"dict_update_path"},
    n_find{"find"}, n_find_or_create{"find_or_create"}, n_update{"update"}, n_filter{"filter"}, n_value{"value"},
    n_full_path{"full_path"}, n_getvalue{"getvalue"}, n_write{"write"}, n_enter{"__enter__"}, n_exit{"__exit__"},
    n_encoding{"encoding"}, n_open{"open"}, n_utf8_mode{"utf8_mode"}, n_routes{orvel::routes_attribute};

// Held for the life of the process, set while the module loads (recorded
// statics: a failed load lets them go).
PyObject* builtin_open = nullptr;
PyObject* string_io = nullptr;       // io.StringIO
PyObject* bytes_io = nullptr;        // io.BytesIO
PyObject* text_wrapper = nullptr;    // io.TextIOWrapper
PyObject* default_encoding = nullptr;  // what open takes an encoding of None for: "utf-8" or "locale"
PyObject* marker = nullptr;          // the private deletion marker
PyObject* own_update = nullptr;      // this module's dict_update_path, as loading binds it
PyObject* dump_keywords = nullptr;   // the names of yaml.dump's seven keywords, in order
PyObject* open_keywords = nullptr;   // ("encoding",)

// The one expression type met so far that offers routes (routes.hpp), and
// its routes: found at the first call whose expression has them, so nothing
// is imported for it. Held for the life of the process (a recorded static).
PyTypeObject* routes_type = nullptr;
const orvel::Routes* routes = nullptr;

// routes_for before any type offered its routes: looks for them on `type`.
[[gnu::noinline]] const orvel::Routes* routes_first_found(PyTypeObject* type) noexcept {
    const orvel::Routes* found = orvel::routes_of(type, n_routes.get());
    if (found == nullptr) {
        return nullptr;
    }
    if (orvel::keep(routes_type, borrow(reinterpret_cast<PyObject*>(type))) < 0) {
        PyErr_Clear();
        return nullptr;
    }
    routes = found;
    return found;
}

// The routes of `expression`'s type, or null: one comparison once found.
inline const orvel::Routes* routes_for(PyObject* expression) noexcept {
    PyTypeObject* type = Py_TYPE(expression);
    if (type == routes_type) [[likely]] {
        return routes;
    }
    return routes_type != nullptr ? nullptr : routes_first_found(type);
}

// Ends a region that turns every Exception into None; anything else
// (KeyboardInterrupt, SystemExit) goes on to the caller.
PyObject* none_on_exception() noexcept {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        return nullptr;
    }
    PyErr_Clear();
    Py_RETURN_NONE;
}

// parse(path), `parse` resolved by name. A parse whose expressions offer
// routes may be offered with them; that one is then called as the routes
// say, which is the same call without the trip through its function object.
// With `unreadable`, for a step whose caller discards any Exception that
// parse raises: a text that parse is known to reject, with nothing to tell
// its raising from none, gives null with no exception set and `*unreadable`
// true (what the caller then does is what it does for that Exception).
// `parse_with` is the same with `parse` looked up already.
ref parse_with(PyObject* parse, PyObject* path, bool* unreadable) noexcept {
    if (routes != nullptr && parse == routes->parse) {
        if (unreadable == nullptr) {
            return steal(routes->parse_text(path));
        }
        PyObject* expression = nullptr;
        int status = routes->parse_or_unreadable(path, &expression);
        *unreadable = status == 0;
        return steal(expression);
    }
    return call(parse, path);
}

// (While the name still finds the routes' parse, as its last lookup found
// it, no reference of the call's is taken: the routes' module holds that
// function for the life of the process, and parse_with only compares it.)
ref parse_path(PyObject* path, bool* unreadable = nullptr) noexcept {
    PyObject* standing = scope.standing(n_parse);
    if (standing != nullptr && routes != nullptr && standing == routes->parse) [[likely]] {
        return parse_with(standing, path, unreadable);
    }
    ref parse = scope.lookup(n_parse);
    return parse ? parse_with(parse.get(), path, unreadable) : ref();
}

// find_values past its usual call: `parse` looked up where its last lookup
// no longer stands (`found` null), the routes' values asked for where they
// were not yet, else the expression's own find.
[[gnu::noinline]] ref find_values_anew(PyObject* json, PyObject* path, bool first, PyObject* found) noexcept {
    ref parse;
    if (found == nullptr) {
        parse = scope.lookup(n_parse);
        if (!parse) {
            return {};
        }
        if (routes != nullptr && parse.get() == routes->parse) {
            // A text the routes' parse has kept: its values in one call.
            PyObject* values = nullptr;
            int status = routes->find_text_values(path, json, first, &values);
            if (status != 0) {
                return status == 2 ? borrow(Py_None) : steal(values);
            }
        }
    } else {
        parse = borrow(found);  // before anything runs: a call below may rebind the name
    }
    bool unreadable = false;
    ref expression = parse_with(parse.get(), path, &unreadable);
    if (!expression) {
        return unreadable ? borrow(Py_None) : ref();
    }
    if (const orvel::Routes* offered = routes_for(expression.get())) {
        PyObject* values = nullptr;
        int status = offered->find_values(expression.get(), json, first, &values);
        if (status != 0) {
            return steal(values);
        }
    }
    ref matches = call_method(expression.get(), n_find, json);
    ref iterator = matches ? steal(PyObject_GetIter(matches.get())) : ref();
    ref result = iterator ? steal(PyList_New(0)) : ref();
    if (!result) {
        return {};
    }
    while (ref match = steal(PyIter_Next(iterator.get()))) {
        ref value = steal(PyObject_GetAttr(match.get(), n_value.get()));
        if (!value || PyList_Append(result.get(), value.get()) < 0) {
            return {};
        }
    }
    if (PyErr_Occurred()) {
        return {};
    }
    if (first) {
        // Every match was read; the first one is the answer, whatever its truth.
        return borrow(PyList_GET_SIZE(result.get()) == 0 ? Py_None : PyList_GET_ITEM(result.get(), 0));
    }
    return result;
}

// [i.value for i in parse(path).find(json)]; with `first`, the first of them
// (None when there is none), which is all dict_find_path keeps. None for a
// text known not to read, which either function answers with None.
// `parse` as its last lookup found it, while that stands: the routes' parse
// (held by its module for the life of the process) needs no reference of the
// call's to be compared, nor to have a kept text's values in one call.
inline ref find_values(PyObject* json, PyObject* path, bool first) noexcept {
    PyObject* found = scope.standing(n_parse);
    if (found != nullptr && routes != nullptr && found == routes->parse) [[likely]] {
        PyObject* values = nullptr;
        int status = routes->find_text_values(path, json, first, &values);
        if (status != 0) {
            return status == 2 ? borrow(Py_None) : steal(values);
        }
    }
    return find_values_anew(json, path, first, found);
}

// ---- dict_find_path(json, path) ----------------------------------------------------

PyObject* dict_find_path(PyObject* const* args) noexcept {
    ref result = find_values(args[0], args[1], true);
    return result ? result.release() : none_on_exception();
}

// ---- dict_find_all_path(json, path) ------------------------------------------------

PyObject* dict_find_all_path(PyObject* const* args) noexcept {
    ref result = find_values(args[0], args[1], false);
    return result ? result.release() : none_on_exception();
}

// ---- dict_update_path(json, path, value=None) ----------------------------------

// parse_json.find_or_create(json) then parse_json.update(json, value), their
// results dropped: in one through the expression's routes where that applies.
bool set_with_create(PyObject* parse_json, PyObject* json, PyObject* value) noexcept {
    const orvel::Routes* offered = routes_for(parse_json);
    int status = offered ? offered->set_with_create(parse_json, json, value) : 0;
    if (status != 0) {
        return status > 0;
    }
    if (!call_method(parse_json, n_find_or_create, json)) {
        return false;
    }
    return bool(call_method(parse_json, n_update, json, value));  // the matches above dropped first, as a statement drops them
}

PyObject* dict_update_path(PyObject* const* args) noexcept {
    PyObject* json = args[0];
    // With the routes' parse bound, as its last lookup found it: a kept
    // text's expression updated in one call.
    PyObject* standing = scope.standing(n_parse);
    if (standing != nullptr && routes != nullptr && standing == routes->parse) [[likely]] {
        int status = routes->set_text_with_create(args[1], json, args[2]);
        if (status != 0) {
            if (status < 0) {
                PyErr_Clear();  // every failure, of whatever class, is discarded
            }
            return Py_NewRef(json);
        }
    }
    bool unreadable = false;
    ref parse_json = parse_path(args[1], &unreadable);
    if (!parse_json || !set_with_create(parse_json.get(), json, args[2])) {
        PyErr_Clear();  // every failure, of whatever class, is discarded
    }
    return Py_NewRef(json);
}

// ---- dict_delete_path(json, path, index=1) -------------------------------------

// The marker test of one removal pass: lambda x: x is _MARKER
PyObject* is_marker(PyObject* const* args) noexcept { return PyBool_FromLong(args[0] == marker); }

constexpr std::array<const char*, 1> is_marker_params{"x"};
const orvel::FunctionSpec is_marker_spec{
    "<lambda>", "<lambda>(x)", is_marker_params, is_marker, "dict_delete_path.<locals>.<lambda>"};

// _put_back(former, value, container, key): stores `former` itself.
PyObject* put_back(PyObject* const* args) noexcept {
    if (PyObject_SetItem(args[2], args[3], args[0]) < 0) {
        return nullptr;
    }
    return Py_NewRef(args[0]);
}

constexpr std::array<const char*, 4> put_back_params{"former", "value", "container", "key"};
const orvel::FunctionSpec put_back_spec{
    "_put_back", "_put_back(former, value, container, key)", put_back_params, put_back};

// "$.%s" % (match.full_path,), through the routes where they apply.
ref full_text_of(PyObject* match) noexcept {
    if (routes != nullptr) {
        PyObject* text = nullptr;
        int status = routes->full_path_text(match, &text);
        if (status != 0) {
            return steal(text);
        }
    }
    ref full_path = steal(PyObject_GetAttr(match, n_full_path.get()));
    return full_path ? steal(PyUnicode_FromFormat("$.%S", full_path.get())) : ref();
}

// _place(json, full_text): 1 with `value` set to what the place holds when
// the full path text has exactly one match and that match renders back to the
// same text; 0 when not; -1 with an exception set when the lookup fails.
int place(PyObject* json, PyObject* full_text, ref& value) noexcept {
    ref expression = parse_path(full_text);
    ref found = expression ? call_method(expression.get(), n_find, json) : ref();
    ref matches = found ? steal(PySequence_List(found.get())) : ref();
    if (!matches) {
        return -1;
    }
    if (PyList_GET_SIZE(matches.get()) != 1) {
        return 0;
    }
    ref match = borrow(PyList_GET_ITEM(matches.get(), 0));
    ref text = full_text_of(match.get());
    int same = text ? PyObject_RichCompareBool(text.get(), full_text, Py_EQ) : -1;
    if (same <= 0) {
        return same;
    }
    value = steal(PyObject_GetAttr(match.get(), n_value.get()));
    return value ? 1 : -1;
}

// lambda x: x is _MARKER, made anew: a new reference, or null with an exception set.
PyObject* new_marker_test() noexcept { return orvel::make_function(scope.module(), is_marker_spec).release(); }

// parse(path).filter(<a new marker test>, json); through the expression's
// routes where they apply, which run the test natively.
bool remove_marked(PyObject* json, PyObject* path) noexcept {
    ref expression = parse_path(path);
    if (!expression) {
        return false;
    }
    if (const orvel::Routes* offered = routes_for(expression.get())) {
        int status = offered->filter_marked(expression.get(), json, marker, new_marker_test);
        if (status != 0) {
            return status > 0;
        }
    }
    ref test = steal(new_marker_test());
    return test && call_method(expression.get(), n_filter, test.get(), json);
}

// update(json, full_text, value), `update` as dict_update_path was found by
// name: this module's own function is run straight away.
ref call_update(PyObject* update, PyObject* json, PyObject* full_text, PyObject* value) noexcept {
    if (update == own_update) {
        PyObject* args[] = {json, full_text, value};
        return steal(dict_update_path(args));
    }
    return call(update, json, full_text, value);
}

// _unmark: after a removal pass, returned or raised, where the marker still
// stands the former value goes back through dict_update_path. Whatever
// happens here, the pass's own outcome (its exception, or none) is what goes
// on to the caller.
void unmark(PyObject* json, PyObject* full_text, PyObject* former, PyObject* update) noexcept {
    orvel::ErrorScope pass;
    ref now;
    if (place(json, full_text, now) == 1 && now.get() == marker) {
        ref function = orvel::make_function(scope.module(), put_back_spec);
        ref bound = function ? steal(PyMethod_New(function.get(), former)) : ref();
        ref restored = bound ? call_update(update, json, full_text, bound.get()) : ref();
    }
}

// _remove_left: after a removal pass on the caller's expression that
// returned normally, where the marker still stands at the chosen place, a
// second pass removes it there, addressed by its own full path text (the
// marker no longer passes a filter's test, nor matches a `where`; `parent`
// has no filter of its own). `marked` says what is known afterwards: 0 the
// marker is gone (or the check failed, which is discarded as _unmark's own
// failure is: nothing then goes back), -1 it may still stand. False: the
// second pass raised, with its exception set.
bool remove_left_marked(PyObject* json, PyObject* full_text, int& marked) noexcept {
    ref now;
    int found = place(json, full_text, now);
    if (found < 0) {
        PyErr_Clear();
    }
    if (found != 1 || now.get() != marker) {
        marked = 0;
        return true;
    }
    return remove_marked(json, full_text);
}

// Marks the place that `full_text` names through dict_update_path, then
// removes what is marked. A full path that names no single place is left
// alone, and after the removal pass the former value goes back wherever the
// marker still stands, so the marker never stays in the caller's data. The
// second pass runs only where the place held the match's own value: `value`
// (borrowed), or where it is null, `match.value` read once the place is found.
// False: the deletion failed.
bool remove_at(PyObject* json, PyObject* path, PyObject* full_text, ref& here, PyObject* match,
               PyObject* value) noexcept {
    ref now;
    int found = place(json, full_text, now);
    if (found < 0) {
        return false;
    }
    here = std::move(now);  // the former one goes now, as `here` is bound anew
    if (found == 0) {
        return true;
    }
    PyObject* former = here.get();
    ref read = value == nullptr ? steal(PyObject_GetAttr(match, n_value.get())) : ref();
    if (value == nullptr && !read) {
        return false;
    }
    bool own = former == (value != nullptr ? value : read.get());
    read = ref();  // a temporary of the comparison
    ref update = scope.lookup(n_dict_update_path);
    if (!update || !call_update(update.get(), json, full_text, marker)) {
        return false;
    }
    int marked = -1;
    bool removed = remove_marked(json, path) && (!own || remove_left_marked(json, full_text, marked));
    if (marked != 0) {
        unmark(json, full_text, former, update.get());
    }
    return removed;
}

// The deletion of one chosen match, as the routes' first find hands it out.
struct Deletion {
    PyObject* json;
    PyObject* path;
    ref here;
};

int remove_chosen(void* context, PyObject* full_text, PyObject* value) noexcept {
    auto* deletion = static_cast<Deletion*>(context);
    return remove_at(deletion->json, deletion->path, full_text, deletion->here, nullptr, value) ? 0 : -1;
}

// Whether `dict_update_path`, as the deletion's steps look it up by name, is
// this module's own function (no exception set).
bool own_dict_update_path() noexcept {
    ref update = scope.lookup(n_dict_update_path);
    if (!update) {
        PyErr_Clear();
    }
    return update.get() == own_update;
}

// The references go as the Python loop's do: the list of matches at the
// loop's end (from its last item, as a list goes), then the loop's variable
// (the last match), then `here` (the last chosen place's value).
bool delete_nth(PyObject* json, PyObject* path, PyObject* index) noexcept {
    // parse(path), as parse_path calls it, keeping the `parse` it found
    ref parse = scope.lookup(n_parse);
    if (!parse) {
        return false;
    }
    bool unreadable = false;
    ref expression = parse_with(parse.get(), path, &unreadable);
    if (!expression) {
        return false;
    }
    if (const orvel::Routes* offered = routes_for(expression.get())) {
        // The whole deletion in one call, while every step would run this
        // module's own dict_update_path and this very parse.
        if (parse.get() == offered->parse && own_dict_update_path()) {
            int status = offered->delete_match(expression.get(), json, index);
            if (status != 0) {
                return status > 0;
            }
        }
        Deletion deletion{json, path, {}};
        int status = offered->each_chosen(expression.get(), json, index, remove_chosen, &deletion);
        if (status != 0) {
            return status > 0;
        }
    }
    orvel::MatchCount count;
    if (!count.ok()) {
        return false;
    }
    ref here;
    ref match;  // the loop's variable
    ref matches = call_method(expression.get(), n_find, json);
    ref iterator = matches ? steal(PyObject_GetIter(matches.get())) : ref();
    if (!iterator) {
        return false;
    }
    // Every match is counted; an index equal to several counts selects each.
    while (PyObject* next = PyIter_Next(iterator.get())) {
        match = steal(next);
        int chosen = count.chosen(index);
        ref full_text = chosen == 1 ? full_text_of(match.get()) : ref();
        if (chosen < 0 ||
            (chosen == 1 && (!full_text || !remove_at(json, path, full_text.get(), here, match.get(), nullptr))) ||
            !count.advance()) {
            return false;
        }
    }
    return !PyErr_Occurred();
}

PyObject* dict_delete_path(PyObject* const* args) noexcept {
    if (!delete_nth(args[0], args[1], args[2])) {
        PyErr_Clear();  // every failure, of whatever class, is discarded
    }
    return Py_NewRef(args[0]);
}

// ---- dict_write_yaml(x, path, mode='w', ...) -----------------------------------

// yaml.dump(x, <a text buffer>, **options) and the text it wrote.
ref dump_yaml(PyObject* const* args) noexcept {
    ref buffer = call(string_io);
    ref yaml = buffer ? scope.lookup(n_yaml) : ref();
    ref dump = yaml ? steal(PyObject_GetAttr(yaml.get(), n_dump.get())) : ref();
    if (!dump) {
        return {};
    }
    // x, the stream, then default_style .. sort_keys (parameters 3 to 9).
    PyObject* argv[] = {args[0], buffer.get(), args[3], args[4], args[5], args[6], args[7], args[8], args[9]};
    ref written = steal(PyObject_Vectorcall(dump.get(), argv, 2, dump_keywords));
    return written ? call_method(buffer.get(), n_getvalue) : ref();
}

// io.TextIOWrapper(io.BytesIO(), io.text_encoding(encoding)).write(text):
// the text file that open(path, mode, encoding=encoding) gives encodes `text`
// the same way, so text that the encoding cannot hold raises the same
// UnicodeEncodeError (an unknown encoding the same LookupError) here, before
// the file is opened and, with mode 'w', emptied. Binary modes, and a mode or
// an encoding of a type that open refuses, are left to open.
// `default_encoding` stands for None as in io.text_encoding, without its
// warning (open itself gives one under -X warn_default_encoding).
bool check_encodable(PyObject* mode, PyObject* encoding, PyObject* text) noexcept {
    if (!PyUnicode_Check(mode) || (encoding != Py_None && !PyUnicode_Check(encoding))) {
        return true;
    }
    Py_ssize_t binary = PyUnicode_FindChar(mode, 'b', 0, PyUnicode_GET_LENGTH(mode), 1);
    if (binary != -1) {
        return binary >= 0;  // -2: the search failed, with an exception set
    }
    ref buffer = call(bytes_io);
    ref probe = buffer ? call(text_wrapper, buffer.get(), encoding == Py_None ? default_encoding : encoding) : ref();
    return probe && call_method(probe.get(), n_write, text);
}

// with open(path, mode, encoding=encoding) as yaml_file: yaml_file.write(text),
// for the modes that safe_writer leaves to open.
bool write_file(PyObject* path, PyObject* mode, PyObject* encoding, PyObject* text) noexcept {
    PyObject* argv[] = {path, mode, encoding};
    ref file = steal(PyObject_Vectorcall(builtin_open, argv, 2, open_keywords));
    PyObject* type = file ? reinterpret_cast<PyObject*>(Py_TYPE(file.get())) : nullptr;  // borrowed
    ref exit = type ? steal(PyObject_GetAttr(type, n_exit.get())) : ref();
    ref enter = exit ? steal(PyObject_GetAttr(type, n_enter.get())) : ref();
    ref yaml_file = enter ? call(enter.get(), file.get()) : ref();
    if (!yaml_file) {
        return false;
    }
    if (call_method(yaml_file.get(), n_write, text)) {
        return bool(call(exit.get(), file.get(), Py_None, Py_None, Py_None));
    }
    orvel::ErrorScope error;  // the write's exception, handed to __exit__
    ref traceback = steal(PyException_GetTraceback(error.exception()));
    ref suppress = call(exit.get(), file.get(), reinterpret_cast<PyObject*>(Py_TYPE(error.exception())),
                        error.exception(), traceback ? traceback.get() : Py_None);
    int suppressed = suppress ? PyObject_IsTrue(suppress.get()) : -1;
    if (suppressed != 0) {
        error.drop();  // suppressed; or __exit__ raised, and its exception goes on instead
    }
    return suppressed == 1;
}

// The writer of orvel._writing that keeps the old content for this mode:
// "replace_text" for "w" (or "wt", "tw"), "append_text" for "a" ("at",
// "ta"), or null for any other mode, which open itself takes.
const char* safe_writer(PyObject* mode) noexcept {
    if (!PyUnicode_Check(mode)) {
        return nullptr;
    }
    for (const char* same : {"w", "wt", "tw"}) {
        if (PyUnicode_CompareWithASCIIString(mode, same) == 0) {
            return "replace_text";
        }
    }
    for (const char* same : {"a", "at", "ta"}) {
        if (PyUnicode_CompareWithASCIIString(mode, same) == 0) {
            return "append_text";
        }
    }
    return nullptr;
}

// from ._writing import <writer>; <writer>(path, text, encoding, open), with
// the builtin open taken while the module loaded.
bool write_safely(const char* writer, PyObject* path, PyObject* encoding, PyObject* text) noexcept {
    ref fromlist = steal(Py_BuildValue("(s)", writer));
    ref writing = fromlist ? orvel::import_name(scope, "_writing", fromlist.get(), 1) : ref();
    ref function = writing ? steal(PyObject_GetAttrString(writing.get(), writer)) : ref();
    return function && bool(call(function.get(), path, text, encoding, builtin_open));
}

PyObject* dict_write_yaml(PyObject* const* args) noexcept {
    ref text = dump_yaml(args);
    if (!text || !check_encodable(args[2], args[8], text.get())) {
        return nullptr;
    }
    const char* writer = safe_writer(args[2]);
    if (writer ? !write_safely(writer, args[1], args[8], text.get())
               : !write_file(args[1], args[2], args[8], text.get())) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// ---- loading ----------------------------------------------------------------------

constexpr std::array<const char*, 2> find_params{"json", "path"};
constexpr std::array<const char*, 3> update_params{"json", "path", "value"};
constexpr std::array<const char*, 3> delete_params{"json", "path", "index"};
constexpr std::array<const char*, 10> write_yaml_params{
    "x", "path", "mode", "default_style", "default_flow_style", "canonical", "indent", "allow_unicode",
    "encoding", "sort_keys"};

const orvel::FunctionSpec functions[] = {
    {"dict_find_path", "dict_find_path(json, path)", find_params, dict_find_path},
    {"dict_find_all_path", "dict_find_all_path(json, path)", find_params, dict_find_all_path},
    {"dict_update_path", "dict_update_path(json, path, value=None)", update_params, dict_update_path},
    {"dict_delete_path", "dict_delete_path(json, path, index=1)", delete_params, dict_delete_path},
    {"dict_write_yaml",
     "dict_write_yaml(x, path, mode='w', default_style='', default_flow_style=False, canonical=False, indent=2, "
     "allow_unicode=True, encoding=None, sort_keys=False)",
     write_yaml_params, dict_write_yaml},
};

int load(PyObject* module) noexcept {
    if (scope.bind(module) < 0 ||
        orvel::intern({&n_parse, &n_yaml, &n_dump, &n_dict_update_path, &n_find, &n_find_or_create, &n_update,
                       &n_filter, &n_value, &n_full_path, &n_getvalue, &n_write, &n_enter, &n_exit,
                       &n_encoding, &n_open, &n_utf8_mode, &n_routes}) < 0) {
        return -1;
    }
    // The builtin open, taken now: a later `open` in this namespace changes nothing.
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(scope.builtins(), n_open.get(), &found) == 0) {
        orvel::raise_name_error(n_open.get());
    }
    ref open = steal(found);
    ref io = open ? steal(PyImport_ImportModule("io")) : ref();
    ref buffer_type = io ? steal(PyObject_GetAttrString(io.get(), "StringIO")) : ref();
    ref bytes_type = buffer_type ? steal(PyObject_GetAttrString(io.get(), "BytesIO")) : ref();
    ref wrapper_type = bytes_type ? steal(PyObject_GetAttrString(io.get(), "TextIOWrapper")) : ref();
    // The UTF-8 mode is set once, at startup.
    ref sys = wrapper_type ? steal(PyImport_ImportModule("sys")) : ref();
    ref flags = sys ? steal(PyObject_GetAttrString(sys.get(), "flags")) : ref();
    ref utf8_mode = flags ? steal(PyObject_GetAttr(flags.get(), n_utf8_mode.get())) : ref();
    int utf8 = utf8_mode ? PyObject_IsTrue(utf8_mode.get()) : -1;
    ref none_encoding = utf8 >= 0 ? steal(PyUnicode_FromString(utf8 ? "utf-8" : "locale")) : ref();
    ref new_marker = none_encoding ? steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)))
                                   : ref();
    ref keywords = new_marker ? steal(Py_BuildValue("(sssssss)", "default_style", "default_flow_style", "canonical",
                                                    "indent", "allow_unicode", "encoding", "sort_keys"))
                              : ref();
    ref encoding_keyword = keywords ? steal(PyTuple_Pack(1, n_encoding.get())) : ref();
    if (!encoding_keyword) {
        return -1;
    }
    if (orvel::keep(builtin_open, std::move(open)) < 0 || orvel::keep(string_io, std::move(buffer_type)) < 0 ||
        orvel::keep(bytes_io, std::move(bytes_type)) < 0 || orvel::keep(text_wrapper, std::move(wrapper_type)) < 0 ||
        orvel::keep(default_encoding, std::move(none_encoding)) < 0 ||
        orvel::keep(marker, std::move(new_marker)) < 0 || orvel::keep(dump_keywords, std::move(keywords)) < 0 ||
        orvel::keep(open_keywords, std::move(encoding_keyword)) < 0) {
        return -1;
    }

    // 1. import yaml
    ref yaml = orvel::import_name(scope, "yaml", nullptr, 0);
    if (!yaml || PyModule_AddObjectRef(module, "yaml", yaml.get()) < 0) {
        return -1;
    }
    // 2. from jsonpath_ng.parser import parse
    ref fromlist = steal(PyTuple_Pack(1, n_parse.get()));
    ref parser = fromlist ? orvel::import_name(scope, "jsonpath_ng.parser", fromlist.get(), 0) : ref();
    ref parse = parser ? orvel::import_from(parser.get(), n_parse) : ref();
    if (!parse || PyModule_AddObjectRef(module, "parse", parse.get()) < 0) {
        return -1;
    }
    // 3. the functions, with their defaults
    ref update_defaults = steal(Py_BuildValue("(O)", Py_None));
    ref delete_defaults = steal(Py_BuildValue("(i)", 1));
    ref write_yaml_defaults = steal(Py_BuildValue("(ssOOiOOO)", "w", "", Py_False, Py_False, 2, Py_True, Py_None,
                                                  Py_False));
    if (!update_defaults || !delete_defaults || !write_yaml_defaults) {
        return -1;
    }
    PyObject* defaults[] = {nullptr, nullptr, update_defaults.get(), delete_defaults.get(), write_yaml_defaults.get()};
    for (size_t i = 0; i < std::size(functions); ++i) {
        if (orvel::add_function(module, functions[i], defaults[i]) < 0) {
            return -1;
        }
    }
    return orvel::keep(own_update, steal(PyObject_GetAttr(module, n_dict_update_path.get())));
}

}  // namespace

ORVEL_MODULE(dict_ops, "JSONPath lookup, update and deletion on nested data, and a YAML writer.", load)

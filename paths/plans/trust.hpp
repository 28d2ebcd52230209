// Trust: whether the native routes may run now, decided in one place.
//
// In Python terms, for each concern (what one set of routes relies on):
//
//     def on(concern):
//         return (jsonpath_ng is a release the routes were checked against
//                 and all that `concern` relies on was found at load
//                 and each of it is, now, what it was then)
//
// `checked_release` reads the installed version once, at load; one dict
// watcher (the namespaces below, and the node dicts that plans watch, see
// `node_changes`) and one type watcher (the classes) mark what changed, and
// the next `on()` of a concern that changed compares what it relies on with
// the snapshot taken at load: the same objects, by identity, turn its routes
// back on, anything else keeps them off until a later change restores it.
// So a patch that is undone (monkeypatch, mock.patch) costs only the calls
// made meanwhile. Anything unexpected turns routes off, never the module.
//
// The concerns, and what each covers:
//   plans  the native steps of plans (plan.cpp and the files that run them):
//          jsonpath_ng.jsonpath's namespace, the builtins, the classes of
//          jsonpath_ng.jsonpath the steps stand for (`env.cls`);
//   base   the base reader's native and pooled routes (reading/base.cpp):
//          the namespaces of jsonpath_ng.parser, jsonpath_ng.lexer and the
//          two table modules, JsonPathLexer.reserved_words, the builtins int,
//          str and isinstance, and the classes the reader builds and runs;
//   ext    the extended reader's routes and the native filters
//          (reading/parser_ext.cpp), set up on the first `parse_ext`;
//   texts  the native writing of full path texts (render.cpp): `re.match`.
// A name that changes nothing the routes rely on (`__warningregistry__`,
// `__annotations__`, `__slotnames__`) is not a change.
#pragma once

#include "ref.hpp"

#include <initializer_list>

namespace orvel::paths {

// Whether the installed jsonpath-ng is a release the native routes have been
// checked against (the differential suite run on it): the `Version:` of the
// one jsonpath_ng-*.dist-info beside the imported package, read from its
// METADATA. A package with no such metadata (vendored, zipped, frozen) is of
// no known release. 0 with `ok` set, or -1 with an exception set (no memory,
// jsonpath_ng not importable). trust::load is the one place that asks;
// everything native follows its verdict.
int checked_release(bool& ok) noexcept;

// Captures the environment of the plans (plan.hpp's `env`) and watches it
// for trust::plans, when the base reader's set-up succeeded
// (reading::base_verified). -1 with an exception set (no memory).
int load_environment() noexcept;

namespace trust {

enum Concern : unsigned { plans = 1u << 0, base = 1u << 1, ext = 1u << 2, texts = 1u << 3 };

// How a namespace is compared with its snapshot.
enum class Rule : unsigned char {
    same,   // the same names bound to the same objects
    bound,  // the names captured bound to the same objects (`names` excepted), no new one hiding a builtin
    only,   // the `names` given bound to the same objects
};

// At load, before anything is captured: the release (checked_release), and
// the two watchers. 0, or -1 with an exception set (no memory).
int load() noexcept;
// The installed jsonpath-ng is a checked release and the watchers exist:
// the routes may be set up.
bool release_ok() noexcept;

// Snapshot and watch a namespace for `concerns` (0, or -1 with an exception
// set), or a class (1, 0: no version tag to be had, -1).
int watch_dict(PyObject* dict, unsigned concerns, Rule rule = Rule::same,
               std::initializer_list<const char*> names = {}) noexcept;
int watch_type(PyObject* cls, unsigned concerns) noexcept;
// Everything `concerns` rely on is captured (`ok`), or it could not be:
// their routes stay off then.
void settle(unsigned concerns, bool ok) noexcept;

// Called with the concerns about to be compared again, before the
// comparison (the readers drop their pooled parsers there).
void on_recheck(void (*hook)(unsigned concerns) noexcept) noexcept;

// How many changes to what the readers rely on (base, ext) the watchers
// have seen: a read that ran Python code is kept only when none came while
// it ran.
unsigned long changes() noexcept;
// Whether a change to `concerns` is waiting to be compared.
bool pending(unsigned concerns) noexcept;

// The one dict watcher's id (plan.cpp watches the node dicts of plans with
// it), -1 when there is none.
int dict_watcher() noexcept;

struct State {
    unsigned ok = 0;     // the concerns found as captured at their last comparison
    unsigned dirty = 0;  // the concerns with a change since
};
extern State state;

[[gnu::cold]] bool recheck(Concern concern) noexcept;

// Whether the routes of `concern` may run now. Cheap while nothing changed.
inline bool on(Concern concern) noexcept {
    if ((state.ok & ~state.dirty & concern) != 0) [[likely]] {
        return true;
    }
    return (state.dirty & concern) != 0 && recheck(concern);
}

}  // namespace trust
}  // namespace orvel::paths

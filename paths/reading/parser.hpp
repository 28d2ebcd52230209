// Reading a JSONPath text into jsonpath-ng's own expression objects.
//
// `parse_text(text)` gives what `jsonpath_ng.parser.parse(text)` gives: an
// expression built from jsonpath-ng's classes that is equal to it (`==`,
// `repr`, `str`, the same attributes), or, for a text that jsonpath-ng
// rejects, the very exception class and message that jsonpath-ng raises,
// raised afresh on every call.
//
// How it gets there is base.cpp's business: a native reading of
// the common grammar, a pool of reused jsonpath-ng parsers for every text the
// native reader declines, or `jsonpath_ng.parser.parse` itself when the
// installed jsonpath-ng is not a release the native routes were checked
// against (checked_release, trust.hpp), when anything they rely on was
// missing at load, or when its parser's namespace or classes have been
// changed.
#pragma once

#include "ref.hpp"

namespace orvel::paths {

// Whether an expression may be kept for later calls with the same text.
enum class Keep { yes, no };

// Imports what the parser needs. Called once from the module's loading
// steps; -1 with an exception set.
int load_parser() noexcept;

// `text` is an exact str. Returns a new reference, or null with an exception
// set. `keep` is set to Keep::no when the result must not be cached:
//  - the text holds a `|` or an `&` (jsonpath-ng 1.18 issues a
//    DeprecationWarning while reading those, so each call reads afresh and
//    warns as jsonpath-ng's own parse does);
//  - jsonpath-ng's parser namespace or classes differ from what they were at
//    load (see jsonpath_ng_intact: every text that reaches this reader then
//    goes through `jsonpath_ng.parser.parse` as it is bound at that moment;
//    paths.parse looks in its cache first, so a text kept before the change
//    keeps its expression, as the README says);
//  - any of it changed while jsonpath-ng's own parser read the text (by
//    another thread or a trace hook, even if the change was undone before
//    the read ended).
// Every other result may be kept.
ref parse_text(PyObject* text, Keep& keep) noexcept;

// True while jsonpath-ng is a release the native routes were checked
// against (checked_release: today 1.18.0) and everything they rely on is as it was at load: the
// namespaces of jsonpath_ng.parser, jsonpath_ng.lexer and the lexer and parser
// tables, JsonPathLexer.reserved_words, the builtins int, str and isinstance,
// and the classes jsonpath-ng's parser builds with (Child, Descendants,
// Fields, Index, Parent, Root, Slice, This, Where, WhereNot, Wildcard, their
// base JSONPath, JsonPathParser, JsonPathLexer, IteratorToTokenStream) and
// PLY's Lexer, whose `token` jsonpath-ng's reading calls: the
// same objects bound to the same names. The trust component's watchers notice a
// change; the next call compares with what was captured, so it turns true
// again once a change is undone. Cheap when nothing changed (a flag). Call it
// with no exception set.
bool jsonpath_ng_intact() noexcept;

// The extended grammar (parser_ext.cpp): what `jsonpath_ng.ext.parse(text)`
// gives, read natively (reader_ext.cpp, plan_reader.cpp) or, for what that reader declines, by
// a pool of reused ExtendedJsonPathParsers, or by `jsonpath_ng.ext.parse`
// itself when the base routes are off or anything the extended routes rely
// on has changed. `keep` as for parse_text: Keep::no for a text whose reading
// may warn (`|`, `&`, a comparison with an unquoted word) and while
// jsonpath-ng is changed.
int load_parser_ext() noexcept;
ref parse_ext_text(PyObject* text, Keep& keep) noexcept;
// A text of the extended grammar read straight into a plan with no nodes
// (plan.hpp), where the native reader would read it and the nodes it
// would make compile to a native plan: 1 with `plan` set (it may be kept),
// 0 when not (no exception), -1 with an exception set.
int read_ext_plan_text(PyObject* text, ref& plan) noexcept;

// `jsonpath_ng.ext.parse(text)`, or `(text, debug)` when `debug` is not null,
// looked up on every call.
ref direct_ext_parse(PyObject* text, PyObject* debug) noexcept;

}  // namespace orvel::paths

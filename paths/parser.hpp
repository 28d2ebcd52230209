// Reading a JSONPath text into jsonpath-ng's own expression objects.
//
// `parse_text(text)` gives what `jsonpath_ng.parser.parse(text)` gives: an
// expression built from jsonpath-ng's classes that is equal to it (`==`,
// `repr`, `str`), or, for a text that jsonpath-ng rejects, the very exception
// class and message that jsonpath-ng raises. How it gets there (a native
// reading of the common grammar, or jsonpath-ng's own parser) is this file's
// business.
#pragma once

#include "ref.hpp"

namespace orvel::paths {

// Whether an expression may be kept for later calls with the same text.
enum class Keep { yes, no };

// Imports what the parser needs. Called once from the module's loading
// steps; -1 with an exception set.
int load_parser() noexcept;

// `text` is an exact str. Returns a new reference, or null with an exception
// set. `keep` is set to Keep::no when the result must not be cached (a text
// whose reading may issue a warning, say).
ref parse_text(PyObject* text, Keep& keep) noexcept;

}  // namespace orvel::paths

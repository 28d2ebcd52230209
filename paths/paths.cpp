// paths: a fast `parse` for the path functions of dict_ops.
//
//     from orvel import dict_ops, paths
//     dict_ops.parse = paths.parse
//
// For now `paths.parse` reads every text afresh.
#include "function.hpp"
#include "loading.hpp"
#include "parser.hpp"

#include <array>

namespace {

PyObject* parse(PyObject* const* args) noexcept {
    orvel::paths::Keep keep;
    return orvel::paths::parse_text(args[0], keep).release();
}

// _read(string): the reader's own result, never cached (for tests and benchmarks).
PyObject* read(PyObject* const* args) noexcept {
    orvel::paths::Keep keep;
    return orvel::paths::parse_text(args[0], keep).release();
}

constexpr std::array<const char*, 1> parse_params{"string"};
const orvel::FunctionSpec parse_spec{"parse", "parse(string)", parse_params, parse};
const orvel::FunctionSpec read_spec{"_read", "_read(string)", parse_params, read};

int load(PyObject* module) noexcept {
    if (orvel::paths::load_parser() < 0) {
        return -1;
    }
    if (orvel::add_function(module, parse_spec) < 0) {
        return -1;
    }
    return orvel::add_function(module, read_spec);
}

}  // namespace

ORVEL_PACKAGE_MODULE(paths, "A fast, cached JSONPath parser for the path functions of orvel.dict_ops.", load)

// Where every example comes from: the built-in documents compiled into the
// program, read anew on every call, and the examples of the active
// installed packages. No state of its own.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "examples/example.hpp"

namespace kelm::examples {

// One built-in document: its id and its JSON text.
struct BuiltinText {
    std::string_view name;
    std::string_view text;
};

// The program's built-in table, in listing order.
std::span<const BuiltinText> builtin_example_table();

// The table's documents read in table order. A document that does not read,
// or whose id is not its name, is a defect of the build: it aborts with
// "example <name>: <reader message>" or "example file name and id differ:
// <name> and <id>".
std::vector<Example> load_examples_from(std::span<const BuiltinText> table);
std::vector<Example> load_examples();

// The built-in example with exactly this id (case counts).
std::optional<Example> builtin_example(std::string_view id,
                                       std::span<const BuiltinText> table = builtin_example_table());

struct PackageExample {
    std::string package;
    Example example;
};

// The examples of the active installed packages, in package name order; a
// value that does not read is left out.
std::vector<PackageExample> list_examples();

// A built-in example first, then the first package example with this id.
std::optional<Example> find_example(std::string_view id,
                                    std::span<const BuiltinText> table = builtin_example_table());

// The entry an example is listed and shown with: `needs` and `try` filled
// from the input defaults (a fill error dropped), `flow` as held, plus
// `node_types`.
nlohmann::json example_catalogue(const Example& example);
// The same, its fills taken from `growth_left`: a listing of many entries
// shares one budget, so that it costs no more than one render may.
nlohmann::json example_catalogue(const Example& example, std::size_t& growth_left);

// The compact listing of the MCP tool: built-ins then package examples,
// kept when their audience word equals `audience` without regard to ASCII
// case (all without one).
std::vector<nlohmann::json> list_examples_json(std::span<const Example> builtins,
                                               std::span<const PackageExample> packaged,
                                               std::optional<std::string_view> audience);
std::vector<nlohmann::json> list_examples_json(std::optional<std::string_view> audience);

}  // namespace kelm::examples

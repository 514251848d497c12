// The assertions of single keywords on one value (types, numbers, lengths,
// equality) and the words of their violations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kelm::core::jsonschema {

// The type bits a value has (an integral float is also an integer).
std::uint8_t value_types(const nlohmann::json& value);
std::string type_names(std::uint8_t types);

// JSON Schema's equality: numbers by value (1 equals 1.0), objects member
// by member whatever their order, arrays item by item.
bool schema_equal(const nlohmann::json& a, const nlohmann::json& b);

// -1, 0 or 1 as number `a` is below, equal to or above number `b`.
int compare_numbers(const nlohmann::json& a, const nlohmann::json& b);
bool is_multiple_of(const nlohmann::json& value, const nlohmann::json& divisor);

// An ECMAScript pattern in RE2's syntax where the two spell the same thing
// differently (long Unicode property names); the rest unchanged.
std::string re2_pattern(std::string_view source);

// Length in Unicode code points of UTF-8 text.
std::size_t code_points(std::string_view text);

// A value as violations show it: its JSON text, cut when long.
std::string describe_value(const nlohmann::json& value);

}  // namespace kelm::core::jsonschema

// Comparing what a flow test case expects with what a run produced: the
// expected value is a subset of the actual one (extra members and trailing
// array elements allowed, unless the object says "$exact": true), and the
// first mismatch is worded with the path that names the actual value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelm::pipeline::flow_test {

// None when `actual` holds `expected`, else the first mismatch found.
std::optional<std::string> json_subset_match(const nlohmann::json& expected, const nlohmann::json& actual,
                                             std::string_view path);

// "{path}: expected {expected}, got {actual}", a missing actual as "<missing>".
std::string subset_mismatch(std::string_view path, const nlohmann::json& expected, const nlohmann::json* actual);

// Compact JSON text, cut after 100 Unicode scalar values with "…".
std::string render_json_short(const nlohmann::json& value);

}  // namespace kelm::pipeline::flow_test

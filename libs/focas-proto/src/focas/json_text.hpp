// The pretty-printed JSON text of the capture and probe documents: two
// blanks per level, members in the order they were inserted, floats in
// their shortest round-trip form with ".0" on whole values.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace kelm::focas {

using OrderedJson = nlohmann::ordered_json;

std::string write_json_pretty(const OrderedJson& value);
std::string json_string(std::string_view text);

}  // namespace kelm::focas

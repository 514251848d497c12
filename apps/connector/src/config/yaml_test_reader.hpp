// Test helper: reads a typed record from a small YAML text the way the
// configuration loader hands a section's value to its reader.
#pragma once

#include "config/config_test_support.hpp"

#include <string>
#include <string_view>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/record.hpp"
#include "core/yaml_document.hpp"
#include "core/yaml_source.hpp"

namespace kelm::config::testing {

using test_support::read_yaml;

// These tables pin the wording, not the position.
template <class T>
std::string yaml_error(std::string_view text) {
    return test_support::yaml_error_without_position<T>(text);
}

}  // namespace kelm::config::testing

// Test helpers for configuration records (include first: the record layer
// needs the complete JSON type): read a record from a small YAML
// text the way the loader hands a section to its reader, and show an error
// as the operator sees it (path, message and position).
#pragma once

#include "config/config_test_support.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/record.hpp"
#include "core/yaml_document.hpp"
#include "core/yaml_source.hpp"

namespace kelm::config::yaml_testing {

using test_support::read_yaml;
using test_support::yaml_error;
using test_support::yaml_value;

}  // namespace kelm::config::yaml_testing

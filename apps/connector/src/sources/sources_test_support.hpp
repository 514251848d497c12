// Helpers of the source kinds' settings tests: read a record from a small
// YAML text the way the configuration loader hands a section to its reader,
// and compare reading errors by path and message.
#pragma once

#include "core/core_test_support.hpp"

#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/yaml_record.hpp"

namespace kelm::sources::settings_testing {

using core::test_support::read_yaml;
using core::test_support::yaml_value;

// These tables pin the wording, not the position.
template <class T>
std::string yaml_error(std::string_view text) {
    return core::test_support::yaml_error_without_position<T>(text);
}

// The written JSON text of what a YAML text reads as.
template <class T>
std::string yaml_written(std::string_view text) {
    return core::test_support::yaml_written<T>(text);
}

struct ErrorCase {
    std::string yaml;
    std::string message;  // path and message, no position
};

template <class T>
void expect_errors(std::span<const ErrorCase> cases) {
    for (const auto& c : cases) EXPECT_EQ(yaml_error<T>(c.yaml), c.message) << c.yaml;
}

struct WrittenCase {
    std::string yaml;
    std::string json;  // the record's written JSON text
};

template <class T>
void expect_written(std::span<const WrittenCase> cases) {
    for (const auto& c : cases) EXPECT_EQ(yaml_written<T>(c.yaml), c.json) << c.yaml;
}

}  // namespace kelm::sources::settings_testing

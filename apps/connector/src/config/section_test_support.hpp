// Test helpers for section readers: read a record from a small YAML text the
// way the loader does, and give either the record or the error as the user
// sees it ("path: message at line L column C").
#pragma once

#include "config/config_test_support.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/record.hpp"
#include "core/yaml_document.hpp"
#include "core/yaml_source.hpp"

namespace kelm::config::testing {

using test_support::read_yaml;
using test_support::yaml_error;
using test_support::yaml_value;

// A text and the error it must give.
struct ErrorCase {
    std::string_view yaml;
    std::string_view message;
};

// A text and the compact JSON of the record it must give.
struct ValueCase {
    std::string_view yaml;
    std::string_view json;
};

template <class T>
void expect_errors(std::initializer_list<ErrorCase> cases) {
    for (const auto& c : cases) EXPECT_EQ(yaml_error<T>(c.yaml), c.message) << c.yaml;
}

template <class T>
void expect_values(std::initializer_list<ValueCase> cases) {
    for (const auto& c : cases) {
        auto r = read_yaml<T>(c.yaml);
        ASSERT_TRUE(r.has_value()) << c.yaml << "\n-> " << r.error().with_path();
        EXPECT_EQ(core::write_json_text(*r), c.json) << c.yaml;
    }
}

}  // namespace kelm::config::testing

// Shared by the record readers' tests in every area: read a record from a
// small YAML text through the same front end as config.yaml, show an error as
// the operator sees it ("path: message at line L column C") or without its
// position, and the full example configuration that sets every key once.
#pragma once

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/record.hpp"
#include "core/yaml_record.hpp"

namespace kelm::core::test_support {

template <class T>
Result<T> read_yaml(std::string_view text) {
    return read_yaml_text<T>(text);
}

// The reading error with its path, or "<read without error>".
template <class T>
std::string yaml_error(std::string_view text) {
    auto r = read_yaml<T>(text);
    if (r) return "<read without error>";
    return r.error().with_path();
}

// A message without its " at line L column C" suffix, for tables that pin
// the wording rather than the position.
inline std::string without_position(std::string message) {
    if (auto at = message.rfind(" at line "); at != std::string::npos) message.erase(at);
    return message;
}

template <class T>
std::string yaml_error_without_position(std::string_view text) {
    return without_position(yaml_error<T>(text));
}

template <class T>
T yaml_value(std::string_view text) {
    auto r = read_yaml<T>(text);
    EXPECT_TRUE(r.has_value()) << text << "\n-> " << (r ? std::string() : r.error().with_path());
    return r ? std::move(*r) : T{};
}

// The written JSON text of what a YAML text reads as.
template <class T>
std::string yaml_written(std::string_view text) {
    return write_json_text(yaml_value<T>(text));
}

// A text and the error it must give, with its position.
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
        EXPECT_EQ(write_json_text(*r), c.json) << c.yaml;
    }
}

// A JSON text, a YAML text saying the same, and the compact JSON the record
// they give is written as.
struct FormsCase {
    std::string_view json;
    std::string_view yaml;
    std::string_view written;
};

// Both texts read as the same record, written as expected; what is written
// reads back as that record.
template <class T>
void expect_forms(std::initializer_list<FormsCase> cases) {
    for (const auto& c : cases) {
        auto from_json = read_json_text<T>(c.json);
        ASSERT_TRUE(from_json.has_value()) << c.json << "\n-> " << from_json.error().with_path();
        EXPECT_EQ(write_json_text(*from_json), c.written) << c.json;
        EXPECT_EQ(yaml_value<T>(c.yaml), *from_json) << c.yaml;
        auto again = read_json_text<T>(c.written);
        ASSERT_TRUE(again.has_value()) << c.written << "\n-> " << again.error().with_path();
        EXPECT_EQ(*again, *from_json) << c.written;
    }
}

// tests/data/config/full.yaml.
inline std::string full_config_text() {
    const auto path = std::filesystem::path(KELM_SOURCE_DIR) / "tests/data/config/full.yaml";
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace kelm::core::test_support

// Shared by the record readers' tests in every area: read a record from a
// small YAML text through the same front end as config.yaml, show an error as
// the operator sees it ("path: message at line L column C") or without its
// position, and the full example configuration that sets every key once.
#pragma once

#include <kelm_testing/checkout_paths.hpp>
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

// As expect_errors, for messages pinned without their position.
template <class T>
void expect_errors_without_position(std::initializer_list<ErrorCase> cases) {
    for (const auto& c : cases) EXPECT_EQ(yaml_error_without_position<T>(c.yaml), c.message) << c.yaml;
}

template <class T>
void expect_values(std::initializer_list<ValueCase> cases) {
    for (const auto& c : cases) {
        auto r = read_yaml<T>(c.yaml);
        ASSERT_TRUE(r.has_value()) << c.yaml << "\n-> " << r.error().with_path();
        EXPECT_EQ(write_json_text(*r), c.json) << c.yaml;
    }
}

// The reading error of a JSON text with its path, without its position.
template <class T>
std::string json_error_without_position(std::string_view text) {
    auto r = read_json_text<T>(text);
    if (r) return "<read without error>";
    return without_position(r.error().with_path());
}

// A JSON text, a YAML text saying the same, and the compact JSON the record
// they give is written as.
struct JsonYamlFormsCase {
    std::string_view json;
    std::string_view yaml;
    std::string_view written;
};

// Both texts read as the same record, written as expected; what is written
// reads back as that record.
template <class T>
void expect_json_yaml_forms(std::initializer_list<JsonYamlFormsCase> cases) {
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

// A text in JSON's own syntax, which YAML reads as a flow mapping, and the
// compact JSON the record it gives writes back.
struct FormsCase {
    std::string_view text;
    std::string_view written;
};

// As expect_json_yaml_forms, with one text read by both front ends.
template <class T>
void expect_forms(std::initializer_list<FormsCase> cases) {
    for (const auto& c : cases) expect_json_yaml_forms<T>({{c.text, c.text, c.written}});
}

// A text that both front ends refuse with the same path and message, except
// where JSON text has its own wording (an array too long for the record
// leaves "trailing characters").
struct FormsErrorCase {
    std::string_view text;
    std::string_view message;
    std::string_view json_message = {};
};

template <class T>
void expect_form_errors(std::initializer_list<FormsErrorCase> cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(json_error_without_position<T>(c.text), c.json_message.empty() ? c.message : c.json_message)
            << "as JSON: " << c.text;
        EXPECT_EQ(yaml_error_without_position<T>(c.text), c.message) << "as YAML: " << c.text;
    }
}

// As expect_values; then each written text, read as JSON, writes back the
// same text: what the flow document holds reads back unchanged.
template <class T>
void expect_round_trips(std::initializer_list<ValueCase> cases) {
    expect_values<T>(cases);
    for (const auto& c : cases) {
        auto r = read_json_text<T>(c.json);
        ASSERT_TRUE(r.has_value()) << c.json << "\n-> " << r.error().with_path();
        EXPECT_EQ(write_json_text(*r), c.json);
    }
}

// A text that reads alike as JSON and as YAML, and the compact JSON text of
// the value written back as a JSON object value (keys in byte order).
struct RoundTripCase {
    std::string_view text;
    std::string_view written;
};

// The compact text of a value written as a JSON object value.
template <class T>
std::string written_as_value(const T& v) {
    return write_json_text(to_json_value(v));
}

// Each text reads through the JSON text reader and the YAML reader to the
// same value, is written back as expected, and what is written reads back
// to that value.
template <class T>
void expect_value_round_trips(std::initializer_list<RoundTripCase> cases) {
    for (const auto& c : cases) {
        auto from_json = read_json_text<T>(c.text);
        ASSERT_TRUE(from_json.has_value()) << c.text << "\n-> " << from_json.error().with_path();
        auto from_yaml = read_yaml<T>(c.text);
        ASSERT_TRUE(from_yaml.has_value()) << c.text << "\n-> " << from_yaml.error().with_path();
        EXPECT_TRUE(*from_json == *from_yaml) << c.text;
        EXPECT_EQ(written_as_value(*from_json), c.written) << c.text;
        auto again = read_json_value<T>(to_json_value(*from_json));
        ASSERT_TRUE(again.has_value()) << c.written << "\n-> " << again.error().with_path();
        EXPECT_TRUE(*again == *from_json) << c.written;
    }
}

// The reading error of a text that is JSON and YAML alike, with its path and
// without position, when both front ends give the same; else both.
template <class T>
std::string json_and_yaml_error(std::string_view text) {
    auto from_json = read_json_text<T>(text);
    const std::string json_error =
        from_json ? std::string("<read without error>") : without_position(from_json.error().with_path());
    const std::string yaml = yaml_error_without_position<T>(text);
    return json_error == yaml ? yaml : "JSON: " + json_error + " | YAML: " + yaml;
}

// A text that is JSON and YAML alike and the error both must give, or
// "JSON: <message> | YAML: <message>" where the front ends word it apart.
struct BothErrorCase {
    std::string_view text;
    std::string_view message;  // path and message, no position
};

template <class T>
void expect_json_and_yaml_errors(std::initializer_list<BothErrorCase> cases) {
    for (const auto& c : cases) EXPECT_EQ(json_and_yaml_error<T>(c.text), c.message) << c.text;
}

// tests/data/config/full.yaml.
inline std::string full_config_text() {
    const auto path = kelm::checkout::source_dir() / "tests/data/config/full.yaml";
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace kelm::core::test_support

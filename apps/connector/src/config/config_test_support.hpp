// Shared by the configuration readers' tests: reading a record from YAML
// text through the same front end as config.yaml, and the full example
// configuration that sets every key once.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/record.hpp"
#include "core/yaml_record.hpp"

namespace kelm::config::test_support {

template <class T>
Result<T> read_yaml(std::string_view text) {
    return core::read_yaml_text<T>(text);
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

// tests/data/config/full.yaml.
inline std::string full_config_text() {
    const auto path = std::filesystem::path(KELM_SOURCE_DIR) / "tests/data/config/full.yaml";
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace kelm::config::test_support

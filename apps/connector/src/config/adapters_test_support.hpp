// Helpers of the machine-source settings tests: read a record from a small
// YAML text the way the configuration loader hands a section to its reader,
// and compare reading errors by path and message.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/yaml_record.hpp"

namespace kelm::config::adapters_testing {

template <class T>
Result<T> read_yaml(std::string_view text) {
    return core::read_yaml_text<T>(text);
}

// "path: message" without the trailing " at line L column C": the position
// is the YAML front end's business, the path and wording are the reader's.
template <class T>
std::string yaml_error(std::string_view text) {
    auto r = read_yaml<T>(text);
    if (r) return "<read without error>";
    std::string msg = r.error().with_path();
    if (auto at = msg.rfind(" at line "); at != std::string::npos) msg.resize(at);
    return msg;
}

template <class T>
T yaml_value(std::string_view text) {
    auto r = read_yaml<T>(text);
    EXPECT_TRUE(r.has_value()) << text << "\n -> " << (r ? "" : r.error().with_path());
    return r ? std::move(*r) : T{};
}

// The written JSON text of what a YAML text reads as.
template <class T>
std::string yaml_written(std::string_view text) {
    return core::write_json_text(yaml_value<T>(text));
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

}  // namespace kelm::config::adapters_testing

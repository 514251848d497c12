// Test helpers for section readers: read a record from a small YAML text the
// way the loader does, and give either the record or the error as the user
// sees it ("path: message at line L column C").
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/record.hpp"
#include "core/yaml_document.hpp"
#include "core/yaml_source.hpp"

namespace kelm::config::testing {

template <class T>
Result<T> read_yaml(std::string_view text) {
    auto doc = core::parse_yaml_document(text);
    if (!doc) return fail(std::move(doc.error()));
    core::YamlSource src(*doc);
    return core::read<T>(src);
}

template <class T>
std::string yaml_error(std::string_view text) {
    auto r = read_yaml<T>(text);
    if (r) return "<read without error>";
    return r.error().with_path();
}

template <class T>
T yaml_value(std::string_view text) {
    auto r = read_yaml<T>(text);
    EXPECT_TRUE(r.has_value()) << text << "\n-> " << (r ? "" : r.error().with_path());
    return r ? std::move(*r) : T{};
}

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

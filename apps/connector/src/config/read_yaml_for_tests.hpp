// Test helpers for configuration records (include first: the record layer
// needs the complete JSON type): read a record from a small YAML
// text the way the loader hands a section to its reader, and show an error
// as the operator sees it (path, message and position).
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/record.hpp"
#include "core/yaml_document.hpp"
#include "core/yaml_source.hpp"

namespace kelm::config::yaml_testing {

template <class T>
Result<T> read_yaml(std::string_view text) {
    auto doc = core::parse_yaml_document(text);
    if (!doc) return fail(std::move(doc.error()));
    core::YamlSource src(*doc);
    return core::read<T>(src);
}

// The value read from `text`; a reading error fails the calling test.
template <class T>
T yaml_value(std::string_view text) {
    auto r = read_yaml<T>(text);
    EXPECT_TRUE(r.has_value()) << text << "\n-> " << (r ? std::string() : r.error().with_path());
    return r ? std::move(*r) : T{};
}

// "path: message at line L column C", or a marker when the text reads.
template <class T>
std::string yaml_error(std::string_view text) {
    auto r = read_yaml<T>(text);
    if (r) return "<read without error>";
    return r.error().with_path();
}

}  // namespace kelm::config::yaml_testing

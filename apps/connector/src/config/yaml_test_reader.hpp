// Test helper: reads a typed record from a small YAML text the way the
// configuration loader hands a section's value to its reader.
#pragma once

#include <string>
#include <string_view>

// The record readers instantiate with the complete JSON value type.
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

// The reading error with its path in front and without the position suffix
// (" at line L column C"), or a marker when reading worked.
template <class T>
std::string yaml_error(std::string_view text) {
    auto r = read_yaml<T>(text);
    if (r) return "<read without error>";
    std::string out = r.error().with_path();
    if (auto at = out.rfind(" at line "); at != std::string::npos) out.erase(at);
    return out;
}

}  // namespace kelm::config::testing

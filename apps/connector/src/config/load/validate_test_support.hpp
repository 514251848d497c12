// Validation tests build each configuration as a small valid base plus one
// YAML override merged into it, so every case shows only what it changes.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "config/app_config.hpp"
#include "config/load/app_config_validate.hpp"
#include "core/yaml_record.hpp"

namespace kelm::config::validate_testing {

// Nothing but what a configuration must have to pass.
inline constexpr std::string_view kBase = "connector:\n  name: base\n";

// Mappings merge key by key; any other value of `over` replaces.
inline void merge_into(YAML::Node base, const YAML::Node& over) {
    for (const auto& entry : over) {
        const auto key = entry.first.as<std::string>();
        if (base[key] && base[key].IsMap() && entry.second.IsMap()) {
            merge_into(base[key], entry.second);
        } else {
            base[key] = YAML::Clone(entry.second);
        }
    }
}

inline std::string merged_text(std::string_view base, std::string_view over) {
    YAML::Node root = YAML::Load(std::string(base));
    const YAML::Node extra = YAML::Load(std::string(over));
    if (extra.IsMap()) merge_into(root, extra);
    YAML::Emitter out;
    out << root;
    return out.c_str();
}

inline Result<AppConfig> read_config(std::string_view yaml) {
    auto src = core::open_yaml_text(yaml);
    if (!src) return fail(std::move(src.error()));
    return config_from_yaml_value(**src);
}

// "<passes>", the validation message, or the reading error marked as such.
inline std::string outcome(std::string_view over, std::string_view base = kBase) {
    // Re-emitting would drop quotes ("7" becomes 7), so a whole file is read as
    // written.
    const std::string text = over == "{}" ? std::string(base) : merged_text(base, over);
    auto config = read_config(text);
    if (!config) return "<does not read> " + config.error().with_path() + "\n" + text;
    auto r = validate_app_config(*config);
    return r ? std::string("<passes>") : r.error().message;
}

}  // namespace kelm::config::validate_testing

namespace kelm::config::validate_testing {

struct Row {
    std::string_view what;
    std::string_view over;      // YAML merged into the base
    std::string_view expected;  // "<passes>" or the exact message
};

template <std::size_t N>
void expect_rows(const Row (&rows)[N], std::string_view base = kBase) {
    for (const auto& row : rows) {
        EXPECT_EQ(outcome(row.over, base), row.expected) << row.what << "\n" << row.over;
    }
}

}  // namespace kelm::config::validate_testing

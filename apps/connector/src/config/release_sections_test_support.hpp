// Test support: reads records from small YAML texts as the configuration
// loader hands section values to their readers, and a stand-in for the
// top-level record that holds only the environment, variables, versions,
// git, promotion and packages sections with their top-level rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The record readers instantiate with the complete JSON value type.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/environment_config.hpp"
#include "config/promotion_config.hpp"
#include "core/record.hpp"
#include "core/yaml_document.hpp"
#include "core/yaml_source.hpp"

namespace kelm::config::release_testing {

template <class T>
Result<T> read_yaml(std::string_view text) {
    auto doc = core::parse_yaml_document(text);
    if (!doc) return fail(std::move(doc.error()));
    core::YamlSource src(*doc);
    return core::read<T>(src);
}

// YAML messages end with the position of the value; tables compare the rest.
inline std::string without_position(std::string message) {
    const auto at = message.rfind(" at line ");
    if (at != std::string::npos) message.erase(at);
    return message;
}

// The reading error with its path in front and without its position, or a
// marker when reading worked.
template <class T>
std::string yaml_error(std::string_view text) {
    auto r = read_yaml<T>(text);
    if (r) return "<read without error>";
    return without_position(r.error().with_path());
}

template <class T>
T yaml_value(std::string_view text) {
    auto r = read_yaml<T>(text);
    if (!r) {
        ADD_FAILURE() << text << ": " << r.error().with_path();
        return T{};
    }
    return std::move(*r);
}

struct ReleaseSections {
    std::optional<EnvironmentConfig> environment;
    Vars vars;
    VersionsConfig versions;
    PromotionConfig promotion;
    GitConfig git;
    PackagesConfig packages;
};

}  // namespace kelm::config::release_testing

namespace kelm::core {

template <>
struct RecordInfo<config::release_testing::ReleaseSections> {
    using C = config::release_testing::ReleaseSections;
    static constexpr std::string_view name = "AppConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields =
        std::tuple{field("environment", &C::environment), field("vars", &C::vars), field("versions", &C::versions),
                   field("promotion", &C::promotion),     field("git", &C::git),   field("packages", &C::packages)};
};

}  // namespace kelm::core

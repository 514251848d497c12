// Test support: reads records from small YAML texts as the configuration
// loader hands section values to their readers, and a stand-in for the
// top-level record that holds only the environment, variables, versions,
// git, promotion and packages sections with their top-level rules.
#pragma once

#include "core/core_test_support.hpp"

#include <optional>
#include <string>
#include <string_view>

// The record readers instantiate with the complete JSON value type.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/record.hpp"
#include "core/yaml_document.hpp"
#include "core/yaml_source.hpp"
#include "release/environment_settings.hpp"
#include "release/promotion_settings.hpp"

namespace kelm::release::release_testing {

using core::test_support::read_yaml;
using core::test_support::without_position;
using core::test_support::yaml_value;

// These tables pin the wording, not the position.
template <class T>
std::string yaml_error(std::string_view text) {
    return core::test_support::yaml_error_without_position<T>(text);
}

struct ReleaseSections {
    std::optional<EnvironmentConfig> environment;
    Vars vars;
    VersionsConfig versions;
    PromotionConfig promotion;
    GitConfig git;
    PackagesConfig packages;
};

}  // namespace kelm::release::release_testing

namespace kelm::core {

template <>
struct RecordInfo<release::release_testing::ReleaseSections> {
    using C = release::release_testing::ReleaseSections;
    static constexpr std::string_view name = "AppConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields =
        FieldList{field("environment", &C::environment), field("vars", &C::vars), field("versions", &C::versions),
                   field("promotion", &C::promotion),     field("git", &C::git),   field("packages", &C::packages)};
};

}  // namespace kelm::core

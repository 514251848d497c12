// The instance's place in a release process: the environment it serves and
// whether that environment is protected, how many flow versions are kept,
// and automatic git commits of the exported layout after each deploy. The
// instance variables (`vars`) are a plain map of name to text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/record_field.hpp"

namespace kelm::release {

// Present only when the section is written as a mapping; without it the
// instance has no environment and is unprotected.
struct EnvironmentConfig {
    // Short name (dev, staging, prod); an empty name is refused by validation.
    std::string name;
    // A #hex colour or a plain colour name; none picks one from the name.
    std::optional<std::string> color;
    // Key `protected`: direct deploys refused, changes only by rollback or an
    // approved promotion.
    bool protected_ = false;
    bool operator==(const EnvironmentConfig&) const = default;
};

// `${var:NAME}` values of this instance, ordered by name.
using Vars = std::map<std::string, std::string>;

struct VersionsConfig {
    // Newest flow versions to retain; none keeps every version.
    std::optional<std::uint64_t> keep;
    bool operator==(const VersionsConfig&) const = default;
};

struct GitConfig {
    bool auto_commit = false;
    // Local repository the exported layout is committed to.
    std::optional<std::string> repo;
    bool operator==(const GitConfig&) const = default;
};

}  // namespace kelm::release

namespace kelm::core {

template <>
struct RecordInfo<release::EnvironmentConfig> {
    using C = release::EnvironmentConfig;
    static constexpr std::string_view name = "EnvironmentConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields =
        FieldList{field("name", &C::name), field("color", &C::color), field("protected", &C::protected_)};
};

template <>
struct RecordInfo<release::VersionsConfig> {
    static constexpr std::string_view name = "VersionsConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{field("keep", &release::VersionsConfig::keep)};
};

template <>
struct RecordInfo<release::GitConfig> {
    using C = release::GitConfig;
    static constexpr std::string_view name = "GitConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{field("auto_commit", &C::auto_commit), field("repo", &C::repo)};
};

}  // namespace kelm::core

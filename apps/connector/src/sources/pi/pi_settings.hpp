// Settings of the PI Web API sub-section (`adapters.pi`). This build has no
// PI adapter: the section is read and kept so that a file written for a
// build with one still loads, and only an enabled section is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/record.hpp"

namespace kelm::sources::pi {

struct PiAuthBasic {
    std::string username;
    std::string password;
    bool operator==(const PiAuthBasic&) const = default;
};

struct PiAuthEntra {
    std::string token_url;
    std::string client_id;
    std::string client_secret;
    std::optional<std::string> scope;
    bool operator==(const PiAuthEntra&) const = default;
};

struct PiAuthBearer {
    std::string token;
    bool operator==(const PiAuthBearer&) const = default;
};

struct PiAuthWindows {
    bool operator==(const PiAuthWindows&) const = default;
};

// How the PI Web API is authenticated, tagged by the key `mode`.
using PiAuth = std::variant<PiAuthBasic, PiAuthEntra, PiAuthBearer, PiAuthWindows>;

struct PiPoint {
    std::string id;
    std::string machine;
    std::optional<std::string> web_id;
    std::optional<std::string> path;
    std::optional<std::string> unit;
    std::string policy = "recorded";
    bool operator==(const PiPoint&) const = default;
};

struct PiAdapterConfig {
    bool enabled = false;
    std::string base_url;
    PiAuth auth;
    std::vector<PiPoint> points;
    std::uint64_t interval_ms = 5000;
    bool operator==(const PiAdapterConfig&) const = default;
};

}  // namespace kelm::sources::pi

namespace kelm::core {

template <>
struct RecordInfo<sources::pi::PiAuthBasic> {
    using R = sources::pi::PiAuthBasic;
    static constexpr std::string_view name = "Basic";
    static inline const auto fields = FieldList{
        field("username", &R::username).required(),
        field("password", &R::password).required(),
    };
};

template <>
struct RecordInfo<sources::pi::PiAuthEntra> {
    using R = sources::pi::PiAuthEntra;
    static constexpr std::string_view name = "Entra";
    static inline const auto fields = FieldList{
        field("token_url", &R::token_url).required(),
        field("client_id", &R::client_id).required(),
        field("client_secret", &R::client_secret).required(),
        field("scope", &R::scope),
    };
};

template <>
struct RecordInfo<sources::pi::PiAuthBearer> {
    using R = sources::pi::PiAuthBearer;
    static constexpr std::string_view name = "Bearer";
    static inline const auto fields = FieldList{field("token", &R::token).required()};
};

template <>
struct RecordInfo<sources::pi::PiAuthWindows> {
    static constexpr std::string_view name = "Windows";
    static inline const auto fields = FieldList{};
};

template <>
struct ChoiceInfo<sources::pi::PiAuth> {
    static constexpr std::string_view name = "PiAuth";
    static constexpr std::string_view tag = "mode";
    static inline const auto alternatives = std::tuple{
        alternative<sources::pi::PiAuthBasic>("basic"), alternative<sources::pi::PiAuthEntra>("entra"),
        alternative<sources::pi::PiAuthBearer>("bearer"), alternative<sources::pi::PiAuthWindows>("windows")};
};

template <>
struct RecordInfo<sources::pi::PiPoint> {
    using R = sources::pi::PiPoint;
    static constexpr std::string_view name = "PiPoint";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{
        field("id", &R::id),     field("machine", &R::machine), field("web_id", &R::web_id),
        field("path", &R::path), field("unit", &R::unit),       field("policy", &R::policy),
    };
};

template <>
struct RecordInfo<sources::pi::PiAdapterConfig> {
    using R = sources::pi::PiAdapterConfig;
    static constexpr std::string_view name = "PiAdapterConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{
        field("enabled", &R::enabled), field("base_url", &R::base_url),       field("auth", &R::auth),
        field("points", &R::points),   field("interval_ms", &R::interval_ms),
    };
};

extern template Result<sources::pi::PiAdapterConfig> read_value<sources::pi::PiAdapterConfig>(ValueSource&, NullPolicy);
extern template void write_value<sources::pi::PiAdapterConfig>(JsonWriter&, const sources::pi::PiAdapterConfig&);

}  // namespace kelm::core

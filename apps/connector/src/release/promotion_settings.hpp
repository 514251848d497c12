// Signed exchange with other parties: how this instance sends flow versions
// to other instances and whose promotions it accepts (`promotion`), and where
// installable packages come from and whose signatures are trusted
// (`packages`).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record_field.hpp"
#include "iam/role.hpp"

namespace kelm::release {

// An instance whose promotion bundles this instance accepts.
struct TrustedSource {
    std::string name;
    // Ed25519 public key, 32 raw bytes in base64 (standard or URL-safe,
    // padding optional); decoded by validation.
    std::string public_key;
    bool operator==(const TrustedSource&) const = default;
};

// An instance this instance can promote to.
struct PromotionTarget {
    std::string name;
    // Base URL; bundles are posted to `/api/promotions` under it.
    std::string url;
    // API token of the target (editor role or above); never shown.
    std::optional<std::string> token;
    // The target's environment name, as a label.
    std::optional<std::string> environment;
    bool operator==(const PromotionTarget&) const = default;
};

struct PromotionConfig {
    // Name bundles are signed under; none falls back to `connector.name`.
    std::optional<std::string> name;
    // PKCS#8 Ed25519 signing key; none means `promotion.key` in the data
    // directory.
    std::optional<std::string> key_file;
    std::vector<TrustedSource> trusted_sources;
    std::vector<PromotionTarget> targets;
    // Lowest role that decides incoming promotions, as written; validation
    // reads it as a role name and accepts admin or editor only.
    std::string approver_role = "admin";

    // `approver_role` read as a role name (trimmed, ASCII case folded); none
    // when it names no role.
    std::optional<iam::Role> approver() const;

    bool operator==(const PromotionConfig&) const = default;
};

// A package publisher trusted beside the built-in one.
struct TrustedPublisher {
    std::string id;
    // Ed25519 public key, 32 raw bytes in standard padded base64.
    std::string public_key;
    bool operator==(const TrustedPublisher&) const = default;
};

// The maker's package catalogue, used when `catalogue_url` is not written.
inline constexpr std::string_view kDefaultCatalogueUrl = "https://catalogue.kelmco.com/api/packages";

struct PackagesConfig {
    // Admit unsigned packages or unknown signers, with a warning; a signature
    // that does not match the contents is refused regardless.
    bool allow_unsigned = false;
    // Empty: no catalogue, packages install from files only.
    std::string catalogue_url = std::string(kDefaultCatalogueUrl);
    std::vector<TrustedPublisher> trusted_publishers;
    bool operator==(const PackagesConfig&) const = default;
};

}  // namespace kelm::release

namespace kelm::core {

template <>
struct RecordInfo<release::TrustedSource> {
    using C = release::TrustedSource;
    static constexpr std::string_view name = "TrustedSource";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields =
        FieldList{field("name", &C::name).required(), field("public_key", &C::public_key).required()};
};

template <>
struct RecordInfo<release::PromotionTarget> {
    using C = release::PromotionTarget;
    static constexpr std::string_view name = "PromotionTarget";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{field("name", &C::name).required(), field("url", &C::url).required(),
                                                 field("token", &C::token), field("environment", &C::environment)};
};

template <>
struct RecordInfo<release::PromotionConfig> {
    using C = release::PromotionConfig;
    static constexpr std::string_view name = "PromotionConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{
        field("name", &C::name), field("key_file", &C::key_file), field("trusted_sources", &C::trusted_sources),
        field("targets", &C::targets), field("approver_role", &C::approver_role)};
};

template <>
struct RecordInfo<release::TrustedPublisher> {
    using C = release::TrustedPublisher;
    static constexpr std::string_view name = "TrustedPublisher";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields =
        FieldList{field("id", &C::id).required(), field("public_key", &C::public_key).required()};
};

template <>
struct RecordInfo<release::PackagesConfig> {
    using C = release::PackagesConfig;
    static constexpr std::string_view name = "PackagesConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields =
        FieldList{field("allow_unsigned", &C::allow_unsigned), field("catalogue_url", &C::catalogue_url),
                   field("trusted_publishers", &C::trusted_publishers)};
};

}  // namespace kelm::core

// Settings of the providers behind `${secret:name}` references: the local
// encrypted store in the data directory and, optionally, a Vault (or
// OpenBao) key-value store. Read as written; SecretProviders::from_config
// checks them and builds the provider set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record.hpp"

namespace kelm::secrets {

struct VaultConfig {
    // Required in substance: from_config refuses an empty or blank address.
    std::string addr;
    std::optional<std::string> namespace_;  // key `namespace`
    std::string mount = "secret";
    std::optional<std::string> prefix;
    std::optional<std::string> token;
    std::optional<std::string> token_file;
    std::optional<std::string> role_id;
    std::optional<std::string> secret_id;
    std::string approle_mount = "approle";
    std::optional<std::string> ca_cert;
    std::uint64_t timeout_secs = 10;
    bool operator==(const VaultConfig&) const = default;
};

struct SecretsConfig {
    // None: 300 seconds.
    std::optional<std::uint64_t> cache_ttl_secs;
    // Empty: local, then vault.
    std::vector<std::string> order;
    std::optional<VaultConfig> vault;
    bool operator==(const SecretsConfig&) const = default;
};

}  // namespace kelm::secrets

namespace kelm::core {

template <>
struct RecordInfo<secrets::VaultConfig> {
    using R = secrets::VaultConfig;
    static constexpr std::string_view name = "VaultConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{field("addr", &R::addr),
                                                 field("namespace", &R::namespace_),
                                                 field("mount", &R::mount),
                                                 field("prefix", &R::prefix),
                                                 field("token", &R::token),
                                                 field("token_file", &R::token_file),
                                                 field("role_id", &R::role_id),
                                                 field("secret_id", &R::secret_id),
                                                 field("approle_mount", &R::approle_mount),
                                                 field("ca_cert", &R::ca_cert),
                                                 field("timeout_secs", &R::timeout_secs)};
};

template <>
struct RecordInfo<secrets::SecretsConfig> {
    using R = secrets::SecretsConfig;
    static constexpr std::string_view name = "SecretsConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields =
        FieldList{field("cache_ttl_secs", &R::cache_ttl_secs), field("order", &R::order), field("vault", &R::vault)};
};

}  // namespace kelm::core

// The `ha` section: active-standby mode, where two instances share one lease
// (a NATS key-value entry or a PostgreSQL advisory lock) so that only one of
// them is active.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/record.hpp"

namespace kelm::ha {

// Where the lease lives; `auto` picks NATS when that section is enabled,
// else PostgreSQL.
enum class HaBackend : std::uint8_t { auto_select, nats, postgres };

// The lease store an enabled section ends up with.
enum class LeaseBackend : std::uint8_t { nats, postgres };

// The sections of the rest of the configuration that can hold the lease.
struct LeaseStores {
    bool nats = false;      // `nats` is enabled
    bool postgres = false;  // `postgres` is enabled with a url
};

// The ASCII text "KELMLOOM" read as a big-endian 64-bit integer.
inline constexpr std::int64_t kDefaultPostgresLockKey = 0x4B454C4D4C4F4F4D;

struct HaConfig {
    bool enabled = false;
    // None: start-up names the node after the host.
    std::optional<std::string> node_id;
    HaBackend backend = HaBackend::auto_select;
    std::uint64_t lease_ttl_secs = 15;
    // None: derived from the lease lifetime, see effective_renew_secs.
    std::optional<std::uint64_t> renew_secs;
    std::string bucket = "kelm_loom_ha";
    std::string key = "leader";
    std::int64_t postgres_lock_key = kDefaultPostgresLockKey;
    bool operator==(const HaConfig&) const = default;

    // `renew_secs` when given, else a third of the lease lifetime (whole
    // seconds), never below 1.
    std::uint64_t effective_renew_secs() const;
    // The two as the lease keeps time, held to a century (a longer count
    // wraps where it is added to a clock or made finer), the renewal still
    // below the fencing point at three quarters of the lifetime.
    std::chrono::seconds lease_ttl() const;
    std::chrono::seconds renew_interval() const;

    // Success when the section is off; otherwise the first timing, name or
    // lease-store problem of the section.
    Result<void> validate(LeaseStores stores) const;
    // The lease store of an enabled section, from `backend` and the stores
    // on offer.
    Result<LeaseBackend> check_backend(LeaseStores stores) const;
};

}  // namespace kelm::ha

namespace kelm::core {

template <>
struct EnumInfo<ha::HaBackend> {
    static constexpr std::string_view name = "HaBackend";
    static constexpr std::array words = {word(ha::HaBackend::auto_select, "auto"), word(ha::HaBackend::nats, "nats"),
                                         word(ha::HaBackend::postgres, "postgres")};
};

template <>
struct RecordInfo<ha::HaConfig> {
    using C = ha::HaConfig;
    static constexpr std::string_view name = "HaConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{field("enabled", &C::enabled),
                                                 field("node_id", &C::node_id),
                                                 field("backend", &C::backend),
                                                 field("lease_ttl_secs", &C::lease_ttl_secs),
                                                 field("renew_secs", &C::renew_secs),
                                                 field("bucket", &C::bucket),
                                                 field("key", &C::key),
                                                 field("postgres_lock_key", &C::postgres_lock_key)};
};

}  // namespace kelm::core

// The `finance` section: reconciliation exception cases and their daily
// digest, the approvals sweep, and the go-live sign-off that guards
// switching a posting mode to live.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/record.hpp"

namespace kelm::finance {

struct DigestConfig {
    bool enabled = true;
    std::string time = "08:00";           // local "HH:MM", 24-hour clock
    std::optional<std::string> timezone;  // none or blank: UTC
    bool weekdays_only = false;
    bool operator==(const DigestConfig&) const = default;
};

struct CasesConfig {
    bool auto_clear = true;
    DigestConfig digest;
    bool operator==(const CasesConfig&) const = default;
};

struct ApprovalsConfig {
    std::uint64_t sweep_secs = 5;
    std::uint32_t max_resume_attempts = 5;
    bool operator==(const ApprovalsConfig&) const = default;
};

struct GoLiveConfig {
    // A role name, kept as written: trimming, case folding and the check
    // that it names a role able to approve happen after loading.
    std::string approver_role = "admin";
    std::vector<std::string> approver_users;
    std::uint64_t ttl_hours = 72;
    bool operator==(const GoLiveConfig&) const = default;
};

struct FinanceConfig {
    CasesConfig cases;
    ApprovalsConfig approvals;
    GoLiveConfig go_live;
    bool operator==(const FinanceConfig&) const = default;
};

}  // namespace kelm::finance

namespace kelm::core {

template <>
struct RecordInfo<finance::DigestConfig> {
    using R = finance::DigestConfig;
    static constexpr std::string_view name = "DigestConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields =
        FieldList{field("enabled", &R::enabled), field("time", &R::time), field("timezone", &R::timezone),
                   field("weekdays_only", &R::weekdays_only)};
};

template <>
struct RecordInfo<finance::CasesConfig> {
    using R = finance::CasesConfig;
    static constexpr std::string_view name = "CasesConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{field("auto_clear", &R::auto_clear), field("digest", &R::digest)};
};

template <>
struct RecordInfo<finance::ApprovalsConfig> {
    using R = finance::ApprovalsConfig;
    static constexpr std::string_view name = "ApprovalsConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields =
        FieldList{field("sweep_secs", &R::sweep_secs), field("max_resume_attempts", &R::max_resume_attempts)};
};

template <>
struct RecordInfo<finance::GoLiveConfig> {
    using R = finance::GoLiveConfig;
    static constexpr std::string_view name = "GoLiveConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields =
        FieldList{field("approver_role", &R::approver_role), field("approver_users", &R::approver_users),
                   field("ttl_hours", &R::ttl_hours)};
};

template <>
struct RecordInfo<finance::FinanceConfig> {
    using R = finance::FinanceConfig;
    static constexpr std::string_view name = "FinanceConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields =
        FieldList{field("cases", &R::cases), field("approvals", &R::approvals), field("go_live", &R::go_live)};
};

}  // namespace kelm::core

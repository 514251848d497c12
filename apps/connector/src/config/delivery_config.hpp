// Settings that shape the push delivery: the durable queue, batching, the
// replay of stored history, thinning of the push path (deadband and
// aggregation) and periodic health reports. Each is optional in `connector`.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "config/overflow_policy.hpp"
#include "core/record.hpp"

namespace kelm::config {

// `enabled` is marked required in the field list below, so a section has to state it; the false
// here is what code gets when it builds the struct itself. The other members fall back to their
// initialisers.
struct PushQueueConfig {
    bool enabled = false;
    std::uint64_t max_quota_mb = 500;
    OverflowPolicy on_full = OverflowPolicy::EvictOldest;
    // Defaulted comparison covers the members in declaration order, so a member added later takes
    // part without a change here.
    bool operator==(const PushQueueConfig&) const = default;
};

struct BatchPushConfig {
    bool enabled = false;
    // None means "hmac"; any text is kept, validation narrows it.
    std::optional<std::string> format;
    // None means `connector.push_endpoint`.
    std::optional<std::string> endpoint;
    // Unset and an empty string are different values here, and reading keeps them apart.
    std::optional<std::string> api_token;
    // With neither limit given, the settings are 100 records and 5 seconds.
    std::uint64_t max_records = 100;
    std::uint64_t flush_interval_secs = 5;
    bool operator==(const BatchPushConfig&) const = default;
};

// No member is required: an empty mapping gives a window with both ends unset, no device id and a
// rate of 1000 records per second.
struct BackfillConfig {
    // Kept as written; the loader trims, checks and normalises the window.
    std::optional<std::string> start;
    std::optional<std::string> end;
    std::uint64_t max_records_per_sec = 1000;
    std::optional<std::string> device_id;
    bool operator==(const BackfillConfig&) const = default;
};

// Unset is distinct from 0 for both limits. The record itself accepts one, both or neither, so
// code using it has to handle all four combinations.
struct DeadbandRule {
    std::optional<double> abs;
    std::optional<double> pct;
    bool operator==(const DeadbandRule&) const = default;
};

struct DeadbandConfig {
    std::optional<double> abs;
    std::optional<double> pct;
    // Keyed by tag, with each value a record of its own. std::map iterates in key order, so going
    // through the rules does not depend on the order in the file.
    std::map<std::string, DeadbandRule> per_tag;
    bool operator==(const DeadbandConfig&) const = default;
};

// What the push path carries when aggregation is on.
enum class AggregationMode : std::uint8_t { raw, agg, both };

// Giving only `interval_secs: 10` leaves the mode at raw; agg or both has to be asked for.
struct AggregationConfig {
    std::uint64_t interval_secs = 60;
    AggregationMode mode = AggregationMode::raw;
    bool operator==(const AggregationConfig&) const = default;
};

// Applied to the push path only; the live hub and local history keep every
// reading.
struct PreProcessConfig {
    // Both parts are independent optionals, so one can be set without the other, and an unset part
    // differs from one present with its defaults.
    std::optional<DeadbandConfig> deadband;
    std::optional<AggregationConfig> aggregation;
    bool operator==(const PreProcessConfig&) const = default;
};

// Two members are required, `enabled` and `endpoint`, so even `{enabled: false}` has to come with
// an endpoint.
struct HealthReportConfig {
    bool enabled = false;
    std::string endpoint;
    std::optional<std::string> bearer_token;
    std::uint64_t interval_secs = 60;
    bool operator==(const HealthReportConfig&) const = default;
};

}  // namespace kelm::config

namespace kelm::core {

// The specialisations tie config keys to struct members. Inner records come before the ones that
// hold them, DeadbandRule before DeadbandConfig, because a specialisation must be declared before
// something instantiates it.
template <>
struct RecordInfo<config::PushQueueConfig> {
    using C = config::PushQueueConfig;
    // Reading errors quote a record's name, in the form `expected struct HaConfig`, so changing it
    // changes messages that tests compare.
    static constexpr std::string_view name = "PushQueueConfig";
    static constexpr auto null_policy = NullPolicy::config;
    // `static inline` lets the header define the list in several translation units as one object.
    // A new struct member also needs an entry here, or its key is not known to the reader.
    static inline const auto fields =
        std::tuple{field("enabled", &C::enabled).required(), field("max_quota_mb", &C::max_quota_mb),
                   field("on_full", &C::on_full)};
};

template <>
struct RecordInfo<config::BatchPushConfig> {
    using C = config::BatchPushConfig;
    static constexpr std::string_view name = "BatchPushConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields =
        std::tuple{field("enabled", &C::enabled).required(), field("format", &C::format),
                   field("endpoint", &C::endpoint),          field("api_token", &C::api_token),
                   field("max_records", &C::max_records),    field("flush_interval_secs", &C::flush_interval_secs)};
};

template <>
struct RecordInfo<config::BackfillConfig> {
    using C = config::BackfillConfig;
    static constexpr std::string_view name = "BackfillConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields =
        std::tuple{field("start", &C::start), field("end", &C::end),
                   field("max_records_per_sec", &C::max_records_per_sec), field("device_id", &C::device_id)};
};

template <>
struct RecordInfo<config::DeadbandRule> {
    using C = config::DeadbandRule;
    static constexpr std::string_view name = "DeadbandRule";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = std::tuple{field("abs", &C::abs), field("pct", &C::pct)};
};

// The values under `per_tag` are read with the DeadbandRule record above, so its keys `abs` and
// `pct` apply there too.
template <>
struct RecordInfo<config::DeadbandConfig> {
    using C = config::DeadbandConfig;
    static constexpr std::string_view name = "DeadbandConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields =
        std::tuple{field("abs", &C::abs), field("pct", &C::pct), field("per_tag", &C::per_tag)};
};

// The words are the spellings used in the config text and must stay stable even if an enumerator
// is renamed. A new mode needs its own entry.
template <>
struct EnumInfo<config::AggregationMode> {
    static constexpr std::string_view name = "AggregationMode";
    static constexpr std::array words = {word(config::AggregationMode::raw, "raw"),
                                         word(config::AggregationMode::agg, "agg"),
                                         word(config::AggregationMode::both, "both")};
};

template <>
struct RecordInfo<config::AggregationConfig> {
    using C = config::AggregationConfig;
    static constexpr std::string_view name = "AggregationConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = std::tuple{field("interval_secs", &C::interval_secs), field("mode", &C::mode)};
};

// Deadband and aggregation are nested records, read through their own specialisations above.
template <>
struct RecordInfo<config::PreProcessConfig> {
    using C = config::PreProcessConfig;
    static constexpr std::string_view name = "PreProcessConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields =
        std::tuple{field("deadband", &C::deadband), field("aggregation", &C::aggregation)};
};

template <>
struct RecordInfo<config::HealthReportConfig> {
    using C = config::HealthReportConfig;
    static constexpr std::string_view name = "HealthReportConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields =
        std::tuple{field("enabled", &C::enabled).required(), field("endpoint", &C::endpoint).required(),
                   field("bearer_token", &C::bearer_token), field("interval_secs", &C::interval_secs)};
};

}  // namespace kelm::core

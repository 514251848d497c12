// Settings of the push sink that shape its delivery: the durable queue,
// batching, the replay of stored history, thinning of the push path (deadband
// and aggregation) and periodic health reports. Each is optional in
// `connector`, which also holds the push target and its signing secret.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/record.hpp"
#include "flow/sinks/overflow_policy.hpp"

namespace kelm::sinks::push {

// Reading and writing go by the field list in the matching `RecordInfo` below, so a field added
// here must be listed there as well to be read or written.
struct PushQueueConfig {
    // This default serves only objects built in code: the field list marks the key as required, so
    // a configuration without it is refused.
    bool enabled = false;
    // A configured 0 is kept as 0; it does not bring back the default.
    std::uint64_t max_quota_mb = 500;
    OverflowPolicy on_full = OverflowPolicy::EvictOldest;
    bool operator==(const PushQueueConfig&) const = default;
};

struct BatchPushConfig {
    bool enabled = false;
    // None means "hmac"; any text is kept, validation narrows it.
    std::optional<std::string> format;
    // None means `connector.push_endpoint`.
    std::optional<std::string> endpoint;
    std::optional<std::string> api_token;
    // This and the flush interval accept 0 as written, while a negative number is refused because
    // it does not fit a u64.
    std::uint64_t max_records = 100;
    std::uint64_t flush_interval_secs = 5;
    bool operator==(const BatchPushConfig&) const = default;
};

struct BackfillConfig {
    // Kept as written; the loader trims, checks and normalises the window.
    std::optional<std::string> start;
    // Either end may be given without the other, and reading does not compare the two.
    std::optional<std::string> end;
    std::uint64_t max_records_per_sec = 1000;
    std::optional<std::string> device_id;
    bool operator==(const BackfillConfig&) const = default;
};

// An unset threshold means that the tag inherits the one in `DeadbandConfig`; that is why both are
// optionals and not plain numbers with 0 as a marker.
struct DeadbandRule {
    std::optional<double> abs;
    std::optional<double> pct;
    bool operator==(const DeadbandRule&) const = default;
};

// With nothing set, `rule_for` returns an empty rule for each tag. A tag can replace a default
// threshold but cannot switch it off by leaving it out or writing null, since unset means inherit.
struct DeadbandConfig {
    // Reading does not check the sign: -0.5 arrives here as -0.5.
    std::optional<double> abs;
    std::optional<double> pct;
    // `std::less<>` allows lookup by `string_view`. The map is sorted by tag, so the written JSON
    // lists tags in that order and not in the order of the configuration.
    std::map<std::string, DeadbandRule, std::less<>> per_tag;
    // Unset and 0 compare as different, in the defaults and in the per-tag rules alike.
    bool operator==(const DeadbandConfig&) const = default;

    // The thresholds of one tag: its own where `per_tag` sets them, the
    // defaults otherwise.
    DeadbandRule rule_for(std::string_view tag) const;
};

// What the push path carries when aggregation is on.
enum class AggregationMode : std::uint8_t { raw, agg, both };

// An empty mapping in the configuration gives exactly these defaults, an interval of 60 and mode
// `raw`.
struct AggregationConfig {
    std::uint64_t interval_secs = 60;
    AggregationMode mode = AggregationMode::raw;
    bool operator==(const AggregationConfig&) const = default;
};

// Applied to the push path only; the live hub and local history keep every
// reading.
struct PreProcessConfig {
    // Null or a missing key leaves this unset and it is then not written out, whereas a present
    // deadband is written even if it holds no threshold.
    std::optional<DeadbandConfig> deadband;
    // Unset is not the same as present with defaults: `aggregation: {}` yields a value whose mode
    // is `raw`.
    std::optional<AggregationConfig> aggregation;
    bool operator==(const PreProcessConfig&) const = default;
};

struct HealthReportConfig {
    bool enabled = false;
    // Not an optional, so null is refused, but an empty string is accepted by the reader. The key
    // is required even when `enabled` is false.
    std::string endpoint;
    std::optional<std::string> bearer_token;
    std::uint64_t interval_secs = 60;
    bool operator==(const HealthReportConfig&) const = default;
};

}  // namespace kelm::sinks::push

namespace kelm::core {

// An explicit specialisation has to be declared before any use that would instantiate the general
// template, so these come ahead of the reader and writer declarations at the end.
template <>
struct RecordInfo<sinks::push::PushQueueConfig> {
    using C = sinks::push::PushQueueConfig;
    static constexpr std::string_view name = "PushQueueConfig";
    static constexpr auto null_policy = NullPolicy::config;
    // `inline` lets this header be included in many source files while they share one object. The
    // order of the list is also the order of keys in the written JSON.
    static inline const auto fields =
        FieldList{field("enabled", &C::enabled).required(), field("max_quota_mb", &C::max_quota_mb),
                   field("on_full", &C::on_full)};
};

template <>
struct RecordInfo<sinks::push::BatchPushConfig> {
    using C = sinks::push::BatchPushConfig;
    static constexpr std::string_view name = "BatchPushConfig";
    static constexpr auto null_policy = NullPolicy::config;
    // Only `enabled` must be present. The three optional strings are left out of the JSON when
    // unset, while the two numbers are written even at their defaults.
    static inline const auto fields =
        FieldList{field("enabled", &C::enabled).required(), field("format", &C::format),
                   field("endpoint", &C::endpoint),          field("api_token", &C::api_token),
                   field("max_records", &C::max_records),    field("flush_interval_secs", &C::flush_interval_secs)};
};

template <>
struct RecordInfo<sinks::push::BackfillConfig> {
    using C = sinks::push::BackfillConfig;
    static constexpr std::string_view name = "BackfillConfig";
    static constexpr auto null_policy = NullPolicy::config;
    // Nothing is required here, so both `{}` and `~` read as a record with its defaults.
    static inline const auto fields =
        FieldList{field("start", &C::start), field("end", &C::end),
                   field("max_records_per_sec", &C::max_records_per_sec), field("device_id", &C::device_id)};
};

template <>
struct RecordInfo<sinks::push::DeadbandRule> {
    using C = sinks::push::DeadbandRule;
    // The name shows up in type errors, such as "expected struct DeadbandRule" when a tag is given
    // the bare number 5.
    static constexpr std::string_view name = "DeadbandRule";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{field("abs", &C::abs), field("pct", &C::pct)};
};

template <>
struct RecordInfo<sinks::push::DeadbandConfig> {
    using C = sinks::push::DeadbandConfig;
    static constexpr std::string_view name = "DeadbandConfig";
    static constexpr auto null_policy = NullPolicy::config;
    // `per_tag` may be null, which reads as an empty map; an empty map is still written, as `{}`.
    static inline const auto fields =
        FieldList{field("abs", &C::abs), field("pct", &C::pct), field("per_tag", &C::per_tag)};
};

template <>
struct EnumInfo<sinks::push::AggregationMode> {
    static constexpr std::string_view name = "AggregationMode";
    // Words match exactly, so `Raw` is refused. Their order here is the order in which the error
    // message offers them.
    static constexpr std::array words = {word(sinks::push::AggregationMode::raw, "raw"),
                                         word(sinks::push::AggregationMode::agg, "agg"),
                                         word(sinks::push::AggregationMode::both, "both")};
};

template <>
struct RecordInfo<sinks::push::AggregationConfig> {
    using C = sinks::push::AggregationConfig;
    static constexpr std::string_view name = "AggregationConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{field("interval_secs", &C::interval_secs), field("mode", &C::mode)};
};

template <>
struct RecordInfo<sinks::push::PreProcessConfig> {
    using C = sinks::push::PreProcessConfig;
    static constexpr std::string_view name = "PreProcessConfig";
    static constexpr auto null_policy = NullPolicy::config;
    // The nested records are read through their own `RecordInfo`, and errors carry the path down
    // to the value, for example `deadband.per_tag.t.abs`.
    static inline const auto fields =
        FieldList{field("deadband", &C::deadband), field("aggregation", &C::aggregation)};
};

template <>
struct RecordInfo<sinks::push::HealthReportConfig> {
    using C = sinks::push::HealthReportConfig;
    static constexpr std::string_view name = "HealthReportConfig";
    static constexpr auto null_policy = NullPolicy::config;
    // When both required keys are missing, the error names `enabled`, the first in this list.
    static inline const auto fields =
        FieldList{field("enabled", &C::enabled).required(), field("endpoint", &C::endpoint).required(),
                   field("bearer_token", &C::bearer_token), field("interval_secs", &C::interval_secs)};
};

// Each extern declaration here relies on a matching instantiation in push_settings.cpp; without
// it, code that uses the function may fail to link. A new record that follows this pattern needs
// its reader and writer in both places.
extern template Result<sinks::push::PushQueueConfig> read_value<sinks::push::PushQueueConfig>(ValueSource&, NullPolicy);
extern template void write_value<sinks::push::PushQueueConfig>(JsonWriter&, const sinks::push::PushQueueConfig&);
extern template Result<sinks::push::BatchPushConfig> read_value<sinks::push::BatchPushConfig>(ValueSource&, NullPolicy);
extern template void write_value<sinks::push::BatchPushConfig>(JsonWriter&, const sinks::push::BatchPushConfig&);
extern template Result<sinks::push::BackfillConfig> read_value<sinks::push::BackfillConfig>(ValueSource&, NullPolicy);
extern template void write_value<sinks::push::BackfillConfig>(JsonWriter&, const sinks::push::BackfillConfig&);
// The deadband and aggregation records have no declarations of their own here, as they are read
// and written as parts of this one.
extern template Result<sinks::push::PreProcessConfig> read_value<sinks::push::PreProcessConfig>(ValueSource&,
                                                                                                NullPolicy);
extern template void write_value<sinks::push::PreProcessConfig>(JsonWriter&, const sinks::push::PreProcessConfig&);
extern template Result<sinks::push::HealthReportConfig> read_value<sinks::push::HealthReportConfig>(ValueSource&,
                                                                                                    NullPolicy);
extern template void write_value<sinks::push::HealthReportConfig>(JsonWriter&, const sinks::push::HealthReportConfig&);

}  // namespace kelm::core

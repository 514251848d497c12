// The `insight.siem` key: export of the audit, alert and log streams to SIEM
// systems through any number of sinks, each with its own queue, batching
// and retry. A sink entry takes `name` and `sources` itself and hands every
// other key, in document order, to the sink-kind reader.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/record.hpp"

namespace kelm::config {

enum class SiemSinkKind : std::uint8_t { syslog, splunk_hec, elastic, webhook };

// The settings of one sink kind, kept as written until that kind's own
// record is declared: the members other than `kind`, by key.
template <SiemSinkKind K>
struct KeptSiemSink {
    std::map<std::string, nlohmann::json> members;
    bool operator==(const KeptSiemSink&) const = default;
};

// Tagged by `kind`.
using SiemSinkConfig = std::variant<KeptSiemSink<SiemSinkKind::syslog>, KeptSiemSink<SiemSinkKind::splunk_hec>,
                                    KeptSiemSink<SiemSinkKind::elastic>, KeptSiemSink<SiemSinkKind::webhook>>;

// "syslog", "splunk_hec", "elastic" or "webhook".
std::string_view siem_sink_kind(const SiemSinkConfig& s);

struct SinkConfig {
    std::optional<std::string> name;  // none or blank: "<kind>-<position from 1>"
    std::optional<std::vector<std::string>> sources;
    SiemSinkConfig settings;
    bool operator==(const SinkConfig&) const = default;
};

struct SiemSources {
    bool audit = true;
    bool alerts = true;
    bool logs = true;
    bool operator==(const SiemSources&) const = default;
};

struct BatchConfig {
    std::uint64_t max_events = 100;
    std::uint64_t max_bytes = 1000000;
    std::uint64_t flush_secs = 5;
    bool operator==(const BatchConfig&) const = default;
};

struct RetryConfig {
    std::uint32_t max_attempts = 6;
    std::uint64_t initial_ms = 500;
    std::uint64_t max_ms = 30000;
    bool operator==(const RetryConfig&) const = default;
};

struct SiemConfig {
    bool enabled = false;
    SiemSources sources;
    std::string log_level = "warn";
    std::optional<std::string> host;
    std::uint64_t queue_capacity = 10000;
    BatchConfig batch;
    RetryConfig retry;
    std::vector<SinkConfig> sinks;
    bool operator==(const SiemConfig&) const = default;
};

}  // namespace kelm::config

namespace kelm::core {

template <config::SiemSinkKind K>
struct RecordInfo<config::KeptSiemSink<K>> {
    static constexpr std::string_view name = "SiemSinkConfig";
    static constexpr auto extra = &config::KeptSiemSink<K>::members;
    static inline const auto fields = std::tuple{};
};

template <>
struct ChoiceInfo<config::SiemSinkConfig> {
    using K = config::SiemSinkKind;
    static constexpr std::string_view name = "SiemSinkConfig";
    static constexpr std::string_view tag = "kind";
    static inline const auto alternatives = std::tuple{
        alternative<config::KeptSiemSink<K::syslog>>("syslog"),
        alternative<config::KeptSiemSink<K::splunk_hec>>("splunk_hec"),
        alternative<config::KeptSiemSink<K::elastic>>("elastic"),
        alternative<config::KeptSiemSink<K::webhook>>("webhook"),
    };
};

template <>
struct RecordInfo<config::SinkConfig> {
    using R = config::SinkConfig;
    static constexpr std::string_view name = "SinkConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static constexpr auto hand_on = &R::settings;
    static inline const auto fields = std::tuple{field("name", &R::name), field("sources", &R::sources)};
};

template <>
struct RecordInfo<config::SiemSources> {
    using R = config::SiemSources;
    static constexpr std::string_view name = "SiemSources";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields =
        std::tuple{field("audit", &R::audit), field("alerts", &R::alerts), field("logs", &R::logs)};
};

template <>
struct RecordInfo<config::BatchConfig> {
    using R = config::BatchConfig;
    static constexpr std::string_view name = "BatchConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = std::tuple{field("max_events", &R::max_events), field("max_bytes", &R::max_bytes),
                                                 field("flush_secs", &R::flush_secs)};
};

template <>
struct RecordInfo<config::RetryConfig> {
    using R = config::RetryConfig;
    static constexpr std::string_view name = "RetryConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = std::tuple{field("max_attempts", &R::max_attempts),
                                                 field("initial_ms", &R::initial_ms), field("max_ms", &R::max_ms)};
};

template <>
struct RecordInfo<config::SiemConfig> {
    using R = config::SiemConfig;
    static constexpr std::string_view name = "SiemConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = std::tuple{
        field("enabled", &R::enabled),
        field("sources", &R::sources),
        field("log_level", &R::log_level),
        field("host", &R::host),
        field("queue_capacity", &R::queue_capacity),
        field("batch", &R::batch),
        field("retry", &R::retry),
        field("sinks", &R::sinks),
    };
};

}  // namespace kelm::core

// The `insight.siem` key: export of the audit, alert and log streams to SIEM
// systems through any number of sinks, each with its own queue, batching
// and retry. A sink entry takes `name` and `sources` itself and hands every
// other key, in document order, to the sink-kind reader.
#pragma once

#include <array>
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

namespace kelm::siem {

enum class SiemSinkKind : std::uint8_t { syslog, splunk_hec, elastic, webhook };

enum class SyslogProtocol : std::uint8_t { udp, tcp, tls };
enum class SyslogFraming : std::uint8_t { octet_counting, newline };
enum class WebhookFormat : std::uint8_t { ndjson, json_array };

// A syslog receiver. Whether `address` is host:port, `facility` a known
// facility and `framing` meaningful for the protocol is checked after
// reading, with the section's other checks.
struct SyslogSink {
    std::string address;
    SyslogProtocol protocol = SyslogProtocol::tcp;
    SyslogFraming framing = SyslogFraming::octet_counting;
    std::string facility = "local0";
    std::string app_name = "kelm-loom";
    std::optional<std::string> ca_cert;  // PEM file of the trusted CAs, for tls
    bool operator==(const SyslogSink&) const = default;
};

// A Splunk HTTP event collector. The exporter fills in an absent `source`
// and `sourcetype`.
struct SplunkHecSink {
    std::string url;
    std::string token;
    std::optional<std::string> index;
    std::optional<std::string> source;
    std::optional<std::string> sourcetype;
    bool operator==(const SplunkHecSink&) const = default;
};

// An Elasticsearch bulk endpoint; `api_key` or `username` with `password`
// authenticate, which the section's checks decide, not the reader.
struct ElasticSink {
    std::string url;
    std::string index = "kelm-loom";
    std::optional<std::string> api_key;
    std::optional<std::string> username;
    std::optional<std::string> password;
    bool operator==(const ElasticSink&) const = default;
};

// A plain HTTP endpoint taking batches as NDJSON or as one JSON array.
struct WebhookSink {
    std::string url;
    WebhookFormat format = WebhookFormat::ndjson;
    std::map<std::string, std::string> headers;
    bool operator==(const WebhookSink&) const = default;
};

// Tagged by `kind`; a key a kind does not know is skipped.
using SiemSinkConfig = std::variant<SyslogSink, SplunkHecSink, ElasticSink, WebhookSink>;

// "syslog", "splunk_hec", "elastic" or "webhook".
std::string_view siem_sink_kind(const SiemSinkConfig& s);

struct SinkConfig {
    std::optional<std::string> name;  // none or blank: "<kind>-<position from 1>"
    std::optional<std::vector<std::string>> sources;
    SiemSinkConfig settings;
    bool operator==(const SinkConfig&) const = default;

    // The sink's name in messages and metrics: `name` as written when it is
    // not blank, else the kind word, "-" and `position` + 1 ("syslog-1").
    std::string label(std::size_t position) const;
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

    // None when the section passes (an export that is off always passes);
    // otherwise the first problem, sink problems prefixed with
    // "sinks[<position>] (<label>): ".
    std::optional<std::string> validate() const;
};

// The reader of `sinks`. A null list is empty, but every element must be a
// mapping: a null element would otherwise pass as a sink with every default.
Result<std::vector<SinkConfig>> read_sink_list(core::ValueSource& src);

// The syslog facility code of a name (kern ... ftp, local0 ... local7, any
// letter case, surrounding white space ignored) or of a number 0 to 23
// (an optional leading "+").
std::optional<std::uint8_t> parse_syslog_facility(std::string_view text);

// None when `url` is an absolute http or https URL (scheme in any case);
// otherwise "invalid URL: <reason>" or "URL must be http(s)".
std::optional<std::string> check_sink_url(std::string_view url);

}  // namespace kelm::siem

namespace kelm::core {

template <>
struct EnumInfo<siem::SyslogProtocol> {
    using E = siem::SyslogProtocol;
    static constexpr std::string_view name = "SyslogProtocol";
    static constexpr std::array words = {word(E::udp, "udp"), word(E::tcp, "tcp"), word(E::tls, "tls")};
};

template <>
struct EnumInfo<siem::SyslogFraming> {
    using E = siem::SyslogFraming;
    static constexpr std::string_view name = "SyslogFraming";
    static constexpr std::array words = {word(E::octet_counting, "octet_counting"), word(E::newline, "newline")};
};

template <>
struct EnumInfo<siem::WebhookFormat> {
    using E = siem::WebhookFormat;
    static constexpr std::string_view name = "WebhookFormat";
    static constexpr std::array words = {word(E::ndjson, "ndjson"), word(E::json_array, "json_array")};
};

template <>
struct RecordInfo<siem::SyslogSink> {
    using R = siem::SyslogSink;
    static constexpr std::string_view name = "Syslog";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{
        field("address", &R::address).required(), field("protocol", &R::protocol), field("framing", &R::framing),
        field("facility", &R::facility),          field("app_name", &R::app_name), field("ca_cert", &R::ca_cert)};
};

template <>
struct RecordInfo<siem::SplunkHecSink> {
    using R = siem::SplunkHecSink;
    static constexpr std::string_view name = "SplunkHec";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields =
        FieldList{field("url", &R::url).required(), field("token", &R::token).required(), field("index", &R::index),
                   field("source", &R::source), field("sourcetype", &R::sourcetype)};
};

template <>
struct RecordInfo<siem::ElasticSink> {
    using R = siem::ElasticSink;
    static constexpr std::string_view name = "Elastic";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields =
        FieldList{field("url", &R::url).required(), field("index", &R::index), field("api_key", &R::api_key),
                   field("username", &R::username), field("password", &R::password)};
};

template <>
struct RecordInfo<siem::WebhookSink> {
    using R = siem::WebhookSink;
    static constexpr std::string_view name = "Webhook";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields =
        FieldList{field("url", &R::url).required(), field("format", &R::format), field("headers", &R::headers)};
};

template <>
struct ChoiceInfo<siem::SiemSinkConfig> {
    static constexpr std::string_view name = "SiemSinkConfig";
    static constexpr std::string_view tag = "kind";
    static inline const auto alternatives = std::tuple{
        alternative<siem::SyslogSink>("syslog"),
        alternative<siem::SplunkHecSink>("splunk_hec"),
        alternative<siem::ElasticSink>("elastic"),
        alternative<siem::WebhookSink>("webhook"),
    };
};

template <>
struct RecordInfo<siem::SinkConfig> {
    using R = siem::SinkConfig;
    static constexpr std::string_view name = "SinkConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static constexpr auto hand_on = &R::settings;
    static inline const auto fields = FieldList{field("name", &R::name), field("sources", &R::sources)};
};

template <>
struct RecordInfo<siem::SiemSources> {
    using R = siem::SiemSources;
    static constexpr std::string_view name = "SiemSources";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields =
        FieldList{field("audit", &R::audit), field("alerts", &R::alerts), field("logs", &R::logs)};
};

template <>
struct RecordInfo<siem::BatchConfig> {
    using R = siem::BatchConfig;
    static constexpr std::string_view name = "BatchConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{field("max_events", &R::max_events), field("max_bytes", &R::max_bytes),
                                                 field("flush_secs", &R::flush_secs)};
};

template <>
struct RecordInfo<siem::RetryConfig> {
    using R = siem::RetryConfig;
    static constexpr std::string_view name = "RetryConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{field("max_attempts", &R::max_attempts),
                                                 field("initial_ms", &R::initial_ms), field("max_ms", &R::max_ms)};
};

template <>
struct RecordInfo<siem::SiemConfig> {
    using R = siem::SiemConfig;
    static constexpr std::string_view name = "SiemConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{
        field("enabled", &R::enabled),
        field("sources", &R::sources),
        field("log_level", &R::log_level),
        field("host", &R::host),
        field("queue_capacity", &R::queue_capacity),
        field("batch", &R::batch),
        field("retry", &R::retry),
        field("sinks", &R::sinks).reader(siem::read_sink_list),
    };
};

}  // namespace kelm::core

// Settings of the two message-bus connections, `nats` and `mqtt`: each bus
// is a source of machine readings (NATS devices, MQTT subscriptions) and a
// sink that publishes telemetry. Also the start-up helpers that interpret the
// texts these records keep as written (stream age, broker address).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"

namespace kelm::bus {

// How a NATS device or MQTT subscription takes its messages: `latest` keeps
// only the newest message per subject between two reads, `stream` hands on
// every message.
enum class IngestMode : std::uint8_t { latest, stream };

struct NatsStreamConfig {
    std::string ingest_name = "KELMDESK_INGEST";
    std::string telemetry_name = "KELMDESK_TELEMETRY";
    // Kept as text; parse_max_age interprets it when the streams are set up.
    std::string max_age = "168h";
    bool operator==(const NatsStreamConfig&) const = default;
};

struct NatsDevice {
    std::string id;
    std::string subject;
    std::optional<std::string> data_type;
    IngestMode mode = IngestMode::latest;
    bool operator==(const NatsDevice&) const = default;
};

struct NatsConfig {
    bool enabled = false;
    std::string url = "nats://127.0.0.1:4222";
    std::optional<std::string> creds_file;
    std::string ingest_subject = "kelmdesk.ingest.>";
    std::string telemetry_subject = "kelmdesk.telemetry";
    NatsStreamConfig streams;
    std::vector<NatsDevice> devices;
    bool operator==(const NatsConfig&) const = default;
};

struct MqttSubscription {
    std::string id;
    std::optional<std::string> name;
    std::string topic;
    std::optional<std::string> data_type;
    IngestMode mode = IngestMode::latest;
    bool operator==(const MqttSubscription&) const = default;
};

struct MqttConfig {
    bool enabled = false;
    std::string url;
    std::optional<std::string> client_id;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::vector<MqttSubscription> sources;
    std::optional<std::string> sink_topic;
    bool operator==(const MqttConfig&) const = default;
};

// Seconds of a stream age text such as "168h", "90m", "+7d". An empty (or
// blank) text is 7 days.
Result<std::uint64_t> parse_max_age(std::string_view text);
// A stream's retention as JetStream takes it, in nanoseconds, held to the
// signed 64-bit range that a long retention would overflow.
std::int64_t max_age_nanoseconds(std::uint64_t seconds);

// Everything an MQTT 3.1.1 client needs to connect, derived from the `mqtt`
// section, a role word and a per-client random suffix.
struct MqttClientOptions {
    std::string host;
    std::uint16_t port = 1883;
    bool tls = false;
    // "{prefix}-{role}-{suffix}": unique per process and client, so a
    // restarted process never takes over an old session.
    std::string client_id;
    std::uint16_t keep_alive_s = 20;
    bool clean_session = true;
    // Only when both `username` and `password` are set.
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::uint32_t max_packet_bytes = 10240;
    std::uint16_t max_inflight = 100;
    bool operator==(const MqttClientOptions&) const = default;
};

// The largest packet a client sends or accepts; a publish above it is refused.
inline constexpr std::size_t kMqttMaxPacketBytes = 10240;

// Fails with "empty broker host in '{url}'" or "invalid port in '{url}': {why}".
Result<MqttClientOptions> mqtt_client_options(const MqttConfig& config, std::string_view role, std::string_view suffix);

}  // namespace kelm::bus

namespace kelm::core {

template <>
struct EnumInfo<bus::IngestMode> {
    static constexpr std::string_view name = "IngestMode";
    static constexpr std::array words = {word(bus::IngestMode::latest, "latest"),
                                         word(bus::IngestMode::stream, "stream")};
};

template <>
struct RecordInfo<bus::NatsStreamConfig> {
    using R = bus::NatsStreamConfig;
    static constexpr std::string_view name = "NatsStreamConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields =
        FieldList{field("ingest_name", &R::ingest_name), field("telemetry_name", &R::telemetry_name),
                   field("max_age", &R::max_age)};
};

template <>
struct RecordInfo<bus::NatsDevice> {
    using R = bus::NatsDevice;
    static constexpr std::string_view name = "NatsDevice";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields =
        FieldList{field("id", &R::id).required(), field("subject", &R::subject).required(),
                   field("data_type", &R::data_type), field("mode", &R::mode)};
};

template <>
struct RecordInfo<bus::NatsConfig> {
    using R = bus::NatsConfig;
    static constexpr std::string_view name = "NatsConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{field("enabled", &R::enabled),
                                                 field("url", &R::url),
                                                 field("creds_file", &R::creds_file),
                                                 field("ingest_subject", &R::ingest_subject),
                                                 field("telemetry_subject", &R::telemetry_subject),
                                                 field("streams", &R::streams),
                                                 field("devices", &R::devices)};
};

template <>
struct RecordInfo<bus::MqttSubscription> {
    using R = bus::MqttSubscription;
    static constexpr std::string_view name = "MqttSubscription";
    // Also the members by position, in declared order.
    static constexpr bool array_form = true;
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields =
        FieldList{field("id", &R::id).required(), field("name", &R::name), field("topic", &R::topic).required(),
                   field("data_type", &R::data_type), field("mode", &R::mode)};
};

template <>
struct RecordInfo<bus::MqttConfig> {
    using R = bus::MqttConfig;
    static constexpr std::string_view name = "MqttConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{field("enabled", &R::enabled),      field("url", &R::url),
                                                 field("client_id", &R::client_id),  field("username", &R::username),
                                                 field("password", &R::password),    field("sources", &R::sources),
                                                 field("sink_topic", &R::sink_topic)};
};

}  // namespace kelm::core

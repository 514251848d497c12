#include "sinks/kinds/sink_table.hpp"

#include <array>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "bus/nats/nats_connection.hpp"
#include "bus/random_hex_id.hpp"
#include "core/module_logger.hpp"
#include "net/http_client.hpp"
#include "sinks/mqtt/mqtt_outlet_sink.hpp"
#include "sinks/mqtt/mqtt_sink.hpp"
#include "sinks/nats/nats_outlet_sink.hpp"
#include "sinks/nats/nats_sink.hpp"
#include "sinks/sql/backlog_sink.hpp"
#include "sinks/sql/batch_sink.hpp"
#include "sinks/sql/sql_sinks.hpp"

namespace kelm::sinks::kinds {
namespace {

using Built = Result<std::shared_ptr<Sink>>;
using S = SinkSettings;

Built build_hub(const S& s) {
    return std::make_shared<hub::HubSink>(s.hub);
}

Built build_push(const S& s) {
    auto client = push_client::start_push_client(s.push);
    if (!client) return fail(client.error());
    std::shared_ptr<push_client::LockedPreprocessor> preprocessor;
    if (s.preprocess) preprocessor = std::make_shared<push_client::LockedPreprocessor>(*s.preprocess);
    return std::make_shared<push_client::PushSink>(std::move(*client), s.mapping, std::move(preprocessor));
}

Built build_nats(const S& s) {
    auto sink = nats::NatsTelemetrySink::open(*s.nats);
    if (!sink) return fail(sink.error());
    // The address may carry credentials: logged only redacted.
    core::module_logger("kelm_loom")->info("NATS telemetry sink initialized ({})", bus::shown_nats_url(s.nats->url));
    return std::make_shared<nats::NatsOutletSink>(std::move(*sink));
}

Built build_mqtt(const S& s) {
    auto sink = mqtt::MqttSink::open(*s.mqtt, bus::random_hex_id());
    if (!sink) return fail(sink.error());
    core::module_logger("kelm_loom")->info("MQTT sink initialized → {}", (*sink)->sink_topic());
    return std::make_shared<mqtt::MqttOutletSink>(std::move(*sink));
}

Built build_storage(const S& s) {
    if (!s.store) return std::shared_ptr<Sink>();
    return std::make_shared<storage::StorageSink>(s.store, s.blocking);
}

Built backlog_sink(SinkKind kind, Result<std::unique_ptr<sql::BatchSink>> opened) {
    if (!opened) return fail(opened.error());
    if (!*opened) return std::shared_ptr<Sink>();
    return std::make_shared<sql::BacklogSink>(kind, std::shared_ptr<sql::BatchSink>(std::move(*opened)));
}

Built build_clickhouse(const S& s) {
    auto client = net::http_client();
    // The client's whole cause chain: its own message rarely says why.
    if (!client) return fail(client.error().chain());
    return backlog_sink(SinkKind::clickhouse, sql::open_clickhouse_sink(s.clickhouse, *client));
}

Built build_postgres(const S& s) {
    return backlog_sink(SinkKind::postgres, sql::open_postgres_sink(s.postgres, s.postgres_pool));
}

constexpr std::array<SinkKindRow, kSinkKindCount> kRows = {{
    {SinkKind::hub, "hub", [](const S&) { return true; }, &build_hub, ""},
    {SinkKind::push, "push", [](const S&) { return true; }, &build_push, ""},
    {SinkKind::nats, "nats", [](const S& s) { return s.nats && s.nats->enabled; }, &build_nats,
     "NATS sink unavailable: {}. Running without JetStream outbound."},
    {SinkKind::mqtt, "mqtt", [](const S& s) { return s.mqtt && s.mqtt->enabled && s.mqtt->sink_topic.has_value(); },
     &build_mqtt, "MQTT sink unavailable: {}. Running without MQTT outbound."},
    {SinkKind::storage, "storage", [](const S& s) { return s.store != nullptr; }, &build_storage, ""},
    {SinkKind::clickhouse, "clickhouse",
     [](const S& s) { return s.clickhouse && s.clickhouse->enabled && s.clickhouse->sink_table.has_value(); },
     &build_clickhouse, "ClickHouse sink unavailable: {}. Running without CH outbound."},
    // Only over a working pool: without one the PostgreSQL section has
    // already been reported.
    {SinkKind::postgres, "postgres", [](const S& s) { return s.postgres_pool.has_value(); }, &build_postgres,
     "Postgres sink unavailable: {}."},
}};

}  // namespace

std::span<const SinkKindRow> sink_kind_table() {
    return kRows;
}

Result<SinkSet> build_sinks(const SinkSettings& settings) {
    SinkSet set;
    for (const auto& row : kRows) {
        if (!row.configured(settings)) continue;
        auto built = row.build(settings);
        if (!built) {
            if (row.unavailable.empty()) return fail(built.error());
            core::module_logger("kelm_loom")->warn(fmt::runtime(row.unavailable), built.error().message);
            continue;
        }
        set.add(std::move(*built));
    }
    return set;
}

}  // namespace kelm::sinks::kinds

// The sink kinds, one row each: the kind, its word, whether the settings set
// it up and how it is built. Start-up walks the rows in kind order to build
// every sink in one place; a new kind is one row here.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "bus/bus_settings.hpp"
#include "core/error.hpp"
#include "sinks/hub/hub_sink.hpp"
#include "sinks/push/push_settings.hpp"
#include "sinks/push_client/push_sink.hpp"
#include "sinks/sink_set.hpp"
#include "sinks/storage/storage_sink.hpp"
#include "sql/postgres/pg_pool.hpp"
#include "sql/postgres/sql_settings.hpp"

namespace kelm::telemetry {
class TelemetryStore;
}

namespace kelm::sinks::kinds {

// What the sinks are built from: their sections of the configuration and
// what start-up opened for them.
struct SinkSettings {
    // The push client is always built; its endpoint may still be unset.
    push_client::PushStart push;
    std::shared_ptr<const push_client::AssetMapping> mapping;
    std::optional<push::PreProcessConfig> preprocess;
    // Where hub records are broadcast.
    hub::HubSink::Publish hub;
    // `data.db`; none when it could not be opened.
    std::shared_ptr<telemetry::TelemetryStore> store;
    // Where the storage insert runs; unset: inline.
    storage::BlockingRun blocking;
    std::optional<bus::NatsConfig> nats;
    std::optional<bus::MqttConfig> mqtt;
    std::optional<postgres::ClickHouseConfig> clickhouse;
    std::optional<postgres::PostgresConfig> postgres;
    // Present when the `postgres` section gave a working pool.
    std::optional<postgres::PgPool> postgres_pool;
};

struct SinkKindRow {
    SinkKind kind;
    // The family's word ("hub", "push", ...).
    std::string_view name;
    // The settings set the kind up.
    bool (*configured)(const SinkSettings& settings);
    // The kind's sink over configured settings; none when there is nothing
    // to build after all (no table, a store that did not open).
    Result<std::shared_ptr<Sink>> (*build)(const SinkSettings& settings);
    // Why the service runs on without it, "{}" the error; empty: a failure
    // to build stops the start-up.
    std::string_view unavailable;
};

// In SinkKind order: hub, push, nats, mqtt, storage, clickhouse, postgres.
std::span<const SinkKindRow> sink_kind_table();

// Every configured kind built. A kind that cannot be built is logged by its
// row's text and left out; only the push client's failure is an error.
Result<SinkSet> build_sinks(const SinkSettings& settings);

}  // namespace kelm::sinks::kinds

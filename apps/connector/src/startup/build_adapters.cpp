// The adapter list of the configuration. A configured kind whose client this
// program lacks keeps its place as a stand-in adapter.
#include "startup/build_adapters.hpp"

#include <fmt/format.h>

#include "net/http_client.hpp"
#include "sources/kinds/source_kinds.hpp"
#include "sources/mqtt/mqtt_adapter.hpp"
#include "sources/sql/clickhouse_source.hpp"
#include "sources/nats/nats_adapter.hpp"
#include "sources/unbuilt_adapter.hpp"

namespace kelm::startup {

// Both the comparison and the result follow the order of `queries`, so the devices of a group
// appear as they are configured.
std::vector<sources::sql::SqlQueryState> sql_query_states(std::string_view kind,
                                                          const std::vector<postgres::ClickHouseQuery>& queries,
                                                          const sources::QueryGroup& group) {
    std::vector<sources::sql::SqlQueryState> out;
    for (const auto& q : queries) {
        // Two empty schedules compare equal, so the unscheduled group picks up the queries without
        // one. Schedules match as text: for `0 * * * *` the list a1, n, a2 gives a1 and a2.
        if (q.schedule == group.schedule) out.push_back(sources::sql::make_query_state(kind, q));
    }
    return out;
}

AdapterList build_adapters(const config::AppConfig& cfg) {
    AdapterList out;
    // The order of this table fixes the order of the first adapters, whatever order the
    // configuration file uses.
    for (const auto& kind : sources::kinds::source_kinds()) {
        if (kind.configured(cfg.adapters)) out.push_back(sources::kinds::build_source_adapter(kind, cfg.adapters));
    }
    // Unlike MQTT below, NATS is added even with no devices listed.
    if (cfg.nats && cfg.nats->enabled) out.push_back(std::make_unique<sources::nats::NatsAdapter>(*cfg.nats));
    if (cfg.mqtt && cfg.mqtt->enabled && !cfg.mqtt->sources.empty())
        out.push_back(std::make_unique<sources::mqtt::MqttAdapter>("mqtt-main", *cfg.mqtt, cfg.mqtt->sources));
    if (cfg.clickhouse && cfg.clickhouse->enabled && !cfg.clickhouse->sources.empty()) {
        // Request 30 s, connect 5 s, as every query read expects.
        auto client = net::http_client();
        for (auto& g : sources::group_queries("clickhouse", cfg.clickhouse->sources)) {
            if (!client) {
                out.push_back(
                    std::make_unique<sources::UnbuiltAdapter>(g.name, "clickhouse", std::move(g.ids), g.schedule));
                continue;
            }
            // The group passes its name and the states of its own queries; connection settings and
            // client are the same for all groups.
            out.push_back(std::make_unique<sources::sql::ClickHouseAdapter>(
                g.name, *cfg.clickhouse, sql_query_states("clickhouse", cfg.clickhouse->sources, g), *client));
        }
    }
    return out;
}

}  // namespace kelm::startup

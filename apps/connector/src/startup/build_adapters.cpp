// The adapter list of the configuration. A configured kind whose client this
// program lacks keeps its place as a stand-in adapter.
#include "startup/build_adapters.hpp"

#include <fmt/format.h>

#include "net/http_client.hpp"
#include "sources/kinds/source_kinds.hpp"
#include "sources/mqtt/mqtt_adapter.hpp"
#include "sources/sql/clickhouse_source.hpp"
#include "sources/unbuilt_adapter.hpp"

namespace kelm::startup {
namespace {

template <typename Items>
std::vector<std::string> ids_of(const Items& items) {
    std::vector<std::string> out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(item.id);
    return out;
}

template <typename Section, typename Items>
void add_section(AdapterList& out, const std::optional<Section>& section, Items Section::*items, const char* name,
                 const char* kind) {
    if (!section || !section->enabled) return;
    out.push_back(std::make_unique<sources::UnbuiltAdapter>(name, kind, ids_of((*section).*items)));
}

}  // namespace

std::vector<sources::sql::SqlQueryState> sql_query_states(std::string_view kind,
                                                          const std::vector<postgres::ClickHouseQuery>& queries,
                                                          const sources::QueryGroup& group) {
    std::vector<sources::sql::SqlQueryState> out;
    for (const auto& q : queries) {
        if (q.schedule == group.schedule) out.push_back(sources::sql::make_query_state(kind, q));
    }
    return out;
}

AdapterList build_adapters(const config::AppConfig& cfg) {
    AdapterList out;
    for (const auto& kind : sources::kinds::source_kinds()) {
        if (kind.configured(cfg.adapters)) out.push_back(sources::kinds::build_source_adapter(kind, cfg.adapters));
    }
    add_section(out, cfg.nats, &bus::NatsConfig::devices, "nats-main", "nats");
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
            out.push_back(std::make_unique<sources::sql::ClickHouseAdapter>(
                g.name, *cfg.clickhouse, sql_query_states("clickhouse", cfg.clickhouse->sources, g), *client));
        }
    }
    return out;
}

}  // namespace kelm::startup

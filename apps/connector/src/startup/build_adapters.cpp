// The adapter list of the configuration. A configured kind whose client this
// program lacks keeps its place as a stand-in adapter.
#include "startup/build_adapters.hpp"

#include <fmt/format.h>

#include "sources/kinds/source_kinds.hpp"
#include "sources/mqtt/mqtt_adapter.hpp"
#include "sources/nats/nats_adapter.hpp"
#include "sources/unbuilt_adapter.hpp"

namespace kelm::startup {

AdapterList build_adapters(const config::AppConfig& cfg) {
    AdapterList out;
    for (const auto& kind : sources::kinds::source_kinds()) {
        if (kind.configured(cfg.adapters)) out.push_back(sources::kinds::build_source_adapter(kind, cfg.adapters));
    }
    if (cfg.nats && cfg.nats->enabled) out.push_back(std::make_unique<sources::nats::NatsAdapter>(*cfg.nats));
    if (cfg.mqtt && cfg.mqtt->enabled && !cfg.mqtt->sources.empty())
        out.push_back(std::make_unique<sources::mqtt::MqttAdapter>("mqtt-main", *cfg.mqtt, cfg.mqtt->sources));
    if (cfg.clickhouse && cfg.clickhouse->enabled && !cfg.clickhouse->sources.empty()) {
        for (auto& g : sources::group_queries("clickhouse", cfg.clickhouse->sources))
            out.push_back(
                std::make_unique<sources::UnbuiltAdapter>(g.name, "clickhouse", std::move(g.ids), g.schedule));
    }
    return out;
}

}  // namespace kelm::startup

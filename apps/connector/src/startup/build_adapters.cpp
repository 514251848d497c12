// The adapter list of the configuration. A configured kind whose client this
// program lacks keeps its place as a stand-in adapter.
#include "startup/build_adapters.hpp"

#include <fmt/format.h>

#include "sources/kinds/source_kinds.hpp"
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

AdapterList build_adapters(const config::AppConfig& cfg) {
    AdapterList out;
    for (const auto& kind : sources::kinds::source_kinds()) {
        if (kind.configured(cfg.adapters)) out.push_back(sources::kinds::build_source_adapter(kind, cfg.adapters));
    }
    add_section(out, cfg.nats, &bus::NatsConfig::devices, "nats-main", "nats");
    if (cfg.mqtt && cfg.mqtt->enabled && !cfg.mqtt->sources.empty())
        out.push_back(std::make_unique<sources::UnbuiltAdapter>("mqtt-main", "mqtt", ids_of(cfg.mqtt->sources)));
    if (cfg.clickhouse && cfg.clickhouse->enabled && !cfg.clickhouse->sources.empty()) {
        for (auto& g : sources::group_queries("clickhouse", cfg.clickhouse->sources))
            out.push_back(std::make_unique<sources::UnbuiltAdapter>(g.name, "clickhouse", std::move(g.ids), g.schedule));
    }
    return out;
}

}  // namespace kelm::startup

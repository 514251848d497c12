// Turns the source sections of the configuration into the adapter list the
// connector runtime owns and polls: at most one adapter per kind (ClickHouse:
// one per schedule group), in a fixed order, never failing.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "adapters/source_adapter.hpp"
#include "config/app_config.hpp"

namespace kelm::startup {

using AdapterList = std::vector<std::unique_ptr<adapters::SourceAdapter>>;

// Modbus, EtherNet/IP, OPC UA, HTTP, FOCAS, MTConnect, NATS, MQTT, then the
// ClickHouse groups; a section counts when present and enabled (MQTT and
// ClickHouse also need at least one entry). A kind whose client this build
// lacks is kept as an adapter that reports so.
AdapterList build_adapters(const config::AppConfig& cfg);

// ClickHouse (and PostgreSQL) queries grouped by their schedule text as
// written: groups in order of their first query, "{prefix}-main" for the
// unscheduled group, "{prefix}-sched-{i}" for the group at position i.
struct QueryGroup {
    std::string name;
    std::optional<std::string> schedule;
    std::vector<std::string> ids;
};
template <typename Query>
std::vector<QueryGroup> group_queries(std::string_view prefix, const std::vector<Query>& queries) {
    std::vector<QueryGroup> groups;
    for (const auto& q : queries) {
        auto it =
            std::find_if(groups.begin(), groups.end(), [&](const QueryGroup& g) { return g.schedule == q.schedule; });
        if (it == groups.end()) {
            QueryGroup g;
            g.schedule = q.schedule;
            g.name = q.schedule ? fmt::format("{}-sched-{}", prefix, groups.size()) : fmt::format("{}-main", prefix);
            groups.push_back(std::move(g));
            it = std::prev(groups.end());
        }
        it->ids.push_back(q.id);
    }
    return groups;
}

}  // namespace kelm::startup

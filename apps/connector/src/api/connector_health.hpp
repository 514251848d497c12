// The health source over the connector runtime: adapters, poll loops, the
// running flag and the flow engine slot come from the `Connector`; the parts
// built by other subsystems (push client, sinks, high availability, OPC UA
// server, engine counters, health report) are reached through hooks that
// start-up fills as those parts exist, and read as absent until then.
#pragma once

#include <functional>
#include <memory>

#include "api/health_source.hpp"

namespace kelm::connector {
class Connector;
}

namespace kelm::api {

struct ConnectorHealthHooks {
    std::function<PushQueueHealth()> push_queue;
    std::function<std::optional<PushBacklog>()> push_backlog;
    std::function<bool()> durable_queue;
    std::function<std::int64_t()> waiting_records;
    std::function<std::vector<SinkHealth>()> sinks;
    std::function<std::optional<EngineCounters>()> engine;
    // Stays empty in the service until high availability exists.
    std::shared_ptr<const HaView> ha;
    std::function<std::optional<nlohmann::json>()> opcua_server;
    // Stays empty in the service until the health reporter exists: the
    // report route answers 503.
    std::function<nlohmann::json(const HealthReportInputs&)> health_report;
};

std::shared_ptr<HealthSource> make_connector_health(std::shared_ptr<const connector::Connector> connector,
                                                    ConnectorHealthHooks hooks = {});

}  // namespace kelm::api

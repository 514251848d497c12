// Putting a prepared flow into service: its pipelines and webhook sources
// installed in one step each, then the live flow record replaced.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/executor/executor.hpp"
#include "release/versions/defs.hpp"

namespace kelm::pipeline::deploy {

void install_routes(PipelineExecutor& engine, executor::PipelineMap pipelines);
void install_webhooks(PipelineExecutor& engine, std::vector<sources::webhook::WebhookRoute> routes);

// Replaces the engine's live flow record: the version the next deploy
// compares with and the counters the next preparation carries over.
void sync_flow_services(PipelineExecutor& engine, executor::RouteSummary route_summary, std::uint64_t version,
                        std::shared_ptr<const model::FlowDoc> flow, bool seeded,
                        std::shared_ptr<const executor::NodeCounterMap> node_counters);

// The definitions recorded with each flow version. The app registry has no
// place in this service yet, so there is never an apps part.
release::versions::Defs collect_version_definitions();

}  // namespace kelm::pipeline::deploy

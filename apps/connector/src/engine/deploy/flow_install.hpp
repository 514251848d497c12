// Putting a prepared flow into service: its pipelines and webhook sources
// installed in one step each, then the live flow record replaced.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/deploy/flow_services.hpp"
#include "engine/executor/executor.hpp"
#include "release/versions/defs.hpp"

namespace kelm::pipeline::deploy {

// The flow's own mock services (through `mocks` when the service has them),
// then its pipelines: records queued before the swap run through the new
// pipelines, and those name the new services.
void install_routes(PipelineExecutor& engine, executor::PipelineMap pipelines, const model::FlowDoc& flow,
                    const MockServices* mocks);
void install_webhooks(PipelineExecutor& engine, std::vector<sources::webhook::WebhookRoute> routes);

// Replaces the engine's live flow record: the version the next deploy
// compares with and the counters the next preparation carries over.
void sync_flow_services(PipelineExecutor& engine, executor::RouteSummary route_summary, std::uint64_t version,
                        std::shared_ptr<const model::FlowDoc> flow, bool seeded,
                        std::shared_ptr<const executor::NodeCounterMap> node_counters,
                        std::shared_ptr<const model::FlowDoc> with_packages = nullptr);

// The definitions recorded with each flow version: the process-wide event
// catalogue's own types, the lookup tables' schemas and the apps document
// of the apps store start-up put in `release::versions::apps_definitions`.
release::versions::Defs collect_version_definitions();

// Puts back what a deploy's definitions replaced; empty when nothing was.
using DefinitionsUndo = std::function<Result<void>()>;

// Brings those stores in line with `defs` (`release::versions::apply_definitions`);
// the answer puts back the apps document it replaced.
Result<DefinitionsUndo> apply_version_definitions(const release::versions::Defs& defs);

}  // namespace kelm::pipeline::deploy

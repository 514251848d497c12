// Preparing one flow document for the engine without installing anything:
// the flow checks, the findings that depend on this service (outputs,
// variables, mock services, PostgreSQL), and one compiled pipeline per source
// route whose nodes passed the checks. Start-up installs what compiled even
// when other routes have issues; a deploy refuses any issue.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/check/flow_check.hpp"
#include "engine/compile/build_pipeline.hpp"
#include "engine/deploy/flow_services.hpp"
#include "engine/executor/executor.hpp"

namespace kelm::pipeline::deploy {

using executor::NodeCounterMap;
using executor::RouteSummary;

struct FlowRuntime {
    // One (route key, source node id) per compiled pipeline, in route order.
    RouteSummary route_summary;
    std::vector<model::FlowIssue> issues;
    std::vector<model::FlowWarning> warnings;
    // The webhook sources whose route compiled, in route order.
    std::vector<sources::webhook::WebhookRoute> webhooks;
    // By the route's match key.
    executor::PipelineMap pipelines;
    // One per node without issues; a node keeping its id keeps its counters.
    std::shared_ptr<const NodeCounterMap> node_counters;
    // The document with the package sub-flows these pipelines were built
    // from; null when it calls none.
    std::shared_ptr<const model::FlowDoc> with_packages;

    // Never fails: every problem is a finding. Reads the engine's settings,
    // release management and live flow, changes none of them. The engine,
    // services and document must outlive the wait.
    static boost::asio::awaitable<FlowRuntime> load(const PipelineExecutor& engine, const FlowServices& services,
                                                    const model::FlowDoc& doc);
};

struct FlowFindings {
    std::vector<model::FlowIssue> issues;
    std::vector<model::FlowWarning> warnings;
};

// What a deploy of the document would report; nothing is kept.
boost::asio::awaitable<FlowFindings> prepare_flow(const PipelineExecutor& engine, const FlowServices& services,
                                                  const model::FlowDoc& doc);

// A route that did not compile: the text, and the node it concerns when the
// error names one.
struct CompileFailure {
    std::string message;
    std::optional<std::string> node_id;
};

using RouteCompiled = std::expected<std::unique_ptr<executor::CompiledPipeline>, CompileFailure>;

// Builds one route on the pool for blocking work and waits for it. A build
// that throws or is cancelled fails with "compile task failed: <reason>".
boost::asio::awaitable<RouteCompiled> compile_route_on_pool(const boost::asio::any_io_executor& pool,
                                                            const check::RouteInput& route,
                                                            const compile::CompileLimits& limits,
                                                            const compile::NodeBuilders& builders);

// The compile limits of the engine's settings.
compile::CompileLimits compile_limits(const executor::ExecutorSettings& settings);

}  // namespace kelm::pipeline::deploy

// A running flow engine in the API state, for the route groups that reach
// the engine's registry, allowlist or client without flows of their own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "api/api_state.hpp"
#include "engine/executor/executor.hpp"

namespace kelm::api::testing {

class EngineOnly : public EngineSlots {
public:
    std::shared_ptr<pipeline::PipelineExecutor> exec;
    std::shared_ptr<pipeline::PipelineExecutor> executor() const override { return exec; }
    std::shared_ptr<const pipeline::deploy::FlowServices> flow_services() const override { return nullptr; }
    std::shared_ptr<pipeline::ReleaseManager> release_manager(
        const std::shared_ptr<pipeline::PipelineExecutor>&) const override {
        return nullptr;
    }
};

// An engine that never runs a record, with this host allowlist.
struct EngineState {
    explicit EngineState(std::vector<std::string> host_allowlist = {}) {
        pipeline::ExecutorParts parts;
        parts.settings.executor.http_host_allowlist = std::move(host_allowlist);
        parts.runtime = io.get_executor();
        slots->exec = pipeline::PipelineExecutor::create(std::move(parts));
        state->engine = slots;
    }
    boost::asio::io_context io;
    std::shared_ptr<EngineOnly> slots = std::make_shared<EngineOnly>();
    ApiState state = std::make_shared<ApiStateData>();
};

}  // namespace kelm::api::testing

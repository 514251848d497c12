// Bringing the flow engine into service: flow.json read (or a first flow
// seeded when there is none or it cannot be read), prepared, every route
// that compiled installed, the running document reconciled with the version
// history and published. Nothing here stops the service: every problem is
// logged and the engine runs what could be installed.
#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "engine/deploy/flow_services.hpp"
#include "engine/executor/executor.hpp"

namespace kelm::pipeline::deploy {

// Runs at engine start, on promotion to active and in the offline import;
// replaces everything installed before. The arguments must outlive the wait.
boost::asio::awaitable<void> load_or_seed_flow(PipelineExecutor& engine, const FlowServices& services,
                                               const TransformConfig& transform, const std::filesystem::path& data_dir);

}  // namespace kelm::pipeline::deploy

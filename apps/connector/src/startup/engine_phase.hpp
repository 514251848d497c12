// The flow engine's place in the start-up: the pipeline stores are opened
// and the executor built over the runtime, then the engine is placed where
// the service reaches it (the connector's executor slot, the engine slot the
// API, health and the ordered shutdown read).
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "config/app_config.hpp"
#include "core/error.hpp"
#include "engine/bootstrap/pipeline_bootstrap.hpp"
#include "startup/runtime_phase.hpp"

namespace kelm::startup {

inline constexpr std::string_view kFlowEngineFailed = "cannot start the flow engine (release management / versions.db)";

// The lanes run on `lane_runtimes` (on `runtime` when it is empty); the
// store writes, the flow's compilation and the version history on
// `blocking`, the pool for blocking work. Fails
// only when the version store cannot be opened; the start-up then stops
// with `kFlowEngineFailed` and that error as the cause. The result keeps
// the trace retention running.
Result<pipeline::bootstrap::FlowEngine> start_flow_engine(const config::AppConfig& cfg,
                                                          const std::filesystem::path& data_dir,
                                                          const RuntimeParts& parts,
                                                          boost::asio::any_io_executor runtime,
                                                          boost::asio::any_io_executor blocking,
                                                          std::vector<boost::asio::any_io_executor> lane_runtimes = {});

}  // namespace kelm::startup

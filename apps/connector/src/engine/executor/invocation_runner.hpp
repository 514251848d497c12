// The seam between the lanes and the invocation run: a lane hands each job
// to a runner, which walks the record through its pipeline and returns the
// invocation's trace entries. The engine installs the real run; tests of the
// lanes install doubles.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/executor/compiled_pipeline.hpp"
#include "flow/records/frame.hpp"

namespace kelm::pipeline::executor {

struct InvocationJob {
    records::Frame frame;
    std::shared_ptr<const CompiledPipeline> pipeline;
    // The node the record starts at; the pipeline's entry when absent.
    std::optional<std::string> start_node;
};

using InvocationRunner = std::function<boost::asio::awaitable<std::vector<records::TraceEntry>>(
    InvocationJob job, records::StepContext& ctx)>;

}  // namespace kelm::pipeline::executor

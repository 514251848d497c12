// The alert operators get when a record fails inside a flow (a node, a lane
// that threw, a record a full sink made the engine drop). It goes through the
// process-wide alert door, which only logs until the alert service installs
// itself there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelm::pipeline::executor {

struct PipelineFailure {
    // "fail", "retry", "timeout", "step_limit" or "deadline".
    std::string_view stage;
    // The pipeline key.
    std::string_view flow;
    std::string_view node_id;
    // A node kind, or "pipeline" for a lane that threw, "sink" for a record
    // lost to a full sink.
    std::string_view node_kind;
    std::optional<std::string_view> source;
    std::optional<std::string_view> machine_id;
    std::string_view message;
    std::uint64_t invocation_id = 0;
};

// Never fails toward its caller.
void report_pipeline_failure(const PipelineFailure& failure);

}  // namespace kelm::pipeline::executor

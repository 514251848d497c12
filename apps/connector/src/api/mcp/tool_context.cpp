/*
 * Fetches the running flow engine for a tool and turns its absence into a tool error; a context
 * without shared state is treated as an empty ApiState.
 */
#include "api/mcp/tool_context.hpp"

#include "api/mcp/tool_outcome.hpp"

namespace kelm::api::mcp {

std::expected<std::shared_ptr<pipeline::PipelineExecutor>, nlohmann::json> flow_engine_handle(
    const ToolContext& context) {
    auto engine = require_executor(context.shared ? context.shared->state : ApiState{});
    if (!engine)
        return std::unexpected(tool_error_json(std::string_view("the flow engine is not running on this connector")));
    return std::move(*engine);
}

}  // namespace kelm::api::mcp

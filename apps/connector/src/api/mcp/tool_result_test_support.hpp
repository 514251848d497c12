// What the tool tests share: one call run as the dispatcher runs it, and
// what they compare a tool's answer with.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "api/mcp/tool_dispatch.hpp"

namespace kelm::api::testing {

// One tool call through the dispatcher on a loop of its own, awaited to its
// end; what the handler threw is thrown again here.
inline mcp::ToolOutcome run_tool_call(std::string_view name, const nlohmann::json& arguments,
                                      mcp::ToolContext& context) {
    boost::asio::io_context io;
    std::optional<mcp::ToolOutcome> out;
    std::exception_ptr failed;
    boost::asio::co_spawn(io, mcp::dispatch_tool_call(name, mcp::entries_of(arguments), context),
                          [&](std::exception_ptr e, mcp::ToolOutcome o) {
                              failed = e;
                              out = std::move(o);
                          });
    io.run();
    if (failed) std::rethrow_exception(failed);
    return *out;
}

// A service's refusal as a tool passes it on: its message and HTTP status.
inline nlohmann::json service_refusal(int status, std::string message) {
    return nlohmann::json{{"ok", false}, {"error", std::move(message)}, {"http_status", status}};
}

}  // namespace kelm::api::testing

// The MCP endpoint as the router mounts it at /mcp: the streamable HTTP
// transport (one JSON-RPC message per POST, sessions named by the
// "mcp-session-id" header, DELETE to end one) over the protocol requests the
// service answers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "api/api_state.hpp"
#include "api/mcp/mcp_sessions.hpp"
#include "api/mcp/tool_call.hpp"
#include "http/service.hpp"

namespace kelm::api::mcp {

struct McpServerOptions {
    ApiState state;
    bool read_only = false;  // connector.mcp.read_only
    // Idle sessions are dropped after this long.
    std::chrono::seconds session_idle{28'800};
    McpSessions::Clock clock;  // unset: the steady clock
    // Where each request runs, off the connection's thread; unset: inline.
    std::function<void(std::function<void()>)> run;
    // Where tool calls run, so that a client going away reaches the wait it
    // is in; unset: each call runs to its end in place.
    std::optional<boost::asio::any_io_executor> tools;
    // Where tool calls write their audit rows; unset: in place.
    std::optional<boost::asio::any_io_executor> blocking;
    // Unset: dispatch_tool_call.
    ToolDispatch dispatch;
};

class McpServer : public http::Service {
public:
    explicit McpServer(McpServerOptions options);

    // Only the body limit: the router has checked the caller already.
    void on_head(http::Request& request, std::function<void(http::HeadDecision)> done) override;
    void handle(http::Request& request, std::function<void(http::Reply)> done) override;

    bool read_only() const { return options_.read_only; }
    McpSessions& sessions() { return sessions_; }

private:
    // A tools/call that passed the transport's checks.
    struct PendingToolCall {
        nlohmann::json id;
        ToolCallRequest call;
    };

    std::variant<http::Response, PendingToolCall> post(http::Request& request);
    void run_tool_call(http::Request& request, PendingToolCall pending, std::function<void(http::Reply)> done);
    ToolCallEnv tool_env(const http::Request& request) const;
    http::Response end_session(const http::Request& request);

    McpServerOptions options_;
    McpSessions sessions_;
    std::shared_ptr<const ToolShared> shared_;
};

}  // namespace kelm::api::mcp

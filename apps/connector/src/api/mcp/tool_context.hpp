// What one tool call lends its handler: the caller's MCP session key, a copy
// of the caller, the state the HTTP routes reach, and the call's own audit
// note.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "api/api_state.hpp"
#include "api/mcp/drafts/draft_store.hpp"
#include "api/mcp/mcp_sessions.hpp"
#include "api/request_context.hpp"
#include "iam/identity.hpp"

namespace kelm::api::mcp {

// The handles every tool reaches; the draft tools add their store here.
struct ToolShared {
    ApiState state;
    // The pool for blocking work; unset: such work runs in the call's task.
    std::optional<boost::asio::any_io_executor> blocking;
    // The sessions' flow drafts, keyed by the session key's text.
    std::shared_ptr<drafts::SessionDraftStore> drafts;
    // connector.mcp.read_only, as the endpoint was started with it.
    bool read_only = false;
};

struct ToolContext {
    // The caller's session, or its own sessionless key: drafts never cross
    // between callers.
    McpSessionKey session_key;
    iam::Identity principal;
    std::shared_ptr<const ToolShared> shared;
    AuditCtxRef audit_note;
};

// The running flow engine, or the tool error "the flow engine is not running
// on this connector". The state's lock is a plain read-write lock held only
// to copy the handle, so there is no long wait here to give up.
std::expected<std::shared_ptr<pipeline::PipelineExecutor>, nlohmann::json> flow_engine_handle(
    const ToolContext& context);

}  // namespace kelm::api::mcp

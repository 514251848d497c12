// What every MCP tool handler completes with: a success or an error, each
// carrying one JSON value, and the helpers that build and adjust them from
// messages, service errors and API replies.
#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace kelm::api::mcp {

struct ToolOutcome {
    bool is_error = false;
    nlohmann::json value;

    static ToolOutcome success(nlohmann::json v) { return ToolOutcome{false, std::move(v)}; }
    static ToolOutcome error(nlohmann::json v) { return ToolOutcome{true, std::move(v)}; }
};

// {"error":message,"ok":false}
nlohmann::json tool_error_json(std::string_view message);
nlohmann::json tool_error_json(std::string&& message);

// The error value of a failed service operation: its message only, the
// status stays behind.
nlohmann::json service_error_json(const Error& error);

// An API reply that signals failure: an object body gets `ok` false unless
// it has an `ok`, and `http_status` always; any other body stays as it is.
ToolOutcome failed_reply_outcome(int status, nlohmann::json body);

// A reply of the API's shape (`status`, `body`).
template <class Reply>
concept ApiReplyLike = requires(Reply r) {
    { r.status } -> std::convertible_to<int>;
    r.body;
};

// The completion of an API service operation: a success body, or a reply
// that signals failure.
template <ApiReplyLike Reply>
ToolOutcome api_reply_to_tool_result(std::expected<nlohmann::json, Reply> completion) {
    if (completion) return ToolOutcome::success(std::move(*completion));
    return failed_reply_outcome(completion.error().status, std::move(completion.error().body));
}

// An operation that always answers with a reply: a 2xx reply is the success
// body.
template <ApiReplyLike Reply>
ToolOutcome api_reply_to_tool_result(Reply reply) {
    if (reply.status >= 200 && reply.status < 300) return ToolOutcome::success(std::move(reply.body));
    return failed_reply_outcome(reply.status, std::move(reply.body));
}

// For services that answer 200 and tell failure in the body: `ok` false, or
// no `ok` and an `error` member, is an error; the error value gains `ok`
// false and `error` = message where they are absent.
ToolOutcome ensure_error_result(nlohmann::json value, std::string_view message);

// Adds the re-read hint to an error value whose `http_status` is 409.
nlohmann::json live_flow_changed_error(nlohmann::json value);

// Sets one member of an object value; any other value is returned as it is.
nlohmann::json json_with_field(nlohmann::json value, std::string_view name, nlohmann::json field);

}  // namespace kelm::api::mcp

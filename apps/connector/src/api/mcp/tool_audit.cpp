/*
 * Builds the audit events of MCP tool calls as plain values; writing them is the caller's part.
 * Both builders shape a detail object and hand it to one function that adds the caller, the
 * request facts and the fixed method and path. A completed event also empties the call's note, so
 * it can be built with that content just once.
 */
#include "api/mcp/tool_audit.hpp"

namespace kelm::api::mcp {
namespace {

// Counted in characters, not bytes: 200 two-byte characters keep 400 bytes.
constexpr std::size_t kErrorChars = 200;

iam::AuditEvent tool_event(const ToolCallFacts& facts, std::string action, std::string result, nlohmann::json detail) {
    iam::AuditEvent event;
    event.actor = facts.caller.name;
    event.actor_kind = std::string(iam::Identity::kind_word(facts.caller.kind));
    event.role = std::string(facts.caller.role.as_str());
    event.action = std::move(action);
    event.result = std::move(result);
    event.request_id = facts.request_id;
    event.method = "MCP";
    event.path = "/mcp tools/call " + facts.name;
    event.ip = facts.ip;
    event.detail = std::move(detail);
    return event;
}

}  // namespace

// Counts the bytes that start a UTF-8 character and skips continuation bytes (10xxxxxx). The cut
// falls on the start of the first character too many: three two-byte characters with a limit of 2
// return at i = 4, so 4 bytes.
std::string first_chars(std::string_view text, std::size_t max_chars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars == max_chars) return std::string(text.substr(0, i));
        ++chars;
    }
    return std::string(text);
}

iam::AuditEvent tool_denied_event(const ToolCallFacts& facts, std::optional<std::string_view> action,
                                  iam::Role required) {
    nlohmann::json detail = nlohmann::json::object();
    detail["via"] = "mcp";
    detail["tool"] = facts.name;
    detail["required_role"] = std::string(required.as_str());
    // A tool without an audit action of its own is still recorded, as access.denied.
    return tool_event(facts, std::string(action.value_or("access.denied")), "denied", std::move(detail));
}

iam::AuditEvent tool_completed_event(const ToolCallFacts& facts, std::string_view action, AuditCtx& note, bool is_error,
                                     const nlohmann::json* value, std::optional<std::string_view> error) {
    auto [detail, noted_error] = note.take();
    // A noted error marks the row as failed even when the handler answered with success.
    const bool failed = is_error || noted_error.has_value() || error.has_value();
    if (!detail.is_object()) detail = nlohmann::json::object();
    // Set after the note's detail is taken, so a handler that noted "via" or "tool" itself cannot
    // change what the row says.
    detail["via"] = "mcp";
    detail["tool"] = facts.name;
    std::optional<std::string> said;
    // The first match wins: the caller's `error`, then the failed value's text, then the noted
    // error. Only the value's text is cut.
    if (error) {
        said = std::string(*error);
    } else if (is_error) {
        const nlohmann::json* message = nullptr;
        if (value != nullptr && value->is_object()) {
            if (auto it = value->find("error"); it != value->end() && it->is_string()) message = &*it;
        }
        said =
            first_chars(message ? message->get_ref<const std::string&>() : std::string_view("tool error"), kErrorChars);
    } else if (noted_error) {
        said = std::move(noted_error);
    }
    if (said) detail["error"] = *said;
    return tool_event(facts, std::string(action), failed ? "error" : "ok", std::move(detail));
}

}  // namespace kelm::api::mcp

/*
 * Builds the JSON values that tool handlers finish with and keeps nothing between calls.
 * failed_reply_outcome writes the `http_status` member that live_flow_changed_error later looks
 * for, so the hint has to be added after the reply has been converted.
 */
#include "api/mcp/tool_outcome.hpp"

namespace kelm::api::mcp {

namespace {
constexpr std::string_view kLiveFlowChangedHint =
    "the live flow changed after you read it: get_flow again, re-apply your edits on the new version, then deploy";
}  // namespace

nlohmann::json tool_error_json(std::string_view message) {
    return nlohmann::json{{"error", std::string(message)}, {"ok", false}};
}

// A string literal converts equally well to the parameters of both overloads, so a call with one
// is ambiguous; pass a std::string_view or a std::string rvalue.
nlohmann::json tool_error_json(std::string&& message) {
    return nlohmann::json{{"error", std::move(message)}, {"ok", false}};
}

nlohmann::json service_error_json(const Error& error) {
    return tool_error_json(std::string_view(error.message));
}

ToolOutcome failed_reply_outcome(int status, nlohmann::json body) {
    if (body.is_object()) {
        if (!body.contains("ok")) body["ok"] = false;
        body["http_status"] = status;
    }
    return ToolOutcome::error(std::move(body));
}

ToolOutcome ensure_error_result(nlohmann::json value, std::string_view message) {
    if (!value.is_object() || value.empty()) return ToolOutcome::success(std::move(value));
    const auto ok = value.find("ok");
    // A present `ok` decides alone, and only boolean false means failure: {"ok":null,"error":"x"}
    // succeeds. Without `ok`, an `error` key is enough, even one holding null.
    const bool failed = ok != value.end() ? (ok->is_boolean() && !ok->get<bool>()) : value.contains("error");
    if (!failed) return ToolOutcome::success(std::move(value));
    if (!value.contains("ok")) value["ok"] = false;
    if (!value.contains("error")) value["error"] = std::string(message);
    return ToolOutcome::error(std::move(value));
}

nlohmann::json live_flow_changed_error(nlohmann::json value) {
    if (!value.is_object()) return value;
    const auto status = value.find("http_status");
    if (status == value.end() || !status->is_number_integer() || *status != 409) return value;
    value["hint"] = std::string(kLiveFlowChangedHint);
    return value;
}

nlohmann::json json_with_field(nlohmann::json value, std::string_view name, nlohmann::json field) {
    if (value.is_object()) value[std::string(name)] = std::move(field);
    return value;
}

}  // namespace kelm::api::mcp

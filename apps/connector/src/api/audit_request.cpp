/*
 * Builds audit events for refused and passed requests. audit_passed empties the handler's audit
 * context, picks the result word and hands over to audit_request, which copies everything into one
 * flat event; reply_status supplies the number for replies of different kinds.
 */
#include "api/audit_request.hpp"

namespace kelm::api {

iam::AuditEvent audit_request(const iam::Identity& identity, std::string action, std::string result, int status,
                              std::optional<nlohmann::json> detail, const AuditFacts& facts) {
    iam::AuditEvent event;
    event.actor = identity.name;
    event.actor_kind = std::string(iam::Identity::kind_word(identity.kind));
    event.role = std::string(identity.role.as_str());
    event.action = std::move(action);
    event.target = facts.target;
    event.result = std::move(result);
    event.status = static_cast<std::uint16_t>(status);
    event.request_id = facts.request_id;
    event.method = facts.method;
    event.path = facts.path;
    event.ip = facts.ip;
    event.detail = std::move(detail);
    return event;
}

iam::AuditEvent audit_passed(const PendingAudit& pending, int status, AuditCtx* ctx) {
    nlohmann::json detail = nlohmann::json::object();
    std::optional<std::string> error;
    if (ctx != nullptr) std::tie(detail, error) = ctx->take();
    // The detail must be an object before the error is added below: indexing a JSON array or
    // string by key throws. A detail of another type is dropped.
    if (!detail.is_object()) detail = nlohmann::json::object();
    std::string result;
    // A recorded error outranks the status, so a 200 with an error is still "error". 403 must be
    // tested before the general 400 range, or a denial would read as "error".
    if (error) {
        detail["error"] = *error;
        result = "error";
    } else if (status == 403) {
        result = "denied";
    } else if (status >= 400) {
        result = "error";
    } else {
        result = "ok";
    }
    return audit_request(pending.identity, pending.action, std::move(result), status, std::move(detail), pending.facts);
}

int reply_status(const http::Reply& reply) {
    if (const auto* r = std::get_if<http::Response>(&reply)) return r->status;
    if (const auto* s = std::get_if<http::StreamingResponse>(&reply)) return s->status;
    return 101;
}

}  // namespace kelm::api

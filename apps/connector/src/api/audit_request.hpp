// The one audit event of a guarded API request: built from the caller, the
// route's action, the outcome and the facts of the request, either when the
// guard refuses the caller or after the handler has answered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/request_context.hpp"
#include "http/http_message.hpp"
#include "iam/identity.hpp"
#include "iam/store/audit_log.hpp"

namespace kelm::api {

// What the event says about the request itself.
struct AuditFacts {
    std::optional<std::string> target;  // decoded route parameters joined with '/'
    std::string request_id;
    std::string method;
    std::string path;
    std::optional<std::string> ip;
};

iam::AuditEvent audit_request(const iam::Identity& identity, std::string action, std::string result, int status,
                              std::optional<nlohmann::json> detail, const AuditFacts& facts);

// A request the guard let through whose route is audited; kept on the
// request until the reply is known.
struct PendingAudit {
    iam::Identity identity;
    std::string action;
    AuditFacts facts;
};

// The event of a passed request: the handler's detail and error taken out of
// its audit context; result "error" when the handler recorded an error,
// else "denied" for 403, "error" for any status from 400, "ok" below.
iam::AuditEvent audit_passed(const PendingAudit& pending, int status, AuditCtx* ctx);

// The status a reply goes out with (101 for a WebSocket upgrade).
int reply_status(const http::Reply& reply);

}  // namespace kelm::api

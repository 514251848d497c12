// The access checks every request passes before its handler, in a fixed
// order: webhook and public-mock passes, Host and Origin checks, the route
// rule, then the caller's credential, role and (for browser sessions) CSRF
// header. Refused callers are audited here; the audit event of an admitted,
// audited request is written by the router once the reply is known.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/audit_request.hpp"
#include "api/raw_target.hpp"
#include "api/request_context.hpp"
#include "http/http_message.hpp"
#include "iam/identity.hpp"
#include "iam/role.hpp"
#include "iam/session/session_resolve.hpp"

namespace kelm::api {

// What the checks that need no store decided (everything before the
// credentials).
struct GuardPlan {
    // Set: answer with this; the request goes no further.
    std::optional<http::Response> refusal;
    // The request needs an authenticated caller of at least `required`.
    bool needs_caller = false;
    iam::Role required;
    std::string action;               // empty: not audited
    std::vector<std::string> params;  // the rule's captured segments, raw
};

GuardPlan plan_access(const ApiSecurity& security, const http::Request& request, const RawTarget& target);

struct GuardOutcome {
    // Set: answer with this; the request goes no further.
    std::optional<http::Response> refusal;
    // The authenticated caller, on guarded paths that needed one.
    std::optional<iam::Identity> identity;
    // Set when the admitted request's route is audited.
    std::optional<PendingAudit> audit;
    // Set alone when the caller's session must first be renewed with the
    // provider and the refresh was deferred: nothing is decided or audited
    // yet, and the check runs again with the refresh allowed.
    bool refresh_due = false;
};

// The credential, role and CSRF checks of a plan that needs a caller.
// Blocking: reads auth.db, may refresh a session with the provider (unless
// deferred) and writes the audit event of a refusal.
GuardOutcome check_caller(const ApiSecurity& security, const http::Request& request, const RawTarget& target,
                          const GuardPlan& plan, iam::SessionRefresh refresh = iam::SessionRefresh::Allowed);

// The host of a Host value or URL authority: cut at the first '/'; the text
// inside brackets; a trailing ":digits" removed when it is the only ':'.
std::string_view authority_host(std::string_view text);

// Whether the bind address names this machine only: "localhost", 127.x.y.z
// or ::1, brackets allowed.
bool is_loopback_bind(std::string_view bind_addr);

}  // namespace kelm::api

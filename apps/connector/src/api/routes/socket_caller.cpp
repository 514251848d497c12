/*
 * Lets a long-lived connection go on checking the caller it was opened for. `of` copies the end
 * time, the credential count and the credential headers out of the admitted request.
 * `still_admitted` asks `known_now` first and, when that has no answer, runs the closure from
 * `recheck`; a pass stores the count the closure answers for, so later calls can be answered from
 * memory again.
 */
#include "api/routes/socket_caller.hpp"

#include <exception>
#include <utility>

#include "api/credentials.hpp"
#include "api/raw_target.hpp"
#include "core/blocking_call.hpp"
#include "iam/credential_generation.hpp"

namespace kelm::api::routes {
namespace {

// Whether the upgrade's credential still names a caller. A session due for a
// provider refresh still does: the refresh waits for the next request.
bool socket_credential_resolves(const ApiSecurity& security, std::string target_text,
                                std::vector<http::Header> headers) {
    http::Request request;
    request.target = std::move(target_text);
    request.headers = std::move(headers);
    const auto target = read_raw_target(request.target);
    if (!target) return false;
    const iam::SessionCheck check = find_caller(security, request, *target, iam::SessionRefresh::Deferred);
    return check.identity.has_value() || check.refresh_due;
}

}  // namespace

std::optional<SocketCaller> SocketCaller::of(const RouteCall& call) {
    const auto* identity = call.request.extensions.get<iam::Identity>();
    const auto* security = call.request.extensions.get<ApiSecurityRef>();
    if (identity == nullptr || security == nullptr || !*security) return std::nullopt;
    if (identity->kind == iam::Identity::Kind::Legacy) return std::nullopt;
    SocketCaller out;
    // As read before the caller was found: a credential ended between the
    // check and now moves the count past it.
    out.generation_ = identity->credential_generation;
    out.security_ = *security;
    if (call.state) out.blocking_ = call.state->blocking;
    // Legacy callers have left above, so a kind other than User ends with its token.
    out.ends_at_ =
        identity->kind == iam::Identity::Kind::User ? identity->session_expires_at : identity->token_expires_at;
    out.target_ = call.request.target;
    for (const auto& header : call.request.headers)
        if (http::header_name_equals(header.name, "authorization") || http::header_name_equals(header.name, "cookie"))
            out.credentials_.push_back(header);
    return out;
}

std::optional<bool> SocketCaller::known_now() const {
    // Time is looked at before the count, because a passing end time need not move the count. An
    // end of 5000 is already over at 5000.
    if (ends_at_ != 0 && ends_at_ <= guard_now(*security_)) return false;
    if (iam::credential_generation() == generation_) return true;
    return std::nullopt;
}

SocketCaller::Recheck SocketCaller::recheck() const {
    Recheck out;
    // Read before the resolution runs: a credential ended meanwhile moves the count past `seen`,
    // so the next `known_now` resolves again.
    out.seen = iam::credential_generation();
    // Captures copies instead of `this`, so the closure can run after this object is gone.
    out.run = [security = security_, target = target_, headers = credentials_] {
        try {
            return socket_credential_resolves(*security, target, headers);
        } catch (const std::exception&) {
            return false;
        }
    };
    return out;
}

boost::asio::awaitable<bool> SocketCaller::still_admitted() {
    if (const auto known = known_now()) co_return *known;
    Recheck check = recheck();
    bool admitted = false;
    try {
        if (blocking_)
            admitted = co_await core::call_blocking(blocking_, std::move(check.run));
        else
            admitted = check.run();
    } catch (const std::exception&) {
        admitted = false;
    }
    // A refusal leaves the old count in place.
    if (admitted) passed(check.seen);
    co_return admitted;
}

}  // namespace kelm::api::routes

/*
 * Builds the JSON object for one approval, using two helpers that turn absent optionals and
 * non-finite doubles into JSON null, so those keys stay present.
 */
#include "flow/approvals/approval.hpp"

#include <cmath>

namespace kelm::pipeline::approvals {
namespace {

template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
    if (!value) return nullptr;
    return *value;
}

// JSON has no NaN or infinity. Mapping them here makes the in-memory value null too, where the
// library would keep a number and only print it as null.
nlohmann::json finite_or_null(double value) {
    if (!std::isfinite(value)) return nullptr;
    return value;
}

}  // namespace

nlohmann::json approval_to_json(const Approval& a) {
    // The listing order has no effect: nlohmann::json sorts object keys, so `amount` comes out
    // first although `id` is listed first.
    nlohmann::json out = {
        {"id", a.id},
        {"node", a.node},
        {"label", a.label},
        {"pipeline", a.pipeline},
        {"source", a.source},
        {"machine_id", a.machine_id},
        {"title", a.title},
        {"summary", a.summary},
        {"amount", a.amount ? finite_or_null(*a.amount) : nlohmann::json(nullptr)},
        {"currency", or_null(a.currency)},
        {"status", a.status},
        {"role", a.role},
        {"users", a.users},
        {"created_at", a.created_at},
        {"expires_at", or_null(a.expires_at)},
        {"escalate_at", or_null(a.escalate_at)},
        {"escalated_at", or_null(a.escalated_at)},
        {"decided_at", or_null(a.decided_at)},
        {"decided_by", or_null(a.decided_by)},
        {"decided_role", or_null(a.decided_role)},
        {"comment", or_null(a.comment)},
        {"resume", a.resume},
        {"resume_attempts", a.resume_attempts},
        {"resume_error", or_null(a.resume_error)},
        {"resumed_at", or_null(a.resumed_at)},
        {"parked_invocation", or_null(a.parked_invocation)},
        {"resume_invocation", or_null(a.resume_invocation)},
        {"waiting_hours", finite_or_null(a.waiting_hours)},
    };
    // A missing key means no value was set, while a held JSON null still appears as a null
    // `value`.
    if (a.value) out["value"] = *a.value;
    return out;
}

}  // namespace kelm::pipeline::approvals

/*
 * Runs an app's `case` and `approval` actions by turning their settings into calls on the case and
 * approval services. The callable from operations_actions passes owned copies of the request to
 * run_type, which wraps references to them in an ActionCall and picks a handler by type. A handler
 * resolves its settings, refuses a missing or unreadable id before the service is reached, awaits
 * the service through app_service_reply and shapes the answer into an ActionOutcome. Audit notes
 * are added on the way, those of the cases service after its reply. A type that is neither gives
 * nullopt.
 */
#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "api/routes/approvals.hpp"
#include "api/routes/apps_operations.hpp"
#include "api/routes/cases.hpp"
#include "apps/expr.hpp"
#include "apps/records/record_helpers.hpp"
#include "apps/runtime/actions.hpp"
#include "apps/runtime/json_members.hpp"
#include "apps/runtime/on_pool.hpp"
#include "core/text.hpp"

namespace kelm::api::routes {
namespace {

namespace asio = boost::asio;
namespace rs = ::kelm::pipeline::reconcile_store;
using apps::records::AppError;
using apps::records::AppErrorKind;
using apps::runtime::ActionOutcome;
using apps::runtime::AuditSet;
using apps::runtime::member_of;
using nlohmann::json;

constexpr std::string_view kBadId = "the case / approval id is missing or not a number (send `input.id`)";

// Holds references alone, into the parameters of run_type, whose coroutine frame lives until the
// handler is done. Work handed to app_service_reply captures copies of what it needs instead.
struct ActionCall {
    const ApiState& state;
    const json& action;
    const json& context;
    const json& input;
    const iam::Identity& caller;
    const AuditSet& audit;
};

void audit_note(const ActionCall& a, std::string key, json value) {
    if (a.audit) a.audit(std::move(key), std::move(value));
}

// What the cases service wrote for the call's audit row, passed on to the
// action's own row, so that it carries what the case routes record.
void audit_notes(const ActionCall& a, AuditCtx& details) {
    json detail = details.take().first;
    if (!detail.is_object()) return;
    for (auto& [key, value] : detail.items()) audit_note(a, key, std::move(value));
}

std::optional<std::string> action_setting(const ActionCall& a, std::string_view name) {
    return apps::app_field_lookup(a.action, name, a.context, a.input);
}

// White space around it removed, then a signed decimal integer.
std::optional<std::int64_t> trimmed_id(const std::optional<std::string>& text) {
    // Not given and unreadable both end as nullopt here, so link_id tests for the first itself.
    // For example " 42 " gives 42 and "4 2" gives nullopt.
    if (!text) return std::nullopt;
    return app_decimal_id(core::trim_unicode(*text));
}

std::optional<std::string> success_text(const ActionCall& a) {
    if (!a.action.is_object() || !a.action.contains("success")) return std::nullopt;
    return apps::value_as_text(apps::eval_app_template(a.action.at("success"), a.context));
}

// A link setting: not given keeps the link, a text that is no integer
// clears it, an integer sets it.
rs::case_action::LinkId link_id(const ActionCall& a, std::string_view name) {
    auto text = action_setting(a, name);
    if (!text) return std::nullopt;
    // The outer optional is set even when the inner one is empty: a blank text gives a set value
    // holding nothing, which clears the link, and "17" gives one holding 17.
    return rs::case_action::LinkId(std::in_place, trimmed_id(text));
}

std::optional<rs::CaseAction> case_action_of(const ActionCall& a, const std::string& op) {
    namespace ca = rs::case_action;
    if (op == "assign") {
        auto assignee = action_setting(a, "assignee");
        if (assignee && core::trim_unicode(*assignee).empty()) assignee.reset();
        return ca::Assign{std::move(assignee)};
    }
    if (op == "comment") {
        auto text = action_setting(a, "text");
        if (!text) text = action_setting(a, "comment");
        return ca::Comment{text.value_or("")};
    }
    if (op == "status")
        return ca::Status{action_setting(a, "status").value_or(""), action_setting(a, "resolution"), action_setting(a, "comment"),
                          action_setting(a, "reference")};
    if (op == "link") return ca::Link{link_id(a, "dead_letter_id"), link_id(a, "trace_id")};
    return std::nullopt;
}

// In order, each integer within the signed 64-bit range, or a text of an
// optional sign and digits that fits it; everything else is skipped.
std::vector<std::int64_t> bulk_ids(const json& value) {
    // Duplicates stay, and text is not trimmed here, unlike a single `id`: [3, "4", 4.5, " 5", 3]
    // gives 3, 4, 3.
    std::vector<std::int64_t> ids;
    if (!value.is_array()) return ids;
    for (const auto& element : value) {
        // Tested first because is_number_integer also holds for unsigned numbers; without the
        // bound, a value past the signed maximum would turn negative and could name another id.
        if (element.is_number_unsigned()) {
            if (element.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                ids.push_back(element.get<std::int64_t>());
        } else if (element.is_number_integer()) {
            ids.push_back(element.get<std::int64_t>());
        } else if (element.is_string()) {
            if (auto id = app_decimal_id(element.get_ref<const std::string&>())) ids.push_back(*id);
        }
    }
    return ids;
}

asio::awaitable<ActionOutcome> bulk_action(const ActionCall& a) {
    // An `ids` member in the action wins whatever its template gives; the input is read when the
    // action has no such member.
    const json value = a.action.is_object() && a.action.contains("ids")
                           ? apps::eval_app_template(a.action.at("ids"), a.context)
                           : member_of(a.input, "ids");
    BulkCaseBody body;
    body.ids = bulk_ids(value);
    // Also reached when the value is no list or each element was skipped, so the service is not
    // called without ids.
    if (body.ids->empty())
        co_return std::unexpected(
            AppError::of(AppErrorKind::Invalid, "`ids` is empty (send `input.ids`, a list of case ids)"));
    // A literal text is the word itself: the service reads no template.
    if (const json* word = apps::runtime::string_member(a.action, "action")) {
        body.action = word->get<std::string>();
    } else {
        body.action = action_setting(a, "action").value_or("");
    }
    body.assignee = action_setting(a, "assignee");
    body.comment = action_setting(a, "comment");
    body.status = action_setting(a, "status");
    body.resolution = action_setting(a, "resolution");
    body.reference = action_setting(a, "reference");
    // Fixed here, so neither the action nor its input can switch it on.
    body.confirm_all = false;
    // Shared between this coroutine and the call, so the raw pointer handed to the service stays
    // valid while either is alive.
    auto details = std::make_shared<AuditCtx>();
    auto call = [actor = a.caller.name, body = std::move(body), details] {
        return CasesApi::bulk_update(actor, body, {}, details.get());
    };
    auto reply = co_await app_service_reply(a.state, std::move(call));
    // Comes before the error check, so that what a refused call wrote also reaches the action's
    // row.
    audit_notes(a, *details);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    const json& updated = member_of(*reply, "updated");
    // A missing, negative or non-integer `updated` counts as 0. It is read before *reply is moved
    // below, as `updated` may refer into it.
    const std::uint64_t count = updated.is_number_integer() && updated.get<std::int64_t>() >= 0
                                    ? updated.get<std::uint64_t>()
                                    : 0;
    std::string message = success_text(a).value_or(fmt::format("{} case(s) updated", count));
    co_return apps::runtime::app_action_reply(std::move(*reply), std::nullopt, std::move(message));
}

asio::awaitable<ActionOutcome> case_action(const ActionCall& a) {
    // Read from the action itself, not from the input, and noted before the checks, so a refused
    // call shows its op too.
    const std::string op = apps::runtime::text_or(a.action, "op");
    audit_note(a, "op", op);
    // Has to branch before the id check: a bulk call works on `ids` and needs no single `id`.
    if (op == "bulk") co_return co_await bulk_action(a);
    const auto id = trimmed_id(action_setting(a, "id"));
    if (!id) co_return std::unexpected(AppError::of(AppErrorKind::Invalid, std::string(kBadId)));
    audit_note(a, "case", *id);
    auto action = case_action_of(a, op);
    if (!action)
        co_return std::unexpected(AppError::of(AppErrorKind::Internal, fmt::format("unknown case op '{}'", op)));
    auto details = std::make_shared<AuditCtx>();
    auto call = [actor = a.caller.name, id = *id, action = std::move(*action), details] {
        return CasesApi::act(actor, id, action, details.get());
    };
    auto reply = co_await app_service_reply(a.state, std::move(call));
    audit_notes(a, *details);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    json record = member_of(*reply, "case");
    co_return apps::runtime::app_action_reply(std::move(record), std::to_string(*id), success_text(a));
}

asio::awaitable<ActionOutcome> approval_action(const ActionCall& a) {
    const auto id = trimmed_id(action_setting(a, "id"));
    if (!id) co_return std::unexpected(AppError::of(AppErrorKind::Invalid, std::string(kBadId)));
    const std::string word = action_setting(a, "decision").value_or("");
    pipeline::approvals::ApprovalDecision decision{};
    // The match is exact, so a missing decision or "Approve" falls through to the error, and the
    // initial value set above never reaches the service.
    if (word == "approve" || word == "approved") {
        decision = pipeline::approvals::ApprovalDecision::Approved;
    } else if (word == "reject" || word == "rejected") {
        decision = pipeline::approvals::ApprovalDecision::Rejected;
    } else {
        co_return std::unexpected(
            AppError::of(AppErrorKind::Invalid, fmt::format("decision '{}' is not approve or reject", word)));
    }
    const bool rejected = decision == pipeline::approvals::ApprovalDecision::Rejected;
    audit_note(a, "approval", *id);
    audit_note(a, "decision", rejected ? "rejected" : "approved");
    // The approve node's role and users decide who may decide, whatever
    // role the app's action asks for.
    auto call = [state = a.state, caller = a.caller, id = *id, decision, comment = action_setting(a, "comment")] {
        return ApprovalsApi::decide(caller, state, id, decision, comment);
    };
    auto reply = co_await app_service_reply(a.state, std::move(call));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    json record = member_of(*reply, "approval");
    co_return apps::runtime::app_action_reply(std::move(record), std::to_string(*id), success_text(a));
}

// Takes its parameters by value: the coroutine frame then owns what ActionCall refers to, where
// references from the caller could dangle after the first suspension. nullopt says the type is not
// handled here, which differs from an outcome that holds an error.
asio::awaitable<std::optional<ActionOutcome>> run_type(ApiState state, std::string type, json action, json context,
                                                       json input, iam::Identity caller, AuditSet audit) {
    const ActionCall a{state, action, context, input, caller, audit};
    if (type == "case") co_return co_await case_action(a);
    if (type == "approval") co_return co_await approval_action(a);
    co_return std::nullopt;
}

}  // namespace

apps::runtime::MoreActions operations_actions(ApiState state) {
    // The lambda is no coroutine itself; it copies `state` into run_type's frame, so the awaitable
    // does not depend on the callable staying alive.
    return [state](std::string type, json action, json context, json input, iam::Identity caller, AuditSet audit) {
        return run_type(state, std::move(type), std::move(action), std::move(context), std::move(input),
                        std::move(caller), std::move(audit));
    };
}

}  // namespace kelm::api::routes

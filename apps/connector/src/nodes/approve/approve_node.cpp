/*
 * Takes a record to an approval decision and back. A record without a resume marker goes to park,
 * which judges the condition, renders the texts and asks the store to hold a copy; a marked one
 * goes to resume, which claims the decided approval and turns its row into an outcome. Both paths
 * give the frame to a small helper that consumes it and builds the outcome, so nothing may read
 * the frame after that call. Store calls are packed into jobs that own their inputs and run on the
 * blocking pool when one is set. A dry run ends before the store is called.
 */
#include "nodes/approve/approve_node.hpp"

#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "dsl/dsl_record_view.hpp"
#include "flow/model/trace_status.hpp"
#include "flow/records/dry_run_recorder.hpp"
#include "flow/records/on_pool.hpp"
#include "flow/records/trace_step.hpp"
#include "flow/values/amount.hpp"
#include "flow/values/record_path.hpp"

namespace kelm::pipeline::nodes::approve {

namespace {

namespace asio = boost::asio;
using approvals::ApprovalError;
using approvals::Parked;
using approvals::ResumeClaim;

constexpr std::string_view kKind = records::kApproveNodeKind;
constexpr std::string_view kDryRunNote =
    "a dry run parks nothing; a real run parks here until approved, rejected or timed out";

// Copies the id and kind into owned strings, so the entry does not depend on the views it was
// built from.
records::TraceEntry entry(std::string_view id, model::TraceStatus status, std::string message) {
    return records::TraceEntry{std::string(id), std::string(kKind),   "out",
                               status,          core::Instant::now(), std::move(message)};
}

// Fails for good: a status-2 step on a traced frame, the frame dropped.
records::NodeOutcome approve_node_failure(records::Frame frame, std::string_view id, std::string message) {
    // The message is not moved here because the outcome on the next line still needs it.
    records::trace_node_step(frame, id, kKind, "out", model::TraceStatus::Fail, message);
    return records::outcome::Fail{std::move(message), std::move(frame.trace)};
}

// Takes two texts because the trace step and the outcome are worded differently: a store error is
// traced as "approval store: x" and returned as "approve: approval store: x".
records::NodeOutcome retry(records::Frame frame, std::string_view id, std::string trace_text, std::string message) {
    records::trace_node_step(frame, id, kKind, "out", model::TraceStatus::Fail, std::move(trace_text));
    return records::outcome::Retry{std::move(message), std::move(frame.trace)};
}

// Stops here without failing; the entry is kept traced or not.
records::NodeOutcome stopped(records::Frame frame, std::string_view id, std::string message) {
    frame.trace.push_back(entry(id, model::TraceStatus::Drop, std::move(message)));
    return records::outcome::Drop{std::move(frame.trace)};
}

// The frame goes on as the only one in the Continue outcome and keeps its trace inside it, while
// the ending outcomes take the trace out of the frame.
records::NodeOutcome passed(records::Frame frame, std::string_view id, std::string message) {
    records::trace_node_step(frame, id, kKind, "out", model::TraceStatus::Ok, std::move(message));
    std::vector<records::Frame> out;
    out.push_back(std::move(frame));
    return records::outcome::Continue{std::move(out)};
}

// Only an absent value gets the fallback; a text that is present but empty is returned as it is.
std::string or_text(const std::optional<std::string>& v, std::string_view fallback) {
    return v ? *v : std::string(fallback);
}

}  // namespace

// The result has two layers: the outer one says whether rendering failed, the inner one whether
// the setting was given at all. Callers test the outer layer first and may then use a default for
// the inner one.
Result<std::optional<std::string>> render_approve_template(const std::optional<Template>& t, std::string_view setting,
                                                           const nlohmann::json& record) {
    if (!t) return std::optional<std::string>();
    auto text = t->render(record);
    // Doubled braces in the format string print as single ones, so a miss on the path order.id is
    // reported as ${order.id}.
    if (!text)
        return fail(fmt::format("approve `{}`: ${{{}}} is missing, empty or not a scalar in the record", setting,
                                text.error().path));
    return std::optional<std::string>(std::move(*text));
}

ApproveNode::ApproveNode(ApproveNodeSpec spec, PreparedApproveSettings settings,
                         std::shared_ptr<approvals::ApprovalStore> store, boost::asio::any_io_executor blocking)
    : spec_(std::move(spec)),
      settings_(std::move(settings)),
      store_(std::move(store)),
      blocking_(std::move(blocking)) {}

asio::awaitable<records::NodeOutcome> ApproveNode::process(records::Frame frame, records::StepContext& ctx) const {
    // The key in the record never resumes anything: only the engine's
    // marker does. It goes in every case, so a record never parks with it.
    if (frame.value->is_object() && frame.value->contains("_approval_resume"))
        frame.value.edit().erase("_approval_resume");
    // The engine's marker is this node's alone: taken here, so an approved
    // record meets the next approve node as a new record rather than as a
    // resume of an approval that is not that node's.
    const auto marker = std::exchange(frame.approval_resume, records::ApprovalResume{}).id();
    // With a recorder present, even a marked record goes to park: a claim commits in the store,
    // which a dry run must not do.
    if (marker && ctx.recorder == nullptr) co_return co_await resume(std::move(frame), *marker, ctx);
    co_return co_await park(std::move(frame), ctx);
}

// Claims the approval before touching the record, so a hand-over that is refused ends as a Drop
// with no decision attached.
asio::awaitable<records::NodeOutcome> ApproveNode::resume(records::Frame frame, std::int64_t id,
                                                          records::StepContext& ctx) const {
    // The job holds its own store pointer and copies of the ids, so it reads nothing from this
    // coroutine while it runs on another thread.
    const auto job = [store = store_, id, node = spec_.id, invocation = frame.invocation_id] {
        return store->claim_resume(id, node, static_cast<std::int64_t>(invocation));
    };
    std::optional<ResumeClaim> claim;
    std::optional<std::string> task_failure;
    try {
        if (blocking_) {
            claim = co_await records::on_pool(blocking_, job);
        } else {
            // Without a pool the claim runs here and blocks the calling thread until the store
            // answers.
            claim = job();
        }
    } catch (const std::exception& e) {
        // The text is copied because the exception is gone once the handler ends, and the outcome
        // is built after it.
        task_failure = e.what();
    }
    // A claim that throws fails the record for good, unlike a park that throws, which asks for a
    // retry.
    if (task_failure)
        co_return approve_node_failure(std::move(frame), spec_.id,
                                       fmt::format("approvals store task failed: {}", *task_failure));
    switch (claim->kind) {
        case ResumeClaim::Kind::BeingResumed:
            co_return stopped(std::move(frame), spec_.id, fmt::format("approval #{} is already being resumed", id));
        // Only the engine marks a resumed record, so this is a copy of a
        // hand-over already taken (or one the store could not claim now):
        // parking it would make a second approval of one record. The
        // approval keeps the record and its resume state.
        case ResumeClaim::Kind::NotClaimed:
            co_return stopped(std::move(frame), spec_.id, fmt::format("approval #{} is not waiting to be resumed", id));
        case ResumeClaim::Kind::Claimed: break;
    }
    // The other kinds have returned above, so only a Claimed answer, which has to carry its row,
    // reaches this dereference.
    const auto& row = *claim->row;
    auto& record = frame.value.edit();
    // A record that is not an object, such as a bare number, has no place for the decision; it
    // still passes or fails by the row's status.
    if (record.is_object()) record["_approval"] = approvals::approval_decision(row);
    if (row.status == "timed_out")
        co_return approve_node_failure(
            std::move(frame), spec_.id,
            fmt::format("approval #{} timed out: {}", id, or_text(row.comment, "nobody decided in time")));
    if (row.status == "approved")
        co_return passed(std::move(frame), spec_.id,
                         fmt::format("approved by {} (approval #{})", or_text(row.decided_by, "?"), id));
    // Every status other than timed_out and approved ends here, so a new status would be reported
    // as a rejection. With neither decider nor comment, approval 7 reads "approval #7 rejected by
    // ?: no reason given".
    co_return approve_node_failure(std::move(frame), spec_.id,
                                   fmt::format("approval #{} rejected by {}: {}", id, or_text(row.decided_by, "?"),
                                               or_text(row.comment, "no reason given")));
}

// Condition and templates come before the store call, so a record they refuse leaves nothing
// parked. The record continues only when the condition does not hold; a successful park ends in a
// Drop, because the stored copy carries on from there.
asio::awaitable<records::NodeOutcome> ApproveNode::park(records::Frame frame, records::StepContext& ctx) const {
    const nlohmann::json& record = frame.value.get();
    if (settings_.condition) {
        // The condition is judged before `_approval` is erased, so it can see a decision left by
        // an earlier approve node, and a record that needs no approval keeps that decision.
        // `wrapped` is declared next to the view so that both last until the condition has
        // answered.
        auto holds = [&]() -> Result<bool> {
            std::optional<core::CanonicalMachineData> wrapped;
            auto view = dsl::dsl_record_view(record, frame.value.machine_record(), wrapped);
            if (!view) return fail(fmt::format("approve `when` {}", view.error().message));
            return settings_.condition->keeps(**view);
        }();
        // An error in judging the condition fails the record; it is never taken as a yes or a no.
        if (!holds) co_return approve_node_failure(std::move(frame), spec_.id, std::move(holds.error().message));
        if (!*holds) co_return passed(std::move(frame), spec_.id, "no approval needed");
    }
    // `_approval` is only ever written by this node on a resume.
    if (frame.value->is_object() && frame.value->contains("_approval")) frame.value.edit().erase("_approval");
    // Read again after the possible erase instead of reusing `record`, which was bound before it.
    // The templates, the amount and the stored copy all use this value.
    const nlohmann::json& parked = frame.value.get();

    auto title = render_approve_template(settings_.title, "title", parked);
    if (!title) co_return approve_node_failure(std::move(frame), spec_.id, std::move(title.error().message));
    auto summary = render_approve_template(settings_.summary, "summary", parked);
    if (!summary) co_return approve_node_failure(std::move(frame), spec_.id, std::move(summary.error().message));
    auto key = render_approve_template(settings_.key, "key", parked);
    if (!key) co_return approve_node_failure(std::move(frame), spec_.id, std::move(key.error().message));
    const std::string label = spec_.label.value_or("");
    // A rendered title wins; otherwise the label is named, or the node id when the label is absent
    // or empty.
    std::string title_text = title->value_or(fmt::format("Approval needed at {}", label.empty() ? spec_.id : label));

    // Amounts are held in millionths: 12.5 becomes 12500000. A path that finds nothing leaves the
    // amount unset, and the record is parked all the same.
    std::optional<std::int64_t> amount;
    if (settings_.amount_path) {
        if (const auto* value = values::value_at_path(parked, *settings_.amount_path))
            amount = values::amount_to_micro(*value);
    }
    std::optional<std::string> currency;
    if (settings_.currency_path) {
        const auto* value = values::value_at_path(parked, *settings_.currency_path);
        if (value != nullptr && value->is_string())
            currency = values::normalize_currency_code(value->get_ref<const std::string&>());
    }
    // The record's own currency comes first; the configured one fills in when the path is unset,
    // finds no string, or finds a text that is not a usable code.
    if (!currency) currency = settings_.currency;
    const std::string role(settings_.role.as_str());

    // Placed after the condition and the templates so that a dry run meets the same failures as a
    // real one. The amount is turned back from millionths for display, 12500000 to 12.5.
    if (ctx.recorder != nullptr) {
        ctx.recorder->record_sink_effect(
            spec_.id, kKind,
            nlohmann::json{
                {"title", title_text},
                {"summary", summary->value_or("")},
                {"key", key->has_value() ? nlohmann::json(**key) : nlohmann::json(nullptr)},
                {"amount", amount ? nlohmann::json(static_cast<double>(*amount) / 1e6) : nlohmann::json(nullptr)},
                {"currency", currency ? nlohmann::json(*currency) : nlohmann::json(nullptr)},
                {"role", role},
                {"users", settings_.users},
                {"timeout_ms", settings_.timeout_ms ? nlohmann::json(*settings_.timeout_ms) : nlohmann::json(nullptr)},
                {"note", kDryRunNote}});
        co_return stopped(std::move(frame), spec_.id, "would park for approval (dry run)");
    }

    // The request takes signed milliseconds. The checked settings allow at most 366 days, which is
    // 31622400000 ms, so the cast cannot overflow.
    auto delay = [](const std::optional<std::uint64_t>& ms) {
        return ms ? std::optional<std::int64_t>(static_cast<std::int64_t>(*ms)) : std::nullopt;
    };
    // Built after the dry-run branch because it moves away the title, currency and key which that
    // branch reads. The record is copied, since the frame is still needed for the outcome.
    // Designated initializers must stay in the order in which the struct declares its members.
    approvals::ParkRequest request{
        .node_id = spec_.id,
        .label = label,
        .pipeline = ctx.pipeline,
        .source = frame.source,
        .machine_id = frame.machine_id,
        .frame_ts = frame.ts,
        .value = parked,
        .origin = frame.origin ? std::optional<nlohmann::json>(frame.origin->get()) : std::nullopt,
        .title = std::move(title_text),
        .summary = summary->value_or(""),
        .amount_micro = amount,
        .currency = std::move(currency),
        .dedupe_key = std::move(*key),
        .role = settings_.role,
        .users = settings_.users,
        .timeout_ms = delay(settings_.timeout_ms),
        .escalate_after_ms = delay(settings_.escalate_after_ms),
        .parked_invocation = static_cast<std::int64_t>(frame.invocation_id),
    };
    // The park runs to its end on the pool even when this step is
    // abandoned: the job owns its request.
    const auto job = [store = store_, request = std::move(request)] { return store->park(request); };
    std::optional<approvals::ApprovalResult<Parked>> result;
    std::optional<std::string> task_failure;
    try {
        if (blocking_) {
            result = co_await records::on_pool(blocking_, job);
        } else {
            result = job();
        }
    } catch (const std::exception& e) {
        task_failure = e.what();
    }
    if (task_failure) {
        co_return retry(std::move(frame), spec_.id, *task_failure,
                        fmt::format("approvals store task failed: {}", *task_failure));
    }
    // The outer optional is set once no exception was caught; the inner result then tells a park
    // from an error the store reported.
    if (!*result) {
        const auto& error = result->error();
        // An Invalid request fails for good, while other store errors ask for a retry.
        if (error.kind == ApprovalError::Kind::Invalid)
            co_return approve_node_failure(std::move(frame), spec_.id, fmt::format("approve: {}", error.text()));
        const std::string text = fmt::format("approval store: {}", error.text());
        co_return retry(std::move(frame), spec_.id, text, fmt::format("approve: {}", text));
    }
    const auto& done = **result;
    // The store already holds a waiting approval with this key, so this record is dropped and the
    // message names the approval that stands for it.
    if (done.already_waiting) {
        co_return stopped(std::move(frame), spec_.id,
                          fmt::format("already waiting for approval #{} (same key): not parked again", done.id));
    }
    // Builds the list of who may decide: role operator with users a and b gives "(operator or a,
    // b)", and no users gives "(operator)".
    const std::string users =
        settings_.users.empty() ? std::string() : fmt::format(" or {}", fmt::join(settings_.users, ", "));
    co_return stopped(std::move(frame), spec_.id, fmt::format("parked for approval #{} ({}{})", done.id, role, users));
}

}  // namespace kelm::pipeline::nodes::approve

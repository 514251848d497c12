// The statements that move a decided record back into the flow, and the
// sweep that times out and escalates waiting approvals. Every transition is
// one UPDATE guarded by the state it leaves.
#include <fmt/format.h>

#include "core/module_logger.hpp"
#include "flow/approvals/approval_store.hpp"

namespace kelm::pipeline::approvals {

// Drives the resume column of an approval: a queued row is counted and handed out by
// take_resume_attempt, turned to running by claim_resume, and settled as done, failed or queued
// again by record_resume_outcome. The number of changed rows tells a caller whether it won the
// transition, so competing callers need no lock across calls. The invocation stamped by the claim
// ties a later outcome to the hand-over that made it. The sweep feeds the same cycle, because a
// time-out is recorded through decide, which queues the row.
ResumeClaim ApprovalStore::claim_resume(std::int64_t id, std::string_view node_id, std::int64_t invocation) {
    std::int64_t changed = 0;
    if (auto lock = connection_->lock()) {
        auto update = lock->cached(
            "UPDATE approvals SET resume = 'running', resumed_ms = ?3, resume_invocation = ?4, resume_error = NULL "
            "WHERE id = ?1 AND node_id = ?2 AND resume = 'queued' AND status != 'pending'");
        if (update) {
            (*update)->bind(1, id).bind(2, node_id).bind(3, now_ms()).bind(4, invocation);
            if ((*update)->run()) changed = lock->changes();
        }
    }
    if (changed == 1) {
        // read_row takes the connection lock itself; the lock used for the update has already
        // ended with its block. The payload is asked for here because the node needs the record as
        // well as the decision.
        if (auto row = read_row(id, true)) return ResumeClaim{ResumeClaim::Kind::Claimed, std::move(*row)};
        // Claimed but not readable: the node cannot act on the decision, and
        // an approval left running would read as back in the flow once the
        // dropped copy settles. Queued again, it is offered again.
        if (auto lock = connection_->lock()) {
            if (auto back = lock->cached("UPDATE approvals SET resume = 'queued', resume_error = ?3 "
                                         "WHERE id = ?1 AND resume = 'running' AND resume_invocation = ?2")) {
                (*back)->bind(1, id).bind(2, invocation).bind(3, std::string(kClaimUnreadableText));
                (void)(*back)->run();
            }
        }
        return {};
    }
    // Reached when nothing was claimed, also when the lock or the update failed. Only a row
    // running on this same node is reported as BeingResumed; a row of another node, a settled one
    // or a missing one gives the default result.
    auto row = read_row(id, false);
    if (row && row->node == node_id && row->resume == "running")
        return ResumeClaim{ResumeClaim::Kind::BeingResumed, {}};
    return {};
}

void ApprovalStore::record_resume_outcome(std::int64_t id, ResumeOutcome outcome, std::string_view message,
                                          std::uint32_t max_attempts, std::optional<std::int64_t> invocation) {
    std::string_view set;
    switch (outcome) {
        case ResumeOutcome::Done: set = "resume = 'done', resume_error = NULL"; break;
        case ResumeOutcome::Failed: set = "resume = 'failed', resume_error = ?2"; break;
        case ResumeOutcome::Retry:
            // Compares the count raised earlier by take_resume_attempt and does not raise it. With
            // a limit of 3, a count of 2 goes back to queued and a count of 3 ends as failed.
            set = "resume = CASE WHEN resume_attempts >= ?3 THEN 'failed' ELSE 'queued' END, resume_error = ?2";
            break;
    }
    // The placeholders keep fixed numbers whichever parts are present, so the binds below are
    // conditional on the same outcome and invocation that chose the text.
    const std::string sql = fmt::format("UPDATE approvals SET {} WHERE id = ?1 AND resume = 'running'{}", set,
                                        invocation ? " AND resume_invocation = ?4" : "");
    auto run = [&]() -> Result<void> {
        auto lock = connection_->lock();
        if (!lock) return std::unexpected(std::move(lock.error()));
        auto s = lock->cached(sql);
        if (!s) return std::unexpected(std::move(s.error()));
        (*s)->bind(1, id);
        if (outcome != ResumeOutcome::Done) (*s)->bind(2, message);
        if (outcome == ResumeOutcome::Retry) (*s)->bind(3, static_cast<std::int64_t>(max_attempts));
        if (invocation) (*s)->bind(4, *invocation);
        return (*s)->run();
    };
    // A failed write is only logged, since the method returns nothing; the row then stays running
    // until open_file marks it interrupted at a later start. An update that matches no row is not
    // an error and passes silently.
    if (auto done = run(); !done)
        core::module_logger("kelm_loom::finance::approvals")
            ->error("approval {}: could not record the resume outcome: {}", id, done.error().chain());
}

// Counts the attempt before handing out the row, and leaves it queued for claim_resume to take.
// With a limit of 2, the first two calls raise the count to 1 and 2; the third reads 2, fails the
// comparison and gives up.
std::optional<ApprovalRow> ApprovalStore::take_resume_attempt(std::int64_t id, std::uint32_t max_attempts) {
    std::int64_t count = 0;
    {
        auto lock = connection_->lock();
        if (!lock) return std::nullopt;
        if (auto s = lock->cached("SELECT resume_attempts FROM approvals WHERE id = ?1 AND resume = 'queued'")) {
            (*s)->bind(1, id);
            if (auto row = (*s)->step(); row && *row) count = (*s)->int64(0);
        }
        if (count < static_cast<std::int64_t>(max_attempts)) {
            auto s = lock->cached(
                "UPDATE approvals SET resume_attempts = resume_attempts + 1 WHERE id = ?1 AND resume = 'queued'");
            if (!s) return std::nullopt;
            (*s)->bind(1, id);
            // An approval no longer queued (claimed or decided on another
            // road meanwhile) is not handed over again: a second copy would
            // meet a resume that is running or done.
            if (!(*s)->run() || lock->changes() != 1) return std::nullopt;
        } else {
            // COALESCE keeps a reason stored earlier by set_resume_error, which says more than the
            // general text. That text is used only when the column is NULL.
            auto s = lock->cached(
                "UPDATE approvals SET resume = 'failed', resume_error = COALESCE(resume_error, 'the record could not "
                "be put back into the flow') WHERE id = ?1 AND resume = 'queued'");
            if (s) {
                (*s)->bind(1, id);
                (void)(*s)->run();
            }
            core::module_logger("kelm_loom::finance::worker")
                ->error("approval #{}: giving up putting the record back into the flow after {} attempts", id, count);
            return std::nullopt;
        }
    }
    // The count is already raised at this point, so a row that cannot be read still uses up an
    // attempt.
    auto row = read_row(id, true);
    if (!row) return std::nullopt;
    return std::move(*row);
}

// Limited to queued rows so that a late message cannot replace the error of a resume that is
// running or settled.
void ApprovalStore::set_resume_error(std::int64_t id, std::string_view message) {
    auto lock = connection_->lock();
    if (!lock) return;
    auto s = lock->cached("UPDATE approvals SET resume_error = ?2 WHERE id = ?1 AND resume = 'queued'");
    if (!s) return;
    (*s)->bind(1, id).bind(2, message);
    (void)(*s)->run();
}

// Collects the ids completely and releases the lock on return, so callers can run other store
// methods for each id. A failure is not reported: the list is empty, or holds the ids read before
// the failing step.
std::vector<std::int64_t> ApprovalStore::query_ids(std::string_view sql, std::optional<std::int64_t> param) {
    std::vector<std::int64_t> ids;
    auto lock = connection_->lock();
    if (!lock) return ids;
    auto s = lock->cached(sql);
    if (!s) return ids;
    if (param) (*s)->bind(1, *param);
    while (true) {
        auto row = (*s)->step();
        if (!row || !*row) break;
        ids.push_back((*s)->int64(0));
    }
    return ids;
}

std::vector<std::int64_t> ApprovalStore::queued_ids() {
    return query_ids("SELECT id FROM approvals WHERE resume = 'queued' ORDER BY decided_ms, id", std::nullopt);
}

// Time-outs come before the escalation query on purpose: an approval due for both is no longer
// pending when the second query runs, so it is not escalated as well.
SweepResult ApprovalStore::sweep(std::int64_t now) {
    SweepResult result;
    const auto due = query_ids(
        "SELECT id FROM approvals WHERE status = 'pending' AND expires_ms IS NOT NULL AND expires_ms <= ?1 ORDER BY "
        "id",
        now);
    for (const auto id : due) {
        std::string comment = "nobody decided in time";
        // The original timeout is recovered as deadline minus creation time, for example 60000 ms
        // gives "1 min". The general text above stays if the row cannot be read.
        if (auto row = read_row(id, false); row && row->expires_ms)
            comment = "nobody decided within " + timeout_text(*row->expires_ms - row->created_ms);
        // An approval decided by somebody since the query makes decide return a conflict, and it
        // is left out of the result.
        if (auto decided = decide(id, ApprovalDecision::TimedOut, "system", "system", comment))
            result.timed_out.push_back(std::move(*decided));
    }
    const auto escalate = query_ids(
        "SELECT id FROM approvals WHERE status = 'pending' AND escalate_ms IS NOT NULL AND escalated_ms IS NULL AND "
        "escalate_ms <= ?1 ORDER BY id",
        now);
    // These rows are only reported. Until mark_escalated stamps one, later sweeps return it again
    // while it is pending.
    for (const auto id : escalate)
        if (auto row = read_row(id, false)) result.escalate.push_back(std::move(*row));
    return result;
}

// True for the one call that sets the stamp. A repeated call, or one for an approval decided in
// the meantime, changes no row and returns false.
bool ApprovalStore::mark_escalated(std::int64_t id) {
    auto lock = connection_->lock();
    if (!lock) return false;
    auto s = lock->cached(
        "UPDATE approvals SET escalated_ms = ?2 WHERE id = ?1 AND escalated_ms IS NULL AND status = 'pending'");
    if (!s) return false;
    (*s)->bind(1, id).bind(2, now_ms());
    return (*s)->run().has_value() && lock->changes() == 1;
}

}  // namespace kelm::pipeline::approvals

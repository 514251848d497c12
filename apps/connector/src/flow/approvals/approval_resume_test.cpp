/*
 * Runs the store's resume cycle and its sweep against an in-memory database and a clock that moves
 * only when a test advances it, so stored times can be compared exactly. Most tests start from a
 * parked or an approved record, apply transitions in and out of order, and then read the row back
 * to see which of them took effect. The fixture is built anew for each test, so rows and clock do
 * not carry over.
 */
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/log_capture_test_support.hpp"
#include "flow/approvals/approval_store.hpp"
#include "flow/approvals/approvals_test_support.hpp"

namespace kelm::pipeline::approvals {
namespace {

using testing::FakeClock;
using testing::park_request;

class ApprovalResumeTest : public ::testing::Test {
protected:
    // Without arguments both deadlines stay NULL, and the sweep never selects such an approval.
    std::int64_t parked(std::optional<std::int64_t> timeout = std::nullopt,
                        std::optional<std::int64_t> escalate = std::nullopt) {
        auto r = park_request();
        r.timeout_ms = timeout;
        r.escalate_after_ms = escalate;
        return store_->park(r).value().id;
    }
    // Approving is enough to reach the queued state, because decide sets status and resume in one
    // update.
    std::int64_t queued() {
        const auto id = parked();
        EXPECT_TRUE(store_->decide(id, ApprovalDecision::Approved, "alice", "editor", std::nullopt));
        return id;
    }
    // Reads without the payload, so tests that need the value use the row returned by a claim or
    // an attempt.
    ApprovalRow row(std::int64_t id) { return store_->get(id, false).value(); }

    // Must stay above store_: members are initialized in declaration order, and the store is built
    // with this clock.
    FakeClock clock_;
    std::shared_ptr<ApprovalStore> store_ = testing::memory_store(clock_);
};

TEST(ApprovalTimeoutText, Durations) {
    // A unit is used only when it divides the time evenly: 25 h 30 min is 91800 s, no multiple of
    // 3600, so it is given as 1530 min. Just under a minute, 59999 ms is cut to 59 s.
    const std::pair<std::int64_t, std::string> cases[] = {
        {2 * 86'400'000, "2 d"},
        {4 * 3'600'000, "4 h"},
        {90 * 60'000, "90 min"},
        {45'000, "45 s"},
        {(25 * 60 + 30) * 60'000, "1530 min"},
        {59'999, "59 s"},
        {60'000, "1 min"},
        {86'400'000, "1 d"},
    };
    for (const auto& [ms, text] : cases) EXPECT_EQ(timeout_text(ms), text) << ms;
}

TEST_F(ApprovalResumeTest, ClaimOnlyQueuedDecidedOfThisNode) {
    // Still undecided, so its resume state is not queued and the claim's guard does not match.
    const auto pending = parked();
    EXPECT_EQ(store_->claim_resume(pending, "a", 1).kind, ResumeClaim::Kind::NotClaimed);
    const auto id = queued();
    EXPECT_EQ(store_->claim_resume(id, "b", 1).kind, ResumeClaim::Kind::NotClaimed);
    EXPECT_EQ(row(id).resume, "queued");

    // Moves the clock between decision and claim, so that the time checked below can only come
    // from the claim.
    clock_.advance(5000);
    const auto claim = store_->claim_resume(id, "a", 9);
    ASSERT_EQ(claim.kind, ResumeClaim::Kind::Claimed);
    EXPECT_EQ(claim.row->value, (nlohmann::json{{"order", "A-1"}}));
    EXPECT_EQ(claim.row->resume, "running");
    EXPECT_EQ(claim.row->resume_invocation, 9);
    EXPECT_EQ(claim.row->resumed_at, "2026-03-01T08:00:05Z");
    // A second copy sees it running; another node sees nothing.
    EXPECT_EQ(store_->claim_resume(id, "a", 10).kind, ResumeClaim::Kind::BeingResumed);
    // The row is running, but on node "a"; the node comparison keeps this from being reported as
    // BeingResumed.
    EXPECT_EQ(store_->claim_resume(id, "b", 10).kind, ResumeClaim::Kind::NotClaimed);
    store_->record_resume_outcome(id, ResumeOutcome::Done, "", 5);
    // A finished resume is neither queued nor running, so even its own node gets nothing.
    EXPECT_EQ(store_->claim_resume(id, "a", 11).kind, ResumeClaim::Kind::NotClaimed);
    EXPECT_EQ(store_->claim_resume(999, "a", 11).kind, ResumeClaim::Kind::NotClaimed);
}

// A claim whose row then cannot be read gives the approval back: queued
// again with the reason, not left running as if the record were on its way.
TEST_F(ApprovalResumeTest, AClaimThatCannotReadItsRowIsQueuedAgain) {
    // Each entry puts a blob into a text column. The column type check then fails the whole row,
    // and it does so without the payload being read.
    const char* spoilers[] = {"summary = x'00ff'", "users_json = x'00ff'"};
    for (const char* spoiler : spoilers) {
        SCOPED_TRACE(spoiler);
        const auto id = queued();
        auto connection = store_->connection();
        // The trigger fires inside the claim's own update, so the claim succeeds and the read
        // after it fails. SQLite leaves trigger changes out of its change count, so the claim
        // still sees one changed row. Going back to queued does not fire it, because of the WHEN
        // condition.
        ASSERT_TRUE(connection->lock().value().exec(
            fmt::format("CREATE TRIGGER spoil AFTER UPDATE OF resume ON approvals WHEN NEW.resume = 'running' "
                        "BEGIN UPDATE approvals SET {} WHERE id = NEW.id; END",
                        spoiler)));
        EXPECT_EQ(store_->claim_resume(id, "a", 1).kind, ResumeClaim::Kind::NotClaimed);
        // Must go before the second claim, which it would spoil too, and before the next round
        // creates a trigger of the same name.
        ASSERT_TRUE(connection->lock().value().exec("DROP TRIGGER spoil"));
        // row() applies the same type check, so the text has to be restored before the state can
        // be inspected.
        ASSERT_TRUE(connection->lock().value().exec(
            fmt::format("UPDATE approvals SET summary = 'Order', users_json = '[]' WHERE id = {}", id)));
        EXPECT_EQ(row(id).resume, "queued");
        EXPECT_EQ(row(id).resume_error, std::string(kClaimUnreadableText));
        EXPECT_EQ(store_->claim_resume(id, "a", 2).kind, ResumeClaim::Kind::Claimed);
    }
}

TEST_F(ApprovalResumeTest, OutcomesOnlyWhileRunning) {
    struct Case {
        ResumeOutcome outcome;
        std::int64_t attempts;
        std::string resume;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {ResumeOutcome::Done, 1, "done", std::nullopt},
        {ResumeOutcome::Failed, 1, "failed", "boom"},
        {ResumeOutcome::Retry, 2, "queued", "boom"},  // one below the limit of 3
        {ResumeOutcome::Retry, 3, "failed", "boom"},  // at the limit
    };
    for (const auto& c : cases) {
        const auto id = queued();
        // The limit of 10 is kept above every case's count so that no attempt gives up here; the
        // limit under test is the 3 passed with the outcome.
        for (std::int64_t i = 0; i < c.attempts; ++i) ASSERT_TRUE(store_->take_resume_attempt(id, 10));
        ASSERT_EQ(store_->claim_resume(id, "a", 1).kind, ResumeClaim::Kind::Claimed);
        store_->record_resume_outcome(id, c.outcome, "boom", 3);
        EXPECT_EQ(row(id).resume, c.resume);
        // Done is given "boom" as well, yet its error is expected to be empty, since that outcome
        // ignores the message.
        EXPECT_EQ(row(id).resume_error, c.error);
        // Recorded once: a later outcome changes nothing.
        store_->record_resume_outcome(id, ResumeOutcome::Failed, "late", 3);
        EXPECT_EQ(row(id).resume, c.resume);
    }
}

// A copy that was swallowed settles first: its outcome must not end the
// hand-over that claimed the record.
TEST_F(ApprovalResumeTest, OutcomeOfAnotherHandOverChangesNothing) {
    const auto id = queued();
    ASSERT_EQ(store_->claim_resume(id, "a", 7).kind, ResumeClaim::Kind::Claimed);
    // Invocation 8 does not match the 7 stored by the claim, so the guard finds no row and the
    // resume stays running.
    store_->record_resume_outcome(id, ResumeOutcome::Done, "", 5, 8);
    EXPECT_EQ(row(id).resume, "running");
    store_->record_resume_outcome(id, ResumeOutcome::Failed, "b: refused", 5, 7);
    EXPECT_EQ(row(id).resume, "failed");
    EXPECT_EQ(row(id).resume_error, "b: refused");
}

TEST_F(ApprovalResumeTest, AttemptsCountThenGiveUp) {
    const auto id = queued();
    EXPECT_TRUE(store_->take_resume_attempt(id, 2));
    store_->set_resume_error(id, "node 'a' is no longer deployed: redeploy it, then resume");
    // The row is read after the count was raised, so it shows 2, and it carries the payload to be
    // sent into the flow.
    const auto second = store_->take_resume_attempt(id, 2);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->resume_attempts, 2);
    EXPECT_TRUE(second->value);
    // Has to exist before the next call, which is the one that logs the give-up line.
    core::test_support::LogCapture log("kelm_loom::finance::worker");
    EXPECT_FALSE(store_->take_resume_attempt(id, 2));
    EXPECT_EQ(row(id).resume, "failed");
    EXPECT_EQ(row(id).resume_error, "node 'a' is no longer deployed: redeploy it, then resume");
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               fmt::format("error: approval #{}: giving up putting the record back into the flow "
                                           "after 2 attempts",
                                           id)});
    // Without an error of its own, the give-up text is the default one.
    const auto other = queued();
    // With a limit of 0 the check 0 < 0 fails at once, so the approval is given up without any
    // attempt being counted.
    EXPECT_FALSE(store_->take_resume_attempt(other, 0));
    EXPECT_EQ(row(other).resume_error, "the record could not be put back into the flow");
}

// Two hand-overs of one approval: once the first is claimed, the second
// gets no row, so no second copy enters the flow.
TEST_F(ApprovalResumeTest, NoAttemptOnceNoLongerQueued) {
    const auto id = queued();
    ASSERT_TRUE(store_->take_resume_attempt(id, 5));
    ASSERT_EQ(store_->claim_resume(id, "a", 1).kind, ResumeClaim::Kind::Claimed);
    // The running row is not found as queued, so the count reads as 0 and passes the limit; the
    // guarded update then changes nothing. That is why the stored count is still 1 at the end.
    EXPECT_FALSE(store_->take_resume_attempt(id, 5));
    store_->record_resume_outcome(id, ResumeOutcome::Done, "", 5);
    EXPECT_FALSE(store_->take_resume_attempt(id, 5));
    EXPECT_EQ(row(id).resume_attempts, 1);
    EXPECT_EQ(row(id).resume, "done");
    EXPECT_FALSE(store_->take_resume_attempt(parked(), 5));
}

TEST_F(ApprovalResumeTest, QueuedOrderedByDecisionThenId) {
    const auto a = parked();
    const auto b = parked();
    const auto c = parked();
    // The last id is decided first, and the other two share one millisecond. The expected order is
    // therefore c by time, then a before b by id, although b was decided before a.
    ASSERT_TRUE(store_->decide(c, ApprovalDecision::Approved, "x", "admin", std::nullopt));
    clock_.advance(1);
    ASSERT_TRUE(store_->decide(b, ApprovalDecision::Approved, "x", "admin", std::nullopt));
    ASSERT_TRUE(store_->decide(a, ApprovalDecision::Approved, "x", "admin", std::nullopt));
    EXPECT_EQ(store_->queued_ids(), (std::vector<std::int64_t>{c, a, b}));
    // A statement that cannot be prepared gives an empty list and no exception.
    EXPECT_TRUE(store_->query_ids("SELECT nonsense", std::nullopt).empty());
}

TEST_F(ApprovalResumeTest, SweepTimesOutFirstThenEscalates) {
    // After 60 s the first is due for both time-out and escalation, the second for escalation
    // only, and the third for neither.
    const auto both = parked(60'000, 30'000);
    const auto escalate = parked(std::nullopt, 30'000);
    const auto later = parked(120'000, 90'000);
    clock_.advance(60'000);
    const auto swept = store_->sweep(clock_.now());  // expires_ms == now counts
    ASSERT_EQ(swept.timed_out.size(), 1u);
    EXPECT_EQ(swept.timed_out[0].id, both);
    EXPECT_EQ(swept.timed_out[0].status, "timed_out");
    EXPECT_EQ(swept.timed_out[0].decided_by, "system");
    EXPECT_EQ(swept.timed_out[0].decided_role, "system");
    EXPECT_EQ(swept.timed_out[0].comment, "nobody decided within 1 min");
    EXPECT_EQ(swept.timed_out[0].resume, "queued");
    ASSERT_EQ(swept.escalate.size(), 1u);
    EXPECT_EQ(swept.escalate[0].id, escalate);

    EXPECT_TRUE(store_->mark_escalated(escalate));
    const auto stamped = row(escalate).escalated_at;
    EXPECT_EQ(stamped, "2026-03-01T08:01:00Z");
    // At 120 s the third reaches its time-out exactly. Its escalation time of 90 s has passed too,
    // but the time-out is handled first, and the second already carries a stamp, so nothing is
    // left to escalate.
    clock_.advance(60'000);
    EXPECT_FALSE(store_->mark_escalated(escalate));
    EXPECT_FALSE(store_->mark_escalated(both)) << "timed out: no longer waiting";
    EXPECT_EQ(row(escalate).escalated_at, stamped);
    const auto next = store_->sweep(clock_.now());
    ASSERT_EQ(next.timed_out.size(), 1u);
    EXPECT_EQ(next.timed_out[0].id, later);
    EXPECT_TRUE(next.escalate.empty());
}

}  // namespace
}  // namespace kelm::pipeline::approvals

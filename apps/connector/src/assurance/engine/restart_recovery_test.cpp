/*
 * Checks what becomes of jobs left pending by a stop: rows are written straight into the bench's
 * job log, recover_pending runs over them, and the outcome is read from the engine's waits, the
 * stored verdicts and the captured log lines. Two clocks are in play. Deadlines are stored against
 * a wall time, while waits expire against a monotonic start, and both are passed in, so the tests
 * move time forward by adding to `start` instead of sleeping. Further cases cover intake and
 * recovery handing the engine the same job.
 */
#include "assurance/engine/restart_recovery.hpp"

#include <gtest/gtest.h>

#include "assurance/engine/engine_test_support.hpp"
#include "core/log_capture_test_support.hpp"
#include "db/connection.hpp"

namespace kelm::assurance {
namespace {

using namespace std::chrono_literals;
using core::test_support::LogCapture;
using testing::EngineBench;

// A job the last run left pending, its deadline `left` from `wall` (or the
// given text).
struct Stored {
    // The defaults describe a job that can be re-armed, so a case names just what differs. An
    // empty `code` stores a row without a code.
    std::optional<std::string> code = "C";
    // May be negative for a deadline already past; std::nullopt stores no deadline unless
    // deadline_text is given.
    std::optional<std::chrono::milliseconds> left = 2s;
    // Takes precedence over `left` and is stored as it stands, so a row can hold text that is no
    // time at all.
    std::optional<std::string> deadline_text;
};

// Writes the row directly, without telling the engine, as if an earlier run had left it. Returns
// the row id, which is also the job id the engine reports.
std::int64_t store_pending(EngineBench& bench, const Stored& job, const core::Instant& wall) {
    printer::JobLogEntry e;
    e.printer_id = "P";
    e.source = "api";
    e.status = "ok";
    e.code = job.code;
    e.order_ref = "O-1";
    e.verify_state = "pending";
    e.verify_method = "scan";
    if (job.deadline_text) {
        e.verify_deadline = job.deadline_text;
    } else if (job.left) {
        // Stored in whole milliseconds, so the time left read back can be slightly shorter than
        // `left`; tests therefore check expiry with a margin.
        e.verify_deadline = core::format_rfc3339_millis(core::Instant::from_unix_millis(wall.unix_millis() + job.left->count()));
    }
    return bench.job_log->insert(std::move(e)).value();
}

// The level prefix is part of the text because the captured lines carry it.
std::string lost_warning(std::int64_t id) {
    return "warning: assurance: job " + std::to_string(id) +
           " was still pending when the connector stopped; marked unverified (lost)";
}

TEST(RestartRecovery, ReArmsTheTimeLeftOnTheMonotonicClock) {
    EngineBench bench;
    const auto wall = core::Instant::now();
    const auto scanned = store_pending(bench, {.code = "R1"}, wall);
    const auto unscanned = store_pending(bench, {.code = "R2"}, wall);
    // Taken after the rows are stored; the two seconds count from here, whatever time the inserts
    // took.
    const auto start = Clock::now();
    EXPECT_EQ(recover_pending(*bench.engine, start, wall), 2u);
    EXPECT_EQ(bench.engine->pending_count(), 2u);

    // One second into a wait of two, so the scan must still find it; R2 is left alone to run out.
    const auto outcome = bench.engine->on_scan(testing::scan("R1", "P"), start + 1s);
    EXPECT_TRUE(std::holds_alternative<ScanVerified>(outcome));
    EXPECT_TRUE(bench.verdict(scanned).starts_with("verified/")) << bench.verdict(scanned);

    // These two instants bracket the deadline at about start + 2 s: a wait armed with a full new
    // window would still be pending at 2100 ms, and one armed too short would already be gone at
    // 1900 ms.
    EXPECT_EQ(bench.engine->expire_overdue(start + 1900ms), 0u);
    EXPECT_EQ(bench.engine->expire_overdue(start + 2100ms), 1u);
    EXPECT_EQ(bench.verdict(unscanned), "unverified/missed/-");
}

// The code waited for is trimmed as the intake trims it before a stop, and
// the time left is no longer than the longest window whatever the clock
// says: a clock set back or a damaged row never holds a job for hours.
TEST(RestartRecovery, TheReArmedWaitIsTheOneTheJobHadBeforeTheStop) {
    const struct {
        const char* name;
        Stored job;
        bool verified_by_r1;
    } cases[] = {
        {"a blank after the code", {.code = "R1 "}, true},
        {"a blank before the code", {.code = " R1"}, true},
        {"tab and line end", {.code = "\tR1\r\n"}, true},
        {"a deadline a day ahead", {.code = "X", .left = 24h + 60s}, false},
        {"the last deadline of the calendar",
         {.code = "X", .left = std::nullopt, .deadline_text = "9999-12-31T23:59:59.000Z"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineBench bench;
        const auto wall = core::Instant::now();
        const auto id = store_pending(bench, c.job, wall);
        const auto start = Clock::now();
        // A deadline too far ahead still counts as re-armed: it is cut down to the longest window,
        // not treated as lost.
        ASSERT_EQ(recover_pending(*bench.engine, start, wall), 1u);
        if (c.verified_by_r1) {
            const auto outcome = bench.engine->on_scan(testing::scan("R1", "P"), start + 1s);
            EXPECT_TRUE(std::holds_alternative<ScanVerified>(outcome));
            EXPECT_EQ(bench.verdict(id), "verified/-/-");
        } else {
            // One second past the longest window of 3600 s. Without the cap the job a day ahead
            // would still be waiting. For the year 9999 the gap is some 250 billion seconds, which
            // would overflow 64-bit nanoseconds if it were scaled before being compared.
            EXPECT_EQ(bench.engine->expire_overdue(start + 3601s), 1u);
            EXPECT_EQ(bench.verdict(id), "unverified/missed/-");
        }
    }
}

TEST(RestartRecovery, ClosesWhatCannotBeReArmedAsLost) {
    EngineBench bench;
    LogCapture log("kelm_loom::assurance::engine");
    const auto wall = core::Instant::now();
    // Each row lacks one thing a wait needs: time left, a code or a readable deadline. NOW marks
    // the boundary, since a deadline equal to the current time counts as past.
    const std::vector<Stored> lost = {
        {.code = "PAST", .left = -5s},
        {.code = "NOW", .left = 0s},
        {.code = std::nullopt, .left = 60s},
        {.code = "NODEADLINE", .left = std::nullopt},
        {.code = "GARBLED", .left = std::nullopt, .deadline_text = "tomorrow"},
    };
    std::vector<std::int64_t> ids;
    for (const auto& job : lost) ids.push_back(store_pending(bench, job, wall));
    EXPECT_EQ(recover_pending(*bench.engine, Clock::now(), wall), 0u);
    EXPECT_EQ(bench.engine->pending_count(), 0u);
    std::vector<std::string> warnings;
    for (const auto id : ids) {
        EXPECT_EQ(bench.verdict(id), "unverified/lost/-") << id;
        warnings.push_back(lost_warning(id));
    }
    // Compares the whole list, so this fails on a missing, additional or reordered line; the
    // warnings follow the order in which the rows were stored.
    EXPECT_EQ(log.lines(), warnings);
}

TEST(RestartRecovery, CountsOnlyTheReArmedInTheInfoLine) {
    EngineBench bench;
    LogCapture info("kelm_loom::assurance");
    const auto wall = core::Instant::now();
    for (const auto* code : {"A", "B", "C"}) store_pending(bench, {.code = code, .left = 60s}, wall);
    // This row is closed as lost, so it must not raise the count; its warning goes to the engine's
    // logger, not to the one captured here.
    store_pending(bench, {.code = "OLD", .left = -1s}, wall);
    EXPECT_EQ(recover_pending(*bench.engine, Clock::now(), wall), 3u);
    EXPECT_EQ(info.lines(),
              (std::vector<std::string>{"info: assurance: 3 verification(s) pending at the last stop were re-armed"}));
}

// Recovery runs while the printers already print: a job the intake has
// registered meanwhile is not waited for twice, whichever comes first, and a
// wrong label later is charged to the job it belongs to.
TEST(RestartRecovery, AJobTheIntakeRegisteredIsWaitedForOnce) {
    for (const bool intake_first : {true, false}) {
        SCOPED_TRACE(intake_first ? "intake first" : "recovery first");
        EngineBench bench;
        const auto wall = core::Instant::now();
        const auto start = Clock::now();
        const auto a = store_pending(bench, {.code = "A", .left = 60s}, wall);
        // Carries the id of the stored row, as recovery's own wait for it will. The shared id is
        // what lets the engine see that both mean the same print.
        const PendingVerification intake{"P", "A", {}, std::nullopt, std::nullopt, start + 60s, a};
        if (intake_first) bench.engine->expect_scan(intake, start);
        recover_pending(*bench.engine, start, wall);
        if (!intake_first) bench.engine->expect_scan(intake, start);
        // Same result in both orders; two waits here would leave one behind after the scan below,
        // to expire later or take the blame for another label.
        EXPECT_EQ(bench.engine->pending_count(), 1u);
        EXPECT_TRUE(std::holds_alternative<ScanVerified>(bench.engine->on_scan(testing::scan("A", "P"), start + 1s)));

        const auto b = store_pending(bench, {.code = "B", .left = 60s}, wall);
        // Stored after recovery ran, so B is waited for through the intake alone.
        bench.engine->expect_scan(PendingVerification{"P", "B", {}, std::nullopt, std::nullopt, start + 60s, b},
                                  start + 1s);
        const auto wrong = bench.engine->on_scan(testing::scan("X", "P"), start + 2s);
        ASSERT_TRUE(std::holds_alternative<ScanMismatch>(wrong));
        // A leftover wait for A would be older than B's and could be charged with the wrong label;
        // naming b shows that none remained.
        EXPECT_EQ(std::get<ScanMismatch>(wrong).job_id, b);
        EXPECT_EQ(bench.verdict(b), "unverified/mismatch/X");
    }
}

// A job whose intake copy settled before recovery reached its row (its read
// of the log was taken earlier) is not waited for again.
TEST(RestartRecovery, AJobSettledBeforeRecoveryReachedItIsNotWaitedForAgain) {
    const struct {
        const char* what;
        const char* scanned;  // null: the job expires
    } cases[] = {{"verified", "A"}, {"mismatched", "W"}, {"missed", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EngineBench bench;
        const auto start = Clock::now();
        // Job 1 has no row in the log: this case is about what the engine remembers of a job id,
        // not about the stored verdict.
        bench.engine->expect_scan(PendingVerification{"P", "A", {}, std::nullopt, std::nullopt, start + 1s, 1}, start);
        if (c.scanned != nullptr)
            (void)bench.engine->on_scan(testing::scan(c.scanned, "P"), start);
        else
            EXPECT_EQ(bench.engine->expire_overdue(start + 2s), 1u);
        // Stands in for recovery coming late with the row it read earlier. The new deadline is a
        // minute away, so a count of zero means the wait was refused, not that it ran out.
        bench.engine->expect_scan(PendingVerification{"P", "A", {}, std::nullopt, std::nullopt, start + 60s, 1}, start);
        EXPECT_EQ(bench.engine->pending_count(), 0u);
    }
}

TEST(RestartRecovery, NothingPendingLogsNothing) {
    EngineBench bench;
    LogCapture info("kelm_loom::assurance");
    LogCapture engine_lines("kelm_loom::assurance::engine");
    EXPECT_EQ(recover_pending(*bench.engine, Clock::now(), core::Instant::now()), 0u);
    // Both loggers are watched because the summary and the per-job lines go to different ones; an
    // ordinary start with nothing to recover stays silent.
    EXPECT_TRUE(info.lines().empty());
    EXPECT_TRUE(engine_lines.lines().empty());
}

TEST(RestartRecovery, AnUnreadableJobLogTouchesNothing) {
    EngineBench bench;
    LogCapture log("kelm_loom::assurance::engine");
    const auto wall = core::Instant::now();
    // Already overdue, so a successful read would have closed it as lost; that it is still pending
    // afterwards proves the row was not touched.
    const auto past = store_pending(bench, {.code = "PAST", .left = -5s}, wall);
    const auto path = (bench.dir / "printer_jobs.db").string();
    // Renaming the table through a second connection makes the query fail while the file and its
    // rows stay intact, so the verdict can be read once the name is restored.
    ASSERT_TRUE(db::Connection::open(path, "ALTER TABLE printer_jobs RENAME TO printer_jobs_away;"));
    EXPECT_EQ(recover_pending(*bench.engine, Clock::now(), wall), 0u);
    ASSERT_TRUE(db::Connection::open(path, "ALTER TABLE printer_jobs_away RENAME TO printer_jobs;"));
    EXPECT_EQ(bench.verdict(past), "pending/-/-");
    EXPECT_EQ(bench.engine->pending_count(), 0u);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // Just the start is compared, because the rest is the database's own error text.
    EXPECT_TRUE(lines[0].starts_with("error: assurance: cannot reload pending verifications: ")) << lines[0];
}

}  // namespace
}  // namespace kelm::assurance

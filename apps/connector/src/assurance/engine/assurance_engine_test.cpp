/*
 * Drives an engine through scans, job registrations, sweeps and refused writes, with a new bench
 * for each case. Times are passed in as offsets from the bench's start, so windows and grace
 * periods are crossed to the millisecond without sleeping. A decision shows in several places: the
 * returned outcome, the job's verdict in the log, the journaled scan rows, the raised alerts and
 * the in-memory counters. The tests compare these with each other, because an outcome decided in
 * memory stands even when its write fails. The last two tests cover the engine lock: no step may
 * wait for the job log while holding it.
 */
#include "assurance/engine/assurance_engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "assurance/engine/engine_test_support.hpp"
#include "core/log_capture_test_support.hpp"
#include "db/connection.hpp"
#include "db/db_test_support.hpp"

namespace kelm::assurance {
namespace {

using testing::EngineBench;
using testing::JobSpec;
using testing::scan;
using namespace std::chrono_literals;

// Puts the job's code in place of its id, which differs from run to run. A job id absent from the
// map throws from at(), so an outcome naming a job the bench does not know cannot pass as a match.
std::string outcome_text(const ScanOutcome& o, const std::map<std::int64_t, std::string>& codes) {
    if (const auto* v = std::get_if<ScanVerified>(&o)) return "verified " + v->printer_id + " " + codes.at(v->job_id);
    if (const auto* m = std::get_if<ScanMismatch>(&o))
        return "mismatch " + m->printer_id + " " + codes.at(m->job_id) + " expected " + m->expected;
    return "unexpected";
}

// One scan against the jobs (oldest first) and the early scans stored before
// them, all at the bench's start.
TEST(AssuranceEngine, FittingAndMatchingOfOneScan) {
    struct Case {
        const char* what;
        std::vector<ScanBody> early;
        std::vector<JobSpec> pending;
        ScanBody scan;
        std::chrono::milliseconds at;
        std::string outcome;
        std::vector<std::string> scans;  // rows the scan adds, oldest first
        // Counted over all printers, so a job the scan did not fit is included.
        std::size_t still_pending;
        std::map<std::string, std::uint64_t> unexpected;  // by key, after the scan
    };
    const JobSpec a{.printer = "P", .line = "L1", .code = "A"};
    const JobSpec b{.printer = "P", .line = "L1", .code = "B"};
    const JobSpec q9{.printer = "Q", .line = "L9", .code = "Q1"};
    const JobSpec no_line{.printer = "R", .code = "X"};
    const JobSpec on_s1{.printer = "P", .line = "L1", .scanner = "S1", .code = "A"};
    // The deadline is an offset from the bench's start: a scan at 10ms is still inside the window,
    // one at 11ms is not.
    const JobSpec soon{.printer = "P", .line = "L1", .code = "A", .deadline = 10ms};
    // Rows read kind:scanned code:job's code, with "-" when no job was involved. With A and B
    // waiting on P, a scan of C matches neither, so the older job A takes the mismatch, the row is
    // mismatch:C:A and B stays pending. Unexpected scans are counted under the line, then the
    // printer if there is no line, then the empty key.
    const Case cases[] = {
        {"white space only is unexpected, unjournaled and uncounted", {}, {a}, scan(" \t "), 0ms, "unexpected", {}, 1,
         {{"", 0}, {"L1", 0}}},
        {"the job with the scanned code wins wherever it stands", {}, {a, b}, scan(" B\n", "P"), 0ms,
         "verified P B", {"verified:B:B"}, 1, {}},
        {"another code fails the oldest job in its window", {}, {a, b}, scan("C", "P"), 0ms,
         "mismatch P A expected A", {"mismatch:C:A"}, 1, {}},
        {"a named printer is not compared by line", {}, {a}, scan("A", "P", "L2"), 0ms, "verified P A",
         {"verified:A:A"}, 0, {}},
        {"a named printer fits none of another's jobs", {}, {q9}, scan("A", "P", "L9"), 0ms, "unexpected",
         {"unexpected:A:-"}, 1, {{"L9", 1}}},
        {"a line alone never fits a job without a line", {}, {no_line}, scan("X", std::nullopt, "L1"), 0ms,
         "unexpected", {"unexpected:X:-"}, 1, {{"L1", 1}}},
        {"naming neither fits every job, so a wrong code fails any printer's oldest", {}, {q9, a}, scan("Z"), 0ms,
         "mismatch Q Q1 expected Q1", {"mismatch:Z:Q1"}, 1, {}},
        {"another scanner does not take the job", {}, {on_s1}, scan("A", std::nullopt, "L1", "S2"), 0ms,
         "unexpected", {"unexpected:A:-"}, 1, {{"L1", 1}}},
        {"a scan naming no scanner does", {}, {on_s1}, scan("A", std::nullopt, "L1"), 0ms, "verified P A",
         {"verified:A:A"}, 0, {}},
        {"a deadline equal to now still counts", {}, {soon}, scan("A", "P"), 10ms, "verified P A", {"verified:A:A"},
         0, {}},
        {"after the deadline and before the sweep it is unexpected", {}, {soon}, scan("A", "P"), 11ms, "unexpected",
         {"unexpected:A:-"}, 1, {{"P", 1}}},
        {"without a line, the count goes to the printer", {}, {}, scan("A", "P"), 0ms, "unexpected",
         {"unexpected:A:-"}, 0, {{"P", 1}}},
        {"an empty printer and no line count under the empty key", {}, {}, scan("A", ""), 0ms, "unexpected",
         {"unexpected:A:-"}, 0, {{"", 1}}},
        {"an early scan of the code verified the job as it came", {scan("A", "P")}, {a}, scan("B", "P"), 0ms,
         "unexpected", {"unexpected:B:-"}, 0, {{"P", 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EngineBench bench;
        // Early scans must go in before the jobs, since it is the registration of a job that looks
        // for a scan already stored.
        for (const auto& e : c.early) bench.engine->on_scan(e, bench.t0);
        for (const auto& j : c.pending) bench.expect(j, bench.t0);
        // Early scans and the registrations they satisfy write rows of their own. In the last case
        // unexpected:A:- and verified:A:A are there already, so only what follows them belongs to
        // the scan under test.
        const auto before = bench.scans().size();
        const auto outcome = bench.engine->on_scan(c.scan, bench.t0 + c.at);
        EXPECT_EQ(outcome_text(outcome, bench.codes), c.outcome);
        auto rows = bench.scans();
        rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(rows, c.scans);
        EXPECT_EQ(bench.engine->pending_count(), c.still_pending);
        // Counts run from the bench's start: in the last case P stands at 2, one for the early
        // scan of A and one for B. Keys a case does not list are not compared.
        for (const auto& [key, count] : c.unexpected) EXPECT_EQ(bench.engine->unexpected_scans(key), count) << key;
    }
}

// A second read of a label just verified (a camera reading twice, a record
// carrying the scan that comes round again) is that job's again within the
// grace period: the next job on the printer is not failed by it.
TEST(AssuranceEngine, ASecondReadOfAVerifiedLabelIsNotTheNextJobsMismatch) {
    const struct {
        const char* what;
        ScanBody again;
        std::chrono::milliseconds after;
        std::string outcome;
        // A verdict reads state/reason/scanned code, with "-" for a part that is not set.
        // unverified/mismatch/A on job B means that A was read where B was expected.
        std::string b_verdict;
    } cases[] = {
        {"naming the printer", scan("A", "P"), 1000ms, "verified P A", "pending/-/-"},
        {"naming only the line", scan("A", std::nullopt, "L1"), 1000ms, "verified P A", "pending/-/-"},
        {"naming nothing", scan("A"), 1000ms, "verified P A", "pending/-/-"},
        {"past the grace period", scan("A", "P"), 5001ms, "mismatch P B expected B", "unverified/mismatch/A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AssuranceConfig settings;
        settings.scan_grace_ms = 5000;
        EngineBench bench(settings);
        bench.expect({.printer = "P", .line = "L1", .code = "A"}, bench.t0);
        // Once A is verified, B is the only job waiting on P, so a repeated A would fail it if the
        // engine did not remember the label it had just verified.
        const auto b = bench.expect({.printer = "P", .line = "L1", .code = "B"}, bench.t0);
        EXPECT_EQ(outcome_text(bench.engine->on_scan(scan("A", "P"), bench.t0), bench.codes), "verified P A");
        // Within the grace period the outcome names job A again, although A has left the pending
        // list. At 5001ms, one past the 5000ms grace, the same read is judged against B.
        EXPECT_EQ(outcome_text(bench.engine->on_scan(c.again, bench.t0 + c.after), bench.codes), c.outcome);
        EXPECT_EQ(bench.verdict(b.job_id), c.b_verdict);
        // An alert is raised exactly when B is failed; a repeated read that is absorbed raises
        // none.
        EXPECT_EQ(bench.raised().empty(), c.b_verdict == "pending/-/-");
    }
}

// Names from records and callers must not grow the counts without end; the
// lines counted before the table filled keep counting.
TEST(AssuranceEngine, UnexpectedCountsStopTakingNewNamesWhenFull) {
    EngineBench bench;
    bench.engine->on_scan(scan("A", "P", "L1"), bench.t0);
    // L1 already holds one place, so the table is full after kMaxUnexpectedKeys - 1 of these names
    // and the remaining 101 find no room. The line is the key here, although each scan also names
    // printer P.
    for (std::size_t i = 0; i < kMaxUnexpectedKeys + 100; ++i)
        bench.engine->on_scan(scan("A", "P", fmt::format("x{}", i)), bench.t0);
    bench.engine->on_scan(scan("A", "P", "L1"), bench.t0);
    EXPECT_EQ(bench.engine->unexpected_table().size(), kMaxUnexpectedKeys);
    // The second scan of L1 comes after the table filled, so a full table refuses new keys but
    // still counts for those it has.
    EXPECT_EQ(bench.engine->unexpected_scans("L1"), 2u);
    EXPECT_EQ(bench.engine->unexpected_scans(fmt::format("x{}", kMaxUnexpectedKeys + 50)), 0u);
}

// A name longer than any line's or printer's is not kept as a key: counted
// under it, 4096 names of 2 MiB each would hold 8 GiB.
TEST(AssuranceEngine, UnexpectedCountsKeepOnlyNamesAPrinterOrLineCanHave) {
    EngineBench bench;
    const std::string longest(kMaxUnexpectedKeyChars, 'l');
    // The limit is in characters, not bytes: the accented letter takes two bytes in UTF-8, so this
    // name has exactly kMaxUnexpectedKeyChars characters but one byte more, and must still be
    // kept.
    const std::string wide = std::string(kMaxUnexpectedKeyChars - 1, 'l') + "\u00e9";
    bench.engine->on_scan(scan("A", "P", longest), bench.t0);
    bench.engine->on_scan(scan("A", "P", wide), bench.t0);
    bench.engine->on_scan(scan("A", "P", longest + "l"), bench.t0);
    bench.engine->on_scan(scan("A", "P", std::string(100'000, 'x')), bench.t0);
    // Four scans leave two keys: the name one character too long and the one of 100,000 characters
    // add none.
    EXPECT_EQ(bench.engine->unexpected_table().size(), 2u);
    EXPECT_EQ(bench.engine->unexpected_scans(longest), 1u);
    EXPECT_EQ(bench.engine->unexpected_scans(wide), 1u);
}

// A scan after the deadline neither verifies nor fails the job. Only the sweep closes it, so the
// verdict is "missed" whatever was read late.
TEST(AssuranceEngine, AJobPastItsWindowIsLeftForTheSweepAndThenMissed) {
    EngineBench bench;
    const auto job = bench.expect({.printer = "P", .line = "L1", .code = "A", .deadline = 10ms}, bench.t0);
    EXPECT_TRUE(std::holds_alternative<ScanUnexpected>(bench.engine->on_scan(scan("A", "P"), bench.t0 + 20ms)));
    EXPECT_EQ(bench.verdict(job.job_id), "pending/-/-");
    // The sweep takes a job only once its deadline lies before now. At exactly 10ms a scan would
    // still fit, so the sweep must leave the job alone; otherwise both could claim it at the same
    // instant.
    EXPECT_EQ(bench.engine->expire_overdue(bench.t0 + 10ms), 0u);
    EXPECT_EQ(bench.engine->expire_overdue(bench.t0 + 20ms), 1u);
    EXPECT_EQ(bench.verdict(job.job_id), "unverified/missed/-");
    EXPECT_EQ(bench.engine->pending_count(), 0u);
    // Asserted rather than expected, as the next line indexes the first alert.
    ASSERT_EQ(bench.raised().size(), 1u);
    EXPECT_EQ(bench.raised()[0].message, "no scan of 'A' within the verification window");
}

TEST(AssuranceEngine, AnEarlyScanVerifiesItsJobWithinTheGracePeriodOnly) {
    AssuranceConfig settings;
    settings.scan_grace_ms = 5000;
    EngineBench bench(settings);
    EXPECT_TRUE(std::holds_alternative<ScanUnexpected>(bench.engine->on_scan(scan("A", "P"), bench.t0)));
    // Exactly 5000ms after the scan: the end of the grace period is included.
    const auto in_time = bench.expect({.printer = "P", .code = "A"}, bench.t0 + 5000ms);
    EXPECT_EQ(bench.verdict(in_time.job_id), "verified/-/-");
    // The journal is only added to. The scan keeps its first row as unexpected, and the
    // registration writes a second row for the match.
    EXPECT_EQ(bench.scans(), (std::vector<std::string>{"unexpected:A:-", "verified:A:A"}));
    EXPECT_EQ(bench.engine->pending_count(), 0u);
    EXPECT_EQ(bench.engine->early_scan_count(), 0u);

    // Consumed once; a later one past the grace period waits for a scan.
    EXPECT_TRUE(std::holds_alternative<ScanUnexpected>(bench.engine->on_scan(scan("B", "P"), bench.t0)));
    const auto late = bench.expect({.printer = "P", .code = "B"}, bench.t0 + 5001ms);
    EXPECT_EQ(bench.verdict(late.job_id), "pending/-/-");
    EXPECT_EQ(bench.engine->pending_count(), 1u);
    // The stale scan of B is gone although it verified nothing: registering a job also drops the
    // early scans whose grace has run out.
    EXPECT_EQ(bench.engine->early_scan_count(), 0u);
}

// A grace beyond what the clock can span keeps an early scan however late
// its job comes, instead of wrapping into no grace at all.
TEST(AssuranceEngine, AHugeScanGraceKeepsTheEarlyScan) {
    // The first value is 10^22 in nanoseconds, past the 9.2 * 10^18 a signed 64-bit count can
    // hold, so a plain conversion would overflow. The second is the largest value the setting can
    // carry.
    for (const std::uint64_t grace_ms :
         {std::uint64_t{10'000'000'000'000'000}, std::numeric_limits<std::uint64_t>::max()}) {
        AssuranceConfig settings;
        settings.scan_grace_ms = grace_ms;
        EngineBench bench(settings);
        EXPECT_TRUE(std::holds_alternative<ScanUnexpected>(bench.engine->on_scan(scan("A", "P"), bench.t0)));
        const auto job = bench.expect({.printer = "P", .code = "A"}, bench.t0 + 24h);
        EXPECT_EQ(bench.verdict(job.job_id), "verified/-/-") << grace_ms;
        EXPECT_EQ(bench.engine->early_scan_count(), 0u) << grace_ms;
    }
}

TEST(AssuranceEngine, TheEarlyScanQueueKeepsTheNewest256) {
    EngineBench bench;
    // E0 to E256 are 257 scans, one more than the queue holds, so the last one pushes out E0.
    for (int i = 0; i < 257; ++i) bench.engine->on_scan(scan("E" + std::to_string(i), "P"), bench.t0);
    EXPECT_EQ(bench.engine->early_scan_count(), kMaxEarlyScans);
    const auto oldest = bench.expect({.printer = "P", .code = "E0"}, bench.t0);
    // E1 is now the oldest scan kept. Testing it beside E0 pins the limit from both sides: one
    // entry fewer would lose E1, one more would still verify E0.
    const auto kept = bench.expect({.printer = "P", .code = "E1"}, bench.t0);
    EXPECT_EQ(bench.verdict(oldest.job_id), "pending/-/-");
    EXPECT_EQ(bench.verdict(kept.job_id), "verified/-/-");
}

TEST(AssuranceEngine, AVerifiedPrintEndsTheStreakOfItsLineWhicheverPrinter) {
    EngineBench bench;
    for (const char* code : {"A1", "A2"}) {
        bench.expect({.printer = "P1", .line = "L", .code = code}, bench.t0);
        // The scan names only the printer, so the streak's key L comes from the failed job. Each
        // job is failed before the next is registered, so there is never a choice between two.
        bench.engine->on_scan(scan("ZZ", "P1"), bench.t0);
    }
    EXPECT_EQ(bench.engine->unverified_streak("L"), 2u);
    const auto other = bench.expect({.printer = "P2", .line = "L", .code = "B"}, bench.t0);
    EXPECT_TRUE(std::holds_alternative<ScanVerified>(bench.engine->on_scan(scan("B", "P2"), bench.t0)));
    EXPECT_EQ(bench.verdict(other.job_id), "verified/-/-");
    EXPECT_EQ(bench.engine->unverified_streak("L"), 0u);
    // The total of unverified prints is not part of the streak: a verified print ends the streak
    // at 0 and leaves the total at 2.
    EXPECT_EQ(bench.engine->unverified_prints(), 2u);
    // An absent key stays absent.
    bench.engine->reset_streak("nowhere");
    EXPECT_EQ(bench.engine->unverified_streak("nowhere"), 0u);
}

TEST(AssuranceEngine, AJobDecidedElsewhereIsNotReportedAgain) {
    EngineBench bench;
    auto rejects = std::make_shared<testing::RecordingRejects>();
    bench.engine->set_reject_sink(rejects);
    const auto job = bench.expect({.printer = "P", .line = "L1", .code = "A"}, bench.t0);
    // Written straight to the job log, behind the engine's back: the row is decided while the
    // engine still lists the job as pending.
    ASSERT_TRUE(bench.job_log->set_verify_state(job.job_id, "unverified", "lost", "scan", std::nullopt).value());
    core::test_support::LogCapture log("kelm_loom::assurance::engine");
    const auto outcome = bench.engine->on_scan(scan("Z", "P"), bench.t0);
    // The outcome is decided from memory and stays a mismatch. The verdict write then finds the
    // row no longer pending, and with it fall away the alert, the reject and the streak. That is a
    // normal race and not an error, so nothing is logged either.
    EXPECT_TRUE(std::holds_alternative<ScanMismatch>(outcome));
    EXPECT_EQ(bench.verdict(job.job_id), "unverified/lost/-");
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(bench.raised().empty());
    EXPECT_TRUE(rejects->sent().empty());
    EXPECT_EQ(bench.engine->unverified_streak("L1"), 0u);
}

TEST(AssuranceEngine, AFailedVerdictIsLoggedAndTheScanKeepsItsOutcome) {
    EngineBench bench;
    const auto job = bench.expect({.printer = "P", .line = "L1", .code = "A"}, bench.t0);
    bench.expect({.printer = "P", .line = "L1", .code = "B"}, bench.t0);
    // A second connection to the bench's own database file. Its triggers make the engine's later
    // writes fail inside SQLite: updates of a job's verdict and inserts into the scan journal.
    db::testing::SideDb side((bench.dir / "printer_jobs.db").string());
    side.exec("CREATE TRIGGER no_verdicts BEFORE UPDATE ON printer_jobs BEGIN SELECT RAISE(ABORT, 'refused'); END");
    side.exec("CREATE TRIGGER no_scans BEFORE INSERT ON scans BEGIN SELECT RAISE(ABORT, 'journal full'); END");
    core::test_support::LogCapture log("kelm_loom::assurance::engine");
    EXPECT_TRUE(std::holds_alternative<ScanVerified>(bench.engine->on_scan(scan("A", "P"), bench.t0)));
    EXPECT_TRUE(std::holds_alternative<ScanMismatch>(bench.engine->on_scan(scan("Z", "P"), bench.t0)));
    const auto lines = log.lines();
    // Two lines for each scan, and their order follows the writes: a verified scan marks the job
    // first and journals second, a mismatch journals first and marks the job second.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find(fmt::format("assurance: cannot mark job {} verified: ", job.job_id)), std::string::npos);
    EXPECT_NE(lines[1].find("assurance: cannot journal a scan: "), std::string::npos);
    EXPECT_NE(lines[1].find("journal full"), std::string::npos);
    EXPECT_NE(lines[2].find("assurance: cannot journal a scan: "), std::string::npos);
    EXPECT_NE(lines[3].find(" unverified: "), std::string::npos);
    EXPECT_NE(lines[3].find("refused"), std::string::npos);
    // Only logged: no report, and both jobs are out of the list.
    EXPECT_TRUE(bench.raised().empty());
    EXPECT_EQ(bench.engine->pending_count(), 0u);
}

// While another thread holds the job log, scans and registrations are still
// decided in memory: no step waits for the job log with the engine lock.
TEST(AssuranceEngine, DecisionsDoNotWaitForTheJobLog) {
    EngineBench bench;
    bench.expect({.printer = "P", .line = "L1", .code = "A"}, bench.t0);
    bench.expect({.printer = "P", .line = "L1", .code = "B"}, bench.t0);
    const auto unwritten = bench.job({.printer = "P", .code = "C"});
    // The violation count is shared by all engine locks in the process, so only its change during
    // this test means anything.
    const auto violations = EngineLock::violation_count();
    std::atomic<int> finished{0};
    std::vector<std::thread> scanners;
    {
        auto held = bench.job_log->hold();
        // The threads may run in any order. If Z comes first it fails A, and the scan of A then
        // fails B. Both jobs leave the list either way, so the checks below use counts and no
        // verdicts. N names printer Q, which has no job, and is counted under Q.
        for (const char* code : {"A", "Z", "N"}) {
            scanners.emplace_back([&, code] {
                bench.engine->on_scan(scan(code, code == std::string("N") ? "Q" : "P"), bench.t0);
                finished.fetch_add(1);
            });
        }
        // Both jobs leave the list and the third scan is counted although
        // none of the three can write.
        while (bench.engine->pending_count() != 0 || bench.engine->unexpected_scans("Q") != 1)
            std::this_thread::yield();
        // A registration that needs no statement completes meanwhile.
        bench.engine->expect_scan(unwritten, bench.t0);
        EXPECT_EQ(bench.engine->pending_count(), 1u);
        // No scan call has returned: each has made its decision and is still waiting to write its
        // row.
        EXPECT_EQ(finished.load(), 0);
    }
    for (auto& t : scanners) t.join();
    EXPECT_EQ(finished.load(), 3);
    EXPECT_EQ(bench.scans().size(), 3u);
    // The sweep and a printer fault are run too, so that their steps are covered by the violation
    // check below.
    bench.engine->expire_overdue(bench.t0 + 120s);
    bench.engine->record_printer_state("P", "L1", PrinterState::fault, "jam", "jam", std::nullopt);
    EXPECT_EQ(EngineLock::violation_count(), violations);
}

// expect_released only counts and does not abort, so it can be called with the lock held. Of the
// three calls, before, during and after the hold, just the middle one counts; the last shows that
// unlocking clears the mark.
TEST(EngineLock, CountsAStepThatRanWhileItsThreadHeldTheLock) {
    EngineLock lock;
    const auto before = EngineLock::violation_count();
    EngineLock::expect_released();
    {
        std::lock_guard held(lock);
        EngineLock::expect_released();
    }
    EngineLock::expect_released();
    EXPECT_EQ(EngineLock::violation_count(), before + 1);
}

}  // namespace
}  // namespace kelm::assurance

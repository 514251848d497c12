/*
 * Drives verify_print through an engine bench and checks what comes out: alerts, log lines and
 * reject records. One test follows a streak across several failures and a verified print, one
 * compares the full output for several reasons, and one runs without a reject sink. The helpers
 * build a minimal failed print and a configuration with a chosen alert interval.
 */
#include <gtest/gtest.h>

#include "assurance/engine/assurance_engine.hpp"
#include "assurance/engine/engine_test_support.hpp"
#include "core/log_capture_test_support.hpp"

namespace kelm::assurance {
namespace {

using testing::EngineBench;
using testing::RecordingRejects;

// The expected code, the scanned code and the context stay unset, so tests add just what they
// need. Passing nullopt as the line makes the failure count under printer P1.
UnverifiedPrint report(std::optional<std::string> line, std::string reason, std::int64_t job = 7) {
    UnverifiedPrint r;
    r.printer_id = "P1";
    r.line = std::move(line);
    r.reason = std::move(reason);
    r.detail = "what happened";
    r.job_id = job;
    return r;
}

AssuranceConfig repeat_every(std::uint32_t n) {
    AssuranceConfig c;
    c.alert_repeat_every = n;
    return c;
}

// With an interval of 3, four failures raise alerts at counts 1 and 3, while the second and fourth
// are only logged.
TEST(UnverifiedPrintReport, AlertsOnTheFirstAndEveryNthOfAStreakUntilAVerifiedPrint) {
    EngineBench bench(repeat_every(3));
    core::test_support::LogCapture log("kelm_loom::assurance::engine");
    for (int i = 0; i < 4; ++i) bench.engine->verify_print(report("L", "missed"));
    std::vector<double> counts;
    for (const auto& a : bench.raised()) counts.push_back(a.value);
    EXPECT_EQ(counts, (std::vector<double>{1, 3}));
    // Every report logs, alerted or not.
    EXPECT_EQ(log.lines().size(), 4u);

    // A verified print of another printer on the same line ends the streak.
    const auto job = bench.expect({.printer = "P2", .line = "L", .code = "B"}, bench.t0);
    // The failures came from P1, and this scan verifies a job of P2. Both are on line L, so it
    // ends the shared streak.
    bench.engine->on_scan(testing::scan("B", "P2"), bench.t0);
    EXPECT_EQ(bench.verdict(job.job_id), "verified/-/-");
    bench.engine->verify_print(report("L", "missed"));
    ASSERT_EQ(bench.raised().size(), 3u);
    // The count starts again at 1, which raises an alert at once instead of waiting for the next
    // multiple of 3. The total of unverified prints is not reset and reaches 5.
    EXPECT_EQ(bench.raised()[2].value, 1);
    EXPECT_EQ(bench.engine->unverified_prints(), 5u);
}

// The cases cover a mismatch with context, a failure without a line, an unconfirmed print and a
// reason with no label of its own. Each one states the title, the details in order, the record and
// the log text.
TEST(UnverifiedPrintReport, TheAlertTheLogLineAndTheRejectRecord) {
    struct Case {
        const char* what;
        UnverifiedPrint report;
        std::string title;
        std::vector<std::string> details;  // "key=value"
        std::string record;                // without "at"
        std::string log;
    };
    // Only lot and order are set, lot first. The expected details still list order before lot,
    // since the engine fixes that sequence, and batch and product are absent there but null in the
    // record.
    auto mismatch = report("L1", "mismatch", 12);
    mismatch.expected = "A";
    mismatch.scanned = "Z";
    mismatch.context.lot = "LOT-1";
    mismatch.context.order = "O-9";
    auto missed = report(std::nullopt, "missed", 13);
    missed.expected = "A";
    const Case cases[] = {
        {"mismatch on a line, with its context",
         mismatch,
         "Print verification failed on L1: wrong code read back",
         {"line=L1", "printer=P1", "job=12", "reason=mismatch", "expected code=A", "scanned code=Z", "order=O-9",
          "lot=LOT-1", "consecutive=1"},
         R"({"batch":null,"code":"A","consecutive":1,"detail":"what happened","event":"print_unverified",)"
         R"("job_id":12,"line":"L1","lot":"LOT-1","machine":"L1","order":"O-9","printer_id":"P1",)"
         R"("product":null,"reason":"mismatch","scanned_code":"Z"})",
         "print verification failed on L1 (printer P1, job 12): mismatch \u2014 what happened"},
        {"missed without a line counts under the printer",
         missed,
         "Print verification failed on P1: no read-back",
         {"line=P1", "printer=P1", "job=13", "reason=missed", "expected code=A", "consecutive=1"},
         R"({"batch":null,"code":"A","consecutive":1,"detail":"what happened","event":"print_unverified",)"
         R"("job_id":13,"line":null,"lot":null,"machine":"P1","order":null,"printer_id":"P1",)"
         R"("product":null,"reason":"missed","scanned_code":null})",
         "print verification failed on P1 (printer P1, job 13): missed \u2014 what happened"},
        {"not confirmed",
         report("L2", "not_confirmed", 14),
         "Print verification failed on L2: print not confirmed",
         {"line=L2", "printer=P1", "job=14", "reason=not_confirmed", "consecutive=1"},
         R"({"batch":null,"code":null,"consecutive":1,"detail":"what happened","event":"print_unverified",)"
         R"("job_id":14,"line":"L2","lot":null,"machine":"L2","order":null,"printer_id":"P1",)"
         R"("product":null,"reason":"not_confirmed","scanned_code":null})",
         "print verification failed on L2 (printer P1, job 14): not_confirmed \u2014 what happened"},
        {"an unknown reason",
         report("L3", "lost", 15),
         "Print verification failed on L3: not verified",
         {"line=L3", "printer=P1", "job=15", "reason=lost", "consecutive=1"},
         R"({"batch":null,"code":null,"consecutive":1,"detail":"what happened","event":"print_unverified",)"
         R"("job_id":15,"line":"L3","lot":null,"machine":"L3","order":null,"printer_id":"P1",)"
         R"("product":null,"reason":"lost","scanned_code":null})",
         "print verification failed on L3 (printer P1, job 15): lost \u2014 what happened"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh bench for each case starts the streaks at zero, so every expected count is 1 and
        // the single failure raises an alert.
        EngineBench bench;
        auto rejects = std::make_shared<RecordingRejects>();
        bench.engine->set_reject_sink(rejects);
        // The capture begins after the set-up, so the line count below covers verify_print alone.
        core::test_support::LogCapture log("kelm_loom::assurance::engine");
        bench.engine->verify_print(c.report);
        ASSERT_EQ(bench.raised().size(), 1u);
        const auto alert = bench.raised()[0];
        EXPECT_EQ(alert.severity, "critical");
        EXPECT_EQ(alert.kind, "print_verification");
        EXPECT_EQ(alert.title, c.title);
        EXPECT_EQ(alert.message, "what happened");
        std::vector<std::string> details;
        // Joining the pairs into a list makes the comparison cover their order as well as their
        // content.
        for (const auto& [k, v] : alert.details) details.push_back(k + "=" + v);
        EXPECT_EQ(details, c.details);
        ASSERT_EQ(rejects->sent().size(), 1u);
        // This is a copy, so the time can be removed below without touching what the sink
        // recorded.
        auto record = rejects->sent()[0].record;
        // The key handed to the sink must match the record's "machine", which is the line or,
        // without one, the printer.
        EXPECT_EQ(rejects->sent()[0].key, record["machine"].get<std::string>());
        const auto at = record["at"].get<std::string>();
        // A text such as 2024-05-01T08:00:00.123Z has 24 characters. The time itself varies from
        // run to run, so only its shape is checked before it is erased.
        EXPECT_EQ(at.size(), 24u);
        EXPECT_EQ(at.back(), 'Z');
        record.erase("at");
        // The JSON library keeps object keys sorted, so the expected text is alphabetical and not
        // in the order the engine writes the fields.
        EXPECT_EQ(record.dump(), c.record);
        ASSERT_EQ(log.lines().size(), 1u);
        // The captured line may hold more than the message, so the text is searched for, not
        // compared whole.
        EXPECT_NE(log.lines()[0].find(c.log), std::string::npos) << log.lines()[0];
    }
}

// An interval of 1 makes both failures raise an alert. The streak of 2 shows that counting does
// not depend on a sink either.
TEST(UnverifiedPrintReport, WithoutARejectSinkTheWarningAndTheAlertStillHappen) {
    EngineBench bench(repeat_every(1));
    core::test_support::LogCapture log("kelm_loom::assurance::engine");
    bench.engine->verify_print(report("L", "missed"));
    bench.engine->verify_print(report("L", "missed"));
    EXPECT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(bench.raised().size(), 2u);
    EXPECT_EQ(bench.engine->unverified_streak("L"), 2u);
}

}  // namespace
}  // namespace kelm::assurance

/*
 * Drives the engine with job results, status polls and direct reports, then checks both what it
 * holds in memory and what reached the printer_events table. The two are checked apart because a
 * report can update the memory without adding a row. The later tests follow job results into
 * verification, using a recording reject sink and scans, and check scanner states. Each test
 * builds its own EngineBench, so no state passes from one to the next.
 */
#include <gtest/gtest.h>

#include "assurance/engine/assurance_engine.hpp"
#include "assurance/engine/engine_test_support.hpp"
#include "core/log_capture_test_support.hpp"
#include "db/db_test_support.hpp"

namespace kelm::assurance {
namespace {

using testing::EngineBench;
using json = nlohmann::json;

// Reads the stored rows from the database file itself, not through the engine, and joins each into
// "printer:state:reason". Ordering by id gives the order of insertion.
std::vector<std::string> events(EngineBench& bench) {
    return db::testing::SideDb((bench.dir / "printer_jobs.db").string())
        .column("SELECT printer_id || ':' || state || ':' || reason FROM printer_events ORDER BY id");
}

// Builds a result without a log id, so on_job_result stops after the printer state unless a test
// sets one. The detail of a failure becomes the reason for down.
printer::JobResult job_result(bool ok, std::optional<std::string> kind = std::nullopt) {
    printer::JobResult r;
    r.printer_id = "P";
    r.line = "L1";
    r.ok = ok;
    r.failure_kind = std::move(kind);
    r.detail = ok ? "sent" : "no answer in 2000ms";
    r.confirmation = "acked";
    return r;
}

TEST(PrinterStates, OnlyChangesReachTheHistoryAndANewPrinterCountsAsUp) {
    EngineBench bench;
    bench.engine->on_job_result(job_result(true));
    // The first up equals the state assumed for a new printer, so it is no change and leaves no
    // row.
    EXPECT_TRUE(events(bench).empty());
    EXPECT_EQ(bench.engine->printer_state("P")->state, PrinterState::up);
    EXPECT_EQ(bench.engine->printer_state("P")->reason, "job ok");

    // Another kind of failure leaves the state; a timeout takes it down.
    bench.engine->on_job_result(job_result(false, "rejected"));
    EXPECT_EQ(bench.engine->printer_state("P")->state, PrinterState::up);
    bench.engine->on_job_result(job_result(false, "timeout"));
    // The printer is already down from the timeout, so this failure adds no second row.
    bench.engine->on_job_result(job_result(false, "transport"));
    const auto down = *bench.engine->printer_state("P");
    EXPECT_EQ(down.state, PrinterState::down);
    EXPECT_EQ(down.reason, "no answer in 2000ms");
    bench.engine->on_job_result(job_result(true));
    EXPECT_EQ(events(bench), (std::vector<std::string>{"P:down:no answer in 2000ms", "P:up:job ok"}));
    // Equality is allowed because both changes can fall on the same timestamp.
    EXPECT_GE(bench.engine->printer_state("P")->since, down.since);

    // A first report can be a change too: fault differs from the assumed up, so Q gets a row at
    // once.
    bench.engine->record_printer_state("Q", std::nullopt, PrinterState::fault, "jam", "jam", std::nullopt);
    EXPECT_EQ(events(bench).back(), "Q:fault:jam");
}

TEST(PrinterStates, AfterARestartTheStateIsRememberedFromTheHistory) {
    EngineBench bench;
    const std::string ts = "2026-01-01T00:00:00.000Z";
    // These rows are stored before the engine has heard of either printer, which stands in for a
    // restart. The newest row counts: P is remembered as "unknown", not as the earlier "down".
    ASSERT_TRUE(bench.job_log->record_event(ts, "P", "L1", "down", "cable"));
    ASSERT_TRUE(bench.job_log->record_event(ts, "P", "L1", "unknown", "connector restarted"));
    ASSERT_TRUE(bench.job_log->record_event(ts, "Q", "L1", "down", "cable"));
    // After "unknown" any first report is a change; a remembered "down" needs one too.
    bench.engine->on_job_result(job_result(true));
    bench.engine->record_printer_state("Q", "L1", PrinterState::down, "cable", std::nullopt, std::nullopt);
    bench.engine->record_printer_state("Q", "L1", PrinterState::up, "job ok", std::nullopt, std::nullopt);
    // Three seeded rows and two changes. Q's repeated down matches its remembered state and adds
    // nothing.
    EXPECT_EQ(events(bench), (std::vector<std::string>{"P:down:cable", "P:unknown:connector restarted",
                                                       "Q:down:cable", "P:up:job ok", "Q:up:job ok"}));
}

TEST(PrinterStates, StatusPollsSetFaultsClearThemAndKeepTheLastAnswer) {
    EngineBench bench;
    const json jam = {{"fault", "ink low"}, {"labels", 0}};
    // An empty string is still a string and so means a fault, while null means none. The two must
    // not be treated alike.
    const json empty_fault = {{"fault", ""}};
    const json cleared = {{"fault", nullptr}};
    bench.engine->on_printer_status({{"P", "L1", jam}});
    auto s = *bench.engine->printer_state("P");
    EXPECT_EQ(s.state, PrinterState::fault);
    EXPECT_EQ(s.reason, "ink low");
    EXPECT_EQ(s.fault, "ink low");
    EXPECT_EQ(s.status, jam);
    ASSERT_TRUE(s.status_at.has_value());

    bench.engine->on_printer_status({{"P", "L1", cleared}});
    s = *bench.engine->printer_state("P");
    EXPECT_EQ(s.state, PrinterState::up);
    EXPECT_EQ(s.reason, "status ok");
    EXPECT_EQ(s.fault, std::nullopt);

    // A "job ok" leaves the stored answer alone.
    bench.engine->on_job_result(job_result(true));
    EXPECT_EQ(bench.engine->printer_state("P")->status, cleared);

    // P goes to fault with an empty reason, stored as "P:fault:". Q's array holds no fault to look
    // up, so Q counts as up and, being new, gets no row.
    bench.engine->on_printer_status({{"P", "L1", empty_fault}, {"Q", std::nullopt, json::array()}});
    EXPECT_EQ(bench.engine->printer_state("P")->state, PrinterState::fault);
    EXPECT_EQ(bench.engine->printer_state("Q")->state, PrinterState::up);

    // A poll error takes the printer down and clears its answer.
    bench.engine->on_printer_status({{"P", "L1", std::unexpected(std::string("timeout: no reply"))}});
    s = *bench.engine->printer_state("P");
    EXPECT_EQ(s.state, PrinterState::down);
    EXPECT_EQ(s.status, std::nullopt);
    // The time stays set although the answer is gone: it now tells when the poll failed.
    ASSERT_TRUE(s.status_at.has_value());
    // Neither the "job ok" nor Q's first up appears, since neither changed a state.
    EXPECT_EQ(events(bench),
              (std::vector<std::string>{"P:fault:ink low", "P:up:status ok", "P:fault:", "P:down:timeout: no reply"}));
}

TEST(PrinterStates, AFailedEventInsertIsLoggedAndTheStateStands) {
    EngineBench bench;
    // The trigger refuses inserts but not reads, so the history lookup for the new printer still
    // works and only the write fails.
    db::testing::SideDb((bench.dir / "printer_jobs.db").string())
        .exec("CREATE TRIGGER no_events BEFORE INSERT ON printer_events BEGIN SELECT RAISE(ABORT, 'refused'); END");
    core::test_support::LogCapture log("kelm_loom::assurance::engine");
    bench.engine->record_printer_state("P", "L1", PrinterState::down, "cable", std::nullopt, std::nullopt);
    // The record is updated before the insert is tried, so a failed insert cannot undo it.
    EXPECT_EQ(bench.engine->printer_state("P")->state, PrinterState::down);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("assurance: cannot record printer state: "), std::string::npos);
    EXPECT_NE(log.lines()[0].find("refused"), std::string::npos);
}

// Runs one result through each verification branch. The reject count and the streak show which
// branch was taken, and that the others were not.
TEST(JobResults, EachVerifyStateIsHandedOnAsItsOwn) {
    EngineBench bench;
    auto rejects = std::make_shared<testing::RecordingRejects>();
    bench.engine->set_reject_sink(rejects);
    const printer::VerifyOptions options{.window_ms = 60000, .scanner = "S1"};

    auto unconfirmed = job_result(true);
    unconfirmed.log_id = 21;
    unconfirmed.plan.state = "unverified";
    unconfirmed.code = "A";
    unconfirmed.lot = "LOT";
    bench.engine->on_job_result(unconfirmed);
    ASSERT_EQ(rejects->sent().size(), 1u);
    const auto record = rejects->sent()[0].record;
    EXPECT_EQ(record["reason"], "not_confirmed");
    EXPECT_EQ(record["detail"], "the printer confirmed only 'acked' (a verified print needs 'printed')");
    EXPECT_EQ(record["code"], "A");
    EXPECT_EQ(record["lot"], "LOT");
    // The streak is found under "L1", not "P", because the result names a line.
    EXPECT_EQ(bench.engine->unverified_streak("L1"), 1u);

    auto confirmed = job_result(true);
    confirmed.log_id = 22;
    confirmed.plan.state = "verified";
    bench.engine->on_job_result(confirmed);
    EXPECT_EQ(bench.engine->unverified_streak("L1"), 0u);

    // Registered only with a row id, a code and verification options.
    auto pending = job_result(true);
    pending.plan.state = "pending";
    pending.code = " C ";
    pending.verify = options;
    // Copied before pending gets its log id, so this one lacks only the id. The next two copies
    // get an id and each lose one of the other conditions.
    auto unlogged = pending;
    auto no_code = pending;
    no_code.log_id = 23;
    no_code.code.reset();
    auto no_options = pending;
    no_options.log_id = 24;
    no_options.verify.reset();
    for (const auto& r : {unlogged, no_code, no_options}) bench.engine->on_job_result(r);
    EXPECT_EQ(bench.engine->pending_count(), 0u);
    // Still only the reject from the unverified job: a pending result that cannot be registered is
    // dropped without a reject.
    EXPECT_EQ(rejects->sent().size(), 1u);
    pending.log_id = 25;
    bench.engine->on_job_result(pending);
    ASSERT_EQ(bench.engine->pending_count(), 1u);
    // Its scanner narrows; the code was trimmed.
    EXPECT_TRUE(std::holds_alternative<ScanUnexpected>(bench.engine->on_scan(testing::scan("C", "P", {}, "S2"))));
    // The scan from S2 did not use up the waiting entry, so the right scanner can still verify it.
    // The job id that comes back is the log id, 25.
    const auto verified = bench.engine->on_scan(testing::scan("C", "P", {}, "S1"));
    ASSERT_TRUE(std::holds_alternative<ScanVerified>(verified));
    EXPECT_EQ(std::get<ScanVerified>(verified).job_id, 25);
}

TEST(ScannerStates, ConnectedAndTheLastErrorUntilAConnectionClearsIt) {
    EngineBench bench;
    EXPECT_FALSE(bench.engine->scanner_state("S1").has_value());
    bench.engine->set_scanner_state("S1", false, "connection refused");
    auto s = *bench.engine->scanner_state("S1");
    EXPECT_EQ(s.id, "S1");
    EXPECT_FALSE(s.connected);
    EXPECT_EQ(s.error, "connection refused");
    // Connection changes do not count as reads.
    EXPECT_EQ(s.reads, 0u);
    // Passing no error is what clears the old one, since each call overwrites it.
    bench.engine->set_scanner_state("S1", true, std::nullopt);
    s = *bench.engine->scanner_state("S1");
    EXPECT_TRUE(s.connected);
    EXPECT_EQ(s.error, std::nullopt);
}

}  // namespace
}  // namespace kelm::assurance

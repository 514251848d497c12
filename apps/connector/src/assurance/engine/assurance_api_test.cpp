/*
 * Runs the assurance reads end to end against a test job log. The engine and the printer registry
 * are found through process-wide slots, so the fixture fills the engine slot before each test and
 * empties both afterwards; a test that needs a registry or other settings puts its own in. Calls
 * go through run(), which drives the awaitable on the test runtime and returns its result.
 */
#include "assurance/engine/assurance_api.hpp"

#include <gtest/gtest.h>

#include "assurance/engine/engine_slot.hpp"
#include "assurance/engine/engine_test_support.hpp"
#include "assurance/engine/joblog_rows_test_support.hpp"
#include "assurance/engine/service_test_support.hpp"

namespace kelm::assurance {
namespace {

namespace asio = boost::asio;
using testing::add_job;
using testing::EngineBench;

// Jakarta is seven hours ahead of UTC all year, so a local day runs from 17:00 UTC to 17:00 UTC.
// The three shifts cover the whole day, and `night` crosses midnight.
AssuranceConfig api_settings() {
    AssuranceConfig settings;
    settings.timezone = "Asia/Jakarta";
    settings.shifts = {{"early", "06:00", "14:00"}, {"late", "14:00", "22:00"}, {"night", "22:00", "06:00"}};
    return settings;
}

// Many rows at once, for the caps.
void add_many(printer::JobLog& log, int count, const std::string& lot) {
    auto held = log.hold();
    // The recursive query counts from 1 to ?1 and inserts one row per number, with codes C1, C2
    // and so on. The rows share one ts, so a test that expects a certain code first depends on the
    // order of insertion.
    auto s = held.prepare(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
        "INSERT INTO printer_jobs (ts, printer_id, source, fields_json, status, detail, duration_ms, lot, code, "
        "confirmation) SELECT '2026-10-30T08:00:00.000Z', 'p1', 'flow', '{}', 'ok', '', 1, ?2, 'C' || i, 'sent' "
        "FROM n");
    // A failed ASSERT_TRUE returns from this helper alone; the calling test still runs on.
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->bind(1, std::int64_t{count}).bind(2, lot).run().has_value());
}

class AssuranceApiTest : public ::testing::Test {
protected:
    AssuranceApiTest() { set_assurance_engine(bench.engine); }
    ~AssuranceApiTest() override {
        // The destructor body runs before the members are destroyed, so both slots are emptied
        // while the bench and the runtime still exist. The registry made in the last test uses
        // that runtime's executor.
        set_assurance_engine(nullptr);
        printer::set_printer_registry(nullptr);
    }

    template <class T>
    T run(asio::awaitable<T> work) {
        return rt.run(std::move(work));
    }

    EngineBench bench{api_settings()};
    testing::TaskRuntime rt;
    // Takes its executor from `rt`, which therefore has to be declared before it.
    AssuranceApi api{rt.runtime().blocking};
};

TEST_F(AssuranceApiTest, EveryReadNeedsTheRunningEngine) {
    set_assurance_engine(nullptr);
    const AssuranceError not_running{AssuranceErrorKind::NotRunning, std::string(kAssuranceNotRunning)};
    EXPECT_EQ(run(api.traceability_jobs({})).error(), not_running);
    EXPECT_EQ(run(api.list_lots({})).error(), not_running);
    EXPECT_EQ(run(api.lot_recall("L", {})).error(), not_running);
    EXPECT_EQ(run(api.line_report({}, {}, {})).error(), not_running);
    EXPECT_EQ(run(api.line_board({})).error(), not_running);
    // The recall judges its lot first.
    EXPECT_EQ(run(api.lot_recall(" \t", {})).error(),
              (AssuranceError{AssuranceErrorKind::BadRequest, "a recall needs the lot (or batch) to look for"}));
}

TEST_F(AssuranceApiTest, JobListsAreNewestFirstWithinTheirLimits) {
    add_many(*bench.job_log, 1005, "LOT-1");
    TraceQuery q;
    // A limit of 0 is raised to 1. Further down, 5000 is cut to kMaxTraceJobs, and no limit at all
    // gives 100 rows.
    q.limit = 0;
    auto one = run(api.traceability_jobs(q));
    ASSERT_TRUE(one.has_value());
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ(one->front().code, "C1005");
    q.limit = 5000;
    EXPECT_EQ(run(api.traceability_jobs(q))->size(), 1000u);
    EXPECT_EQ(run(api.traceability_jobs({}))->size(), 100u);
    q.limit.reset();
    // The code is trimmed and matched whole: C7 gives one row although C70 and C700 exist. The
    // blank product counts as no filter.
    q.code = "  C7 ";
    q.product = " ";
    EXPECT_EQ(run(api.traceability_jobs(q))->size(), 1u);
    q.from = "2026-10-30";  // Jakarta's day starts at 17:00 UTC the day before
    // The rows' 08:00 UTC is 15:00 in Jakarta. A bare date in `to` takes in that whole day, so the
    // same date at both ends still finds the row.
    q.to = "2026-10-30";
    EXPECT_EQ(run(api.traceability_jobs(q))->size(), 1u);
    // `from` now lies after `to`, which gives an empty list and no error.
    q.from = "2026-10-31";
    EXPECT_TRUE(run(api.traceability_jobs(q))->empty());
    q.from = "soon";
    EXPECT_EQ(
        run(api.traceability_jobs(q)).error(),
        (AssuranceError{AssuranceErrorKind::BadRequest, "'soon' is not a date (YYYY-MM-DD) or an RFC 3339 timestamp"}));
}

TEST_F(AssuranceApiTest, LotsAndRecallsFindTheBatchWhereTheLotIsEmpty) {
    auto& log = *bench.job_log;
    add_job(log,
            {.ts = "2026-10-30T08:00:00.000Z", .printer = "p1", .line = "L1", .code = "A", .batch = "B", .lot = "L"});
    // With an empty lot the batch becomes the key, so this job is listed as lot B, while the first
    // job, which has both, is listed as L.
    add_job(log,
            {.ts = "2026-10-30T08:01:00.000Z", .printer = "p1", .line = "L1", .code = "B1", .batch = "B", .lot = ""});
    add_job(log, {.ts = "2026-10-30T08:02:00.000Z", .printer = "p2", .line = "L2", .code = "X", .lot = "OTHER"});

    auto lots = run(api.list_lots({}));
    ASSERT_TRUE(lots.has_value());
    std::vector<std::string> keys;
    for (const auto& l : *lots) keys.push_back(l.lot);
    // The newest jobs of the three keys are at 08:02, 08:01 and 08:00.
    EXPECT_EQ(keys, (std::vector<std::string>{"OTHER", "B", "L"}));
    TraceQuery on_line;
    on_line.line = "L2";
    EXPECT_EQ(run(api.list_lots(on_line))->size(), 1u);

    TraceQuery ignored;
    ignored.lot = "OTHER";
    ignored.batch = "OTHER";
    // Batch B finds both of the first two jobs, even the one whose lot is L. Had the query's own
    // OTHER counted, nothing would match.
    auto by_batch = run(api.lot_recall(" B ", ignored));
    ASSERT_TRUE(by_batch.has_value());
    EXPECT_EQ(by_batch->key, "B");
    EXPECT_EQ(by_batch->summary.jobs, 2u);
    auto by_lot = run(api.lot_recall("L", {}));
    EXPECT_EQ(by_lot->summary.jobs, 1u);
    EXPECT_EQ(printer::lot_recall_to_json(by_lot->printers),
              nlohmann::json::parse(R"([{"printer_id":"p1","line":"L1","jobs":1,"printed":1,"failed":0,)"
                                    R"("unverified":0,"first_ts":"2026-10-30T08:00:00.000Z",)"
                                    R"("last_ts":"2026-10-30T08:00:00.000Z","first_code":"A","last_code":"A"}])"));
}

TEST_F(AssuranceApiTest, ARecallStopsAtItsCapAndSaysSo) {
    // One row more than the cap is enough to set `truncated`. The summary then counts the rows
    // read, not those stored, and the list begins with the oldest code, C1, unlike the job list.
    add_many(*bench.job_log, static_cast<int>(printer::kRecallReadLimit) + 1, "BIG");
    auto r = run(api.lot_recall("BIG", {}));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->summary.truncated);
    EXPECT_EQ(r->summary.jobs, static_cast<std::uint64_t>(printer::kRecallReadLimit));
    EXPECT_EQ(r->jobs.size(), static_cast<std::size_t>(printer::kRecallReadLimit));
    EXPECT_EQ(r->jobs.front().job.code, "C1");
    EXPECT_EQ(r->summary.codes, static_cast<std::uint64_t>(printer::kRecallReadLimit));
}

TEST_F(AssuranceApiTest, TheReportHasTheDayAndEveryShiftOrTheOneAskedFor) {
    auto all = run(api.line_report(std::string("2026-10-30"), std::nullopt, std::nullopt));
    ASSERT_TRUE(all.has_value()) << all.error().message;
    std::vector<std::string> names;
    for (const auto& w : all->windows) names.push_back(w.name);
    EXPECT_EQ(names, (std::vector<std::string>{"day", "early", "late", "night"}));
    EXPECT_EQ(all->windows[0].from, "2026-10-29T17:00:00.000Z");
    // The night shift that starts on the 30th ends at 06:00 on the 31st in Jakarta, which is 23:00
    // UTC on the 30th.
    EXPECT_EQ(all->windows[3].to, "2026-10-30T23:00:00.000Z");
    EXPECT_EQ(all->timezone, "Asia/Jakarta");

    // Day and shift are trimmed, but the shift's case matters: `LATE` is refused below.
    auto late = run(api.line_report(std::string(" 2026-10-30 "), std::string(" late\t"), std::nullopt));
    ASSERT_TRUE(late.has_value());
    ASSERT_EQ(late->windows.size(), 1u);
    EXPECT_EQ(late->windows[0].name, "late");

    auto today = run(api.line_report(std::string("  "), std::nullopt, std::nullopt));
    ASSERT_TRUE(today.has_value());
    const auto zone = report_zone("Asia/Jakarta");
    // A blank day means today in the report's zone, which from 17:00 UTC on is already the next
    // UTC date.
    EXPECT_EQ(today->day, date::format("%F", date::sys_days(local_date(zone, core::Instant::now()))));

    struct Case {
        std::optional<std::string> day, shift;
        std::string message;
    } cases[] = {
        {"30.10.2026", std::nullopt, "day '30.10.2026' is not YYYY-MM-DD"},
        {std::nullopt, "LATE", "no shift 'LATE' (configured: early, late, night)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run(api.line_report(c.day, c.shift, std::nullopt)).error(),
                  (AssuranceError{AssuranceErrorKind::BadRequest, c.message}));
}

TEST_F(AssuranceApiTest, ReportShiftsThatDoNotReadAndMissingShiftsAreBadRequests) {
    AssuranceConfig settings;
    // The engine accepts this start time; the fault comes up when a report is asked for, with or
    // without a shift name.
    settings.shifts = {{"odd", "6h", "14:00"}};
    EngineBench other{settings};
    set_assurance_engine(other.engine);
    EXPECT_EQ(run(api.line_report({}, {}, {})).error().message, "assurance shift 'odd': start '6h' is not HH:MM");
    EXPECT_EQ(run(api.line_report({}, std::string("odd"), {})).error().message,
              "assurance shift 'odd': start '6h' is not HH:MM");
    EngineBench none{};
    set_assurance_engine(none.engine);
    EXPECT_EQ(run(api.line_report({}, std::string("early"), {})).error().message,
              "no shift 'early' (configured: none)");
}

TEST_F(AssuranceApiTest, TheBoardAndTheReportReadTheRunningRegistry) {
    // The engine is running here, but the fixture sets no registry, and the board cannot do
    // without one.
    EXPECT_EQ(run(api.line_board({})).error(),
              (AssuranceError{AssuranceErrorKind::NotRunning, "printer registry is not running"}));
    // Without a registry the report lists only what the job log holds.
    auto bare = run(api.line_report(std::string("2026-10-30"), std::nullopt, std::nullopt));
    EXPECT_TRUE(bare->windows[0].lines.empty());

    auto registry = std::make_shared<printer::PrinterRegistry>(bench.job_log, rt.runtime().blocking);
    // p2 is put in first, so finding p1 at the front of the board shows that the order is not that
    // of insertion.
    for (const char* id : {"p2", "p1"}) {
        auto entry = std::make_shared<printer::PrinterEntry>();
        entry->config.id = id;
        entry->config.line = "L1";
        entry->connected = std::make_shared<std::atomic<bool>>(false);
        registry->put(id, entry);
    }
    printer::set_printer_registry(registry);
    auto report = run(api.line_report(std::string("2026-10-30"), std::nullopt, std::nullopt));
    // No job has been logged, so the line and its two printers come from the registry alone.
    ASSERT_EQ(report->windows[0].lines.size(), 1u);
    EXPECT_EQ(report->windows[0].lines[0].printers.size(), 2u);
    // A line without printers leaves the window in place with an empty list.
    EXPECT_EQ(run(api.line_report(std::string("2026-10-30"), std::nullopt, std::string("L2")))->windows[0].lines.size(),
              0u);

    auto board = run(api.line_board({}));
    ASSERT_TRUE(board.has_value()) << board.error().message;
    ASSERT_EQ(board->lines.size(), 1u);
    EXPECT_EQ(board->lines[0].printers[0].id, "p1");
    EXPECT_EQ(board->lines[0].printers[0].state, "unknown");
}

}  // namespace
}  // namespace kelm::assurance

// The line-assurance tools over an engine on a real job log: the not-running
// answer of every tool, the recall key and the late choice of the form, the
// download values, the trimming of each tool, and the three scan outcomes.
#include "api/mcp/assurance_tools.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "api/mcp/tool_dispatch.hpp"
#include "api/mcp/tool_result_test_support.hpp"
#include "api/routes/routes_test_support.hpp"
#include "assurance/assurance_config_slot.hpp"
#include "assurance/engine/engine_slot.hpp"
#include "assurance/engine/engine_test_support.hpp"
#include "assurance/engine/joblog_rows_test_support.hpp"
#include "assurance/engine/recall_render.hpp"
#include "printer/drivers/drivers_test_support.hpp"

namespace kelm::api::mcp {
namespace {

using api::testing::PrinterBench;
using api::testing::zebra_printer;
using assurance::testing::add_job;
using assurance::testing::EngineBench;
using nlohmann::json;
using printer::drivers::testing::PeerEmulator;
using printer::drivers::testing::ZplPrinter;

// Compared as a whole value, so an added member such as a kind or an `http_status` would break the
// equality as surely as a changed message.
const json kAssuranceOff = {
    {"error", "line assurance is not running (printers need a job log, and `assurance.enabled` must not be false)"},
    {"ok", false}};

// One shift, 06:00 to 14:00 local time. On 2026-10-30 Berlin is one hour ahead of UTC, so a job
// stamped 08:00Z counts as 09:00 and falls inside it. The config slot and the bench's engine both
// take this value, which keeps the two in agreement.
assurance::AssuranceConfig berlin_early_shift() {
    assurance::AssuranceConfig s;
    s.timezone = "Europe/Berlin";
    s.shifts = {{"early", "06:00", "14:00"}};
    return s;
}

json assurance_tool_error(std::string message) {
    return json{{"error", std::move(message)}, {"ok", false}};
}

// The tools find their engine and config in slots shared by the whole program, so a test must
// leave both empty for the next one. No engine is set at the start: a test that needs one calls
// `run_engine()` or installs its own.
class AssuranceTools : public ::testing::Test {
protected:
    void SetUp() override { assurance::set_assurance_config(berlin_early_shift()); }
    // The slots are emptied first, then the pool is joined. The join belongs here because `bench_`
    // is declared after `blocking_` and so is destroyed before it: work still running on the pool
    // would otherwise outlive the job log it reads.
    void TearDown() override {
        assurance::set_assurance_engine(nullptr);
        assurance::set_assurance_config(std::nullopt);
        blocking_.join();
    }
    void run_engine() { assurance::set_assurance_engine(bench_.engine); }
    // Three jobs on two lines: lot L1 twice (one by batch only), lot L2 once.
    void add_jobs() {
        add_job(*bench_.job_log, {.ts = "2026-10-30T08:00:00.000Z",
                                  .printer = "p1",
                                  .line = "L1",
                                  .code = "C1",
                                  .lot = "LOT-1",
                                  .product = "SKU"});
        // This job carries LOT-1 as its batch and has no lot. The recall counts of 2 for LOT-1 and
        // the single lot listed for line L2 both rest on it.
        add_job(*bench_.job_log, {.ts = "2026-10-30T08:01:00.000Z",
                                  .printer = "p2",
                                  .line = "L2",
                                  .status = "rejected",
                                  .code = "C2",
                                  .batch = "LOT-1"});
        add_job(*bench_.job_log,
                {.ts = "2026-10-30T08:02:00.000Z", .printer = "p1", .line = "L1", .code = "C3", .lot = "LOT-2"});
    }

    // Builds a new context for each call, so no audit note carries over from one call to the next.
    // The API state is null: the calls made here have to answer from the slots and the pool alone.
    ToolOutcome tool(std::string_view name, const json& arguments = json::object()) {
        ToolContext context;
        context.shared = std::make_shared<const ToolShared>(ToolShared{nullptr, blocking_.get_executor()});
        context.audit_note = std::make_shared<AuditCtx>();
        return api::testing::run_tool_call(name, arguments, context);
    }

    boost::asio::thread_pool blocking_{2};
    EngineBench bench_{berlin_early_shift()};
};

// No test step installs an engine here, so the slot is empty. The arguments pass the readers,
// which leaves the missing engine as the first thing that can stop each call.
TEST_F(AssuranceTools, EveryToolAnswersNotRunningWithoutStatusOrKind) {
    const std::vector<std::pair<const char*, json>> calls = {
        {"traceability_jobs", json::object()},
        {"list_lots", json::object()},
        {"lot_recall", {{"lot", "LOT-1"}}},
        // The service answers before the form is judged.
        {"lot_recall", {{"lot", "LOT-1"}, {"format", "CSV"}}},
        {"line_board", json::object()},
        {"line_report", {{"format", "pdf"}}},
        {"report_scan", {{"code", "C1"}}},
    };
    for (const auto& [name, arguments] : calls) {
        SCOPED_TRACE(arguments.dump());
        // The report's `pdf` is no known format either, yet the answer stays the not-running one,
        // as it does for the recall with `CSV`.
        const auto out = tool(name, arguments);
        EXPECT_TRUE(out.is_error);
        EXPECT_EQ(out.value, kAssuranceOff);
    }
}

// `count` and the length of the list are checked against the same number, so a count taken before
// the filter or the limit was applied would show.
TEST_F(AssuranceTools, JobListsCountWhatTheyListAndBlankFiltersAreAbsent) {
    run_engine();
    add_jobs();
    struct Case {
        const char* tool;
        json arguments;
        const char* list;
        std::size_t count;
    };
    // A limit of 0 is raised to 1 and does not empty the list. A bare date as `to` covers that
    // whole day: the jobs at 08:00 to 08:02 are all found, where a bound at midnight would give
    // none. LOT-1 and LOT-2 make two lots, and L2 has just the batch-only job.
    const std::vector<Case> cases = {
        {"traceability_jobs", json::object(), "jobs", 3},
        {"traceability_jobs", {{"lot", "  "}}, "jobs", 3},
        {"traceability_jobs", {{"lot", " LOT-2 "}}, "jobs", 1},
        {"traceability_jobs", {{"limit", 0}}, "jobs", 1},
        {"traceability_jobs", {{"to", "2026-10-30"}}, "jobs", 3},
        {"list_lots", json::object(), "lots", 2},
        {"list_lots", {{"line", "L2"}}, "lots", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + c.arguments.dump());
        const auto out = tool(c.tool, c.arguments);
        // Stops the test on an error value, since `at("count")` would throw on one and hide the
        // message that explains it.
        ASSERT_FALSE(out.is_error) << out.value.dump();
        EXPECT_EQ(out.value.at("count"), c.count);
        EXPECT_EQ(out.value.at(c.list).size(), c.count);
    }
    // Two refusals from different places: the text `soon` is a valid string and fails when it is
    // read as a time, while the limit `"5"` has the wrong type and fails in the argument reader.
    // Digits in a string are not converted.
    EXPECT_EQ(tool("traceability_jobs", {{"from", "soon"}}).value,
              assurance_tool_error("'soon' is not a date (YYYY-MM-DD) or an RFC 3339 timestamp"));
    EXPECT_EQ(tool("list_lots", {{"limit", "5"}}).value,
              assurance_tool_error(
                  "invalid arguments for `list_lots`: invalid type: string \"5\", expected usize. See the tool's "
                  "input schema."));
}

// Success and refusal share one table. A null `expected` marks a report whose job count is
// checked, and any other value is the full error to be met.
TEST_F(AssuranceTools, RecallKeysAndFormats) {
    run_engine();
    add_jobs();
    struct Case {
        json arguments;
        json expected;  // the error value, or null for a JSON report
        std::size_t jobs = 0;
    };
    // The counts tell which key was used: LOT-1 has two jobs and LOT-2 has one, so 2 for a call
    // with both members shows that `lot` wins over `batch`. An empty `lot` still counts as given,
    // so the batch does not step in and the call is refused. The format is matched exactly, with
    // neither case nor spaces forgiven.
    const std::vector<Case> cases = {
        {{{"batch", "LOT-1"}}, nullptr, 2},
        {{{"lot", "LOT-1"}, {"batch", "LOT-2"}}, nullptr, 2},
        // Members RecallArgs does not declare change nothing.
        {{{"lot", "LOT-1"}, {"limit", 1}, {"before", 1}, {"order", "X"}}, nullptr, 2},
        {{{"lot", "LOT-1"}, {"line", "L1"}}, nullptr, 1},
        {{{"lot", ""}, {"batch", "LOT-1"}}, assurance_tool_error("a recall needs the lot (or batch) to look for")},
        {json::object(), assurance_tool_error("a recall needs the lot (or batch) to look for")},
        {{{"lot", "LOT-1"}, {"format", "CSV"}}, assurance_tool_error("format must be json, csv or html, not 'CSV'")},
        {{{"lot", "LOT-1"}, {"format", " csv"}}, assurance_tool_error("format must be json, csv or html, not ' csv'")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.dump());
        const auto out = tool("lot_recall", c.arguments);
        if (!c.expected.is_null()) {
            EXPECT_TRUE(out.is_error);
            EXPECT_EQ(out.value, c.expected);
            continue;
        }
        ASSERT_FALSE(out.is_error) << out.value.dump();
        // The summary and the job list must agree. With line L1 added, the job on L2 drops out of
        // both and leaves 1.
        EXPECT_EQ(out.value.at("summary").at("jobs"), c.jobs);
        EXPECT_EQ(out.value.at("jobs").size(), c.jobs);
    }

    // The key in the answer is the trimmed lot, so `" LOT-1 "` comes back as `LOT-1`.
    const auto csv = tool("lot_recall", {{"lot", " LOT-1 "}, {"format", "csv"}});
    ASSERT_FALSE(csv.is_error) << csv.value.dump();
    EXPECT_EQ(csv.value.at("content_type"), "text/csv");
    EXPECT_EQ(csv.value.at("key"), "LOT-1");
    const auto body = csv.value.at("body").get<std::string>();
    EXPECT_TRUE(body.starts_with(assurance::kRecallCsvHeader)) << body;
    // C2 is the job that has the lot as its batch alone, so finding both codes shows that the CSV
    // form selects the same jobs as the JSON form.
    EXPECT_NE(body.find(",C1,"), std::string::npos);
    EXPECT_NE(body.find(",C2,"), std::string::npos);
    // Exactly `content_type`, `key` and `body`: the JSON report's members must not travel along
    // with a download.
    EXPECT_EQ(csv.value.size(), 3u);

    // Here the key comes from `batch`, and the answer still names it as `key`.
    const auto html = tool("lot_recall", {{"batch", "LOT-1"}, {"format", "html"}});
    ASSERT_FALSE(html.is_error) << html.value.dump();
    EXPECT_EQ(html.value.at("content_type"), "text/html");
    EXPECT_EQ(html.value.at("key"), "LOT-1");
    EXPECT_NE(html.value.at("body").get<std::string>().find("<html"), std::string::npos);
}

TEST_F(AssuranceTools, LineReportTrimsItsLineAndChoosesItsFormLast) {
    run_engine();
    add_jobs();
    // A line of spaces means no line filter, so both L1 and L2 are reported.
    const auto all = tool("line_report", {{"day", "2026-10-30"}, {"line", "   "}});
    ASSERT_FALSE(all.is_error) << all.value.dump();
    EXPECT_EQ(all.value.at("day"), "2026-10-30");
    EXPECT_EQ(all.value.at("windows")[0].at("lines").size(), 2u);
    const auto one = tool("line_report", {{"day", "2026-10-30"}, {"line", " L1 "}});
    ASSERT_FALSE(one.is_error) << one.value.dump();
    // The size is asserted before `[0]` is used, because indexing a const JSON array past its end
    // is undefined behaviour.
    ASSERT_EQ(one.value.at("windows")[0].at("lines").size(), 1u);
    EXPECT_EQ(one.value.at("windows")[0].at("lines")[0].at("line"), "L1");

    const auto csv = tool("line_report", {{"day", "2026-10-30"}, {"format", "csv"}});
    ASSERT_FALSE(csv.is_error) << csv.value.dump();
    EXPECT_EQ(csv.value.at("content_type"), "text/csv");
    EXPECT_EQ(csv.value.at("day"), "2026-10-30");
    EXPECT_TRUE(csv.value.at("body").get<std::string>().starts_with("window,from,to,line,printer,"));
    const auto html = tool("line_report", {{"day", "2026-10-30"}, {"format", "html"}});
    EXPECT_EQ(html.value.at("content_type"), "text/html");
    EXPECT_EQ(html.value.at("day"), "2026-10-30");

    // Both the day and the format are wrong, and the day is what gets reported. The next call has
    // a good day and so reaches the refusal of the format.
    EXPECT_EQ(tool("line_report", {{"day", "30.10.2026"}, {"format", "pdf"}}).value,
              assurance_tool_error("day '30.10.2026' is not YYYY-MM-DD"));
    EXPECT_EQ(tool("line_report", {{"day", "2026-10-30"}, {"format", "HTML"}}).value,
              assurance_tool_error("format must be json, csv or html, not 'HTML'"));
    EXPECT_EQ(tool("line_report", {{"shift", "late"}}).value,
              assurance_tool_error("no shift 'late' (configured: early)"));
}

// Over the printers' own job log: a job run through the printer tool is
// found by the job search, and the board shows each printer's line.
TEST_F(AssuranceTools, AHandRunJobIsTracedAndTheBoardPassesItsLineUntrimmed) {
    // The emulator holds a reference to `zpl` and does not own it. `zpl` must stay declared first
    // so that it is destroyed last.
    ZplPrinter zpl;
    PeerEmulator peer(std::ref(zpl));
    PrinterBench printers(
        {zebra_printer("p1", peer.port(), {{"line", "L1"}}), zebra_printer("p2", peer.port(), {{"line", "L2"}})});
    // This engine reads the job log that the bench's printers write to. The fixture's own engine
    // sits on another log and would never see the job run below. Alerts are dropped.
    assurance::set_assurance_engine(
        std::make_shared<assurance::AssuranceEngine>(berlin_early_shift(), printers.job_log, [](core::Alert) {}));

    const auto job = tool("run_printer_job", {{"id", "p1"}, {"message", "SHIPLBL"}, {"fields", {{"1", "SO-7"}}}});
    ASSERT_FALSE(job.is_error) << job.value.dump();
    const auto traced = tool("traceability_jobs", {{"printer", "p1"}});
    ASSERT_FALSE(traced.is_error) << traced.value.dump();
    EXPECT_EQ(traced.value.at("count"), 1);
    // The id the printer tool reports and the id the search finds must be one and the same, so a
    // caller can go from a run to its trace.
    EXPECT_EQ(traced.value.at("jobs")[0].at("id"), job.value.at("result").at("log_id"));
    EXPECT_EQ(traced.value.at("jobs")[0].at("message"), "SHIPLBL");

    const auto line_names = [&](const json& arguments) {
        const auto board = tool("line_board", arguments);
        // An EXPECT, since a fatal assertion returns without a value and would not compile in a
        // lambda that returns the names.
        EXPECT_FALSE(board.is_error) << board.value.dump();
        std::vector<json> names;
        for (const auto& line : board.value.at("lines")) names.push_back(line.at("line"));
        return names;
    };
    // Spaces alone mean no filter, but a line with text is compared as written: `" L1 "` matches
    // nothing and gives an empty board, where the line report would trim it to L1.
    EXPECT_EQ(line_names({{"line", "  "}}), (std::vector<json>{"L1", "L2"}));
    EXPECT_EQ(line_names({{"line", "L1"}}), (std::vector<json>{"L1"}));
    EXPECT_EQ(line_names({{"line", " L1 "}}), (std::vector<json>{}));
    // TearDown runs after this function's locals are gone, so the engine is taken out here, while
    // the printers it reports on still exist.
    assurance::set_assurance_engine(nullptr);
}

// The cases run in order on one engine and build on each other: the third is judged as it is
// because the first has already verified A.
TEST_F(AssuranceTools, ScansAreVerifiedMismatchedOrUnexpected) {
    run_engine();
    const auto now = assurance::Clock::now();
    // Two open expectations on two printers. A scan of Z that names printer Q is held against Q's
    // B and not against P's A, which is how the mismatch below gets its `expected`.
    const auto first = bench_.expect({.printer = "P", .line = "L1", .code = "A"}, now);
    const auto second = bench_.expect({.printer = "Q", .code = "B"}, now);
    struct Case {
        json arguments;
        json expected;
    };
    const std::vector<Case> cases = {
        {{{"code", "A"}, {"printer", " P "}}, {{"result", "verified"}, {"job_id", first.job_id}, {"printer_id", "P"}}},
        {{{"code", "Z"}, {"printer", "Q"}},
         {{"result", "mismatch"}, {"job_id", second.job_id}, {"printer_id", "Q"}, {"expected", "B"}}},
        // A second read of the label just verified is that job's again.
        {{{"code", "A"}, {"printer", ""}, {"line", " "}, {"scanner", ""}},
         {{"result", "verified"}, {"job_id", first.job_id}, {"printer_id", "P"}}},
        {{{"code", "  "}}, assurance_tool_error("`code` is required")},
        {json::object(),
         assurance_tool_error(
             "invalid arguments for `report_scan`: missing field `code`. See the tool's input schema.")},
        {{{"code", nullptr}},
         assurance_tool_error(
             "invalid arguments for `report_scan`: invalid type: null, expected a string. See the tool's "
             "input schema.")},
    };
    // A blank code is given but refused by the tool with its own message; a missing or null one
    // already fails in the argument reader, whose message names the tool.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.dump());
        EXPECT_EQ(tool("report_scan", c.arguments).value, c.expected);
    }
    // The blank printer, line and scanner were left out of the request.
    const auto scans = bench_.job_log->list_scans(std::nullopt, 10).value();
    // Six calls but three rows: the refused ones leave nothing in the log. Row 0 is the newest.
    // The first case also scanned A, but with printer P, so an A without a printer can only be the
    // third case.
    ASSERT_EQ(scans.size(), 3u);
    EXPECT_EQ(scans[0].code, "A");
    EXPECT_EQ(scans[0].printer_id, std::nullopt);
    EXPECT_EQ(scans[0].line, std::nullopt);
    EXPECT_EQ(scans[0].scanner, std::nullopt);
}

}  // namespace
}  // namespace kelm::api::mcp

// The line-assurance routes over the real server and router, against an
// engine over a real job log: every refusal of the routes, the reply forms
// and their file names, the scan intake with its audit row, the caps of the
// lists and the status in both shapes.
#include "api/routes/assurance.hpp"

#include <gtest/gtest.h>

#include "api/routes/routes_test_support.hpp"
#include "assurance/assurance_config_slot.hpp"
#include "assurance/engine/assurance_data_source.hpp"
#include "assurance/engine/engine_slot.hpp"
#include "assurance/engine/engine_test_support.hpp"
#include "assurance/engine/joblog_rows_test_support.hpp"
#include "printer/link/link_test_support.hpp"

namespace kelm::api::testing {
namespace {

using assurance::testing::add_job;
using assurance::testing::EngineBench;
using nlohmann::json;
using Res = bhttp::response<bhttp::string_body>;

// The raw string needs the `x` delimiter because the message itself contains `)"`, which would end
// a plain one.
constexpr const char* kNotRunning =
    R"x({"error":"line assurance is not running (printers need a job log, and `assurance.enabled` must not be false)","ok":false})x";

// Used both for the config slot and for the bench's engine, so the status route and the engine
// agree. The single shift and the 12 seconds reappear word for word in the expected replies.
assurance::AssuranceConfig settings() {
    assurance::AssuranceConfig s;
    s.timezone = "Europe/Berlin";
    s.shifts = {{"early", "06:00", "14:00"}};
    s.status_poll_secs = 12;
    return s;
}

// Many job rows at once, for the caps.
void add_many(printer::JobLog& log, int count) {
    // One recursive statement writes `count` rows with codes C1, C2 and so on. They share one
    // timestamp, so time alone does not order them.
    auto held = log.hold();
    auto s = held.prepare(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
        "INSERT INTO printer_jobs (ts, printer_id, source, fields_json, status, detail, duration_ms, lot, code, "
        "confirmation) SELECT '2026-10-30T08:00:00.000Z', 'p1', 'flow', '{}', 'ok', '', 1, 'MANY', 'C' || i, 'sent' "
        "FROM n");
    // A failed ASSERT leaves only this helper; the calling test goes on and then fails on its
    // counts.
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->bind(1, std::int64_t{count}).run().has_value());
}

// Runs the routes behind the real server with both slots under the test's control. The engine
// exists in `bench` from the start, but the routes see it only after `run_engine`, which lets one
// test look at the service without it.
class AssuranceOverHttp : public EngineOverHttp {
protected:
    void SetUp() override {
        EngineOverHttp::SetUp();
        assurance::set_assurance_config(settings());
        serve(std::make_shared<BenchSlots>());
        state_->runtime = io_.get_executor();
        // Without this executor `answer` would send its 503 by itself, and the tests would never
        // reach the engine.
        state_->blocking = pool_.get_executor();
    }
    void TearDown() override {
        EngineOverHttp::TearDown();
        // The slots are shared by the whole process, so they are emptied here; otherwise the next
        // test would start with this one's engine and settings. The base teardown goes first.
        assurance::set_assurance_engine(nullptr);
        assurance::set_assurance_config(std::nullopt);
    }
    void run_engine() { assurance::set_assurance_engine(bench.engine); }

    Res get(const std::string& target) { return call(bhttp::verb::get, target); }
    // Builds its own request so that the content type can be left out altogether: nullopt sends no
    // such header.
    Res post_scan(std::string body, std::optional<std::string> content_type = "application/json") {
        // The context is never run; connect, write and read below are all blocking calls.
        asio::io_context client;
        tcp::socket s(client);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
        bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/api/assurance/scan", 11};
        req.set(bhttp::field::host, host_);
        req.set(bhttp::field::authorization, std::string("Bearer ") + kToken);
        if (content_type) req.set(bhttp::field::content_type, *content_type);
        req.body() = std::move(body);
        // Derives Content-Length from the body, so it has to come after the body is set.
        req.prepare_payload();
        bhttp::write(s, req);
        beast::flat_buffer buffer;
        Res res;
        bhttp::read(s, buffer, res);
        return res;
    }
    static std::string header(const Res& r, bhttp::field f) { return std::string(r[f]); }
    // Counts line ends, not lines: a header and 3000 rows, each closed by CRLF, give 3001, and a
    // last line without CRLF would not count.
    static std::size_t lines(const std::string& body) {
        std::size_t n = 0;
        for (std::size_t at = body.find("\r\n"); at != std::string::npos; at = body.find("\r\n", at + 2)) ++n;
        return n;
    }

    EngineBench bench{settings()};
};

TEST_F(AssuranceOverHttp, WithoutAnEngineEveryRouteButTheStatusAnswers503) {
    // The recall target carries a lot because a missing one is refused with 400 before the engine
    // is looked for.
    for (const char* target : {"/api/traceability/jobs", "/api/traceability/lots", "/api/traceability/recall?lot=L",
                               "/api/assurance/board", "/api/assurance/report", "/api/assurance/scans"}) {
        const auto r = get(target);
        EXPECT_EQ(r.result_int(), 503u) << target;
        EXPECT_EQ(r.body(), kNotRunning) << target;
    }
    // The engine check comes before the blank code.
    EXPECT_EQ(post_scan(R"({"code":" "})").body(), kNotRunning);
    const auto status = get("/api/assurance/status");
    EXPECT_EQ(status.result_int(), 200u);
    // The reply has no `status_poll_secs` or counts, which are written only for a running engine,
    // and `configured_enabled` shows that the settings do ask for one.
    EXPECT_EQ(status.body(),
              R"({"configured_enabled":true,"enabled":false,"shifts":[{"end":"14:00","name":"early","start":"06:00"}],)"
              R"("timezone":"Europe/Berlin"})");
}

TEST_F(AssuranceOverHttp, QueryStringsThatDoNotReadAreRefusedInPlainText) {
    // Most of these refusals happen in the route, but `from=soon` passes its checks and is refused
    // by the engine, so an engine has to run.
    run_engine();
    // An empty `body` does not mean an empty reply. It marks a case whose exact wording is left
    // open and only the plain-text type and the prefix are checked.
    struct Case {
        std::string target;
        unsigned status;
        std::string body;
    } cases[] = {
        {"/api/traceability/jobs?lot=a&lot=b", 400, "Failed to deserialize query string: duplicate field `lot`"},
        {"/api/traceability/recall?lot=a&lot=b", 400, "Failed to deserialize query string: duplicate field `lot`"},
        {"/api/traceability/lots?limit=-1", 400, ""},
        {"/api/traceability/jobs?before=abc", 400, ""},
        {"/api/assurance/scans?limit=x", 400, ""},
        {"/api/traceability/jobs?format=CSV", 400, R"({"error":"format must be json, csv","ok":false})"},
        {"/api/traceability/jobs?format=html", 400, R"({"error":"format must be json, csv","ok":false})"},
        {"/api/traceability/recall?lot=L&format=xml", 400, R"({"error":"format must be json, csv, html","ok":false})"},
        {"/api/assurance/report?format=pdf", 400, R"({"error":"format must be json, csv, html","ok":false})"},
        {"/api/traceability/recall", 400, R"({"error":"`lot` (or `batch`) is required","ok":false})"},
        {"/api/traceability/recall?lot=&batch=B7", 400, R"({"error":"`lot` (or `batch`) is required","ok":false})"},
        {"/api/traceability/recall?lot=+", 400, R"({"error":"`lot` (or `batch`) is required","ok":false})"},
        {"/api/traceability/jobs?from=soon", 400,
         R"({"error":"'soon' is not a date (YYYY-MM-DD) or an RFC 3339 timestamp","ok":false})"},
    };
    // Two styles of refusal meet here: query strings that cannot be read answer in plain text,
    // while format, lot and date errors answer in JSON. In `lot=+` the plus decodes to a space, so
    // the lot is blank.
    for (const auto& c : cases) {
        const auto r = get(c.target);
        EXPECT_EQ(r.result_int(), c.status) << c.target;
        if (c.body.empty()) {
            EXPECT_EQ(header(r, bhttp::field::content_type), "text/plain; charset=utf-8") << c.target;
            EXPECT_TRUE(r.body().starts_with("Failed to deserialize query string: ")) << c.target << r.body();
        } else {
            EXPECT_EQ(r.body(), c.body) << c.target;
        }
    }
}

TEST_F(AssuranceOverHttp, TheJobListAnswersJsonOrADownloadOfWhatWasAsked) {
    run_engine();
    // 3000 rows lie above the list's cap of 1000 and below the requested 5000, so the capped list
    // and the full download give different counts.
    add_many(*bench.job_log, 3000);
    const auto page = json::parse(get("/api/traceability/jobs?limit=5000").body());
    EXPECT_EQ(page["count"], 1000);
    EXPECT_EQ(page["jobs"].size(), 1000u);
    // No limit gives the default page of 100; the next check shows that an empty `format` changes
    // nothing.
    EXPECT_EQ(json::parse(get("/api/traceability/jobs").body())["count"], 100);
    EXPECT_EQ(json::parse(get("/api/traceability/jobs?format=").body())["count"], 100);

    // The format is trimmed before it is compared, so the encoded spaces around `csv` do no harm.
    const auto all = get("/api/traceability/jobs?format=%20csv%20&limit=5000");
    EXPECT_EQ(all.result_int(), 200u);
    EXPECT_EQ(header(all, bhttp::field::content_type), "text/csv; charset=utf-8");
    EXPECT_EQ(header(all, bhttp::field::content_disposition), "attachment; filename=\"print-jobs.csv\"");
    // The header and all 3000 jobs: the list's cap does not apply to the download.
    EXPECT_EQ(lines(all.body()), 3001u);
    // A limit that is sent still counts for the download: ten jobs and the header.
    EXPECT_EQ(lines(get("/api/traceability/jobs?format=csv&limit=10").body()), 11u);
}

TEST_F(AssuranceOverHttp, TheJobDownloadGuardsFormulasAndKeepsNumbers) {
    run_engine();
    // The code starts with a minus, like a formula, but is a number and has to come out unchanged.
    // The rejected status gives `no` in the printed column.
    add_job(*bench.job_log, {.ts = "2026-10-30T08:00:00.000Z", .printer = "p1", .status = "rejected",
                             .code = "-12.5", .lot = "L"});
    {
        // The detail is written by SQL after the job is added. The block ends `held` before the
        // request below reads the same log.
        auto held = bench.job_log->hold();
        ASSERT_TRUE(held.prepare("UPDATE printer_jobs SET detail = '=cmd'")->run().has_value());
    }
    // `=cmd` gains a leading apostrophe so that a spreadsheet shows it as text, while `-12.5` does
    // not.
    EXPECT_EQ(get("/api/traceability/jobs?format=csv").body(),
              "job_id,time,line,printer,order,batch,lot,product,code,printed,status,detail,confirmation,verify,"
              "verify_reason,scanned_code,message,fields\r\n"
              "1,2026-10-30T08:00:00.000Z,,p1,,,L,,-12.5,no,rejected,'=cmd,sent,none,,,,\r\n");
}

TEST_F(AssuranceOverHttp, RecallsAnswerInThreeFormsAndNameTheirFile) {
    run_engine();
    // The printer name holds characters that HTML must escape, and the slash in the lot must not
    // reach the file name.
    add_job(*bench.job_log, {.ts = "2026-10-30T08:00:00.000Z", .printer = "p<b>&", .code = "C1", .lot = "A/7"});
    add_job(*bench.job_log, {.ts = "2026-10-30T08:01:00.000Z", .printer = "p2", .code = "C2", .batch = "B7"});

    // The lot decodes to " A/7 ". The recall still finds the job stored under `A/7`, while the
    // file name is built from the untrimmed text and so has an underscore at each end.
    const auto csv = get("/api/traceability/recall?lot=%20A%2F7%20&format=csv");
    EXPECT_EQ(csv.result_int(), 200u);
    EXPECT_EQ(header(csv, bhttp::field::content_disposition), "attachment; filename=\"recall-_A_7_.csv\"");
    // The header and one job; the job of batch B7 stays out.
    EXPECT_EQ(lines(csv.body()), 2u);

    const auto html = get("/api/traceability/recall?lot=A/7&format=html");
    EXPECT_EQ(header(html, bhttp::field::content_type), "text/html; charset=utf-8");
    EXPECT_EQ(html.count(bhttp::field::content_disposition), 0u);
    EXPECT_NE(html.body().find("<td>p&lt;b&gt;&amp;</td>"), std::string::npos);

    // The batch stands in for the missing lot, and the report names it in its `lot` field.
    const auto by_batch = get("/api/traceability/recall?batch=B7");
    EXPECT_EQ(header(by_batch, bhttp::field::content_type), "application/json");
    // `lot` before `generated_at` is not alphabetical, so this check fails if the report is ever
    // sent through a sorted `json` object.
    EXPECT_TRUE(by_batch.body().starts_with(R"({"lot":"B7","generated_at":")")) << by_batch.body();
    EXPECT_NE(by_batch.body().find(R"("jobs":[{"id":2,"ts":"2026-10-30T08:01:00.000Z","printer_id":"p2",)"),
              std::string::npos);

    // The lot list reads `format` and does nothing with it.
    for (const char* format : {"csv", "xml"}) {
        const auto lots = get(std::string("/api/traceability/lots?format=") + format);
        EXPECT_EQ(lots.result_int(), 200u);
        // The two are `A/7`, stored as a lot, and `B7`, stored only as a batch.
        EXPECT_EQ(json::parse(lots.body())["count"], 2);
    }
}

TEST_F(AssuranceOverHttp, TheReportNamesItsDownloadByDayAndTrimmedLine) {
    run_engine();
    // The line is trimmed before it enters the file name. The shift narrows the report but does
    // not appear in the name.
    const auto with_line = get("/api/assurance/report?day=2026-10-30&line=%20L1%20&shift=early&format=csv");
    EXPECT_EQ(with_line.result_int(), 200u) << with_line.body();
    EXPECT_EQ(header(with_line, bhttp::field::content_disposition),
              "attachment; filename=\"line-report-2026-10-30-L1.csv\"");
    const auto whole = get("/api/assurance/report?day=2026-10-30&format=csv");
    EXPECT_EQ(header(whole, bhttp::field::content_disposition), "attachment; filename=\"line-report-2026-10-30.csv\"");
    const auto page = get("/api/assurance/report?day=2026-10-30&format=html");
    EXPECT_EQ(page.count(bhttp::field::content_disposition), 0u);
    EXPECT_TRUE(page.body().starts_with("<!doctype html>"));
    const auto report = get("/api/assurance/report?day=2026-10-30");
    EXPECT_TRUE(report.body().starts_with(R"({"day":"2026-10-30","timezone":"Europe/Berlin","generated_at":")"))
        << report.body();
    // The engine refuses an unknown shift and lists those configured, here the single one from
    // `settings`.
    EXPECT_EQ(get("/api/assurance/report?shift=late").body(),
              R"x({"error":"no shift 'late' (configured: early)","ok":false})x");
}

TEST_F(AssuranceOverHttp, AScanIsRefusedBeforeTheEngineOrMatchedAndAudited) {
    run_engine();
    // The engine must already wait for this code, or the scan of `A` below would come back as
    // unexpected.
    const auto job = bench.expect({.printer = "P1", .code = "A"}, assurance::Clock::now());

    // Three stages refuse in turn: a missing content type gives 415, broken JSON 400, and valid
    // JSON of the wrong shape 422.
    EXPECT_EQ(post_scan(R"({"code":"A"})", std::nullopt).result_int(), 415u);
    EXPECT_EQ(post_scan("{").result_int(), 400u);
    // The shapes are a missing `code`, a number in its place and a repeated key.
    for (const char* body : {R"({"printer":"P1"})", R"({"code":5})", R"({"code":"A","code":"A"})"}) {
        const auto r = post_scan(body);
        EXPECT_EQ(r.result_int(), 422u) << body;
        EXPECT_TRUE(r.body().starts_with("Failed to deserialize the JSON body into the target type: ")) << r.body();
    }
    // A blank code is a valid string and passes decoding, so this refusal comes from the engine
    // and has the JSON form.
    EXPECT_EQ(post_scan(R"({"code":"  "})").body(), R"({"error":"`code` is required","ok":false})");
    // None of the refused requests may leave a scan row, including the one that got as far as the
    // engine.
    EXPECT_TRUE(bench.scans().empty());

    // A printer of spaces reaches the engine as none, so any printer fits.
    const auto verified = post_scan(R"({"code":"A","printer":"  ","extra":1})");
    EXPECT_EQ(verified.result_int(), 200u);
    EXPECT_EQ(verified.body(), R"({"job_id":)" + std::to_string(job.job_id) +
                                   R"(,"ok":true,"printer_id":"P1","result":"verified"})");
    // No print with code Q is expected, so there is no job or printer to name, yet the scan is
    // accepted and stored.
    EXPECT_EQ(post_scan(R"({"code":"Q","line":"L9"})").body(), R"({"ok":true,"result":"unexpected"})");

    // Newest first, so Q, which was sent last, is row 0.
    const auto scans = json::parse(get("/api/assurance/scans").body());
    ASSERT_EQ(scans["count"], 2);
    EXPECT_EQ(scans["scans"][0]["code"], "Q");
    EXPECT_EQ(scans["scans"][0]["line"], "L9");
    EXPECT_EQ(scans["scans"][0]["job_id"], nullptr);
    EXPECT_EQ(scans["scans"][1]["job_id"], job.job_id);
    // The row keeps the printer as the scanner reported it, here none, although the reply named P1
    // from the matched job.
    EXPECT_EQ(scans["scans"][1]["printer_id"], nullptr);
    EXPECT_EQ(json::parse(get("/api/assurance/scans?result=verified").body())["count"], 1);
    // A blank `result` does not filter, so both scans are listed.
    EXPECT_EQ(json::parse(get("/api/assurance/scans?result=%20").body())["count"], 2);

    // The audit rows are written by the service around the request; the two accepted scans alone
    // account for the lower bound below.
    iam::AuditFilter filter;
    filter.action = "assurance.scan";
    const auto rows = stores_.audit->query(filter);
    ASSERT_TRUE(rows.has_value());
    // The refusals after the access check are audited as well.
    EXPECT_GE(rows->size(), 2u);
}

TEST_F(AssuranceOverHttp, TheScansListingHoldsItsLimitBetweenOneAndAThousand) {
    run_engine();
    {
        auto held = bench.job_log->hold();
        // 1005 rows go just past the cap of 1000, so a listing without the cap would show.
        ASSERT_TRUE(held.prepare("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1005) "
                                 "INSERT INTO scans (ts, code, result) SELECT '2026-10-30T08:00:00.000Z', 'S' || i, "
                                 "'unexpected' FROM n")
                        ->run()
                        .has_value());
    }
    // Zero is raised to one instead of meaning an empty or unlimited list.
    EXPECT_EQ(json::parse(get("/api/assurance/scans?limit=0").body())["count"], 1);
    EXPECT_EQ(json::parse(get("/api/assurance/scans?limit=5000").body())["count"], 1000);
    const auto one = get("/api/assurance/scans?limit=1").body();
    // The rows share a timestamp, and the one with the highest id comes first. Fields the scan
    // lacks appear as null.
    EXPECT_EQ(one, R"({"count":1,"scans":[{"code":"S1005","id":1005,"job_id":null,"line":null,"printer_id":null,)"
                   R"("result":"unexpected","scanner":null,"ts":"2026-10-30T08:00:00.000Z"}]})");
}

TEST_F(AssuranceOverHttp, TheStatusOfARunningEngineCarriesItsCounts) {
    run_engine();
    // An expected print that nobody has scanned yet, which is the one the status counts as
    // pending.
    bench.expect({.printer = "P1", .code = "A"}, assurance::Clock::now());
    // `configured_enabled` is gone and the poll interval appears, the reverse of the reply without
    // an engine.
    EXPECT_EQ(get("/api/assurance/status").body(),
              R"({"enabled":true,"pending":1,"scanners":[],"shifts":[{"end":"14:00","name":"early","start":"06:00"}],)"
              R"("status_poll_secs":12,"timezone":"Europe/Berlin","unverified_incidents":0})");
}

TEST_F(AssuranceOverHttp, TheBoardAndTheDataSourceReadWhatTheRoutesRead) {
    run_engine();
    // Sixty jobs lie above the limit of 50 used below and under the default page of 100, so the
    // count tells whether the limit was applied. The first two are on line "7", for the check with
    // a numeric line.
    for (int i = 1; i <= 60; ++i)
        add_job(*bench.job_log, {.ts = "2026-10-30T08:00:00.000Z", .printer = "p1", .line = i <= 2 ? "7" : "L1",
                                 .code = "C" + std::to_string(i), .batch = "B"});
    // The board reads the printer registry, which is not running here.
    EXPECT_EQ(get("/api/assurance/board?line=%20").body(),
              R"({"error":"printer registry is not running","ok":false})");

    const assurance::AssuranceApi api(pool_.get_executor());
    // Calls the data source without HTTP and runs its coroutine to the end, so its rows can be
    // compared with the route's.
    const auto view = [&](std::string name, json args) {
        return printer::link::testing::run_co(assurance::assurance_data_source(api, std::move(name), std::move(args)));
    };
    const auto routed = json::parse(get("/api/traceability/jobs?limit=50").body());
    // A limit may arrive as text or as a number, and both must give the same 50 rows as the route.
    for (const auto& args : {json{{"limit", "50"}}, json{{"limit", 50}}}) {
        auto rows = view("jobs", args);
        ASSERT_TRUE(rows.has_value());
        EXPECT_EQ(json(rows->rows), routed["jobs"]);
    }
    // A fractional limit is not applied, so all 60 jobs come back and no error is raised.
    EXPECT_EQ(view("jobs", {{"limit", 50.5}})->rows.size(), 60u);
    // The number 7 has to match the line stored as the text "7", as it does in a query string.
    EXPECT_EQ(json(view("jobs", {{"line", 7}})->rows), json::parse(get("/api/traceability/jobs?line=7").body())["jobs"]);
    EXPECT_EQ(view("Jobs", {}).error().message, "unknown assurance view 'Jobs' (board, jobs, recall, lots, report)");
    // With no lot chosen the data source returns a hint to show, where the route answers 400.
    EXPECT_EQ(view("recall", {})->record, (json{{"empty", "no lot selected"}}));
    const auto recall = json::parse(get("/api/traceability/recall?batch=B").body());
    auto viewed = view("recall", {{"batch", "B"}});
    EXPECT_EQ(json(viewed->rows), recall["jobs"]);
    EXPECT_EQ(viewed->record->at("summary"), recall["summary"]);
}

// These two functions need no server or engine, so they are called directly.
TEST(AssuranceRoutePieces, FormatsAndFileStems) {
    using routes::parse_report_format;
    EXPECT_EQ(parse_report_format(std::nullopt, {"json", "csv"}).value(), "json");
    EXPECT_EQ(parse_report_format(std::string(" \t"), {"json", "csv"}).value(), "json");
    EXPECT_EQ(parse_report_format(std::string(" html "), {"json", "csv", "html"}).value(), "html");
    // Case matters: blanks around a name are forgiven, `Html` is not.
    EXPECT_FALSE(parse_report_format(std::string("Html"), {"json", "csv", "html"}).has_value());
    // In "Lot 5/Ä" the space, the slash and the two-byte letter each become one underscore, giving
    // "Lot_5__". An underscore in the input is replaced by itself, and outer blanks are not
    // trimmed.
    for (const auto& [text, stem] : {std::pair{"Lot 5/Ä", "Lot_5__"}, {"", "all"}, {"a-b_c", "a-b_c"},
                                     {" A/7 ", "_A_7_"}, {"日本", "__"}})
        EXPECT_EQ(routes::safe_file_stem(text), stem) << text;
}

}  // namespace
}  // namespace kelm::api::testing

/*
 * Drives CasesApi's CSV export, digest and from-report calls directly, then through the served
 * routes with a viewer and an operator token. The shared state is the reconcile store in the
 * process-wide slot: both fixtures put an in-memory one there before each test, helpers write rows
 * into it with raw SQL, and the handlers under test read the same slot. The export takes the
 * current time as an argument, so its dates and ages are exact, while the digest reads the real
 * clock and its rows are dated relative to now.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/routes/cases.hpp"
#include "api/routes/routes_test_support.hpp"
#include "core/log_capture_test_support.hpp"
#include "flow/reconcile_store/reconcile_store.hpp"
#include "iam/store/audit_log.hpp"

namespace kelm::api::routes::cases_export_test {
namespace {

using nlohmann::json;
using pipeline::reconcile_store::reconcile_store_slot;
using pipeline::reconcile_store::ReconcileStore;

constexpr std::int64_t kJan5 = 1'767'571'200'000;  // 2026-01-05T00:00:00Z
constexpr std::int64_t kHour = 3'600'000;
// The complete body of an empty export, CR LF included, so it can be compared with a whole
// response and not just with the first entry of csv_lines, which drops the line end.
constexpr std::string_view kHeader =
    "id,ledger,day,kind,key,status,resolution,assignee,left_amount,right_amount,difference,amount,age_days,"
    "reference,dead_letter_id,trace_id,created_at,resolved_at,resolved_by\r\n";

// The store stays locked until this returns. The ASSERT leaves only this helper, so after a failed
// statement the calling test still runs on.
void exec(const std::string& sql) {
    auto store = reconcile_store_slot().get().value();
    auto held = store->lock().value();
    ASSERT_TRUE(held.db().exec(sql)) << sql;
}

// An open case of report "pay" created at `created_ms`.
void add_open(const std::string& key, std::int64_t created_ms, std::int64_t amount_micro = 1'000'000) {
    // The key is formatted straight into the SQL text, so it must not contain a single quote.
    // Columns left out, such as status and assignee, take the table's defaults; the export test
    // reads them back as open and blank.
    exec(
        fmt::format("INSERT INTO recon_cases (name, day, kind, key, amount_micro, created_ms, updated_ms) VALUES "
                    "('pay', '2026-01-04', 'missing_left', '{}', {}, {}, {})",
                    key, amount_micro, created_ms, created_ms));
}

// The name is compared exactly, letter case included. An absent header gives an empty string,
// which fails the comparisons below.
std::string header_of(const http::Response& r, std::string_view name) {
    for (const auto& [k, v] : r.headers)
        if (k == name) return v;
    return {};
}

// Splits on each CR LF without regard to quotes, so it suits only cells that hold no line break
// themselves. Index 0 is the header row. A tail without CR LF fails the test and is dropped, and
// an empty body gives no lines.
std::vector<std::string> csv_lines(const std::string& body) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < body.size()) {
        const auto end = body.find("\r\n", at);
        EXPECT_NE(end, std::string::npos) << "a line without CR LF";
        if (end == std::string::npos) break;
        out.push_back(body.substr(at, end - at));
        at = end + 2;
    }
    return out;
}

class CasesExportTest : public ::testing::Test {
protected:
    void SetUp() override { reconcile_store_slot().replace(ReconcileStore::in_memory().value()); }
};

TEST_F(CasesExportTest, AnEmptySelectionIsTheHeaderAloneNamedAfterTheUtcDate) {
    // 23:30 in Jakarta is still the 5th in UTC.
    const char* was = std::getenv("TZ");
    // Copied before setenv runs, because changing the environment may invalidate the pointer
    // getenv returned.
    const std::string saved = was != nullptr ? was : "";
    ::setenv("TZ", "Asia/Jakarta", 1);
    ::tzset();
    const auto r = CasesApi::export_csv({}, kJan5 + 16 * kHour + 30 * 60'000);
    // The zone is put back before the first expectation, so it does not leak into later tests. A
    // variable that was unset is removed again, since an empty TZ is not the same as none.
    if (was != nullptr)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kHeader);
    // The column names and their commas make 170 bytes, and CR LF the last two.
    EXPECT_EQ(r.body.size(), 172U);
    EXPECT_EQ(header_of(r, "content-type"), "text/csv; charset=utf-8");
    EXPECT_EQ(header_of(r, "content-disposition"), "attachment; filename=\"cases-20260105.csv\"");
}

TEST_F(CasesExportTest, CellsAreGuardedQuotedAndNumbersShortest) {
    // Amounts are stored in millionths: 99500000 is exported as 99.5 and -500000 as -0.5. The case
    // is resolved 36 hours after its creation, which gives the 1.5 in the age column, although the
    // export's own clock stands only 24 hours after the creation.
    exec(
        "INSERT INTO recon_cases (name, day, kind, key, status, resolution, assignee, left_micro, right_micro, "
        "diff_micro, amount_micro, dead_letter_id, trace_id, reference, created_ms, updated_ms, resolved_ms, "
        "resolved_by) VALUES ('=pay', '2026-01-04', 'amount_mismatch', '=SUM(A1)', 'resolved', 'corrected', "
        "'@bo', 100000000, 99500000, -500000, 500000, 7, 9, 'ref, \"x\"', 1767484800000, 1767484800000, "
        "1767614400000, 'ana')");
    struct Case {
        std::string key;
        std::string cell;
    };
    // A number keeps its leading minus bare, a comma or quote puts the cell in quotes with inner
    // quotes doubled, and a leading plus that is no number gets an apostrophe so that a
    // spreadsheet does not take it for a formula.
    const Case keys[] = {{"-12.5", "-12.5"}, {"a,\"b\"", "\"a,\"\"b\"\"\""}, {"+x", "'+x"}};
    for (const auto& k : keys) {
        // The row is added under a plain key and renamed below. The lambda ends its own use of the
        // lock before the outer scope takes it for the update.
        const auto id = [&] {
            add_open("k", kJan5);
            auto store = reconcile_store_slot().get().value();
            return store->lock().value().db().last_insert_rowid();
        }();
        auto store = reconcile_store_slot().get().value();
        auto held = store->lock().value();
        // Bound parameters carry the commas and quotes of the key unchanged, which text formatted
        // into the SQL would not do for every key.
        auto update = held.db().prepare("UPDATE recon_cases SET key = ?1 WHERE id = ?2").value();
        update.bind(1, k.key).bind(2, id);
        ASSERT_TRUE(update.run());
    }
    // Status "all" is needed because the first case is resolved and the default selection covers
    // active cases only. All four share one day, and the expected order among them is by id.
    const auto r = CasesApi::export_csv({.status = "all", .sort = "day"}, kJan5);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto lines = csv_lines(r.body);
    ASSERT_EQ(lines.size(), 5U);
    EXPECT_EQ(lines[1],
              "1,'=pay,2026-01-04,amount_mismatch,'=SUM(A1),resolved,corrected,'@bo,100,99.5,-0.5,0.5,1.5,"
              "\"ref, \"\"x\"\"\",7,9,2026-01-04T00:00:00Z,2026-01-05T12:00:00Z,ana");
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(keys[i].key);
        const auto& line = lines[2 + i];
        EXPECT_EQ(line.substr(0, line.find(",open,")),
                  fmt::format("{},pay,2026-01-04,missing_left,{}", i + 2, keys[i].cell));
        // NULL columns become empty cells: five of them between status and amount, then three
        // between age and creation time. An age of nothing is written as 0, not left blank.
        EXPECT_NE(line.find(",open,,,,,,1,0,,,,2026-01-05T00:00:00Z,,"), std::string::npos) << line;
    }
}

TEST_F(CasesExportTest, AtMost5000CasesWhateverTheLimitAndOffset) {
    // Creation times rise with i, so oldest first is also id order, and case 5001 is the one that
    // must fall off the end.
    exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5001) "
        "INSERT INTO recon_cases (name, day, kind, key, created_ms, updated_ms) "
        "SELECT 'pay', '2026-01-04', 'missing_left', 'k' || i, 1767484800000 + i, 1767484800000 FROM n");
    // If the paging were honoured, the file would hold three cases starting with the eleventh.
    // Instead it starts at case 1 and runs to the cap.
    const auto r = CasesApi::export_csv({.limit = 3, .offset = 10}, kJan5);
    const auto lines = csv_lines(r.body);
    ASSERT_EQ(lines.size(), 5001U);
    EXPECT_TRUE(lines[1].starts_with("1,pay,2026-01-04,missing_left,k1,")) << lines[1];
    EXPECT_TRUE(lines[5000].starts_with("5000,pay,")) << lines[5000];
    // A refused filter is the list route's refusal.
    const auto bad = CasesApi::export_csv({.kind = "late"}, kJan5);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(json::parse(bad.body)["error"], "kind 'late' is not one of missing_left, missing_right, amount_mismatch");
}

TEST_F(CasesExportTest, TheDigestPreviewAndSend) {
    EXPECT_EQ(CasesApi::digest_preview().body, (json{{"open", false}}));
    // Reports no channel results and contacts nobody, which is why the answer to a sent digest
    // below shows 0 channels and 0 delivered.
    const finance::DigestSender no_channels = [](const core::Alert&) { return std::vector<insight::ChannelResult>{}; };
    EXPECT_EQ(CasesApi::digest_send(no_channels).body,
              (json{{"ok", true}, {"reason", "no open cases"}, {"sent", false}}));

    // 49 hours before now is 2.04 days, shown with one decimal as 2.0.
    add_open("K1", core::Instant::now().unix_millis() - 2 * 24 * kHour - kHour);
    const auto preview = CasesApi::digest_preview();
    ASSERT_EQ(preview.status, 200);
    EXPECT_EQ(preview.body["open"], true);
    EXPECT_EQ(preview.body["title"], "1 open reconciliation exception case(s), oldest 2.0 days");
    EXPECT_TRUE(preview.body["message"].get<std::string>().starts_with("1 cases need work (0 investigating, "));
    // Comparing the dumped text also fixes the order of the pairs and the fact that the numbers
    // travel as strings.
    EXPECT_EQ(preview.body["details"].dump(),
              R"([["open","1"],["investigating","0"],["unassigned","1"],["oldest_days","2.0"]])");
    const auto sent = CasesApi::digest_send(no_channels);
    EXPECT_EQ(sent.body, (json{{"ok", true},
                               {"result",
                                {{"channels", 0},
                                 {"delivered", 0},
                                 {"title", "1 open reconciliation exception case(s), oldest 2.0 days"}}},
                               {"sent", true}}));

    // Without its table every case query fails, which stands for a broken store. The next test's
    // set-up installs a new one.
    exec("ALTER TABLE recon_cases RENAME TO gone");
    for (const auto& r : {CasesApi::digest_preview(), CasesApi::digest_send(no_channels)}) {
        EXPECT_EQ(r.status, 500);
        EXPECT_TRUE(r.body["error"].get<std::string>().starts_with("case store: ")) << r.body;
    }
}

TEST_F(CasesExportTest, FromReportOpensThenRefreshes) {
    EXPECT_EQ(CasesApi::from_report(404).body, (json{{"error", "no such report"}, {"ok", false}}));
    EXPECT_EQ(CasesApi::from_report(404).status, 404);

    pipeline::reconcile::ReconcileReport report;
    report.name = "bank";
    report.day = "2026-01-04";
    report.left.label = "Bank";
    report.right.label = "ERP";
    report.missing_left = 2;
    // The counter above agrees with this list: two missing_left exceptions, each with only the
    // second of its two amounts set.
    report.exceptions = {{pipeline::reconcile::ExceptionKind::missing_left, "A", std::nullopt, 5.0, std::nullopt},
                         {pipeline::reconcile::ExceptionKind::missing_left, "B", std::nullopt, 7.0, std::nullopt}};
    auto store = reconcile_store_slot().get().value();
    // Stored without its cases, as a report written before the case tables.
    auto stored = store->store_report(report, 0, {}, true, kJan5).value();
    // Removes what store_report opened on its own, events included, so that the first from_report
    // call has two cases to create.
    exec("DELETE FROM recon_cases; DELETE FROM recon_case_events");

    const auto first = CasesApi::from_report(stored.id);
    EXPECT_EQ(first.body, (json{{"cleared", 0},
                                {"created", 2},
                                {"ok", true},
                                {"refreshed", 0},
                                {"reopened", 0},
                                {"report_id", stored.id}}));
    // Repeating the call is harmless: it finds the two cases by then present and refreshes them
    // instead of opening duplicates.
    const auto again = CasesApi::from_report(stored.id);
    EXPECT_EQ(again.body["created"], 0);
    EXPECT_EQ(again.body["refreshed"], 2);
}

class CasesExportOverHttp : public testing::FlowOverHttp {
protected:
    // The store goes into the slot before the base set-up runs, and the tokens are requested only
    // after it.
    void SetUp() override {
        reconcile_store_slot().replace(ReconcileStore::in_memory().value());
        FlowOverHttp::SetUp();
        operator_ = token_for("ops-bot", iam::Role::Operator);
        viewer_ = token_for("watcher", iam::Role::Viewer);
    }
    std::string operator_;
    std::string viewer_;
};

TEST_F(CasesExportOverHttp, RoutesRolesAndTheAuditOfFromReport) {
    using boost::beast::http::verb;
    // The export ignores the limit's value, yet a limit that cannot be read is still refused.
    const auto csv = call(verb::get, "/api/cases/csv?limit=abc", {}, viewer_);
    EXPECT_EQ(csv.result_int(), 400U);
    const auto download = call(verb::get, "/api/cases/csv", {}, viewer_);
    EXPECT_EQ(download.result_int(), 200U);
    EXPECT_EQ(download.body(), kHeader);
    // The bodies can be compared as text because nlohmann's default object keeps its keys sorted.
    EXPECT_EQ(call(verb::get, "/api/cases/digest", {}, viewer_).body(), R"({"open":false})");
    EXPECT_EQ(call(verb::post, "/api/cases/digest", {}, viewer_).result_int(), 403U);
    EXPECT_EQ(call(verb::post, "/api/cases/digest", {}, operator_).body(),
              R"({"ok":true,"reason":"no open cases","sent":false})");
    // A path that holds no number is a 400, a well-formed id without a report a 404. Both calls
    // still leave an audit row, counted below.
    EXPECT_EQ(call(verb::post, "/api/cases/from-report/x", {}, operator_).result_int(), 400U);
    EXPECT_EQ(call(verb::post, "/api/cases/from-report/9", {}, operator_).result_int(), 404U);

    pipeline::reconcile::ReconcileReport report;
    report.name = "bank";
    report.day = "2026-01-04";
    report.missing_right = 1;
    report.exceptions = {{pipeline::reconcile::ExceptionKind::missing_right, "A", 5.0, std::nullopt, std::nullopt}};
    auto stored = reconcile_store_slot().get().value()->store_report(report, 0, {}, true, kJan5).value();
    const auto opened = call(verb::post, fmt::format("/api/cases/from-report/{}", stored.id), {}, operator_);
    ASSERT_EQ(opened.result_int(), 200U) << opened.body();

    iam::AuditFilter filter;
    filter.action = "case.from_report";
    auto rows = audit().query(filter).value();
    ASSERT_EQ(rows.size(), 3U);  // the refused path, the missing report, the stored one
    // The refused calls record no count; the stored one its `created` (its
    // case was opened when the report was stored).
    std::vector<json> counted;
    for (const auto& row : rows)
        if (row["detail"].contains("created")) counted.push_back(row["detail"]["created"]);
    // The braces build one element with the value 0, not an empty vector.
    EXPECT_EQ(counted, std::vector<json>{0});
}

}  // namespace
}  // namespace kelm::api::routes::cases_export_test

/*
 * Checks the reconcile API twice: by calling the ReconcileApi methods directly, and through HTTP
 * with a viewer's token. Each fixture puts a new in-memory store into the shared slot before a
 * test, and the handlers then read from that same slot. Reports are inserted by raw SQL, which
 * lets a test fix ids, counts and odd texts, while ledger entries go through the store's own
 * post_entry. Expected JSON is often compared as whole text, so a renamed member or a changed
 * number format fails here.
 */
#include "api/routes/reconcile.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/routes/routes_test_support.hpp"
#include "flow/reconcile_store/reconcile_store.hpp"

namespace kelm::api::routes::reconcile_test {
namespace {

using nlohmann::json;
using pipeline::reconcile_store::LedgerPosting;
using pipeline::reconcile_store::reconcile_store_slot;
using pipeline::reconcile_store::ReconcileStore;

// The defaults describe a clean report, so a test names just the fields it cares about. The counts
// and `exceptions_json` are independent: nothing here keeps them in step.
struct ReportRow {
    std::int64_t id;
    std::string name = "bank";
    std::string day = "2024-05-01";
    int ok = 1;
    // In millionths: 12'500'000 is shown as 12.5 in the JSON.
    std::int64_t left_total = 0;
    int missing_left = 0;
    int missing_right = 0;
    int mismatch = 0;
    std::string exceptions_json = "[]";
};

// `held` keeps the store locked while the statement runs, and is released on return so that
// handlers can use the store afterwards. A failed ASSERT leaves only this helper; the calling test
// carries on.
void exec_sql(const std::string& sql) {
    auto store = reconcile_store_slot().get().value();
    auto held = store->lock().value();
    ASSERT_TRUE(held.db().exec(sql)) << sql;
}

// The columns not taken from the row are fixed: 2 left and 1 right entries, 1 matched, a right
// total of 0 and the labels "Bank" and "ERP ledger". The expected JSON and CSV headers in the
// tests rest on these values.
void add_report(const ReportRow& r) {
    auto store = reconcile_store_slot().get().value();
    auto held = store->lock().value();
    auto insert = held.db()
                      .prepare(
                          "INSERT INTO reconcile_reports (id, name, day, created_at, ok, tolerance_micro, left_label, "
                          "right_label, left_count, right_count, left_total, right_total, matched, missing_left, "
                          "missing_right, amount_mismatch, truncated, exceptions_json) VALUES (?1, ?2, ?3, "
                          "'2024-05-02T01:00:00Z', ?4, 0, 'Bank', 'ERP ledger', 2, 1, ?5, 0, 1, ?6, ?7, ?8, 0, ?9)")
                      .value();
    // The bind numbers follow ?1 to ?9 in the SQL, not the column order, since several columns
    // between them are literals.
    insert.bind(1, r.id).bind(2, r.name).bind(3, r.day).bind(4, std::int64_t{r.ok}).bind(5, r.left_total);
    insert.bind(6, std::int64_t{r.missing_left}).bind(7, std::int64_t{r.missing_right});
    insert.bind(8, std::int64_t{r.mismatch}).bind(9, r.exceptions_json);
    ASSERT_TRUE(insert.run());
}

// Keeps the order of the reply, so it can check sorting as well as membership.
std::vector<std::int64_t> item_ids(const ApiReply& r) {
    std::vector<std::int64_t> out;
    for (const auto& item : r.body["items"]) out.push_back(item["id"].get<std::int64_t>());
    return out;
}

// Gives an empty string when the header is absent. The name is compared exactly, in lower case.
std::string disposition_of(const http::Response& r) {
    for (const auto& [k, v] : r.headers)
        if (k == "content-disposition") return v;
    return {};
}

class ReconcileApiTest : public ::testing::Test {
protected:
    // A new store for each test lets tests reuse fixed ids and count rows without seeing what
    // another test inserted.
    void SetUp() override { reconcile_store_slot().replace(ReconcileStore::in_memory().value()); }
};

TEST_F(ReconcileApiTest, ReportSummariesAndTallyRowsOnTheWire) {
    // The summary's `exceptions` is the sum of the three kinds: 3 + 1 + 2 = 6.
    add_report({.id = 3, .ok = 0, .left_total = 12'500'000, .missing_left = 3, .missing_right = 1, .mismatch = 2});
    add_report({.id = 4});
    const auto listed = ReconcileApi::list_reports({});
    ASSERT_EQ(listed.status, 200) << listed.body;
    // Report 3 is second although it was added first: both rows share a day and a creation time,
    // and the higher id is listed first.
    EXPECT_EQ(listed.body["items"][1].dump(),
              R"({"amount_mismatch":2,"created_at":"2024-05-02T01:00:00Z","day":"2024-05-01","exceptions":6,"id":3,)"
              R"("left":{"count":2,"label":"Bank","total":12.5},"matched":1,"missing_left":3,"missing_right":1,)"
              R"("name":"bank","ok":false,"right":{"count":1,"label":"ERP ledger","total":0.0}})");
    EXPECT_EQ(listed.body["items"][0]["ok"], true);
    EXPECT_EQ(listed.body["items"][0]["exceptions"], 0);

    auto store = reconcile_store_slot().get().value();
    // These two postings have no amount. They still count as 2 entries in the tally, with a total
    // of 0.0, and are listed with a null amount.
    for (const auto& key : {"a", "b"})
        ASSERT_TRUE(store->post_entry(LedgerPosting{"bank", "left", key, "2024-05-01", std::nullopt, std::nullopt}, 1));
    ASSERT_TRUE(store->post_entry(LedgerPosting{"bank", "right", "a", "2024-05-01", 2'500'000, "R-1"}, 2));
    // Asks for the right side on purpose: the tally ignores it and returns both sides' rows.
    const auto tally = ReconcileApi::ledger_tally({.side = "right"});
    EXPECT_EQ(tally.body.dump(),
              R"({"count":2,"items":[{"count":2,"day":"2024-05-01","ledger":"bank","side":"left","total":0.0},)"
              R"({"count":1,"day":"2024-05-01","ledger":"bank","side":"right","total":2.5}]})");
    // The spaces around the ledger name must be trimmed for the two left entries to be found.
    const auto entries = ReconcileApi::ledger_entries({.ledger = " bank ", .side = "left"});
    ASSERT_EQ(entries.body["count"], 2) << entries.body;
    EXPECT_EQ(entries.body["items"][0]["amount"], nullptr);
}

TEST_F(ReconcileApiTest, ListFiltersLimitsAndPages) {
    // 501 rows are one more than the largest page of 500, so the cap shows. They split into 250
    // even and 251 odd names, 3 rows on the first day, and 167 clean rows (every third) against
    // 334 others.
    exec_sql(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 501) "
        "INSERT INTO reconcile_reports (name, day, created_at, ok, tolerance_micro, left_label, right_label, "
        "left_count, right_count, left_total, right_total, matched, missing_left, missing_right, "
        "amount_mismatch, truncated, exceptions_json) SELECT CASE WHEN i % 2 = 0 THEN 'even' ELSE 'odd' END, "
        "CASE WHEN i <= 3 THEN '2024-05-01' ELSE '2024-05-02' END, '2024-05-02T01:00:00Z', i % 3 = 0, 0, "
        "'L', 'R', 0, 0, 0, 0, 0, 0, 0, 0, 0, '[]' FROM n");
    struct Case {
        const char* name;
        ReportsQuery query;
        std::size_t count;
        std::int64_t total;
    };
    // `count` is the size of the page and `total` the number of matches. A limit of 0 is raised to
    // 1 and 5000 is lowered to 500, while the total stays 501 in both.
    const Case cases[] = {
        {"default page", {}, 50, 501},
        {"limit 0 reads one", {.limit = 0}, 1, 501},
        {"limit past 500", {.limit = 5000}, 500, 501},
        {"blank name filters nothing", {.name = "  ", .day = ""}, 50, 501},
        {"name", {.name = " even ", .limit = 500}, 250, 250},
        {"day with spaces", {.day = " 2024-05-01 "}, 3, 3},
        {"clean only", {.ok = true, .limit = 500}, 167, 167},
        {"with exceptions", {.ok = false, .limit = 500}, 334, 334},
        {"offset past the end", {.name = "odd", .offset = 900}, 0, 251},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = ReconcileApi::list_reports(c.query);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body["count"], c.count);
        EXPECT_EQ(r.body["items"].size(), c.count);
        EXPECT_EQ(r.body["total"], c.total);
    }
    // Rows of the same day and creation time come with the highest id first.
    EXPECT_EQ(item_ids(ReconcileApi::list_reports({.day = "2024-05-01"})), (std::vector<std::int64_t>{3, 2, 1}));
}

TEST_F(ReconcileApiTest, BadDaysAndAMissingLedgerAreRefused) {
    const json bad_day{{"error", "`day` '2024-13-01' is not a date (YYYY-MM-DD)"}, {"ok", false}};
    // The leading space is gone from the expected message, so the day is trimmed before it is
    // judged and quoted back.
    EXPECT_EQ(ReconcileApi::list_reports({.day = " 2024-13-01"}).body, bad_day);
    EXPECT_EQ(ReconcileApi::ledger_tally({.day = "2024-13-01"}).body, bad_day);
    const auto entries = ReconcileApi::ledger_entries({.ledger = "bank", .day = "2024-13-01"});
    EXPECT_EQ(entries.status, 400);
    EXPECT_EQ(entries.body, bad_day);
    const json no_ledger{{"error", "`ledger` is required"}, {"ok", false}};
    // Both a missing and a blank ledger are tried, each with a bad day as well, which pins the
    // order: the ledger is refused first.
    for (const auto& ledger : {std::optional<std::string>(), std::optional<std::string>(" \t")}) {
        const auto r = ReconcileApi::ledger_entries({.ledger = ledger, .day = "2024-13-01"});
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, no_ledger);
    }
}

TEST_F(ReconcileApiTest, OneReportAndItsCsvDownload) {
    // The name holds spaces and a slash to exercise the file name, and the key starts with '=' to
    // exercise the CSV cell.
    add_report({.id = 17,
                .name = "Bank vs ERP/May",
                .ok = 0,
                .missing_left = 1,
                .exceptions_json = R"([{"kind":"missing_left","key":"=K","left_amount":null,"right_amount":4.5,)"
                                   R"("difference":null}])"});
    // The day is no date at all: the row is written past any check, and the quote, semicolon and
    // slashes in it would break the header if copied as they are.
    add_report({.id = 18, .name = "Kasir Ümit", .day = "2024-05-01\"; x=/../y"});
    const auto one = ReconcileApi::get_report(17);
    ASSERT_EQ(one.status, 200) << one.body;
    EXPECT_EQ(one.body["exceptions"][0]["key"], "=K");
    EXPECT_EQ(one.body["truncated"], false);
    // The CSV route answers a missing report with the same JSON error as the plain one, not with
    // an empty file.
    for (const auto& missing : {ReconcileApi::get_report(99).body, json::parse(ReconcileApi::report_csv(99).body)})
        EXPECT_EQ(missing, (json{{"error", "report not found"}, {"ok", false}}));
    EXPECT_EQ(ReconcileApi::report_csv(99).status, 404);

    const auto csv = ReconcileApi::report_csv(17);
    EXPECT_EQ(csv.status, 200);
    EXPECT_EQ(disposition_of(csv), "attachment; filename=\"reconcile-Bank_vs_ERP_May-2024-05-01-17.csv\"");
    // The key gains a leading apostrophe so that a spreadsheet reads "=K" as text, though the JSON
    // above keeps it bare. The null left amount and null difference become empty cells, and the
    // amount headers are built from the two labels.
    EXPECT_EQ(csv.body, "kind,key,bank_amount,erp_ledger_amount,difference\r\nmissing_left,'=K,,4.5,\r\n");
    const auto clean = ReconcileApi::report_csv(18);
    // A report without exceptions still downloads as its header line.
    EXPECT_EQ(clean.body, "kind,key,bank_amount,erp_ledger_amount,difference\r\n");
    // One '_' per character, and nothing of the day can close the quotes.
    EXPECT_EQ(disposition_of(clean), "attachment; filename=\"reconcile-Kasir__mit-2024-05-01___x__.._y-18.csv\"");
}

// Runs the same handlers behind the server, with a token for the Viewer role, to show that reading
// needs no higher one.
class ReconcileOverHttp : public testing::FlowOverHttp {
protected:
    void SetUp() override {
        reconcile_store_slot().replace(ReconcileStore::in_memory().value());
        FlowOverHttp::SetUp();
        viewer_ = token_for("watcher", iam::Role::Viewer);
    }
    std::string viewer_;
};

TEST_F(ReconcileOverHttp, TheFiveRoutesAnswerViewersAndRefuseUnreadableQueries) {
    using boost::beast::http::verb;
    add_report({.id = 5});
    struct Case {
        const char* target;
        unsigned status;
    };
    // The five 400s come from different places: an `ok` that is neither word, a negative limit, a
    // repeated key, a path id that is no number, and entries asked for without a ledger.
    for (const auto& c :
         {Case{"/api/reconcile/reports", 200}, Case{"/api/reconcile/reports/5", 200},
          Case{"/api/reconcile/reports/5/csv", 200}, Case{"/api/reconcile/ledger", 200},
          Case{"/api/reconcile/ledger/entries?ledger=bank", 200}, Case{"/api/reconcile/reports?ok=yes", 400},
          Case{"/api/reconcile/reports?limit=-1", 400}, Case{"/api/reconcile/reports?day=1&day=2", 400},
          Case{"/api/reconcile/reports/x", 400}, Case{"/api/reconcile/ledger/entries", 400}}) {
        SCOPED_TRACE(c.target);
        const auto r = call(verb::get, c.target, {}, viewer_);
        EXPECT_EQ(r.result_int(), c.status) << r.body();
    }
    // Checks that the CSV's type and file name survive the trip through the router and server.
    const auto csv = call(verb::get, "/api/reconcile/reports/5/csv", {}, viewer_);
    EXPECT_EQ(csv[boost::beast::http::field::content_type], "text/csv; charset=utf-8");
    EXPECT_EQ(csv[boost::beast::http::field::content_disposition],
              "attachment; filename=\"reconcile-bank-2024-05-01-5.csv\"");
}

}  // namespace
}  // namespace kelm::api::routes::reconcile_test

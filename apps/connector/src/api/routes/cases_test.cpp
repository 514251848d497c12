/*
 * Checks the case routes on two levels: most tests call CasesApi directly on rows inserted by SQL,
 * and the last fixture sends HTTP requests through the router to cover roles, body reading, the
 * actor and the audit trail. Both work on the in-memory store that set-up places in the
 * process-wide slot, where the handlers look it up as well. Many tests are tables of cases run in
 * a loop; in some of them a later entry depends on what earlier ones changed, so their order
 * matters.
 */
#include "api/routes/cases.hpp"

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/routes/routes_test_support.hpp"
#include "core/instant.hpp"
#include "flow/reconcile_store/reconcile_store.hpp"
#include "iam/store/audit_log.hpp"
#include "secrets/secret_registry.hpp"

namespace kelm::api::routes::cases_test {
namespace {

using nlohmann::json;
using pipeline::reconcile_store::ReconcileStore;
using pipeline::reconcile_store::reconcile_store_slot;
namespace act = pipeline::reconcile_store::case_action;

constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 24 * kHour;

// The calls under test take no time argument and read the clock themselves, so rows that need a
// known age are dated back from this value.
std::int64_t now_ms() {
    return core::Instant::now().unix_millis();
}

// A case row; `extra` sets further columns as "column = value" pairs.
struct Row {
    // Callers use designated initialisers, which C++ accepts only in the order the members are
    // declared here; moving a member breaks those calls.
    std::string kind = "missing_left";
    std::string key = "K";
    std::string status = "open";
    std::int64_t created_ms = 0;
    // Both strings are pasted into the INSERT as they stand. They must list equally many columns
    // and values, each led by a comma, and a text value brings its own quotes.
    std::string more_columns;  // ", col1, col2"
    std::string more_values;   // ", v1, v2"
    std::string day = "2026-01-04";
    std::string name = "pay";
};

// Each test on a fresh in-memory `reconcile.db` in the process's slot, as
// start-up would install the file.
class CasesApiTest : public ::testing::Test {
protected:
    void SetUp() override { reconcile_store_slot().replace(ReconcileStore::in_memory().value()); }
    static void exec(const std::string& sql) {
        auto store = reconcile_store_slot().get().value();
        auto held = store->lock().value();
        ASSERT_TRUE(held.db().exec(sql)) << sql;
    }
    // Inserts the row and returns its id. The amount is fixed at 1000000 millionths, that is 1, so
    // amount_micro cannot be named again in `more_columns`. exec has given up its lock by the time
    // the id is read under a second one.
    static std::int64_t add(const Row& r) {
        exec(fmt::format("INSERT INTO recon_cases (name, day, kind, key, status, amount_micro, created_ms, "
                         "updated_ms{}) VALUES ('{}', '{}', '{}', '{}', '{}', 1000000, {}, {}{})",
                         r.more_columns, r.name, r.day, r.kind, r.key, r.status, r.created_ms, r.created_ms,
                         r.more_values));
        auto store = reconcile_store_slot().get().value();
        return store->lock().value().db().last_insert_rowid();
    }
    // Keeps the order of the reply, so comparing the result checks the sorting as well as the
    // selection.
    static std::vector<std::int64_t> ids_of(const ApiReply& r) {
        std::vector<std::int64_t> out;
        for (const auto& item : r.body["items"]) out.push_back(item["id"].get<std::int64_t>());
        return out;
    }
    // A bare state with no engine attached, which is what the detail test relies on when it
    // expects no dead letters.
    ApiState state_ = std::make_shared<ApiStateData>();
};

TEST_F(CasesApiTest, ACaseOnTheWire) {
    const std::int64_t now = now_ms();
    // 36 hours give an age of 1.5 days. The 7 in right_micro is the smallest scale an amount has,
    // and must arrive as 0.000007 rather than be rounded away.
    const auto plain = add({.key = "A",
                            .created_ms = now - 36 * kHour,
                            .more_columns = ", diff_micro, right_micro",
                            .more_values = ", -500000, 7"});
    // An update is needed because add() has already written its fixed amount.
    exec("UPDATE recon_cases SET amount_micro = 1250000 WHERE id = " + std::to_string(plain));
    // Created one second after the epoch and resolved two hours later: 2/24 is 0.083, reported as
    // 0.1. Measured up to now, the age would be tens of thousands of days.
    const auto resolved = add({.key = "B",
                               .status = "resolved",
                               .created_ms = 1000,
                               .more_columns = ", resolution, resolved_ms, resolved_by",
                               .more_values = ", 'matched', " + std::to_string(1000 + 2 * kHour) + ", 'ann'"});
    // Two odd rows in one: a creation time ten days ahead gives age 0 and not -10, and sides that
    // are not JSON read as an empty list without failing the page.
    const auto future = add({.key = "C", .created_ms = now + 10 * kDay, .more_columns = ", sides_json",
                             .more_values = ", 'not a list'"});
    const auto sided = add({.key = "D",
                            .created_ms = now,
                            .more_columns = ", sides_json, trace_id",
                            .more_values = R"(, '[{"ledger":"pay","side":"bank","label":"Bank"}]', 42)"});
    const auto page = CasesApi::list(state_, {.status = "all", .sort = "newest"});
    ASSERT_EQ(page.status, 200) << page.body;
    // Looked up by id so that the checks below do not depend on the sort order.
    std::map<std::int64_t, json> by_id;
    for (const auto& item : page.body["items"]) by_id[item["id"].get<std::int64_t>()] = item;

    const json& a = by_id.at(plain);
    // Pins the number of members of a case on the wire, so adding or dropping a field has to be
    // reflected here.
    EXPECT_EQ(a.size(), 25u);
    EXPECT_EQ(a["ledger"], "pay");
    EXPECT_EQ(a["amount"], 1.25);
    EXPECT_EQ(a["difference"], -0.5);
    EXPECT_EQ(a["left_amount"], nullptr);  // NULL column, while amount is always a number
    EXPECT_EQ(a["right_amount"], 0.000007);
    EXPECT_EQ(a["age_days"], 1.5);
    EXPECT_EQ(a["resolved_at"], nullptr);
    EXPECT_EQ(a["sides"], json::array());
    EXPECT_EQ(a["comments"], 0);
    // Frozen at the resolution, however late it is read.
    EXPECT_EQ(by_id.at(resolved)["age_days"], 0.1);
    EXPECT_EQ(by_id.at(resolved)["resolved_at"], "1970-01-01T02:00:01Z");
    EXPECT_EQ(by_id.at(resolved)["resolved_by"], "ann");
    EXPECT_EQ(by_id.at(future)["age_days"], 0.0);
    EXPECT_EQ(by_id.at(future)["sides"], json::array());
    // Compared as parsed JSON, so the different order of the members in the stored text does not
    // matter.
    EXPECT_EQ(by_id.at(sided)["sides"], (json::parse(R"([{"label":"Bank","ledger":"pay","side":"bank"}])")));
    EXPECT_EQ(by_id.at(sided)["trace_id"], 42);

    // A reopen clears the resolved fields again.
    const auto reopened = CasesApi::act("eve", resolved, act::Status{"open"});
    ASSERT_EQ(reopened.status, 200) << reopened.body;
    EXPECT_EQ(reopened.body["case"]["resolved_at"], nullptr);
    EXPECT_EQ(reopened.body["case"]["resolved_by"], nullptr);
    EXPECT_EQ(reopened.body["ok"], true);
}

TEST_F(CasesApiTest, QueriesFilterCountAndPage) {
    const std::int64_t now = now_ms();
    const auto o1 = add({.key = "O1", .created_ms = now - 3 * kDay});
    const auto i1 = add({.kind = "amount_mismatch", .key = "I1", .status = "investigating", .created_ms = now - 2 * kDay});
    // The two closed cases are the oldest of the five, at 5 and 4 days. Expecting them last under
    // "all" shows that active cases come first and age sorts only within each group.
    const auto r1 = add({.key = "R1", .status = "resolved", .created_ms = now - 5 * kDay});
    const auto g1 = add({.kind = "missing_right", .key = "G1", .status = "ignored", .created_ms = now - 4 * kDay});
    const auto o2 = add({.key = "O2", .created_ms = now - kDay, .day = "2026-01-05"});
    using Ids = std::vector<std::int64_t>;
    const json counts_all{{"open", 2}, {"investigating", 1}, {"resolved", 1}, {"ignored", 1}};
    struct Case {
        std::string what;
        CaseListQuery query;
        int status;
        Ids ids;            // with 200
        std::string error;  // otherwise
        // Stays at -1 where the total is not checked; the paging cases set it.
        std::int64_t total = -1;
    };
    // Entries without a status cover only o1, i1 and o2. A minimum age of 2.5 days, for example,
    // keeps o1 at 3 days and drops i1 at 2 and o2 at 1, while r1 and g1 are old enough but closed.
    const Case cases[] = {
        {"no query: active, oldest first", {}, 200, {o1, i1, o2}},
        {"all", {.status = "all"}, 200, {o1, i1, o2, r1, g1}},
        {"a blank status is active", {.status = "  "}, 200, {o1, i1, o2}},
        {"a lone comma is every status", {.status = ","}, 200, {o1, i1, o2, r1, g1}},
        {"closed ones, blanks and a trailing comma", {.status = " resolved , ignored ,"}, 200, {r1, g1}},
        {"active inside a list", {.status = "active,resolved"}, 400, {},
         "status 'active' is not one of open, investigating, resolved, ignored, active or all"},
        {"a capitalised status", {.status = "Open"}, 400, {},
         "status 'Open' is not one of open, investigating, resolved, ignored, active or all"},
        {"a kind", {.kind = "amount_mismatch"}, 200, {i1}},
        {"a capitalised kind", {.kind = "Missing_Left"}, 400, {},
         "kind 'Missing_Left' is not one of missing_left, missing_right, amount_mismatch"},
        {"limit 0 is one", {.limit = 0}, 200, {o1}, "", 3},
        {"offset past the end keeps the total", {.offset = 50}, 200, {}, "", 3},
        {"minus zero passes", {.min_amount = -0.0}, 200, {o1, i1, o2}},
        {"a negative amount", {.min_amount = -1.0}, 400, {}, "min_amount must be a non-negative number"},
        {"not a number", {.max_amount = std::nan("")}, 400, {}, "max_amount must be a non-negative number"},
        {"infinity", {.min_age_days = INFINITY}, 400, {}, "min_age_days must be a non-negative number"},
        {"an age", {.min_age_days = 2.5}, 200, {o1}},
        {"no 30th of February", {.day = "2026-02-30"}, 400, {}, "day '2026-02-30' is not a date (YYYY-MM-DD)"},
        {"a bad from, trimmed", {.from = " 2026-13-01 "}, 400, {}, "from '2026-13-01' is not a date (YYYY-MM-DD)"},
        {"from after to matches nothing", {.from = "2026-01-05", .to = "2026-01-04"}, 200, {}},
        {"a day", {.day = "2026-01-05"}, 200, {o2}},
        {"age sorts as oldest", {.sort = "age"}, 200, {o1, i1, o2}},
        {"newest", {.sort = "newest"}, 200, {o2, i1, o1}},
        {"a capitalised sort", {.sort = "Newest"}, 400, {},
         "sort 'Newest' is not oldest, newest, amount, updated or day"},
        {"unassigned", {.assignee = "unassigned", .q = "O"}, 200, {o1, o2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = CasesApi::list(state_, c.query);
        ASSERT_EQ(r.status, c.status) << r.body;
        if (c.status != 200) {
            EXPECT_EQ(r.body, (json{{"error", c.error}, {"ok", false}}));
            // The summary checks the status list too, although it counts every status.
            if (c.query.status) EXPECT_EQ(CasesApi::summary(state_, c.query).body, r.body);
            // A refusal has no items or count to compare.
            continue;
        }
        EXPECT_EQ(ids_of(r), c.ids);
        // `count` is the size of this page and `total` the number of matches before paging: limit
        // 0 is raised to one and gives count 1 with total 3.
        EXPECT_EQ(r.body["count"], c.ids.size());
        if (c.total >= 0) EXPECT_EQ(r.body["total"], c.total);
    }
    // The counts ignore the status list, not the other conditions.
    const auto closed = CasesApi::list(state_, {.status = "resolved", .kind = "missing_left"});
    // The kind leaves O1, O2 and R1, hence two open and one resolved. I1 and G1 are of other kinds
    // and drop out of the counts as well.
    EXPECT_EQ(closed.body["counts"], (json{{"open", 2}, {"investigating", 0}, {"resolved", 1}, {"ignored", 0}}));
    EXPECT_EQ(closed.body["total"], 1);
    EXPECT_EQ(CasesApi::list(state_, {.status = "all"}).body["counts"], counts_all);
    // A valid status list does not change the summary.
    const auto summary = CasesApi::summary(state_, {.status = "resolved"});
    ASSERT_EQ(summary.status, 200);
    EXPECT_EQ(summary.body, CasesApi::summary(state_, {}).body);
    EXPECT_EQ(summary.body["counts"], counts_all);
    // Two open plus one investigating. Resolved and ignored cases are not active.
    EXPECT_EQ(summary.body["active"], 3);

    // A page never holds more than 5000.
    std::string many = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5100) "
                       "INSERT INTO recon_cases (name, day, kind, key, created_ms, updated_ms) "
                       "SELECT 'bulk', '2026-01-01', 'missing_left', 'k' || i, 1, 1 FROM n";
    // Uses a ledger name of its own so that the five cases above stay out of the result.
    exec(many);
    // A limit above the cap is cut to 5000 and not refused, and the total still tells the caller
    // that 100 more exist.
    const auto capped = CasesApi::list(state_, {.ledger = "bulk", .limit = 10000});
    EXPECT_EQ(capped.body["count"], 5000);
    EXPECT_EQ(capped.body["total"], 5100);
}

TEST_F(CasesApiTest, TheQueryStringReader) {
    struct Case {
        std::string raw;
        bool ok;
    };
    // %2B decodes to a plus sign, which a limit may carry, while a minus may not. A repeated key
    // is refused even when both values agree, and the last number has 20 digits and does not fit
    // in 64 bits.
    const Case cases[] = {{"", true},
                          {"Status=ALL&page=2", true},  // other keys, letter case included, are ignored
                          {"limit=%2B5", true},
                          {"limit=-1", false},
                          {"status=all&status=all", false},
                          {"min_amount=abc", false},
                          {"min_amount=NaN", true},  // read, then refused by the filter
                          {"limit=99999999999999999999", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        const auto q = read_case_list_query(c.raw);
        EXPECT_EQ(q.has_value(), c.ok);
        if (!q) EXPECT_EQ(q.error().status, 400);
    }
    // Keys are case sensitive, so `Status` is an unknown key here and not a second `status`;
    // otherwise this would be refused as a repetition.
    const auto q = read_case_list_query("Status=resolved&status=ignored&q=a%20b&limit=%2B5&min_amount=-0").value();
    EXPECT_EQ(q.status, "ignored");
    EXPECT_EQ(q.q, "a b");
    EXPECT_EQ(q.limit, 5u);
    // Minus zero equals zero in a comparison, so only the sign bit shows that it was read as sent.
    // The filter accepts it, as the table in the previous test shows.
    EXPECT_TRUE(std::signbit(*q.min_amount));
}

TEST_F(CasesApiTest, TheDetailOfACaseWithoutTheEngine) {
    // Two entries carry the case's key, each in another ledger and side. The third shares ledger
    // and side with the first but not the key, so it must not turn up in the detail.
    exec("INSERT INTO ledger_entries (ledger, side, key, day, amount_micro, ref, seen, first_ms, last_ms) VALUES "
         "('pay', 'bank', 'K9', '2026-01-04', 5000000, 'r1', 1, 10, 10), "
         "('gl', 'erp', 'K9', '2026-01-04', 4000000, NULL, 2, 10, 20), "
         "('pay', 'bank', 'OTHER', '2026-01-04', 1, NULL, 1, 10, 10)");
    // The adjacent raw strings join into one JSON list of three sides, followed by the values for
    // the trace and the dead letter. The third side has no matching ledger entry.
    const auto id = add({.key = "K9",
                         .created_ms = now_ms(),
                         .more_columns = ", sides_json, trace_id, dead_letter_id",
                         .more_values = R"(, '[{"ledger":"pay","side":"bank","label":"Bank"},)"
                                        R"({"ledger":"gl","side":"erp","label":"ERP"},)"
                                        R"({"ledger":"gl","side":"none","label":"Empty"}]', 42, 7)"});
    ASSERT_EQ(CasesApi::act("eve", id, act::Comment{"looking"}).status, 200);
    const auto r = CasesApi::get(state_, id);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body["case"]["comments"], 1);
    ASSERT_EQ(r.body["comments"].size(), 1u);
    EXPECT_EQ(r.body["comments"][0]["body"], "looking");
    EXPECT_EQ(r.body["comments"][0]["actor"], "eve");
    // Adding a comment also writes an event, which refers to the comment by its id; in a new store
    // that id is 1.
    ASSERT_EQ(r.body["events"].size(), 1u);
    EXPECT_EQ(r.body["events"][0]["action"], "comment");
    EXPECT_EQ(r.body["events"][0]["detail"], (json{{"comment_id", 1}}));
    const auto& rows = r.body["ledger_rows"];
    // One group for each side of the case, in the stored order. A side without entries keeps its
    // group with an empty list, so the reader sees that nothing was found there.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["label"], "Bank");
    ASSERT_EQ(rows[0]["entries"].size(), 1u);
    EXPECT_EQ(rows[0]["entries"][0]["key"], "K9");
    EXPECT_EQ(rows[1]["entries"].size(), 1u);
    EXPECT_EQ(rows[2]["entries"], json::array());
    // No engine: no letters, still 200.
    EXPECT_EQ(r.body["dead_letter"], nullptr);
    EXPECT_EQ(r.body["suggested_dead_letters"], json::array());
    EXPECT_EQ(r.body["trace"], (json{{"invocation_id", 42}, {"url", "/api/pipeline/trace/42"}}));

    const auto untraced = add({.key = "K10", .created_ms = now_ms()});
    // A case without a trace id answers null, not an object with empty members.
    EXPECT_EQ(CasesApi::get(state_, untraced).body["trace"], nullptr);
    EXPECT_EQ(CasesApi::get(state_, 999).body, (json{{"error", "no such case"}, {"ok", false}}));
    EXPECT_EQ(CasesApi::get(state_, 999).status, 404);
}

TEST_F(CasesApiTest, ActionsAnswerTheCaseOrTheStoresRefusal) {
    const auto id = add({.key = "K", .created_ms = now_ms()});
    const auto done = CasesApi::act("eve", id, act::Assign{"bo"});
    ASSERT_EQ(done.status, 200);
    EXPECT_EQ(done.body["case"]["assignee"], "bo");
    EXPECT_EQ(done.body["ok"], true);
    // Just the case and `ok`; a further member would be a change to the reply.
    EXPECT_EQ(done.body.size(), 2u);
    // The same action again: refused the second time.
    EXPECT_EQ(CasesApi::act("eve", id, act::Assign{"bo"}).body,
              (json{{"error", "the assignee is unchanged"}, {"ok", false}}));
    EXPECT_EQ(CasesApi::act("eve", 999, act::Comment{"x"}).status, 404);
    // The same missing id gives 404 with a real comment and 422 with a blank one, so the text is
    // checked before the case is looked up.
    const auto blank = CasesApi::act("eve", 999, act::Comment{"  "});
    EXPECT_EQ(blank.status, 422);
    EXPECT_EQ(blank.body["error"], "the comment is empty");
    // Store failures get the "case store: " prefix and status 500, which tells them apart from
    // refusals of the action itself.
    EXPECT_EQ(case_error_reply({pipeline::reconcile_store::CaseError::Kind::Store, "disk I/O error"}).body,
              (json{{"error", "case store: disk I/O error"}, {"ok", false}}));
    EXPECT_EQ(case_error_reply({pipeline::reconcile_store::CaseError::Kind::Store, "disk I/O error"}).status, 500);
}

TEST_F(CasesApiTest, BulkUpdates) {
    const std::int64_t now = now_ms();
    std::vector<std::int64_t> ids;
    // B0 is 10 hours old, B1 9 and B2 8, so a selection by filter visits them in the order of
    // `ids`. The expected `failed` lists depend on that.
    for (int i = 0; i < 3; ++i) ids.push_back(add({.key = "B" + std::to_string(i), .created_ms = now - (10 - i) * kHour}));
    // Resolved, so the empty filter and confirm_all pass it by (3 matched) and only a filter of
    // "all" reaches it (4 matched).
    const auto closed = add({.key = "Z", .status = "resolved", .created_ms = now - 20 * kHour});
    struct Case {
        std::string what;
        BulkCaseBody body;
        int status;
        json answer;  // the whole body
    };
    // The limit applies to the length of the list, not to distinct cases: the same unknown id 500
    // times is accepted and fails 500 times.
    std::vector<std::int64_t> five_hundred(500, 999'999);
    // Repeats an existing id, so an action applied before the refusal would show up in the comment
    // count at the end.
    std::vector<std::int64_t> five_hundred_one(501, ids[0]);
    const json no_case = {{"error", "no such case"}, {"id", 999'999}};
    json five_hundred_failed = json::array();
    for (int i = 0; i < 500; ++i) five_hundred_failed.push_back(no_case);
    const std::string needs = "resolving needs a resolution: matched, corrected, written_off";
    // The entries share one store and run in order. Failures of single cases still answer 200,
    // with `ok` false and one entry in `failed` for each; a 4xx means that nothing was attempted.
    // For the repeated id, the first pass assigns "bo" and the second fails because the assignee
    // is then unchanged. The "all" entry also shows that a resolved case can be commented on.
    const Case cases[] = {
        {"an empty id list selects nothing", {.ids = std::vector<std::int64_t>{}, .confirm_all = true, .action = "comment", .comment = "x"},
         200, {{"failed", json::array()}, {"matched", 0}, {"ok", true}, {"updated", 0}}},
        {"500 ids are taken", {.ids = five_hundred, .action = "comment", .comment = "x"}, 200,
         {{"failed", five_hundred_failed}, {"matched", 500}, {"ok", false}, {"updated", 0}}},
        {"501 are not", {.ids = five_hundred_one, .action = "comment", .comment = "x"}, 422,
         {{"error", "at most 500 cases per bulk action"}, {"ok", false}}},
        {"ids win over a bad filter", {.ids = std::vector<std::int64_t>{ids[0], 999'999}, .filter = CaseQueryBody{.status = "nope"}, .action = "comment", .comment = "x"},
         200, {{"failed", {no_case}}, {"matched", 2}, {"ok", false}, {"updated", 1}}},
        {"no selection", {.action = "comment", .comment = "x"}, 422,
         {{"error", "name `ids` or a `filter` (or send confirm_all: true for every active case)"}, {"ok", false}}},
        {"no bulk link, even without a selection", {.action = "link"}, 422,
         {{"error", "action 'link' is not assign, comment or status"}, {"ok", false}}},
        {"a bad filter", {.filter = CaseQueryBody{.min_amount = -1.0}, .action = "comment", .comment = "x"}, 400,
         {{"error", "min_amount must be a non-negative number"}, {"ok", false}}},
        {"resolved without a resolution fails per case", {.confirm_all = true, .action = "status", .status = "resolved"}, 200,
         {{"failed", {{{"error", needs}, {"id", ids[0]}}, {{"error", needs}, {"id", ids[1]}}, {{"error", needs}, {"id", ids[2]}}}},
          {"matched", 3}, {"ok", false}, {"updated", 0}}},
        {"a repeated id is acted on twice", {.ids = std::vector<std::int64_t>{ids[1], ids[1]}, .action = "assign", .assignee = " bo "}, 200,
         {{"failed", {{{"error", "the assignee is unchanged"}, {"id", ids[1]}}}}, {"matched", 2}, {"ok", false}, {"updated", 1}}},
        {"an empty filter is every active case", {.filter = CaseQueryBody{}, .action = "comment", .comment = "seen"}, 200,
         {{"failed", json::array()}, {"matched", 3}, {"ok", true}, {"updated", 3}}},
        {"a filter of all", {.filter = CaseQueryBody{.status = "all"}, .action = "comment", .comment = "seen"}, 200,
         {{"failed", json::array()}, {"matched", 4}, {"ok", true}, {"updated", 4}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = CasesApi::bulk_update("eve", c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.answer);
    }
    // Two comments on the repeated id, one per comment pass on the others.
    EXPECT_EQ(CasesApi::act("eve", closed, act::Assign{"bo"}).body["error"],
              "the case is resolved: reopen it before assigning");
    // Any further comment, say from the refused list of 501 ids, would push this above 3.
    const auto detail = CasesApi::get(state_, ids[0]);
    EXPECT_EQ(detail.body["case"]["comments"], 3);  // ids with a bad filter, then the empty filter and all
}

// A filter or confirm_all selects at most 500 cases: one more refuses the
// whole action, and no case is changed.
TEST_F(CasesApiTest, ABulkSelectionOfMoreThan500CasesIsRefusedWhole) {
    // The entries sit on both sides of the limit, and the third reaches it by the other way of
    // selecting.
    struct Case {
        const char* what;
        int active;
        bool confirm_all;
        int status;
    } cases[] = {
        {"500 matching", 500, false, 200},
        {"501 matching", 501, false, 422},
        {"501 active, every active case", 501, true, 422},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All three entries use the store from set-up, so each one starts by clearing the cases
        // the previous one left.
        exec("DELETE FROM recon_cases");
        exec(
            fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                        "INSERT INTO recon_cases (name, day, kind, key, created_ms, updated_ms) "
                        "SELECT 'pay', '2026-01-01', 'missing_left', 'k' || i, 1000 - i, 1 FROM n",
                        c.active));
        BulkCaseBody body{.action = "comment", .comment = "x"};
        // Sets exactly one of the two selections, since a request with neither is refused for
        // another reason.
        if (c.confirm_all)
            body.confirm_all = true;
        else
            body.filter = CaseQueryBody{};
        const auto reply = CasesApi::bulk_update("eve", body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // The limit lies above 501, so the page holds every case and the loop below can prove that
        // a refusal changed none of them.
        const auto listed = CasesApi::list(state_, {.limit = 1000});
        for (const auto& item : listed.body["items"])
            ASSERT_EQ(item["comments"], c.status == 200 ? 1 : 0) << item["id"];
        if (c.status == 200) {
            EXPECT_EQ(reply.body["matched"], 500);
            EXPECT_EQ(reply.body["updated"], 500);
        } else {
            EXPECT_EQ(reply.body["error"], "at most 500 cases per bulk action");
        }
    }
}

// A caller who goes away mid-way ends the loop: the case being changed is
// changed, no later one is.
TEST_F(CasesApiTest, ABulkActionStopsWhenItsCallerGoes) {
    struct Case {
        const char* name;
        int gone_after;  // cases changed before the caller goes; -1: never
        std::int64_t updated;
    } cases[] = {{"after the second", 2, 2}, {"never", -1, 5}, {"before the first", 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM recon_cases");
        exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5) "
            "INSERT INTO recon_cases (name, day, kind, key, created_ms, updated_ms) "
            "SELECT 'pay', '2026-01-01', 'missing_left', 'k' || i, 10 - i, 1 FROM n");
        // Counts how often the handler has asked whether the caller is gone. With gone_after 2 the
        // answers are no, no, yes: two cases are changed and three are not started. With 0 the
        // first answer is already yes. With -1 the first condition is false and the counter is
        // never touched.
        int asked = 0;
        const auto reply =
            CasesApi::bulk_update("eve", {.filter = CaseQueryBody{}, .action = "comment", .comment = "x"},
                                  [&] { return c.gone_after >= 0 && asked++ >= c.gone_after; });
        EXPECT_EQ(reply.body["updated"], c.updated);
        EXPECT_EQ(reply.body["matched"], 5);
        // Cases that were not started are reported as failed, so updated and failed together still
        // make up the 5 matched.
        EXPECT_EQ(reply.body["failed"].size(), static_cast<std::size_t>(5 - c.updated));
        EXPECT_EQ(reply.body["ok"], c.updated == 5);
        for (const auto& f : reply.body["failed"]) EXPECT_EQ(f["error"], "not started: the caller went away");
        const auto listed = CasesApi::list(state_, {.limit = 10});
        std::int64_t commented = 0;
        // Adds up the comments actually stored, so the number in the reply is checked against the
        // store and not only against itself.
        for (const auto& item : listed.body["items"]) commented += item["comments"].get<std::int64_t>();
        EXPECT_EQ(commented, c.updated);
    }
}

TEST(CaseActionFromWord, WordsAndFields) {
    // Blanks in the assignee mean nobody, so the action clears the assignment. std::get throws if
    // the variant holds another action, which makes these lines a check of the chosen type too.
    const auto assign = case_action_from_word({.action = "assign", .assignee = "  "}).value();
    EXPECT_EQ(std::get<act::Assign>(assign).assignee, std::nullopt);
    // A missing field becomes an empty string at this stage and is not refused yet. The store
    // turns the empty comment down later with a 422.
    const auto comment = case_action_from_word({.action = "comment"}).value();
    EXPECT_EQ(std::get<act::Comment>(comment).body, "");
    const auto status =
        case_action_from_word({.action = "status", .comment = " c ", .resolution = "matched"}).value();
    EXPECT_EQ(std::get<act::Status>(status).status, "");
    // The comment is passed on with its blanks; the conversion does not trim it.
    EXPECT_EQ(std::get<act::Status>(status).comment, " c ");
    const auto reopen = case_action_from_word({.action = "reopen"});
    ASSERT_FALSE(reopen);
    EXPECT_EQ(reopen.error().body["error"], "action 'reopen' is not assign, comment or status");
}

// Through the served router, over a running engine with its dead letters:
// the roles, the body readers, the actor and the audit details.
class CasesOverHttp : public testing::FlowOverHttp {
protected:
    void SetUp() override {
        reconcile_store_slot().replace(ReconcileStore::in_memory().value());
        FlowOverHttp::SetUp();
        operator_ = token_for("ops-bot", iam::Role::Operator);
        viewer_ = token_for("watcher", iam::Role::Viewer);
    }
    // Releasing here and not in the test body gives the value back even when an ASSERT ends the
    // test early, so it does not mask text in later tests.
    void TearDown() override {
        secrets::release_secret_value("test:cases");
        FlowOverHttp::TearDown();
    }
    struct Reply {
        int status;
        std::string text;
        json body;
    };
    // Parses without exceptions: a body that is not JSON becomes a discarded value, and the status
    // and the raw text can still be checked.
    Reply send(boost::beast::http::verb verb, const std::string& target, std::string body, const std::string& token) {
        const auto r = call(verb, target, std::move(body), token);
        return {static_cast<int>(r.result_int()), r.body(), json::parse(r.body(), nullptr, false)};
    }
    Reply post(const std::string& target, std::string body, const std::string& token) {
        return send(boost::beast::http::verb::post, target, std::move(body), token);
    }
    // Reads go out with the viewer's token, so each successful one also shows that the lower role
    // is enough.
    Reply get(const std::string& target) { return send(boost::beast::http::verb::get, target, {}, viewer_); }
    // Filters by the operator's name as well, so refused attempts by the viewer cannot enter the
    // counts. A failed query fails the test and gives an empty list.
    std::vector<json> audit_rows(const std::string& action) {
        iam::AuditFilter filter;
        filter.action = action;
        filter.actor = "ops-bot";
        auto rows = audit().query(filter);
        EXPECT_TRUE(rows) << rows.error().message;
        return rows ? *rows : std::vector<json>{};
    }
    // The key is joined into the SQL text and must not contain a single quote.
    static std::int64_t add_case(const std::string& key) {
        auto store = reconcile_store_slot().get().value();
        auto held = store->lock().value();
        EXPECT_TRUE(held.db().exec(
            "INSERT INTO recon_cases (name, day, kind, key, created_ms, updated_ms) VALUES ('pay', '2026-01-04', "
            "'missing_left', '" + key + "', 1, 1)"));
        return held.db().last_insert_rowid();
    }
    std::string operator_;
    std::string viewer_;
};

TEST_F(CasesOverHttp, TheDetailShowsTheLinkedLetterAndFourOthersMasked) {
    // From here on replies must show *** in place of this value. TearDown releases it under the
    // same name.
    secrets::hold_secret_value("test:cases", "hunter2-pw");
    std::vector<std::int64_t> letters;
    // Six letters contain the case's key, one more than the five that are considered, so the
    // oldest must not appear.
    for (int i = 0; i < 6; ++i) {
        auto letter = pipeline::store::testing::letter_of("press-INV_7-" + std::to_string(i));
        letter.error = "login hunter2-pw refused";
        letters.push_back(park(letter));
    }
    // Parked last, so it is the newest letter: if the underscore matched any character, it would
    // head the suggestions.
    park(pipeline::store::testing::letter_of("press-INVX7"));  // "_" is no wildcard
    const auto id = add_case("INV_7");
    const std::string case_path = "/api/cases/" + std::to_string(id);
    // The linked letter is among the five newest that match.
    ASSERT_EQ(post(case_path + "/link", fmt::format(R"({{"dead_letter_id":{}}})", letters[4]), operator_).status,
              200);
    const auto r = get(case_path);
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body["dead_letter"]["id"], letters[4]);
    EXPECT_EQ(r.body["dead_letter"]["error"], "login *** refused");
    std::vector<std::int64_t> suggested;
    for (const auto& s : r.body["suggested_dead_letters"]) {
        EXPECT_EQ(s.size(), 6u);
        EXPECT_EQ(s["error"], "login *** refused");
        suggested.push_back(s["id"].get<std::int64_t>());
    }
    // The five newest matches are letters 5, 4, 3, 2 and 1. Letter 4 is already shown as the
    // linked one and is taken out, and letter 0 does not move up to fill the gap.
    EXPECT_EQ(suggested, (std::vector<std::int64_t>{letters[5], letters[3], letters[2], letters[1]}));
    // Searches the raw reply, so the value must not appear in a member that is not checked by name
    // either.
    EXPECT_EQ(r.text.find("hunter2"), std::string::npos);
}

TEST_F(CasesOverHttp, RolesReadersActorAndAudit) {
    const auto id = add_case("K");
    const std::string path = "/api/cases/" + std::to_string(id);
    // A viewer reads but does not act.
    EXPECT_EQ(get("/api/cases").status, 200);
    // One body carries the fields of all four routes, so a 403 comes from the role and not from a
    // missing field.
    for (const std::string route : {"/assign", "/comment", "/status", "/link"})
        EXPECT_EQ(post(path + route, R"({"text":"x","status":"ignored","assignee":"x","trace_id":3})", viewer_).status,
                  403)
            << route;
    EXPECT_EQ(post("/api/cases/bulk", R"({"action":"comment","confirm_all":true,"comment":"x"})", viewer_).status,
              403);

    // The body readers refuse before the store.
    EXPECT_EQ(get("/api/cases/abc").status, 400);
    EXPECT_EQ(get("/api/cases?limit=-1").status, 400);
    EXPECT_EQ(post(path + "/comment", "{}", operator_).status, 422);
    // Ids must be JSON integers: neither a fraction nor digits in a string are converted. Zero is
    // an integer and so gets a message of its own below.
    EXPECT_EQ(post(path + "/link", R"({"trace_id":1.5})", operator_).status, 422);
    EXPECT_EQ(post(path + "/link", R"({"trace_id":"42"})", operator_).status, 422);
    const auto zero = post(path + "/link", R"({"trace_id":0})", operator_);
    EXPECT_EQ(zero.body, (json{{"error", "ids are positive numbers (null clears the link)"}, {"ok", false}}));
    EXPECT_EQ(post(path + "/link", "{}", operator_).body["error"],
              "nothing to link: send dead_letter_id and/or trace_id");

    // The actor is the caller, never a body member.
    const auto commented = post(path + "/comment", R"({"text":" hi ","actor":"mallory","by":"mallory"})", operator_);
    ASSERT_EQ(commented.status, 200) << commented.text;
    EXPECT_EQ(commented.body["case"]["comments"], 1);
    const auto moved = post(path + "/status", R"({"status":"investigating","actor":"mallory","by":"mallory"})", operator_);
    ASSERT_EQ(moved.status, 200) << moved.text;
    // Nobody was assigned before, and moving the case to investigating assigns it to the caller.
    EXPECT_EQ(moved.body["case"]["assignee"], "ops-bot");
    const auto ignored =
        post(path + "/status", R"({"status":"ignored","comment":"dup","resolved_by":"mallory"})", operator_);
    // Ignoring a case records who closed it, just as resolving does, and the name in the body has
    // no effect.
    EXPECT_EQ(ignored.body["case"]["resolved_by"], "ops-bot");
    const auto detail = get(path);
    for (const auto& e : detail.body["events"]) EXPECT_EQ(e["actor"], "ops-bot");
    for (const auto& c : detail.body["comments"]) EXPECT_EQ(c["actor"], "ops-bot");

    // The link keeps what it is not given, and null clears.
    ASSERT_EQ(post(path + "/link", R"({"dead_letter_id":9,"trace_id":42})", operator_).status, 200);
    // Leaving a member out and sending null are different: trace_id is absent and keeps 42, while
    // dead_letter_id is null and is cleared.
    const auto cleared = post(path + "/link", R"({"dead_letter_id":null})", operator_);
    EXPECT_EQ(cleared.body["case"]["dead_letter_id"], nullptr);
    EXPECT_EQ(cleared.body["case"]["trace_id"], 42);

    // The assign and status details are noted; a refused action too.
    EXPECT_EQ(post(path + "/assign", R"({"assignee":"bo"})", operator_).body["error"],
              "the case is ignored: reopen it before assigning");
    // The one assignment by the operator was refused, yet its row names the assignee that was
    // asked for.
    const auto assigns = audit_rows("case.assign");
    ASSERT_EQ(assigns.size(), 1u);
    EXPECT_EQ(assigns[0]["detail"]["assignee"], "bo");
    const auto statuses = audit_rows("case.status");
    ASSERT_EQ(statuses.size(), 2u);
    // A set, so the check does not depend on the order in which the audit query returns the two
    // rows.
    std::set<std::string> moves;
    for (const auto& row : statuses) {
        moves.insert(row["detail"]["status"].get<std::string>());
        // The member has to be there with the value null; a row that left it out would not pass.
        EXPECT_TRUE(row["detail"].contains("resolution"));
        EXPECT_EQ(row["detail"]["resolution"], nullptr);
    }
    EXPECT_EQ(moves, (std::set<std::string>{"ignored", "investigating"}));

    // Bulk: `action` always, the counts only on 200.
    ASSERT_EQ(post("/api/cases/bulk", R"({"action":"comment","comment":"x"})", operator_).status, 422);
    // The id is given explicitly because the case is ignored by now and confirm_all would not
    // select it. Comments are still accepted on it.
    const auto bulk = post("/api/cases/bulk", fmt::format(R"({{"action":"comment","comment":"x","ids":[{}]}})", id),
                           operator_);
    ASSERT_EQ(bulk.status, 200) << bulk.text;
    const auto bulks = audit_rows("case.bulk");
    ASSERT_EQ(bulks.size(), 2u);
    json refused, done;
    // Tells the two rows apart by content and not by position: only the accepted call has noted
    // `matched`. The conditional picks the variable that is assigned to.
    for (const auto& row : bulks) (row["detail"].contains("matched") ? done : refused) = row["detail"];
    EXPECT_EQ(refused["action"], "comment");
    EXPECT_FALSE(refused.contains("updated"));
    EXPECT_EQ(done["action"], "comment");
    EXPECT_EQ(done["matched"], 1);
    EXPECT_EQ(done["updated"], 1);
}

}  // namespace
}  // namespace kelm::api::routes::cases_test

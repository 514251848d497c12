/*
 * Checks what CaseStore reads back from an in-memory store: filters, sort orders, page limits,
 * ageing figures, frozen ages and the detail of one case. Rows go in as raw SQL, through add() for
 * a seeded case or exec() for free statements, so a test can store an odd status or unreadable
 * JSON. Reads go through cases_, often by way of keys() and ageing(), which report a failed query
 * as a test failure. The clock stands still at kAsOf, so ages come out exact. Several tests count
 * on ids that start at 1 and follow insertion order, so reordering their add() calls changes the
 * results.
 */
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flow/reconcile_store/case_store.hpp"

namespace kelm::pipeline::reconcile_store {
namespace {

using nlohmann::json;

constexpr std::int64_t kAsOf = 1'767'600'000'000;  // 2026-01-05T08:00:00Z
constexpr std::int64_t kAnHour = 3'600'000;
constexpr std::int64_t kADay = 24 * kAnHour;

// Defaults give an open, unassigned case created at the fixed now, so a test names just the
// columns it is about. Designated initialisers must follow declaration order; moving a field here
// breaks the seeds below.
struct CaseRowSeed {
    std::string key;
    std::string status = "open";
    std::int64_t created_ms = kAsOf;
    // Millionths of a unit: 1'500'000 reads back as 1.5.
    std::int64_t amount_micro = 0;
    std::string name = "recon";
    std::string day = "2026-01-04";
    std::string kind = "missing_left";
    std::optional<std::string> assignee;
    std::optional<std::string> reference;
    std::optional<std::int64_t> resolved_ms;
    // Stored as given, without a JSON round trip, so a test controls the exact bytes the ledger
    // filter searches.
    std::string sides_json = "[]";
};

// GoogleTest builds a new fixture for each test, so rows never carry over from one test to the
// next.
class CaseQueriesTest : public ::testing::Test {
protected:
    // The statement is declared after the store handle and so is destroyed before it; both are
    // gone on return, before a query through cases_ needs the store.
    void add(const CaseRowSeed& r) {
        auto held = store_->lock().value();
        auto insert = held.db()
                          .prepare(
                              "INSERT INTO recon_cases (name, day, kind, key, status, assignee, amount_micro, "
                              "reference, sides_json, created_ms, updated_ms, resolved_ms) VALUES "
                              "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10, ?11)")
                          .value();
        // An empty optional ends up as SQL NULL, which the "unassigned" filter relies on.
        // Parameter 10 fills both created_ms and updated_ms.
        insert.bind(1, r.name).bind(2, r.day).bind(3, r.kind).bind(4, r.key).bind(5, r.status).bind(6, r.assignee);
        insert.bind(7, r.amount_micro).bind(8, r.reference).bind(9, r.sides_json).bind(10, r.created_ms);
        insert.bind(11, r.resolved_ms);
        // A fatal assertion leaves this helper, not the calling test, which runs on with the row
        // absent.
        ASSERT_TRUE(insert.run());
    }
    void exec(const std::string& sql) {
        auto held = store_->lock().value();
        ASSERT_TRUE(held.db().exec(sql));
    }
    // Keys come back in query order, so comparing the vectors checks both the match and the sort.
    std::vector<std::string> keys(const CaseFilter& f, CaseSort sort = CaseSort::oldest, std::uint64_t limit = 100) {
        auto listed = cases_.list(f, sort, limit, 0);
        EXPECT_TRUE(listed) << listed.error().chain();
        std::vector<std::string> out;
        // A failed query yields an empty list here; the expectation above still fails the test,
        // even where no keys are expected.
        for (const auto& c : listed.value_or(std::vector<ReconCase>{})) out.push_back(c.key);
        return out;
    }
    json ageing(const CaseFilter& f = {}) {
        auto summary = cases_.ageing_summary(f);
        EXPECT_TRUE(summary) << summary.error().chain();
        return summary.value_or(json());
    }

    // Must stay declared before cases_, whose initialiser dereferences it.
    std::shared_ptr<ReconcileStore> store_ = ReconcileStore::in_memory().value();
    // The injected clock returns a constant, so expected ages do not depend on when the test runs.
    CaseStore cases_{*store_, [] { return kAsOf; }};
};

TEST_F(CaseQueriesTest, TheEmptyFilterListsEveryCaseActiveOldestFirst) {
    EXPECT_EQ(CaseFilter{}.to_sql(kAsOf).where, "");
    add({.key = "resolved-old", .status = "resolved", .created_ms = kAsOf - 9 * kADay});
    add({.key = "open-new", .created_ms = kAsOf - kADay});
    add({.key = "inv-old", .status = "investigating", .created_ms = kAsOf - 5 * kADay});
    add({.key = "ignored-new", .status = "ignored", .created_ms = kAsOf - 2 * kADay});
    // Active cases come first whatever their age: the 5-day-old investigating case precedes the
    // 9-day-old resolved one.
    EXPECT_EQ(keys({}), (std::vector<std::string>{"inv-old", "open-new", "resolved-old", "ignored-new"}));
    EXPECT_EQ(keys({}, CaseSort::newest),
              (std::vector<std::string>{"open-new", "ignored-new", "inv-old", "resolved-old"}));
    // Derives new sort values from ids 1 to 4: amounts 1, 0, 1, 0; days ending 04, 03, 02, 01;
    // update times 4, 6, 6, 4. The repeated amounts and times make the id tie-breaks visible.
    exec("UPDATE recon_cases SET amount_micro = id % 2, day = '2026-01-0' || (5 - id), updated_ms = id * (5 - id)");
    // Ids 1 and 3 tie on amount 1, then 2 and 4 on 0; the lower id wins a tie.
    EXPECT_EQ(keys({}, CaseSort::amount),
              (std::vector<std::string>{"resolved-old", "inv-old", "open-new", "ignored-new"}));
    EXPECT_EQ(keys({}, CaseSort::day),
              (std::vector<std::string>{"resolved-old", "open-new", "inv-old", "ignored-new"}));
    // Ties on update time go the other way, to the higher id: 3 before 2, then 4 before 1.
    EXPECT_EQ(keys({}, CaseSort::updated),
              (std::vector<std::string>{"inv-old", "open-new", "ignored-new", "resolved-old"}));
    // Unknown words add nothing; known ones keep their order.
    EXPECT_EQ(CaseFilter{.status = {"active"}}.to_sql(kAsOf).where, "");
    // "bogus" gets neither a placeholder nor a parameter, so the two counts stay equal.
    const auto some = CaseFilter{.status = {"resolved", "bogus", "ignored"}}.to_sql(kAsOf);
    EXPECT_EQ(some.where, " WHERE status IN (?, ?)");
    EXPECT_EQ(some.params, (std::vector<SqlParam>{"resolved", "ignored"}));
    EXPECT_EQ(keys({.status = {"resolved", "ignored"}}), (std::vector<std::string>{"resolved-old", "ignored-new"}));
}

TEST_F(CaseQueriesTest, FiltersMatchWhatTheySay) {
    add({.key = "100%_done", .amount_micro = 5'000'000, .assignee = "ann"});
    add({.key = "100x-done", .amount_micro = 15'000'000, .reference = "fix 50%"});
    // Three days older than the other rows, so it leads every expected list it appears in; the
    // others tie on creation time and fall back to id order.
    add({.key = "a\\b", .created_ms = kAsOf - 3 * kADay, .day = "2026-01-02", .kind = "amount_mismatch"});
    add({.key = "other", .name = "pay", .day = "2026-01-06"});
    // `what` is printed when a row of the table fails, since the filter itself would not say which
    // one it was.
    struct Case {
        std::string what;
        CaseFilter filter;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {"unassigned", {.assignee = "unassigned"}, {"a\\b", "100x-done", "other"}},
        {"an assignee", {.assignee = "ann"}, {"100%_done"}},
        {"% and _ are literal", {.q = " %_ "}, {"100%_done"}},
        {"% in the reference", {.q = "50%"}, {"100x-done"}},
        {"a backslash", {.q = "\\"}, {"a\\b"}},
        {"letters without case", {.q = "DONE"}, {"100%_done", "100x-done"}},
        {"a blank q is none", {.q = "  "}, {"a\\b", "100%_done", "100x-done", "other"}},
        {"amount bounds are inclusive", {.min_amount = 5.0, .max_amount = 5.0}, {"100%_done"}},
        {"kind", {.kind = "amount_mismatch"}, {"a\\b"}},
        {"day range", {.from = "2026-01-03", .to = "2026-01-05"}, {"100%_done", "100x-done"}},
        {"one day", {.day = "2026-01-06"}, {"other"}},
        {"opened at least two days ago", {.min_age_days = 2.0}, {"a\\b"}},
        {"ids", {.ids = std::vector<std::int64_t>{4, 1}}, {"100%_done", "other"}},
        {"no ids is no case", {.ids = std::vector<std::int64_t>{}}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(keys(c.filter), c.keys) << c.what;
    // An empty id list must also bring the total to 0, not just leave the page empty.
    auto page = cases_.list_with_total({.ids = std::vector<std::int64_t>{}}, CaseSort::oldest, 10, 0);
    ASSERT_TRUE(page) << page.error().chain();
    EXPECT_EQ(page->total, 0);
    EXPECT_TRUE(page->cases.empty());
}

TEST_F(CaseQueriesTest, ALedgerMatchesTheNameOrASideButNotAPrefix) {
    // Takes the ledger name already JSON-escaped and writes compact JSON, with no space after the
    // colon, as the filter's search text has none either.
    const auto side = [](const std::string& escaped_ledger) {
        return R"([{"ledger":")" + escaped_ledger + R"(","side":"s","label":"s"}])";
    };
    add({.key = "by-name", .name = "pay"});
    add({.key = "by-side", .name = "other", .sides_json = side("pay")});
    // Holds "pay" as a prefix both in its name and in its side; the closing quote in the search
    // text keeps it out.
    add({.key = "prefix", .name = "payments", .sides_json = side("payments")});
    // The raw string stores a backslash before the quote, so the filter value a"b must be escaped
    // the same way to be found.
    add({.key = "quoted", .name = "x", .sides_json = side(R"(a\"b)")});
    add({.key = "backslashed", .name = "y", .sides_json = side(R"(c\\d)")});
    add({.key = "upper-side", .name = "z", .sides_json = side("Pay")});
    add({.key = "percent", .name = "w", .sides_json = side("p%y")});
    EXPECT_EQ(keys({.ledger = "pay"}), (std::vector<std::string>{"by-name", "by-side"}));
    // Ledgers whose names differ in letter case are two ledgers.
    EXPECT_EQ(keys({.ledger = "Pay"}), std::vector<std::string>{"upper-side"});
    EXPECT_EQ(keys({.ledger = "p%y"}), std::vector<std::string>{"percent"});
    // As a LIKE pattern, p_y would match both "pay" and "p%y"; here it must match nothing.
    EXPECT_TRUE(keys({.ledger = "p_y"}).empty());
    EXPECT_EQ(keys({.ledger = "a\"b"}), std::vector<std::string>{"quoted"});
    EXPECT_EQ(keys({.ledger = "c\\d"}), std::vector<std::string>{"backslashed"});
}

TEST_F(CaseQueriesTest, PagesHoldOneToFiveThousandCases) {
    // Makes 5001 cases, one more than a page may hold. The status is left to the column's default,
    // which the counts below show to be "open".
    exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5001) "
        "INSERT INTO recon_cases (name, day, kind, key, created_ms, updated_ms) "
        "SELECT 'r', '2026-01-01', 'missing_left', 'k' || i, i, i FROM n");
    // A limit of 0 is raised to 1 rather than giving an empty page.
    EXPECT_EQ(keys({}, CaseSort::oldest, 0), std::vector<std::string>{"k1"});
    EXPECT_EQ(keys({}, CaseSort::oldest, 100'000).size(), 5000u);
    // Offset 1 skips k5001, so the page holds k5000 and k4999, while the total still covers all
    // 5001 matches.
    auto page = cases_.list_with_total({}, CaseSort::newest, 2, 1);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->total, 5001);
    ASSERT_EQ(page->cases.size(), 2u);
    EXPECT_EQ(page->cases[0].key, "k5000");
    EXPECT_EQ(page->counts, (CaseStatusCounts{{"open", 5001}, {"investigating", 0}, {"resolved", 0}, {"ignored", 0}}));
}

TEST_F(CaseQueriesTest, AgeingBucketsAndTheFiltersStatusCounts) {
    // With no cases, each bucket and known status still appears with 0. The dumped text is stable
    // because nlohmann::json sorts object keys.
    const json empty = ageing();
    EXPECT_EQ(empty.dump(),
              R"({"active":0,"ageing":[{"bucket":"0-1 days","count":0},{"bucket":"2-3 days","count":0},)"
              R"({"bucket":"4-7 days","count":0},{"bucket":"8-30 days","count":0},)"
              R"({"bucket":"over 30 days","count":0}],"amount_at_stake":0.0,"by_ledger":[],)"
              R"("counts":{"ignored":0,"investigating":0,"open":0,"resolved":0},"oldest_days":0.0,"unassigned":0})");

    // 47 hours is about 1.96 days. It belongs in "0-1 days", although the age shown on a case
    // would round to 2.0, so buckets must not use the rounded age.
    add({.key = "47h", .created_ms = kAsOf - 47 * kAnHour, .amount_micro = 1'500'000, .name = "b"});
    add({.key = "2d", .status = "investigating", .created_ms = kAsOf - 2 * kADay, .name = "b", .assignee = "ann"});
    add({.key = "31d", .created_ms = kAsOf - 31 * kADay, .amount_micro = 2'000'000, .name = "a"});
    // Created an hour after now; it counts as age zero, in the first bucket.
    add({.key = "future", .created_ms = kAsOf + kAnHour, .name = "a"});
    add({.key = "done", .status = "resolved", .created_ms = kAsOf - 40 * kADay, .amount_micro = 9'000'000});
    // Not one of the four known status words, so it shows in the counts but is not active.
    add({.key = "odd", .status = "waiting"});
    // Asking for resolved cases leaves the active figures unchanged: they still cover the open and
    // investigating ones.
    const json summary = ageing({.status = {"resolved"}});
    EXPECT_EQ(summary["active"], 4);
    EXPECT_EQ(summary["ageing"].dump(),
              R"([{"bucket":"0-1 days","count":2},{"bucket":"2-3 days","count":1},{"bucket":"4-7 days","count":0},)"
              R"({"bucket":"8-30 days","count":0},{"bucket":"over 30 days","count":1}])");
    // 1.5 + 2.0 from the active cases; the 9.0 of the resolved one is left out.
    EXPECT_EQ(summary["amount_at_stake"], 3.5);
    EXPECT_EQ(summary["by_ledger"].dump(), R"([{"amount":2.0,"investigating":0,"ledger":"a","open":2},)"
                                           R"({"amount":1.5,"investigating":1,"ledger":"b","open":1}])");
    // The status list does not narrow the counts, and a stored word of
    // another kind shows too.
    EXPECT_EQ(summary["counts"].dump(), R"({"ignored":0,"investigating":1,"open":3,"resolved":1,"waiting":1})");
    // The 40-day-old case is resolved, so the 31-day-old one is the oldest.
    EXPECT_EQ(summary["oldest_days"], 31.0);
    // Counts active cases without an assignee: "47h", "31d" and "future". "done" and "odd" have
    // none either but are not active.
    EXPECT_EQ(summary["unassigned"], 3);
    // Other filters still apply.
    EXPECT_EQ(ageing({.ledger = "b"})["active"], 2);
}

TEST_F(CaseQueriesTest, AmountsAtStakeSaturateInsteadOfOverflowing) {
    // One such amount fits in 64 bits, where the maximum is about 9.22e18; the sum of two,
    // 1.84e19, does not.
    const std::int64_t big = 9'200'000'000'000'000'000;
    add({.key = "one", .amount_micro = big});
    add({.key = "two", .amount_micro = big});
    const json summary = ageing();
    const double saturated = static_cast<double>(std::numeric_limits<std::int64_t>::max()) / 1e6;
    EXPECT_EQ(summary["amount_at_stake"], saturated);
    // Both cases share the default name, so the group's sum hits the same ceiling as the overall
    // one.
    EXPECT_EQ(summary["by_ledger"][0]["amount"], saturated);
}

TEST_F(CaseQueriesTest, AgeIsFrozenWhenResolved) {
    // Created 20 days ago and resolved 3.04 days later, so the age stays at 3.04 days, shown as
    // 3.0, instead of growing to 20.
    add({.key = "resolved",
         .status = "resolved",
         .created_ms = kAsOf - 20 * kADay,
         .resolved_ms = kAsOf - 20 * kADay + static_cast<std::int64_t>(3.04 * kADay)});
    add({.key = "fresh", .created_ms = kAsOf - kAnHour});
    add({.key = "half", .created_ms = kAsOf - 36 * kAnHour});
    auto listed = cases_.list({}, CaseSort::newest, 10, 0);
    ASSERT_TRUE(listed) << listed.error().chain();
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0].key, "fresh");
    // One hour is about 0.04 days, which rounds to 0.0.
    EXPECT_EQ((*listed)[0].age_days, 0.0);
    EXPECT_EQ((*listed)[1].age_days, 1.5);
    EXPECT_EQ((*listed)[2].age_days, 3.0);
    EXPECT_EQ((*listed)[2].resolved_at, "2025-12-19T08:57:36Z");
}

TEST_F(CaseQueriesTest, DetailWithCommentsEventsAndSideEntries) {
    // An unknown id is a successful read with no case in it, not an error.
    EXPECT_EQ(cases_.get_detail(1).value(), std::nullopt);
    // Covers both stored forms of a side: an object with named members and a three-element array.
    add({.key = "K1", .sides_json = R"([{"ledger":"pay","side":"doku","label":"Doku"},["pay","bank","Bank"]])"});
    // The comment on case 2 and the entry with key K2 must stay out of the results. Event times
    // 1999 and 2000 ms show that fractions of a second are cut off, not rounded.
    exec(
        "INSERT INTO recon_case_comments (case_id, at_ms, actor, body) VALUES (1, 0, 'ann', 'looking'), "
        "(2, 0, 'bob', 'elsewhere'); "
        "INSERT INTO recon_case_events (case_id, at_ms, actor, action, detail) VALUES "
        "(1, 1999, 'system', 'created', '{\"kind\":\"missing_left\"}'), (1, 2000, 'ann', 'noted', 'not json'); "
        "INSERT INTO ledger_entries (ledger, side, key, day, amount_micro, ref, seen, first_ms, last_ms) VALUES "
        "('pay', 'doku', 'K1', '2026-01-04', 2500000, 'r', 2, 0, 1000), "
        "('pay', 'doku', 'K2', '2026-01-04', 1, NULL, 1, 0, 0)");
    auto detail = cases_.get_detail(1);
    ASSERT_TRUE(detail) << detail.error().chain();
    ASSERT_TRUE(*detail);
    const auto& c = (*detail)->recon_case;
    EXPECT_EQ(c.comments, 1);
    EXPECT_EQ(c.created_at, "2026-01-05T08:00:00Z");
    EXPECT_EQ(c.sides, (std::vector<reconcile::CaseSide>{{"pay", "doku", "Doku"}, {"pay", "bank", "Bank"}}));
    EXPECT_EQ((*detail)->comments, (std::vector<CaseComment>{{1, "1970-01-01T00:00:00Z", "ann", "looking"}}));
    // Detail text that is not JSON reads as null, and the event itself is kept.
    EXPECT_EQ((*detail)->events,
              (std::vector<CaseEvent>{{1, "1970-01-01T00:00:01Z", "system", "created", json{{"kind", "missing_left"}}},
                                      {2, "1970-01-01T00:00:02Z", "ann", "noted", nullptr}}));
    // A side without entries is still listed, with an empty array.
    EXPECT_EQ(cases_.side_entries(c.key, c.sides).dump(),
              R"([{"entries":[{"amount":2.5,"day":"2026-01-04","first_seen":"1970-01-01T00:00:00Z","key":"K1",)"
              R"("last_seen":"1970-01-01T00:00:01Z","ledger":"pay","reference":"r","seen":2,"side":"doku"}],)"
              R"("label":"Doku","ledger":"pay","side":"doku"},)"
              R"({"entries":[],"label":"Bank","ledger":"pay","side":"bank"}])");
    // Stored sides that do not read give none; the case is still read.
    exec("UPDATE recon_cases SET sides_json = 'oops'");
    EXPECT_TRUE(cases_.get_detail(1).value()->recon_case.sides.empty());
    // A column of the wrong type fails the read.
    exec("UPDATE recon_cases SET seen = 'many'");
    // SQLite keeps text that is not a number as text even in an integer column, so the column type
    // check is what rejects this row.
    EXPECT_FALSE(cases_.get_detail(1));
}

}  // namespace
}  // namespace kelm::pipeline::reconcile_store

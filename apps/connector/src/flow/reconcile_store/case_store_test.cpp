/*
 * Runs the case upsert against an in-memory store and compares the rows it leaves, each flattened
 * by SQL into one line of text. Small builders supply the starting state as SQL and the report as
 * a struct, and a fixed clock makes the written times predictable. A table of reports covers
 * creating, refreshing, reopening and clearing; further tests cover the history events, the
 * rollback after a failure and a transaction that cannot begin. The last test covers the length
 * rule for free text and needs no store.
 */
#include "flow/reconcile_store/case_store.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelm::pipeline::reconcile_store {
namespace {

using reconcile::CaseSide;
using reconcile::Exception;
using K = reconcile::ExceptionKind;

constexpr std::int64_t kNow = 1'767'600'000'000;  // 2026-01-05T08:00:00Z

// Runs a query and collects its first column. It takes the store's lock itself, so the tests close
// the scope of their own hold before calling it. A failed lock or prepare throws from value() and
// fails the test.
std::vector<std::string> lines(ReconcileStore& store, const std::string& sql) {
    auto held = store.lock().value();
    auto s = held.db().prepare(sql).value();
    std::vector<std::string> out;
    while (s.step().value_or(false)) out.push_back(s.text(0));
    return out;
}

// Every case, in id order, as one line of what the upsert decides.
std::vector<std::string> case_lines(ReconcileStore& store) {
    // In SQLite, joining text with NULL gives NULL for the whole line, so each column that may be
    // NULL is replaced by '-'. A line thus also tells a missing amount from a zero one. The two
    // numbers after report= are the first and the last report of the case.
    return lines(store,
                 "SELECT kind || ' ' || key || ' ' || status || ' ' || IFNULL(resolution, '-') || ' seen=' || seen || "
                 "' report=' || report_id || '/' || last_report_id || ' amounts=' || IFNULL(left_micro, '-') || ',' || "
                 "IFNULL(right_micro, '-') || ',' || IFNULL(diff_micro, '-') || ' stake=' || amount_micro || ' ' || "
                 "sides_json || ' by=' || IFNULL(resolved_by, '-') || ' resolved=' || IFNULL(resolved_ms, '-') || "
                 "' updated=' || updated_ms FROM recon_cases ORDER BY id");
}

// The time of an event is left out, because insert_case_event takes it from the system clock and
// not from kNow.
std::vector<std::string> event_lines(ReconcileStore& store) {
    return lines(store,
                 "SELECT case_id || ' ' || actor || ' ' || action || ' ' || detail FROM recon_case_events "
                 "ORDER BY id");
}

// Builds only the struct and writes no report row. That is enough for the upsert, which looks at
// the stored reports only to find a newer one; tests that need one add it with stored_report_row.
reconcile::ReconcileReport stored_report(std::int64_t id, std::vector<Exception> exceptions, bool truncated = false) {
    reconcile::ReconcileReport r;
    r.id = id;
    r.name = "doku-vs-netsuite";
    r.day = "2026-01-04";
    r.exceptions = std::move(exceptions);
    r.truncated = truncated;
    return r;
}

// A case stored earlier (by report 1, time 1000), in the given state.
std::string stored_case(const std::string& kind, const std::string& key, const std::string& status,
                        const std::string& resolution = "NULL", const std::string& day = "2026-01-04",
                        const std::string& sides = "[{\"ledger\":\"pay\",\"side\":\"old\",\"label\":\"old\"}]") {
    // The resolution goes in as raw SQL, so a caller passes NULL or a word in its own quotes.
    // Amounts and seen are left to the table's defaults, which read back as absent amounts,
    // stake=0 and seen=1. A resolved case gets the time 900 and the name 'ann', so a test can see
    // whether the upsert left them alone.
    return "INSERT INTO recon_cases (name, day, kind, key, status, resolution, report_id, last_report_id, sides_json, "
           "created_ms, updated_ms, resolved_ms, resolved_by) VALUES ('doku-vs-netsuite', '" +
           day + "', '" + kind + "', '" + key + "', '" + status + "', " + resolution + ", 1, 1, '" + sides +
           "', 1000, 1000, " + (status == "resolved" ? "900, 'ann'" : "NULL, NULL") + ");";
}

// A report row stored under `id` for the name and day the cases use.
std::string stored_report_row(std::int64_t id, const std::string& day = "2026-01-04") {
    // The newer-report check looks only at id, name and day; the other values are fillers.
    return "INSERT INTO reconcile_reports (id, name, day, created_at, ok, tolerance_micro, left_label, right_label, "
           "left_count, right_count, left_total, right_total, matched, missing_left, missing_right, amount_mismatch, "
           "truncated, exceptions_json) VALUES (" +
           std::to_string(id) + ", 'doku-vs-netsuite', '" + day +
           "', 't', 0, 0, 'l', 'r', 0, 0, 0, 0, 0, 0, 0, 0, 0, '[]');";
}

// These differ from the stored side "old", so an expected line shows whether the refresh replaced
// the sides or kept them.
const std::vector<CaseSide> kSides = {{"pay", "doku", "doku"}, {"pay", "netsuite", "netsuite"}};
// Written out by hand to pin the key order ledger, side, label as well as the compact form.
const std::string kSidesJson =
    R"([{"ledger":"pay","side":"doku","label":"doku"},{"ledger":"pay","side":"netsuite","label":"netsuite"}])";
const std::string kOldSides = R"([{"ledger":"pay","side":"old","label":"old"}])";

TEST(CaseStoreUpsert, WhatEachReportDoesToTheStoredCases) {
    // One row is one upsert on a fresh store: the SQL that prepares it, the arguments, then the
    // counts and all the case lines expected after it.
    struct Case {
        std::string what;
        std::string stored;  // SQL run first
        reconcile::ReconcileReport report;
        std::vector<CaseSide> sides;
        bool auto_clear;
        // Counters that a row does not name are 0, so a row also asserts what must not happen:
        // {.created = 3} means nothing was refreshed, reopened or cleared.
        CaseUpsertCounts counts;
        // In id order, so the cases from the prepared SQL come first, in the order they were
        // inserted, and those created by the upsert follow in report order.
        std::vector<std::string> cases;
    };
    // Ends the line of a case the upsert wrote to. A case it left alone still ends in
    // updated=1000, the time stored_case gives it.
    const std::string t = " updated=" + std::to_string(kNow);
    // Ends the line of a case that was written and is not resolved now.
    const std::string open_new = " resolved=-" + t;
    // The row with the older report shows the newer-report rules together. Report 2 runs while
    // report 3 is stored for the same day. N was last seen by report 3 and keeps its 5000000; K
    // was last seen by report 1 and is refreshed; X is resolved and stays so, though 'matched'
    // would otherwise reopen. F has no case yet and still gets one, so the counts are one created
    // and one refreshed. Report 4 belongs to another day and plays no part.
    const Case cases[] = {
        {"a first report opens a case per exception",
         "",
         stored_report(2, {{K::missing_left, "D", {}, 70.0, {}},
                           {K::missing_right, "B", 200.0, {}, {}},
                           {K::amount_mismatch, "C", 300.0, 250.0, -50.0}}),
         kSides,
         true,
         {.created = 3},
         {"missing_left D open - seen=1 report=2/2 amounts=-,70000000,- stake=70000000 " + kSidesJson + " by=-" +
              open_new,
          "missing_right B open - seen=1 report=2/2 amounts=200000000,-,- stake=200000000 " + kSidesJson + " by=-" +
              open_new,
          "amount_mismatch C open - seen=1 report=2/2 amounts=300000000,250000000,-50000000 stake=50000000 " +
              kSidesJson + " by=-" + open_new}},
        {"the difference is the stake over the left amount; a lone right amount counts as positive",
         "",
         stored_report(2, {{K::amount_mismatch, "M", 100.0, 90.0, -10.0},
                           {K::missing_left, "R", {}, -12.5, {}},
                           {K::missing_left, "N", {}, {}, {}}}),
         {},
         false,
         {.created = 3},
         {"amount_mismatch M open - seen=1 report=2/2 amounts=100000000,90000000,-10000000 stake=10000000 [] by=-" +
              open_new,
          "missing_left R open - seen=1 report=2/2 amounts=-,-12500000,- stake=12500000 [] by=-" + open_new,
          "missing_left N open - seen=1 report=2/2 amounts=-,-,- stake=0 [] by=-" + open_new}},
        {"listed again: refreshed in any state, reopened only when resolved as matched or corrected",
         stored_case("missing_left", "O", "open") + stored_case("missing_left", "I", "investigating") +
             stored_case("missing_left", "M", "resolved", "'matched'") +
             stored_case("missing_left", "C", "resolved", "'corrected'") +
             stored_case("missing_left", "W", "resolved", "'written_off'") +
             stored_case("missing_left", "G", "ignored"),
         stored_report(2, {{K::missing_left, "O", {}, 1.0, {}},
                           {K::missing_left, "I", {}, 1.0, {}},
                           {K::missing_left, "M", {}, 1.0, {}},
                           {K::missing_left, "C", {}, 1.0, {}},
                           {K::missing_left, "W", {}, 1.0, {}},
                           {K::missing_left, "G", {}, 1.0, {}}}),
         kSides,
         true,
         {.refreshed = 4, .reopened = 2},
         {"missing_left O open - seen=2 report=1/2 amounts=-,1000000,- stake=1000000 " + kSidesJson + " by=-" +
              open_new,
          "missing_left I investigating - seen=2 report=1/2 amounts=-,1000000,- stake=1000000 " + kSidesJson + " by=-" +
              open_new,
          "missing_left M open - seen=2 report=1/2 amounts=-,1000000,- stake=1000000 " + kSidesJson + " by=-" +
              open_new,
          "missing_left C open - seen=2 report=1/2 amounts=-,1000000,- stake=1000000 " + kSidesJson + " by=-" +
              open_new,
          "missing_left W resolved written_off seen=2 report=1/2 amounts=-,1000000,- stake=1000000 " + kSidesJson +
              " by=ann resolved=900" + t,
          "missing_left G ignored - seen=2 report=1/2 amounts=-,1000000,- stake=1000000 " + kSidesJson + " by=-" +
              open_new}},
        {"a complete re-run clears what it no longer lists, of its name and day only",
         stored_case("missing_left", "O", "open") + stored_case("missing_left", "I", "investigating") +
             stored_case("missing_left", "W", "resolved", "'written_off'") +
             stored_case("missing_left", "X", "open", "NULL", "2026-01-03") + stored_case("missing_left", "K", "open"),
         stored_report(2, {{K::missing_left, "K", {}, 1.0, {}}}),
         {},
         true,
         {.refreshed = 1, .cleared = 2},
         {"missing_left O resolved matched seen=1 report=1/1 amounts=-,-,- stake=0 " + kOldSides +
              " by=system resolved=" + std::to_string(kNow) + t,
          "missing_left I resolved matched seen=1 report=1/1 amounts=-,-,- stake=0 " + kOldSides +
              " by=system resolved=" + std::to_string(kNow) + t,
          "missing_left W resolved written_off seen=1 report=1/1 amounts=-,-,- stake=0 " + kOldSides +
              " by=ann resolved=900 updated=1000",
          "missing_left X open - seen=1 report=1/1 amounts=-,-,- stake=0 " + kOldSides +
              " by=- resolved=- updated=1000",
          // Listed without sides: the stored sides stay.
          "missing_left K open - seen=2 report=1/2 amounts=-,1000000,- stake=1000000 " + kOldSides + " by=-" +
              open_new}},
        {"an older report opened again after a newer one leaves what that one set",
         stored_report_row(2) + stored_report_row(3) + stored_report_row(4, "2026-01-03") +
             stored_case("missing_left", "N", "open") + stored_case("missing_left", "K", "open") +
             stored_case("missing_left", "X", "resolved", "'matched'") +
             "UPDATE recon_cases SET last_report_id = 3, right_micro = 5000000 WHERE key = 'N';",
         stored_report(2, {{K::missing_left, "K", {}, 1.0, {}},
                           {K::missing_left, "N", {}, 2.0, {}},
                           {K::missing_left, "X", {}, 3.0, {}},
                           {K::missing_left, "F", {}, 4.0, {}}}),
         {},
         true,
         {.created = 1, .refreshed = 1},
         {"missing_left N open - seen=1 report=1/3 amounts=-,5000000,- stake=0 " + kOldSides +
              " by=- resolved=- updated=1000",
          "missing_left K open - seen=2 report=1/2 amounts=-,1000000,- stake=1000000 " + kOldSides + " by=-" + open_new,
          "missing_left X resolved matched seen=1 report=1/1 amounts=-,-,- stake=0 " + kOldSides +
              " by=ann resolved=900 updated=1000",
          "missing_left F open - seen=1 report=2/2 amounts=-,4000000,- stake=4000000 [] by=-" + open_new}},
        {"a newer report of another day does not hold an older one back",
         stored_report_row(2) + stored_report_row(3, "2026-01-03") + stored_case("missing_left", "O", "open"),
         stored_report(2, {}),
         {},
         true,
         {.cleared = 1},
         {"missing_left O resolved matched seen=1 report=1/1 amounts=-,-,- stake=0 " + kOldSides +
          " by=system resolved=" + std::to_string(kNow) + t}},
        {"a truncated re-run clears nothing",
         stored_case("missing_left", "O", "open"),
         stored_report(2, {}, true),
         {},
         true,
         {},
         {"missing_left O open - seen=1 report=1/1 amounts=-,-,- stake=0 " + kOldSides +
          " by=- resolved=- updated=1000"}},
        {"without auto_clear nothing is cleared",
         stored_case("missing_left", "I", "investigating"),
         stored_report(2, {}),
         {},
         false,
         {},
         {"missing_left I investigating - seen=1 report=1/1 amounts=-,-,- stake=0 " + kOldSides +
          " by=- resolved=- updated=1000"}},
        {"an empty complete report clears every active case of its day",
         stored_case("missing_left", "O", "open") + stored_case("amount_mismatch", "O", "investigating"),
         stored_report(2, {}),
         {},
         true,
         {.cleared = 2},
         {"missing_left O resolved matched seen=1 report=1/1 amounts=-,-,- stake=0 " + kOldSides +
              " by=system resolved=" + std::to_string(kNow) + t,
          "amount_mismatch O resolved matched seen=1 report=1/1 amounts=-,-,- stake=0 " + kOldSides +
              " by=system resolved=" + std::to_string(kNow) + t}},
        {"an exception listed twice opens one case and refreshes it",
         "",
         stored_report(2, {{K::missing_left, "D", {}, 1.0, {}}, {K::missing_left, "D", {}, 2.0, {}}}),
         {},
         true,
         {.created = 1, .refreshed = 1},
         {"missing_left D open - seen=2 report=2/2 amounts=-,2000000,- stake=2000000 [] by=-" + open_new}},
        {"the same key under another kind is another case",
         stored_case("missing_left", "K", "open"),
         stored_report(2, {{K::missing_right, "K", 1.0, {}, {}}}),
         {},
         true,
         {.created = 1, .cleared = 1},
         {"missing_left K resolved matched seen=1 report=1/1 amounts=-,-,- stake=0 " + kOldSides +
              " by=system resolved=" + std::to_string(kNow) + t,
          "missing_right K open - seen=1 report=2/2 amounts=1000000,-,- stake=1000000 [] by=-" + open_new}},
    };
    for (const auto& c : cases) {
        // Adds the row's description to any failure below, which would otherwise not tell which
        // row it came from.
        SCOPED_TRACE(c.what);
        // A new store for each row, so ids start again and no row depends on another.
        auto store = ReconcileStore::in_memory().value();
        // The inner scope gives the lock back before the upsert asks for it.
        if (!c.stored.empty()) {
            auto held = store->lock().value();
            ASSERT_TRUE(held.db().exec(c.stored));
        }
        // The fixed clock is what puts kNow into the updated= and resolved= parts of the expected
        // lines.
        CaseStore cases_of(*store, [] { return kNow; });
        auto counts = cases_of.upsert_from_report(c.report, c.sides, c.auto_clear);
        // A failed ASSERT leaves the whole test, so the rows after it are not run; the two EXPECT
        // checks below let the loop go on.
        ASSERT_TRUE(counts) << counts.error().chain();
        EXPECT_EQ(*counts, c.counts);
        EXPECT_EQ(case_lines(*store), c.cases);
    }
}

// One report causes three kinds of change at once, which fixes the text of each event and the
// order between them.
TEST(CaseStoreUpsert, EventsDescribeEachChange) {
    auto store = ReconcileStore::in_memory().value();
    {
        auto held = store->lock().value();
        // M gets id 1 and O id 2, so the case opened for N gets id 3. The event lines below begin
        // with these ids.
        ASSERT_TRUE(held.db().exec(stored_case("missing_left", "M", "resolved", "'corrected'") +
                                   stored_case("missing_left", "O", "open")));
    }
    CaseStore cases(*store, [] { return kNow; });
    auto counts = cases.upsert_from_report(
        stored_report(7, {{K::missing_left, "M", {}, 1.0, {}}, {K::amount_mismatch, "N", 1.0, 13.5, 12.5}}), {}, true);
    ASSERT_TRUE(counts) << counts.error().chain();
    // Events follow the order of work: first the listed exceptions in report order, M then N, and
    // the clearing of O last, although its id is lower than N's. The keys in the detail are sorted
    // by name, as plain nlohmann::json does. N has the difference 12.5, which is stored in micro
    // and written back in units.
    EXPECT_EQ(event_lines(*store),
              (std::vector<std::string>{
                  R"(1 system reopened {"report_id":7,"was":"corrected","why":"the exception is listed again"})",
                  R"(3 system created {"amount":12.5,"kind":"amount_mismatch","report_id":7})",
                  R"(2 system auto_cleared {"report_id":7,"why":"no longer listed by a complete re-run"})"}));
}

// Covers two ways to end without a trace: a refusal before any write, and an error in the middle
// of the transaction that undoes the writes already made.
TEST(CaseStoreUpsert, OnlyAStoredReportOpensCasesAndAFailureLeavesNothing) {
    auto store = ReconcileStore::in_memory().value();
    CaseStore cases(*store, [] { return kNow; });
    // 0 is the highest id that is refused, and -3 stands for the negative ones.
    for (const std::int64_t id : {0, -3}) {
        auto refused = cases.upsert_from_report(stored_report(id, {{K::missing_left, "D", {}, 1.0, {}}}), {}, true);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "only a stored report opens cases");
    }
    EXPECT_TRUE(case_lines(*store).empty());

    // The second case's event fails after its case row went in: the whole
    // report's cases and events go with it, and the stored ones stay.
    {
        // O takes id 1, so A becomes case 2 and B case 3. The trigger therefore lets A through
        // with its event and stops at the event of B, when two new case rows and one event are
        // already written.
        auto held = store->lock().value();
        ASSERT_TRUE(held.db().exec(stored_case("missing_left", "O", "open") +
                                   "CREATE TRIGGER refuse_event BEFORE INSERT ON recon_case_events "
                                   "WHEN NEW.case_id = 3 BEGIN SELECT RAISE(ABORT, 'event refused'); END;"));
    }
    // Taken after the setup, so it holds exactly the row of O. An equal list later proves that A
    // and B are gone and that O was not cleared.
    const auto before = case_lines(*store);
    auto failed = cases.upsert_from_report(
        stored_report(2, {{K::missing_left, "A", {}, 1.0, {}}, {K::missing_left, "B", {}, 1.0, {}}}), kSides, true);
    ASSERT_FALSE(failed);
    // The message given to RAISE comes back unchanged: the upsert passes this error on without
    // wrapping it.
    EXPECT_EQ(failed.error().message, "event refused");
    EXPECT_EQ(case_lines(*store), before);
    // The event of A had been inserted without error, so an empty history shows that the rollback
    // reaches the events too.
    EXPECT_TRUE(event_lines(*store).empty());
    // The store stays usable.
    {
        auto held = store->lock().value();
        ASSERT_TRUE(held.db().exec("DROP TRIGGER refuse_event"));
    }
    // Succeeds only if the failed run left no transaction open, since a second BEGIN on the
    // connection would be refused. A is created and not refreshed, which again shows that its
    // first row is gone. auto_clear is off, so O does not add to the counts.
    EXPECT_EQ(cases.upsert_from_report(stored_report(2, {{K::missing_left, "A", {}, 1.0, {}}}), {}, false).value(),
              CaseUpsertCounts{.created = 1});
}

TEST(CaseStoreUpsert, ABeginThatFailsIsTheCaseTransaction) {
    auto store = ReconcileStore::in_memory().value();
    {
        // The store has one connection, so a transaction begun here stays open after the lock is
        // released, and the upsert meets it.
        auto held = store->lock().value();
        ASSERT_TRUE(held.db().exec("BEGIN"));  // left open by an earlier holder
    }
    CaseStore cases(*store, [] { return kNow; });
    // An empty report is enough, because the upsert begins its transaction before it looks at the
    // exceptions.
    auto failed = cases.upsert_from_report(stored_report(2, {}), {}, true);
    ASSERT_FALSE(failed);
    // The upsert names the step that failed as the message and keeps SQLite's own text as the
    // cause, so a caller can show both.
    EXPECT_EQ(failed.error().message, "case transaction");
    ASSERT_EQ(failed.error().causes.size(), 1u);
    EXPECT_EQ(failed.error().causes[0], "cannot start a transaction within a transaction");
}

// Goes from absent and blank input over trimming to both sides of the limit.
TEST(CaseCheckMaxLen, BlankIsAbsentAndLongTextIsRefused) {
    EXPECT_EQ(check_max_len("comment", std::nullopt).value(), std::nullopt);
    // Blank text succeeds with no value, just like absent text; it is not an error.
    EXPECT_EQ(check_max_len("comment", "   ").value(), std::nullopt);
    EXPECT_EQ(check_max_len("comment", " ok ").value(), "ok");
    // Characters, not bytes: 2000 two-byte letters pass.
    std::string letters;
    // Each letter is two bytes, so the text has 4000 bytes but 2000 characters. A limit on bytes
    // would refuse it.
    for (int i = 0; i < 2000; ++i) letters += "\xC3\xA9";
    EXPECT_EQ(check_max_len("comment", letters).value(), letters);
    // One more letter makes 2001 characters, the shortest text that is refused. The field name
    // passed in opens the message.
    auto refused = check_max_len("resolution_note", letters + "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "resolution_note is longer than 2000 characters");
}

}  // namespace
}  // namespace kelm::pipeline::reconcile_store

/*
 * Runs `CaseStore::act` against in-memory stores and checks what it leaves in the case, event and
 * comment tables. One large table drives single actions from a stored starting row to either an
 * error or an exact row and event. Two further tests cover a move that carries a comment and a
 * write that fails halfway. Helpers turn rows into single text lines, so one comparison covers
 * many columns. The clock is a fixed lambda, which makes the times exact.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flow/reconcile_store/case_store.hpp"

namespace kelm::pipeline::reconcile_store::case_actions_test {
namespace {

using namespace case_action;

// In milliseconds, 2026-01-05T08:00:00Z, the text expected in `updated_at` below.
constexpr std::int64_t kNow = 1'767'600'000'000;

// Returns the first column of each row as text, so callers join the columns they want in SQL. It
// takes the store lock itself; the tests close their own locked block before they call it.
std::vector<std::string> lines(ReconcileStore& store, const std::string& sql) {
    auto held = store.lock().value();
    auto s = held.db().prepare(sql).value();
    std::vector<std::string> out;
    while (s.step().value_or(false)) out.push_back(s.text(0));
    return out;
}

// The columns an action may change, and those it must never change.
std::string case_line(ReconcileStore& store) {
    // Each column that may be null goes through IFNULL, because in SQL one null operand of ||
    // would make the whole line null. A null shows as "-".
    auto all = lines(store,
                     "SELECT status || ' res=' || IFNULL(resolution, '-') || ' who=' || IFNULL(assignee, '-') || "
                     "' ref=' || IFNULL(reference, '-') || ' dl=' || IFNULL(dead_letter_id, '-') || ' tr=' || "
                     "IFNULL(trace_id, '-') || ' by=' || IFNULL(resolved_by, '-') || ' at=' || IFNULL(resolved_ms, '-') "
                     "|| ' seen=' || seen || ' amt=' || amount_micro || '/' || IFNULL(left_micro, '-') || ' upd=' || "
                     "updated_ms FROM recon_cases WHERE id = 1");
    // An empty text when case 1 does not exist, so the rows without a case can compare before and
    // after as well.
    return all.empty() ? "" : all[0];
}

// Leaves out the time of the event; actor, action and detail are what the table compares.
std::vector<std::string> event_lines(ReconcileStore& store) {
    return lines(store, "SELECT actor || ' ' || action || ' ' || detail FROM recon_case_events ORDER BY id");
}

std::vector<std::string> comment_lines(ReconcileStore& store) {
    return lines(store, "SELECT case_id || ' ' || actor || ' ' || at_ms || ' ' || body FROM recon_case_comments");
}

// Case 1 in `status`, with the other columns given as SQL values.
std::string stored(const std::string& status, const std::string& resolution = "NULL",
                   const std::string& assignee = "NULL", const std::string& reference = "NULL",
                   const std::string& links = "NULL, NULL") {
    // Closed cases start with resolved values of their own, 'ann' at 900. An action that keeps
    // them shows "by=ann at=900", one that closes the case again shows "by=eve" at `kNow`.
    const bool closed = status == "resolved" || status == "ignored";
    // The arguments are pasted in as SQL, so a text needs its own quotes ("'bo'") and `links` must
    // hold two values. `updated_ms` starts at 1000, which makes the new stamp visible.
    return "INSERT INTO recon_cases (id, name, day, kind, key, status, resolution, assignee, reference, "
           "dead_letter_id, trace_id, amount_micro, left_micro, seen, created_ms, updated_ms, resolved_ms, "
           "resolved_by) VALUES (1, 'pay', '2026-01-04', 'missing_left', 'K1', '" +
           status + "', " + resolution + ", " + assignee + ", " + reference + ", " + links +
           ", 1250000, NULL, 3, 1000, 1000, " + (closed ? "900, 'ann'" : "NULL, NULL") + ")";
}

// The seen count and the amounts as `stored` inserts them. Being part of each expected line, they
// make a row fail if its action changes one of them.
const std::string kKept = " seen=3 amt=1250000/-";
const std::string kUpd = " upd=" + std::to_string(kNow);

TEST(CaseStoreAct, EachActionOnEachStateChecksWritesAndRecordsOneEvent) {
    struct Case {
        std::string what;
        std::string stored;  // empty: no case 1
        CaseAction action;
        std::string error;  // empty: success
        std::string after;  // the case line after; empty with an error: unchanged
        std::string event;  // the one event of a success
    };
    const std::string unchanged;
    // Members left out at the end of a row are empty, so a row that stops after its error expects
    // no event. The values of `Status` are status, resolution, comment and reference, in that
    // order. `LinkId(std::in_place, std::nullopt)` is an id sent as null, which clears the link; a
    // plain `std::nullopt` is an id not sent, which keeps it.
    const Case cases[] = {
        {"assign an open case", stored("open"), Assign{" bo "}, "",
         "open res=- who=bo ref=- dl=- tr=- by=- at=-" + kKept + kUpd, R"(eve assigned {"from":null,"to":"bo"})"},
        {"a blank assignee clears", stored("investigating", "NULL", "'bo'"), Assign{"  "}, "",
         "investigating res=- who=- ref=- dl=- tr=- by=- at=-" + kKept + kUpd,
         R"(eve unassigned {"from":"bo","to":null})"},
        {"the same assignee again", stored("open", "NULL", "'bo'"), Assign{"bo"}, "the assignee is unchanged"},
        {"clearing no assignee", stored("open"), Assign{}, "the assignee is unchanged"},
        {"assigning a resolved case", stored("resolved", "'matched'"), Assign{"bo"},
         "the case is resolved: reopen it before assigning"},
        {"assigning an ignored case", stored("ignored"), Assign{"bo"},
         "the case is ignored: reopen it before assigning"},
        {"an assignee of 121 characters", stored("open"), Assign{std::string(121, 'a')},
         "assignee is longer than 120 characters"},
        {"an assignee of 2001 characters", stored("open"), Assign{std::string(2001, 'a')},
         "assignee is longer than 2000 characters"},
        {"comment on a resolved case", stored("resolved", "'matched'"), Comment{" checked "}, "",
         "resolved res=matched who=- ref=- dl=- tr=- by=ann at=900" + kKept + kUpd, R"(eve comment {"comment_id":1})"},
        {"a blank comment", stored("open"), Comment{"  "}, "the comment is empty"},
        {"a blank comment on no case: the input check comes first", "", Comment{" "}, "the comment is empty"},
        {"a comment on no case", "", Comment{"x"}, "no such case"},
        {"an over-long comment", stored("open"), Comment{std::string(2001, 'c')},
         "the comment is longer than 2000 characters"},
        {"open to investigating makes the actor the assignee", stored("open"), Status{"investigating"}, "",
         "investigating res=- who=eve ref=- dl=- tr=- by=- at=-" + kKept + kUpd,
         R"(eve status {"comment":null,"from":"open","reference":null,"resolution":null,"to":"investigating"})"},
        {"investigating keeps an assignee", stored("open", "NULL", "'bo'"), Status{"investigating"}, "",
         "investigating res=- who=bo ref=- dl=- tr=- by=- at=-" + kKept + kUpd,
         R"(eve status {"comment":null,"from":"open","reference":null,"resolution":null,"to":"investigating"})"},
        {"investigating from resolved", stored("resolved", "'matched'"), Status{"investigating"},
         "a resolved case is reopened first"},
        {"investigating from ignored", stored("ignored"), Status{"investigating"}, "a ignored case is reopened first"},
        {"resolve corrected with a reference, words trimmed", stored("investigating", "NULL", "'bo'"),
         Status{" resolved ", " corrected ", std::nullopt, " JE-9 "}, "",
         "resolved res=corrected who=bo ref=JE-9 dl=- tr=- by=eve at=" + std::to_string(kNow) + kKept + kUpd,
         R"(eve status {"comment":null,"from":"investigating","reference":"JE-9","resolution":"corrected","to":"resolved"})"},
        {"resolving again", stored("resolved", "'matched'"), Status{"resolved", "corrected"},
         "the case is already resolved"},
        {"a later resolution without reference keeps the stored one", stored("open", "NULL", "NULL", "'JE-1'"),
         Status{"resolved", "matched"}, "",
         "resolved res=matched who=- ref=JE-1 dl=- tr=- by=eve at=" + std::to_string(kNow) + kKept + kUpd,
         R"(eve status {"comment":null,"from":"open","reference":null,"resolution":"matched","to":"resolved"})"},
        {"reopen keeps assignee and reference", stored("resolved", "'corrected'", "'bo'", "'JE-1'"), Status{"open"},
         "", "open res=- who=bo ref=JE-1 dl=- tr=- by=- at=-" + kKept + kUpd,
         R"(eve status {"comment":null,"from":"resolved","reference":null,"resolution":null,"to":"open"})"},
        {"ignore with a reason", stored("open"), Status{"ignored", std::nullopt, "duplicate"}, "",
         "ignored res=- who=- ref=- dl=- tr=- by=eve at=" + std::to_string(kNow) + kKept + kUpd,
         R"(eve status {"comment":"duplicate","from":"open","reference":null,"resolution":null,"to":"ignored"})"},
        {"ignored straight to resolved", stored("ignored"), Status{"resolved", "matched"}, "",
         "resolved res=matched who=- ref=- dl=- tr=- by=eve at=" + std::to_string(kNow) + kKept + kUpd,
         R"(eve status {"comment":null,"from":"ignored","reference":null,"resolution":"matched","to":"resolved"})"},
        {"the same status", stored("open"), Status{"open"}, "the case is already open"},
        {"a capitalised status", stored("open"), Status{"Resolved", "matched"},
         "status must be one of open, investigating, resolved, ignored"},
        {"ignoring without a comment", stored("open"), Status{"ignored"}, "ignoring needs a comment (the reason)"},
        {"ignoring with a resolution", stored("open"), Status{"ignored", "matched", "why"},
         "a resolution only goes with status resolved"},
        {"resolving without a resolution", stored("open"), Status{"resolved", " "},
         "resolving needs a resolution: matched, corrected, written_off"},
        {"an unknown resolution", stored("open"), Status{"resolved", "fixed"},
         "resolution must be one of matched, corrected, written_off"},
        {"a write-off without a comment", stored("open"), Status{"resolved", "written_off"},
         "a write-off needs a comment (the reason)"},
        {"a resolution with open", stored("resolved", "'matched'"), Status{"open", "matched"},
         "a resolution only goes with status resolved"},
        {"a reference with matched", stored("open"), Status{"resolved", "matched", std::nullopt, "JE"},
         "a reference (the posted correction) goes with resolution corrected"},
        {"an over-long reference", stored("open"), Status{"resolved", "corrected", std::nullopt, std::string(2001, 'r')},
         "the reference is longer than 2000 characters"},
        {"link only a trace keeps the dead letter", stored("resolved", "'matched'", "NULL", "NULL", "5, NULL"),
         Link{std::nullopt, std::optional<std::int64_t>(42)}, "",
         "resolved res=matched who=- ref=- dl=5 tr=42 by=ann at=900" + kKept + kUpd,
         R"(eve linked {"dead_letter_id":{"from":5,"to":5},"trace_id":{"from":null,"to":42}})"},
        {"null clears the dead letter", stored("open", "NULL", "NULL", "NULL", "5, 6"),
         Link{LinkId(std::in_place, std::nullopt), std::nullopt}, "",
         "open res=- who=- ref=- dl=- tr=6 by=- at=-" + kKept + kUpd,
         R"(eve linked {"dead_letter_id":{"from":5,"to":null},"trace_id":{"from":6,"to":6}})"},
        {"nothing to link", stored("open"), Link{}, "nothing to link: send dead_letter_id and/or trace_id"},
        {"a zero id", stored("open"), Link{std::nullopt, std::optional<std::int64_t>(0)},
         "ids are positive numbers (null clears the link)"},
        {"a negative id", "", Link{std::optional<std::int64_t>(-4), std::nullopt},
         "ids are positive numbers (null clears the link)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new store for each row, so ids start again at 1: the comment row can expect
        // `comment_id` 1, and the only event present is the one under test.
        auto store = ReconcileStore::in_memory().value();
        // The block ends the lock before `case_line` and `act` take theirs.
        if (!c.stored.empty()) {
            auto held = store->lock().value();
            ASSERT_TRUE(held.db().exec(c.stored));
        }
        // Taken after the insert and before the action, as the state that a refused action must
        // leave.
        const auto before = case_line(*store);
        CaseStore cases_of(*store, [] { return kNow; });
        auto done = cases_of.act(1, c.action, "eve");
        if (!c.error.empty()) {
            ASSERT_FALSE(done);
            // "no such case" is a marker of this table, not a message: it selects the not-found
            // kind, whose message is empty. Other errors are compared word for word and must be of
            // the invalid kind.
            EXPECT_EQ(done.error().message, c.error == "no such case" ? "" : c.error);
            EXPECT_EQ(done.error().kind,
                      c.error == "no such case" ? CaseError::Kind::NotFound : CaseError::Kind::Invalid);
            // A refusal must leave no trace in any of the three tables, even when it came after
            // the case was read.
            EXPECT_EQ(case_line(*store), before);
            EXPECT_TRUE(event_lines(*store).empty());
            EXPECT_TRUE(comment_lines(*store).empty());
            continue;
        }
        ASSERT_TRUE(done) << done.error().message;
        EXPECT_EQ(case_line(*store), c.after);
        // Compares the whole list, so a second event would fail as well as a wrong one.
        EXPECT_EQ(event_lines(*store), std::vector<std::string>{c.event});
        // The answer is the row after the action.
        EXPECT_EQ(done->id, 1);
        // The status is the first word of the line: "open res=- who=bo" gives "open".
        EXPECT_EQ(done->status, c.after.substr(0, c.after.find(' ')));
        EXPECT_EQ(done->updated_at, "2026-01-05T08:00:00Z");
    }
}

// A single call writes the status, the comment and one event. The comment goes in with blanks
// around it and must be stored trimmed.
TEST(CaseStoreAct, AMoveWithACommentStoresOneCommentAndCountsIt) {
    auto store = ReconcileStore::in_memory().value();
    {
        auto held = store->lock().value();
        ASSERT_TRUE(held.db().exec(stored("open")));
    }
    CaseStore cases(*store, [] { return kNow; });
    auto done = cases.act(1, Status{"resolved", "written_off", " too small "}, "eve");
    ASSERT_TRUE(done) << done.error().message;
    // The count is 1 only if the returned case was read after the comment was inserted.
    EXPECT_EQ(done->comments, 1);
    // The comment carries the actor and the time of the move itself.
    EXPECT_EQ(comment_lines(*store), std::vector<std::string>{"1 eve " + std::to_string(kNow) + " too small"});
    // A reopen clears the resolved fields again.
    auto reopened = cases.act(1, Status{"open"}, "eve");
    ASSERT_TRUE(reopened);
    // The write-off had set both fields, so empty ones here come from the reopen.
    EXPECT_EQ(reopened->resolved_at, std::nullopt);
    EXPECT_EQ(reopened->resolved_by, std::nullopt);
    // One event for the write-off and one for the reopen; the comment sent with the first adds no
    // event of its own.
    EXPECT_EQ(event_lines(*store).size(), 2u);
}

// Makes the write of the event fail, which comes after the comment has been inserted, so there is
// something to roll back.
TEST(CaseStoreAct, AFailingWriteRollsBackAndLeavesTheStoreUsable) {
    auto store = ReconcileStore::in_memory().value();
    {
        auto held = store->lock().value();
        // The trigger aborts each insert into the event table with a fixed message; the case and
        // comment tables still accept writes.
        ASSERT_TRUE(held.db().exec(stored("open") +
                                   "; CREATE TRIGGER refuse_event BEFORE INSERT ON recon_case_events "
                                   "BEGIN SELECT RAISE(ABORT, 'event refused'); END;"));
    }
    const auto before = case_line(*store);
    CaseStore cases(*store, [] { return kNow; });
    auto failed = cases.act(1, Comment{"x"}, "eve");
    ASSERT_FALSE(failed);
    // A failure of the database is of the store kind, apart from the invalid and not-found kinds
    // of a refused action.
    EXPECT_EQ(failed.error().kind, CaseError::Kind::Store);
    EXPECT_EQ(failed.error().message, "event refused");
    EXPECT_EQ(case_line(*store), before);
    // The comment was inserted before the trigger fired, so an empty table shows that the
    // transaction was dropped.
    EXPECT_TRUE(comment_lines(*store).empty());
    {
        auto held = store->lock().value();
        ASSERT_TRUE(held.db().exec("DROP TRIGGER refuse_event"));
    }
    // The same call now succeeds, which it could not if the failed one had left its transaction
    // open or its lock held.
    EXPECT_TRUE(cases.act(1, Comment{"x"}, "eve"));
}

}  // namespace
}  // namespace kelm::pipeline::reconcile_store::case_actions_test

/*
 * Walks approvals through their life (park, decide, claim, outcome, requeue) and checks the rows,
 * error kinds, error texts and log lines that come back. The fixture tests run mostly on an
 * in-memory store driven by a fake clock, which makes the expected times exact. The sealing test
 * and the `ApprovalsDb` tests open `approvals.db` in a temporary directory instead, and several
 * look at or prepare that file through a `SideDb`. Steps have to follow the store's order: a
 * record is claimed after its decision, and an outcome counts while the resume is running.
 */
#include "flow/approvals/approval_store.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log_capture_test_support.hpp"
#include "db/db_test_support.hpp"
#include "flow/approvals/approvals_test_support.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::pipeline::approvals {
namespace {

using nlohmann::json;
using testing::FakeClock;
using testing::park_request;

// Gives the `MasterKeyRef` that a store takes. A null reference is also accepted by `open_file`
// and means plain JSON, so a test of sealing has to pass a real key.
secrets::MasterKeyRef key_of(const std::string& secret) {
    return std::make_shared<const secrets::MasterKey>(secrets::MasterKey::from_secret(secret).value());
}

class ApprovalStoreTest : public ::testing::Test {
protected:
    // Parks a request that must open a new approval; a test that expects a duplicate or a refusal
    // calls `store_->park` itself. The checks are EXPECT because gtest's ASSERT macros return
    // without a value and cannot be used in a function that returns one.
    std::int64_t park(ParkRequest r = park_request()) {
        auto parked = store_->park(r);
        EXPECT_TRUE(parked) << (parked ? "" : parked.error().text());
        EXPECT_FALSE(parked->already_waiting);
        return parked->id;
    }
    // Decides as alice, an editor, and expects success. The default comment also satisfies the
    // rule that a rejection needs a reason; refusals are tested on `store_->decide` directly.
    ApprovalRow decide(std::int64_t id, ApprovalDecision d = ApprovalDecision::Approved,
                       std::optional<std::string_view> comment = "ok") {
        auto row = store_->decide(id, d, "alice", "editor", comment);
        EXPECT_TRUE(row) << (row ? "" : row.error().text());
        return *row;
    }
    std::string resume_of(std::int64_t id) { return store_->get(id, false)->resume; }

    // Must stay declared before `store_`: members are initialised in declaration order, and the
    // store's initialiser uses this clock.
    FakeClock clock_;
    std::shared_ptr<ApprovalStore> store_ = testing::memory_store(clock_);
};

TEST_F(ApprovalStoreTest, ParkedRowReadsBackWithItsTimes) {
    auto r = park_request(json{{"order", "A-1"}});
    r.origin = json{{"raw", 1}};
    // Amounts go in as millionths and come back as a plain number: 12'500'000 reads back as 12.5.
    r.amount_micro = 12'500'000;
    r.currency = "EUR";
    r.users = {"ops.lead"};
    // Both spans count from the moment of parking, 08:00 on the fake clock: one hour gives the
    // expiry at 09:00, and 600'000 ms gives the escalation at 08:10.
    r.timeout_ms = 3'600'000;
    r.escalate_after_ms = 600'000;
    r.parked_invocation = 42;
    r.frame_ts = core::Instant{1'772'352'000, 500'000'000};
    const auto id = park(r);
    // Ninety minutes is past the one-hour time-out, yet the row still reads as pending below:
    // `get` does not expire anything. The wait so far is 90 / 60 = 1.5 hours.
    clock_.advance(90 * 60'000);
    const auto row = store_->get(id, true).value();
    EXPECT_EQ(row.node, "a");
    EXPECT_EQ(row.pipeline, "s:*");
    EXPECT_EQ(row.frame_ts, "2026-03-01T08:00:00.500+00:00");
    EXPECT_EQ(row.value, (json{{"order", "A-1"}}));
    EXPECT_EQ(row.origin, (json{{"raw", 1}}));
    EXPECT_EQ(row.amount, 12.5);
    EXPECT_EQ(row.currency, "EUR");
    EXPECT_EQ(row.role, "editor");
    EXPECT_EQ(row.users, std::vector<std::string>{"ops.lead"});
    EXPECT_EQ(row.status, "pending");
    EXPECT_EQ(row.resume, "none");
    EXPECT_EQ(row.created_at, "2026-03-01T08:00:00Z");
    EXPECT_EQ(row.expires_at, "2026-03-01T09:00:00Z");
    EXPECT_EQ(row.escalate_at, "2026-03-01T08:10:00Z");
    EXPECT_EQ(row.parked_invocation, 42);
    EXPECT_EQ(row.waiting_hours, 1.5);
    // Without the payload the sealed columns are not read.
    EXPECT_FALSE(store_->get(id, false)->value);

    // Decided ten minutes after parking: the wait stops there.
    const auto other = park();
    clock_.advance(10 * 60'000);
    // 10 / 60 is 0.167 hours, which one decimal turns into 0.2.
    EXPECT_EQ(decide(other).waiting_hours, 0.2);
    EXPECT_EQ(store_->get(999, false).error().text(), "no such approval");
}

// A record from a source deeper than outside JSON may be (XML takes 512
// levels) reads back for its resume, not as a record that cannot be read.
TEST_F(ApprovalStoreTest, DeeplyNestedRecordsReadBackForTheResume) {
    // 127 and 128 are neighbours, so a parser limit at that depth would show up as one passing and
    // the other failing. The parked value wraps the array in an object and is one level deeper
    // than the origin, 513 levels in the last round.
    for (const int depth : {1, 127, 128, 512}) {
        json nested = 1;
        // Each pass adds exactly one array level, so depth 1 gives [1] and depth 2 gives [[1]].
        // `json::array` is spelled out because braces around a single json value can also be read
        // as a copy of it.
        for (int i = 0; i < depth; ++i) nested = json::array({std::move(nested)});
        auto r = park_request(json{{"deep", nested}});
        r.origin = nested;
        const auto row = store_->get(park(r), true);
        ASSERT_TRUE(row) << depth;
        EXPECT_EQ(row->value, (json{{"deep", nested}})) << depth;
        EXPECT_EQ(row->origin, nested) << depth;
    }
}

TEST_F(ApprovalStoreTest, SizeBoundIsExactlyOneMebibyte) {
    // {"b":"..."} is 8 bytes around the text.
    EXPECT_TRUE(store_->park(park_request(json{{"b", std::string(kMaxParkedBytes - 8, 'x')}})));
    // One byte over: 1,048,577 bytes of JSON text. The bound itself is inclusive, as the line
    // before shows. In whole KiB the size is still 1024, which is why the message names the same
    // number twice.
    auto over = store_->park(park_request(json{{"b", std::string(kMaxParkedBytes - 7, 'x')}}));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, ApprovalError::Kind::Invalid);
    EXPECT_EQ(over.error().text(), "the record is 1024 KiB: records over 1024 KiB are not parked");
    // The byte ff cannot occur in UTF-8, so this value has no valid JSON text. The caller gets an
    // Invalid error, the same kind as for an oversized record.
    auto bad = store_->park(park_request(json{{"b", std::string("\xff")}}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ApprovalError::Kind::Invalid);
}

// A key counts as taken while its approval is pending, queued or running, and is free again once
// the resume is done. It belongs to one node, so the same key under another node opens its own
// approval.
TEST_F(ApprovalStoreTest, DedupeHoldsWhileOpenAcrossStates) {
    auto keyed = park_request();
    keyed.dedupe_key = "A-1";
    const auto first = park(keyed);
    auto again = [&] { return store_->park(keyed).value(); };
    EXPECT_EQ(again().id, first);
    EXPECT_TRUE(again().already_waiting);
    decide(first);  // queued
    EXPECT_EQ(again().id, first);
    ASSERT_EQ(store_->claim_resume(first, "a", 7).kind, ResumeClaim::Kind::Claimed);  // running
    EXPECT_EQ(again().id, first);
    store_->record_resume_outcome(first, ResumeOutcome::Done, "", 5);
    // Called once and kept, because this call opens a new approval under the key; calling again
    // would find that one and report it as already waiting.
    const auto second = again();
    EXPECT_FALSE(second.already_waiting);
    EXPECT_NE(second.id, first);
    // Another node, or no key, parks anew.
    auto other_node = keyed;
    other_node.node_id = "b";
    EXPECT_FALSE(store_->park(other_node)->already_waiting);
    EXPECT_NE(park(), park());
}

TEST_F(ApprovalStoreTest, SealedUnderTheKeyAndUnreadableUnderAnother) {
    secrets::testing::TempDir dir;
    const auto key = key_of("approvals test master secret one");
    {
        auto store = ApprovalStore::open_file(dir.path(), key).value();
        auto r = park_request();
        // Origin is optional, so it is set here to give both sealed columns something to hold.
        r.origin = json{{"raw", 1}};
        EXPECT_TRUE(store->park(r));
        EXPECT_EQ(store->get(1, true)->value, (json{{"order", "A-1"}}));
    }
    db::testing::SideDb side((dir.path() / "approvals.db").string());
    // Joins the first five characters of each column, so a single string proves that both are
    // sealed; a plain value would begin with a brace.
    EXPECT_EQ(side.column("SELECT substr(value_json, 1, 5) || substr(origin_json, 1, 5) FROM approvals"),
              std::vector<std::string>{"enc1:enc1:"});

    core::test_support::LogCapture log("kelm_loom::finance::approvals");
    // A different key does not stop the file from opening. The mismatch shows when the payload is
    // read: the row still comes back, its value and origin are empty, and each of the two columns
    // logs one error, value first.
    auto other = ApprovalStore::open_file(dir.path(), key_of("approvals test master secret two")).value();
    const auto row = other->get(1, true).value();
    EXPECT_FALSE(row.value);
    EXPECT_FALSE(row.origin);
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_TRUE(log.lines()[0].starts_with("error: approvals column approvals.value: ")) << log.lines()[0];

    // Without a key (and in memory) values stay plain JSON.
    EXPECT_TRUE(store_->park(park_request()));
    // Same file, now without a key. The new row gets id 2 and is stored as plain JSON next to the
    // sealed row 1, so one file can hold both forms.
    auto plain = ApprovalStore::open_file(dir.path(), nullptr).value();
    EXPECT_TRUE(plain->park(park_request()));
    EXPECT_EQ(side.column("SELECT value_json FROM approvals WHERE id = 2"),
              std::vector<std::string>{R"({"order":"A-1"})"});
}

TEST_F(ApprovalStoreTest, DecideRules) {
    const auto id = park();
    struct Case {
        ApprovalDecision decision;
        std::optional<std::string_view> comment;
        std::string error;
    };
    // Has to outlive the table below, whose entries keep a view of this text and not a copy.
    const std::string long_comment(2001, 'x');
    const Case refused[] = {
        {ApprovalDecision::Rejected, std::nullopt, "a rejection needs a comment (the reason)"},
        {ApprovalDecision::Rejected, "   ", "a rejection needs a comment (the reason)"},
        {ApprovalDecision::Approved, long_comment, "the comment is longer than 2000 characters"},
    };
    // All three refusals use the same approval, which can still be approved afterwards: a refused
    // decision leaves the row pending.
    for (const auto& c : refused) {
        auto out = store_->decide(id, c.decision, "alice", "editor", c.comment);
        ASSERT_FALSE(out) << c.error;
        EXPECT_EQ(out.error().kind, ApprovalError::Kind::Invalid);
        EXPECT_EQ(out.error().text(), c.error);
    }
    // 2000 characters of two bytes each are still 2000 characters.
    std::string accented;
    for (int i = 0; i < 2000; ++i) accented += "\xc3\xa9";
    // The text is 4000 bytes, and 2003 characters with its padding. It passes because the limit
    // counts characters, not bytes, and is applied after trimming; the stored comment has no
    // padding.
    const auto decided = decide(id, ApprovalDecision::Approved, "  " + accented + " ");
    EXPECT_EQ(decided.comment, accented);
    EXPECT_EQ(decided.resume, "queued");
    EXPECT_EQ(decided.decided_by, "alice");

    // A decision is final: the second one changes nothing, and the conflict names alice, who
    // decided first, not bob, who asked.
    auto twice = store_->decide(id, ApprovalDecision::Approved, "bob", "admin", std::nullopt);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind, ApprovalError::Kind::Conflict);
    EXPECT_EQ(twice.error().text(), fmt::format("approval #{} is already approved (by alice)", id));
    EXPECT_EQ(store_->decide(99, ApprovalDecision::Approved, "bob", "admin", std::nullopt).error().kind,
              ApprovalError::Kind::NotFound);
    // A blank comment on an approval stores none.
    EXPECT_FALSE(decide(park(), ApprovalDecision::Approved, "  ").comment);
}

TEST_F(ApprovalStoreTest, ConcurrentDecidesHaveOneWinner) {
    const auto id = park();
    // The slots exist before the threads start and each thread writes its own, so the vector never
    // grows while they run and needs no lock. The results are read after both joins.
    std::vector<ApprovalResult<ApprovalRow>> results(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            results[i] =
                store_->decide(id, ApprovalDecision::Approved, i == 0 ? "alice" : "bob", "editor", std::nullopt);
        });
    for (auto& t : threads) t.join();
    // Unequal means exactly one call succeeded. Which one depends on timing, so the loser is
    // looked up and not assumed.
    EXPECT_NE(results[0].has_value(), results[1].has_value());
    const auto& lost = results[0] ? results[1] : results[0];
    EXPECT_EQ(lost.error().kind, ApprovalError::Kind::Conflict);
}

TEST_F(ApprovalStoreTest, RequeueOnlyFromFailedOrInterrupted) {
    const auto id = park();
    decide(id);
    auto refused = store_->requeue(id);
    EXPECT_EQ(refused.error().text(), fmt::format("approval #{} is not failed or interrupted (resume: queued)", id));
    // The claim moves the row from queued to running; without it the failure on the next line
    // would not be recorded, and the requeue would be refused again.
    ASSERT_EQ(store_->claim_resume(id, "a", 1).kind, ResumeClaim::Kind::Claimed);
    store_->record_resume_outcome(id, ResumeOutcome::Failed, "boom", 5);
    const auto back = store_->requeue(id).value();
    EXPECT_EQ(back.resume, "queued");
    EXPECT_EQ(back.resume_attempts, 0);
    // Requeueing keeps the last failure text on the row, while the attempts read 0.
    EXPECT_EQ(back.resume_error, "boom");
    EXPECT_EQ(store_->requeue(77).error().kind, ApprovalError::Kind::NotFound);
}

TEST_F(ApprovalStoreTest, ListFilterPagingAndCounts) {
    const auto empty = store_->list({}, 100, 0, false).value();
    // Every counter is present even with no rows, so readers need not handle missing keys.
    EXPECT_EQ(empty.counts,
              (json{{"pending", 0}, {"approved", 0}, {"rejected", 0}, {"timed_out", 0}, {"needs_attention", 0}}));
    auto titled = [&](std::string title) {
        auto r = park_request();
        r.title = std::move(title);
        // Each row gets its own creation second, which makes the oldest-first and newest-first
        // orders below definite.
        clock_.advance(1000);
        return park(r);
    };
    const auto a = titled("100% paid");
    const auto b = titled("invoice_7");
    const auto c = titled("invoiceX7");
    decide(a);

    auto ids = [](const ApprovalPage& p) {
        std::vector<std::int64_t> out;
        for (const auto& r : p.rows) out.push_back(r.id);
        return out;
    };
    // Pending first, oldest first; then the rest, newest first.
    EXPECT_EQ(ids(store_->list({}, 100, 0, false).value()), (std::vector<std::int64_t>{b, c, a}));
    // In a SQL LIKE pattern an underscore stands for any one character, so an unescaped `e_7`
    // would also match `invoiceX7`. Getting b alone shows that the search text is taken literally.
    EXPECT_EQ(ids(store_->list({.text = "e_7"}, 100, 0, false).value()), std::vector<std::int64_t>{b});
    EXPECT_EQ(ids(store_->list({.text = "0%"}, 100, 0, false).value()), std::vector<std::int64_t>{a});
    EXPECT_EQ(ids(store_->list({.statuses = {"pending", "foo"}}, 100, 0, false).value()),
              (std::vector<std::int64_t>{b, c}));
    // Unknown status words are dropped. Next to `pending` above, `foo` changes nothing; alone, it
    // leaves no status filter at all, so all three rows match.
    EXPECT_EQ(store_->list({.statuses = {"foo"}}, 100, 0, false)->total, 3);
    // A limit of 0 is raised to 1. The full order is b, c, a, so offset 1 gives c, and the total
    // still counts the three matching rows, not the page.
    const auto page = store_->list({}, 0, 1, false).value();
    EXPECT_EQ(ids(page), std::vector<std::int64_t>{c});
    EXPECT_EQ(page.total, 3);
    // With the whole window asked for, the limit and offset of 1 are ignored and all three rows
    // come back.
    EXPECT_EQ(ids(store_->list({}, 1, 1, true).value()).size(), 3u);
    EXPECT_EQ(page.counts["pending"], 2);
    EXPECT_EQ(page.counts["approved"], 1);
    EXPECT_EQ(store_->list({.resume = "queued"}, 100, 0, false)->total, 1);
}

TEST_F(ApprovalStoreTest, ListCapsAPageAtAThousand) {
    // One row more than `kMaxPage`, so the cap must drop exactly one; the requested limit of 5000
    // is above both.
    for (int i = 0; i < 1001; ++i) ASSERT_TRUE(store_->park(park_request()));
    EXPECT_EQ(store_->list({}, 5000, 0, false)->rows.size(), 1000u);
}

TEST(ApprovalsDb, FileSurvivesARestartWithRunningMadeInterrupted) {
    secrets::testing::TempDir dir;
    {
        auto store = ApprovalStore::open_file(dir.path(), nullptr).value();
        ASSERT_TRUE(store->park(park_request()));
        ASSERT_TRUE(store->park(park_request()));
        ASSERT_TRUE(store->decide(1, ApprovalDecision::Approved, "alice", "editor", std::nullopt));
        // The store goes away at the end of this block with row 1 still running, which stands for
        // a process that ended in the middle of a resume. Row 2 was never decided and must come
        // through unchanged.
        ASSERT_EQ(store->claim_resume(1, "a", 3).kind, ResumeClaim::Kind::Claimed);
    }
    db::testing::SideDb side((dir.path() / "approvals.db").string());
    EXPECT_EQ(side.column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    // The fourth index, `golive_var`, is not an approvals index by name: opening the file also
    // sets up the go-live requests kept in it.
    EXPECT_EQ(side.number("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN ('approvals_status', "
                          "'approvals_resume', 'approvals_node_key', 'golive_var')"),
              4);
    {
        core::test_support::LogCapture log("kelm_loom::finance::approvals");
        auto store = ApprovalStore::open_file(dir.path(), nullptr).value();
        const auto row = store->get(1, true).value();
        EXPECT_EQ(row.resume, "interrupted");
        EXPECT_EQ(row.resume_error, "the connector stopped while the record was resumed");
        EXPECT_EQ(store->get(2, true)->status, "pending");
        EXPECT_EQ(log.lines(), std::vector<std::string>{"warning: 1 approved record(s) were being resumed when the "
                                                        "connector stopped: see the approvals inbox"});
    }
    // The second opening already turned the running row into an interrupted one, so a third finds
    // nothing to mark and logs nothing.
    core::test_support::LogCapture quiet("kelm_loom::finance::approvals");
    EXPECT_TRUE(ApprovalStore::open_file(dir.path(), nullptr));
    EXPECT_TRUE(quiet.lines().empty());
}

TEST(ApprovalsDb, OlderFileGainsCurrency) {
    secrets::testing::TempDir dir;
    {
        db::testing::SideDb old((dir.path() / "approvals.db").string());
        std::string schema(kApprovalsSchema);
        const std::string column = "currency TEXT, ";
        // Cuts the column out of today's schema to get a table without it. If the schema text
        // changes so that the search finds nothing, `erase` throws `std::out_of_range` and the
        // test fails instead of passing on a table that already has the column.
        schema.erase(schema.find(column), column.size());
        old.exec(schema);
    }
    auto store = ApprovalStore::open_file(dir.path(), nullptr).value();
    auto r = park_request();
    r.currency = "IDR";
    ASSERT_TRUE(store->park(r));
    EXPECT_EQ(store->get(1, false)->currency, "IDR");
    // Opening again adds nothing.
    EXPECT_TRUE(ApprovalStore::open_file(dir.path(), nullptr));
}

TEST(ApprovalsDb, OlderGoLiveTableGainsTheRequestersPerson) {
    secrets::testing::TempDir dir;
    {
        db::testing::SideDb old((dir.path() / "approvals.db").string());
        old.exec(std::string(kApprovalsSchema));
        // Has no `requested_person` column. Since the table already exists when the store opens,
        // creating missing tables is not enough; the column has to be added to it.
        old.exec(
            "CREATE TABLE golive_requests (id INTEGER PRIMARY KEY AUTOINCREMENT, var TEXT NOT NULL, value TEXT NOT "
            "NULL, from_value TEXT, nodes_json TEXT NOT NULL DEFAULT '[]', reason TEXT NOT NULL, status TEXT NOT NULL "
            "DEFAULT 'pending', environment TEXT NOT NULL DEFAULT '', requested_by TEXT NOT NULL, requested_kind TEXT "
            "NOT NULL, requested_ms INTEGER NOT NULL, expires_ms INTEGER NOT NULL, decided_by TEXT, decided_kind "
            "TEXT, decided_role TEXT, decided_ms INTEGER, decision_comment TEXT, applied_ms INTEGER)");
    }
    auto store = ApprovalStore::open_file(dir.path(), nullptr).value();
    auto lock = store->connection()->lock().value();
    // The insert names `requested_person`, so SQLite rejects it unless opening added the column.
    // The omitted NOT NULL columns, such as `nodes_json` and `status`, are filled from their
    // defaults.
    EXPECT_TRUE(lock.exec("INSERT INTO golive_requests (var, value, reason, requested_by, requested_kind, "
                          "requested_ms, expires_ms, requested_person) VALUES ('V', 'live', 'r', 'a', 'user', 0, 0, "
                          "'a')"));
}

TEST(ApprovalsDb, UnopenableFileLogsAndKeepsTheSlot) {
    secrets::testing::TempDir dir;
    std::filesystem::create_directories(dir.path() / "approvals.db");  // a folder where the file goes
    // Holding this pointer also keeps the earlier store alive, so a later store cannot land on the
    // same address and make the comparisons below misleading.
    const auto before = ApprovalStore::shared();
    core::test_support::LogCapture log("kelm_loom::finance::approvals");
    ApprovalStore::open(dir.path(), nullptr);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("error: approvals store unavailable (failed to open approvals db "))
        << log.lines()[0];
    EXPECT_EQ(ApprovalStore::shared(), before);

    // A later open that works replaces the in-memory store.
    secrets::testing::TempDir good;
    ApprovalStore::open(good.path(), nullptr);
    EXPECT_NE(ApprovalStore::shared(), before);
    EXPECT_TRUE(std::filesystem::exists(good.path() / "approvals.db"));
}

}  // namespace
}  // namespace kelm::pipeline::approvals

/*
 * Runs DeadLetterStore against a real SQLite file and checks the rows, results and log lines it
 * leaves behind. Letters go in through park or write; the tests then read them back through the
 * store, or through side(), which runs plain SQL on the same tables. side() also sets up states
 * the store would not reach by itself, such as a dropped table, a foreign status or a value of the
 * wrong type. Secrets held for masking are registered outside the store, so a test that holds one
 * releases it again before it ends.
 */
#include "flow/store/dead_letter_store.hpp"

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "flow/store/pipeline_store_test_support.hpp"
#include "flow/store/trace_db.hpp"
#include "secrets/secret_registry.hpp"

namespace kelm::pipeline::store {
namespace {

using namespace testing;
using nlohmann::json;

// Adds two SQL helpers to the shared fixture. fill goes around the store, so no cap check,
// trimming, masking or sealing touches its rows, which lets a test build a queue at or over a
// limit.
class DeadLetterStoreTest : public PipelineStoreFixture {
protected:
    // `n` letters of the given status, straight into the table.
    void fill(int n, const std::string& status) {
        // The recursive query counts from 1 to n and inserts one row for each number, in a single
        // statement, so 10000 rows stay cheap. The first row is selected before n is looked at, so
        // n must be at least 1.
        side().exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) +
                    ") INSERT INTO pipeline_dead_letters (ts, source, machine_id, frame_ts, error, value_json, "
                    "status) SELECT 't', 's', 'filled', 't', 'e', '{}', '" +
                    status + "' FROM n");
    }
    std::vector<std::string> column(const std::string& sql) { return side().column(sql); }
};

TEST_F(DeadLetterStoreTest, AParkedLetterKeepsItsRowAsPrepared) {
    // The keys are given as b, a but expected as a, b: nlohmann::json keeps object keys sorted, so
    // the stored text does not depend on the order in which a record was built.
    auto letter = letter_of("m1", json{{"b", 2}, {"a", 1}});
    letter.origin = json{{"raw", true}};
    const auto id = park(letter);
    EXPECT_EQ(id, 1);
    // In SQL, joining text with NULL gives NULL, so the two columns that may be empty go through
    // quote(), which turns NULL into the word. Were another column NULL, the whole joined row
    // would be lost and the comparison would fail.
    EXPECT_EQ(column("SELECT source || '|' || machine_id || '|' || frame_ts || '|' || error || '|' || value_json || "
                     "'|' || node_id || '|' || pipeline || '|' || origin_json || '|' || status || '|' || attempts || "
                     "'|' || quote(replay_of) || '|' || quote(resolved_at) FROM pipeline_dead_letters"),
              std::vector<std::string>{"webhook|m1|2026-03-01T08:15:02.250+00:00|node failed|{\"a\":1,\"b\":2}|map1|"
                                       "webhook:orders|{\"raw\":true}|open|0|NULL|NULL"});
    const auto read = letters().get_locked(id);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->value, (json{{"a", 1}, {"b", 2}}));
    EXPECT_EQ(read->origin, (json{{"raw", true}}));
    EXPECT_FALSE(read->edited);
    EXPECT_EQ(letters().get_locked(99).error(), DeadLetterError::not_found());
}

// A record from a source deeper than outside JSON may be (XML takes 512
// levels) is parked and reads back whole, not as null.
TEST_F(DeadLetterStoreTest, ADeeplyNestedRecordReadsBackWhole) {
    // The value has one more level than the origin, because an object is wrapped around the nested
    // array: at depth 128 the origin is 128 levels deep and the value 129.
    for (const int depth : {1, 127, 128, 512}) {
        json nested = 1;
        // Each pass puts one more array around the last result, so depth 2 gives [[1]].
        // json::array is spelled out because braces around a single json value may be taken as a
        // copy instead of an array.
        for (int i = 0; i < depth; ++i) nested = json::array({std::move(nested)});
        auto letter = letter_of("m1", json{{"deep", nested}});
        letter.origin = nested;
        const auto read = letters().get_locked(park(letter));
        ASSERT_TRUE(read) << depth;
        EXPECT_EQ(read->value, (json{{"deep", nested}})) << depth;
        EXPECT_EQ(read->origin, nested) << depth;
    }
}

TEST_F(DeadLetterStoreTest, TheErrorLosesSecretValuesAndNothingElse) {
    // The secret has to be held while park runs, since masking happens when the row is prepared.
    // It is released before the column is read, so the *** found there is what was stored, not
    // something masked on reading.
    secrets::hold_secret_value("test:dlq", "pa55word-xyz");
    auto letter = letter_of("m1");
    letter.error = "login with pa55word-xyz refused";
    park(letter);
    // The stored error is not shortened: all 5000 characters come back. Cutting to 200 characters
    // applies to the copy in the audit detail.
    letter.error = std::string(5000, 'e');
    park(letter);
    secrets::release_secret_value("test:dlq");
    EXPECT_EQ(column("SELECT error FROM pipeline_dead_letters ORDER BY id"),
              (std::vector<std::string>{"login with *** refused", std::string(5000, 'e')}));
}

TEST_F(DeadLetterStoreTest, ALargeValueIsStoredAsTheMarkerAndASmallOriginWhole) {
    // The marker gives the size of the compact text: 300000 characters plus the 8 of {"s":""} make
    // 300008. Value and origin are measured separately, so a large value does not cost the letter
    // its small origin.
    auto letter = letter_of("m1", json{{"s", std::string(300000, 'x')}});
    letter.origin = json{{"small", 1}};
    park(letter);
    EXPECT_EQ(column("SELECT value_json || ' ' || origin_json FROM pipeline_dead_letters"),
              std::vector<std::string>{R"({"bytes":300008,"truncated":true} {"small":1})"});
}

TEST_F(DeadLetterStoreTest, DocumentsAreSealedOnlyWithAKey) {
    for (const bool sealed : {false, true}) {
        // The store is let go before its directory is removed, so no open connection is left on
        // deleted files. The second turn then starts from an empty database, and the queries below
        // see one row each.
        store_.reset();
        std::filesystem::remove_all(dir_.path());
        std::filesystem::create_directories(dir_.path());
        open(sealed ? test_key() : nullptr);
        auto letter = letter_of("m1");
        letter.origin = json{{"o", 1}};
        const auto id = park(letter);
        // The discard is here for its audit entry, which gives the test a detail document to look
        // at beside the two documents of the letter.
        ASSERT_TRUE(letters().discard(operator_actor(), id, std::nullopt));
        const std::string prefix = sealed ? "enc1:" : "{\"";
        EXPECT_EQ(column("SELECT substr(value_json, 1, 5) || substr(origin_json, 1, 5) FROM pipeline_dead_letters"),
                  std::vector<std::string>{sealed ? "enc1:enc1:" : "{\"n\":{\"o\":"});
        // The detail holds the keys error and reason, sorted, so its plain text starts with {"err.
        EXPECT_EQ(column("SELECT substr(detail_json, 1, 5) FROM pipeline_dead_letter_audit"),
                  std::vector<std::string>{sealed ? "enc1:" : "{\"err"});
        // The error column stays readable with a key too; what is sealed are the JSON documents.
        EXPECT_EQ(column("SELECT error FROM pipeline_dead_letters"), std::vector<std::string>{"node failed"});
        // Reading through the store undoes the sealing, so the detail looks the same in both
        // turns. The reason is a JSON null because none was given.
        EXPECT_EQ(letters().audit_trail(id, 10).at(0).detail["reason"], json()) << prefix;
    }
}

TEST_F(DeadLetterStoreTest, AFailedReplaySupersedesTheOpenLetterItCameFrom) {
    const auto first = park(letter_of("m1"));
    auto again = letter_of("m1");
    again.replay_of = first;
    const auto second = park(again);
    // The resolve time differs from run to run, so the query asks just whether it is set. The
    // superseded letter names its successor in last_result, and the successor points back through
    // replay_of.
    EXPECT_EQ(
        column("SELECT id || ' ' || status || ' ' || quote(replay_of) || ' ' || quote(last_result) || ' ' || "
               "(resolved_at IS NOT NULL) FROM pipeline_dead_letters ORDER BY id"),
        (std::vector<std::string>{"1 superseded NULL 'replay failed again: dead letter #2' 1", "2 open 1 NULL 0"}));
    EXPECT_EQ(second, 2);

    // A letter discarded meanwhile stays discarded; the new one keeps its mark.
    ASSERT_TRUE(letters().discard(operator_actor(), second, std::nullopt));
    // Letter 2 is no longer open when its replay fails, so its status stays as the operator left
    // it. Letter 3 still records that it came from letter 2.
    auto third = letter_of("m1");
    third.replay_of = second;
    const auto third_id = park(third);
    EXPECT_EQ(column("SELECT status || ' ' || quote(replay_of) FROM pipeline_dead_letters WHERE id >= 2 ORDER BY id"),
              (std::vector<std::string>{"discarded 1", "open " + std::to_string(second)}));
    EXPECT_EQ(third_id, 3);
}

TEST_F(DeadLetterStoreTest, AtTheCapTheOldestResolvedLetterMakesRoom) {
    // The order of the fills decides the ids: 1 is open, 2 and 3 are replayed, 4 to 10000 are
    // open. With 9998 open letters the new one is accepted, making 10001 rows. One row has to go,
    // and that is id 2, the oldest resolved one; id 1 is older but open, so it stays.
    fill(1, "open");
    fill(2, "replayed");
    fill(9997, "open");
    LogCapture log(kDlqLog);
    const auto id = park(letter_of("new"));
    EXPECT_EQ(id, 10001);
    EXPECT_EQ(side().count("pipeline_dead_letters"), 10000);
    EXPECT_EQ(column("SELECT id FROM pipeline_dead_letters WHERE status = 'replayed'"), std::vector<std::string>{"3"});
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{
                  "warning: dead-letter queue over 10000 rows: trimmed the 1 oldest (resolved rows first)"});
}

TEST_F(DeadLetterStoreTest, AQueueFullOfOpenLettersRefusesTheNewOne) {
    fill(10000, "open");
    LogCapture log(kDlqLog);
    // Starts as a success, so the failure seen below proves that the callback ran, and that it ran
    // before write returned. The same holds for the failed insert in the next test.
    DeadLetterWriteResult outcome = 0;
    letters().write(letter_of("new"), [&](const DeadLetterWriteResult& r) { outcome = r; });
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(),
              (DeadLetterWriteError{DeadLetterWriteError::Kind::QueueFull,
                                    "dead-letter queue is full: 10000 open letters; the new letter was refused"}));
    EXPECT_EQ(side().count("pipeline_dead_letters"), 10000);
    // The unchanged id range shows that no open letter was dropped and replaced by the new one.
    EXPECT_EQ(column("SELECT MIN(id) || '-' || MAX(id) FROM pipeline_dead_letters"),
              std::vector<std::string>{"1-10000"});
    EXPECT_EQ(log.lines(), std::vector<std::string>{"error: dead-letter insert failed (webhook:new): dead-letter queue "
                                                    "is full: 10000 open letters; the new letter was refused"});

    // A failed replay of an open letter takes that letter's place, so it parks.
    auto replay = letter_of("replay");
    // Letter 5 is not counted against the cap, which leaves 9999 open letters and room for one.
    // The insert makes 10001 rows, and letter 5, now superseded, is the one resolved row that
    // trimming can take.
    replay.replay_of = 5;
    EXPECT_EQ(park(replay), 10001);
    EXPECT_EQ(side().count("pipeline_dead_letters"), 10000);
    EXPECT_EQ(column("SELECT COUNT(*) FROM pipeline_dead_letters WHERE status = 'open'"),
              std::vector<std::string>{"10000"});
    EXPECT_EQ(column("SELECT COUNT(*) FROM pipeline_dead_letters WHERE id = 5"), std::vector<std::string>{"0"});
}

TEST_F(DeadLetterStoreTest, AFailedInsertIsReportedAndLogged) {
    side().exec("DROP TABLE pipeline_dead_letters");
    LogCapture log(kDlqLog);
    DeadLetterWriteResult outcome = 0;
    letters().write(letter_of("m1"), [&](const DeadLetterWriteResult& r) { outcome = r; });
    ASSERT_FALSE(outcome);
    // The result carries the bare database message; the log line adds the source and machine id,
    // so the two texts differ on purpose.
    EXPECT_EQ(outcome.error(),
              (DeadLetterWriteError{DeadLetterWriteError::Kind::Failed, "no such table: pipeline_dead_letters"}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "error: dead-letter insert failed (webhook:m1): no such table: pipeline_dead_letters"});
}

TEST_F(DeadLetterStoreTest, HandedOffWritesRunLaterAndCountInFlight) {
    std::vector<std::function<void()>> pending;
    // This executor keeps the work instead of running it, so the test decides when the insert
    // happens and can look at the state in between.
    open(nullptr, 1.0, [&](std::function<void()> work) { pending.push_back(std::move(work)); });
    std::vector<std::int64_t> ids;
    // A failed write would put -1 in the list, so the check for id 1 covers both that the callback
    // ran once and that the insert succeeded.
    letters().write(letter_of("m1"), [&](const DeadLetterWriteResult& r) { ids.push_back(r.value_or(-1)); });
    // A write counts as in flight from the moment it is handed off, while the table is still
    // empty, until its work has run.
    EXPECT_EQ(traces().in_flight(), 1);
    EXPECT_EQ(side().count("pipeline_dead_letters"), 0);
    ASSERT_EQ(pending.size(), 1U);
    pending[0]();
    EXPECT_EQ(traces().in_flight(), 0);
    EXPECT_EQ(ids, std::vector<std::int64_t>{1});
}

TEST_F(DeadLetterStoreTest, AHolderThatFailedByAnExceptionLeavesTheStoreServing) {
    const auto before = park(letter_of("m0"));
    fail_inside_a_holder();
    const auto id = park(letter_of("m1"));
    // Both letters are counted: m0 because the failed delete was undone, m1 because the connection
    // still accepted a write afterwards.
    EXPECT_EQ(letters().count(DeadLetterQuery{}).value_or(0), 2);
    const auto listed = letters().list(DeadLetterQuery{}, false);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 2u);
    EXPECT_TRUE(letters().get_locked(before)) << "the failed holder's delete was rolled back";
    EXPECT_TRUE(letters().discard(operator_actor(), id, "late"));
}

TEST_F(DeadLetterStoreTest, DiscardTrimsAndBoundsTheReasonAndAuditsIt) {
    struct Case {
        std::optional<std::string> reason;
        std::string last_result;
        json audit_reason;
    };
    // Space around the reason is trimmed, and a reason of blanks alone counts as none: the audit
    // detail then holds null and last_result has no colon. The limit of 200 characters applies to
    // the reason itself, so the "discarded: " before it comes on top.
    const Case cases[] = {
        {"  duplicate order \n", "discarded: duplicate order", "duplicate order"},
        {" \t ", "discarded", nullptr},
        {std::nullopt, "discarded", nullptr},
        {std::string(250, 'r'), "discarded: " + std::string(200, 'r') + "…", std::string(200, 'r') + "…"},
    };
    for (const auto& c : cases) {
        const auto id = park(letter_of("m1"));
        auto done = letters().discard(operator_actor(), id, c.reason);
        ASSERT_TRUE(done) << done.error().message();
        EXPECT_EQ(done->status, "discarded");
        EXPECT_EQ(done->last_result, c.last_result);
        EXPECT_TRUE(done->resolved_at);
        EXPECT_FALSE(done->value) << "read back without documents";
        const auto trail = letters().audit_trail(id, 10);
        ASSERT_EQ(trail.size(), 1U);
        EXPECT_EQ(trail[0].action, "discard");
        EXPECT_EQ(trail[0].actor, "ann");
        EXPECT_EQ(trail[0].via, "api");
        EXPECT_EQ(trail[0].dead_letter_id, id);
        EXPECT_EQ(trail[0].detail, (json{{"reason", c.audit_reason}, {"error", "node failed"}}));
    }
}

TEST_F(DeadLetterStoreTest, TheAuditDetailShowsTheErrorBoundedAndMasked) {
    auto letter = letter_of("m1");
    letter.error = std::string(300, 'e');
    const auto id = park(letter);
    // A secret registered after the letter was parked is still kept out of the trail.
    side().exec("UPDATE pipeline_dead_letters SET error = 'token abcd-later-secret'");
    secrets::hold_secret_value("test:dlq", "abcd-later-secret");
    // The discard copies the error from the row into the audit detail and masks it again at that
    // moment, which catches a secret unknown when the letter was parked.
    ASSERT_TRUE(letters().discard(operator_actor(), id, std::nullopt));
    secrets::release_secret_value("test:dlq");
    EXPECT_EQ(letters().audit_trail(id, 1).at(0).detail["error"], "token ***");

    const auto long_id = park(letter);
    ASSERT_TRUE(letters().discard(operator_actor(), long_id, std::nullopt));
    EXPECT_EQ(letters().audit_trail(long_id, 1).at(0).detail["error"], std::string(200, 'e') + "…");

    // Masked before it is cut: a secret across the cut leaves no piece.
    const auto crossing_id = park(letter);
    // 190 letters and a space put the secret at character 192 of 208. Cutting at 200 first would
    // leave its first 9 characters, which no longer match the held value. Masking first gives 194
    // characters, so nothing is cut and no ellipsis follows.
    side().exec("UPDATE pipeline_dead_letters SET error = '" + std::string(190, 'e') +
                " abcd-later-secret' WHERE id = " + std::to_string(crossing_id));
    secrets::hold_secret_value("test:dlq", "abcd-later-secret");
    ASSERT_TRUE(letters().discard(operator_actor(), crossing_id, std::nullopt));
    secrets::release_secret_value("test:dlq");
    EXPECT_EQ(letters().audit_trail(crossing_id, 1).at(0).detail["error"], std::string(190, 'e') + " ***");
}

TEST_F(DeadLetterStoreTest, OnlyOpenLettersAreDiscarded) {
    const auto id = park(letter_of("m1"));
    side().exec("UPDATE pipeline_dead_letters SET status = 'replayed'");
    // The conflict carries the status found in the row, so the operator learns what became of the
    // letter; an unknown id is reported differently.
    EXPECT_EQ(letters().discard(operator_actor(), id, "x").error(), DeadLetterError::conflict("replayed"));
    EXPECT_EQ(letters().discard(operator_actor(), 42, "x").error(), DeadLetterError::not_found());
    // A refused discard leaves no trace: no audit entry, and last_result is still NULL.
    EXPECT_EQ(side().count("pipeline_dead_letter_audit"), 0);
    EXPECT_EQ(column("SELECT status || quote(last_result) FROM pipeline_dead_letters"),
              std::vector<std::string>{"replayedNULL"});
}

TEST_F(DeadLetterStoreTest, AFailedAuditEntryLeavesTheLetterOpen) {
    const auto id = park(letter_of("m1"));
    side().exec("DROP TABLE pipeline_dead_letter_audit");
    // The status change and the audit entry share one transaction, so when the entry cannot be
    // written the discard is undone and the letter stays open.
    EXPECT_EQ(letters().discard(operator_actor(), id, "x").error(),
              DeadLetterError::internal("no such table: pipeline_dead_letter_audit"));
    EXPECT_EQ(column("SELECT status FROM pipeline_dead_letters"), std::vector<std::string>{"open"});

    LogCapture log(kDlqLog);
    // Here the same failure is logged and not returned, because this entry is written apart from
    // the action it describes.
    record_dead_letter_audit(letters(), operator_actor(), "bulk_replay", std::nullopt, json::object());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"error: dead-letter audit write failed: no such table: "
                                                    "pipeline_dead_letter_audit"});
}

TEST_F(DeadLetterStoreTest, TheAuditTrailKeepsTheNewestHundredThousand) {
    // Fills the trail exactly to its limit with ids 1 to 100000. The next entry gets id 100001 and
    // pushes out id 1.
    side().exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
        "INSERT INTO pipeline_dead_letter_audit (ts, actor, via, action, dead_letter_id, detail_json) "
        "SELECT 't', 'a', 'api', 'edit', i, '{}' FROM n");
    record_dead_letter_audit(letters(), operator_actor(), "bulk_discard", std::nullopt, json{{"discarded", 0}});
    EXPECT_EQ(side().count("pipeline_dead_letter_audit"), 100000);
    EXPECT_EQ(column("SELECT MIN(id) || '-' || MAX(id) FROM pipeline_dead_letter_audit"),
              std::vector<std::string>{"2-100001"});
    // A limit of 0 is raised to 1, so the newest entry comes back; further down, 5000 is lowered
    // to 1000.
    const auto newest = letters().audit_trail(std::nullopt, 0);
    ASSERT_EQ(newest.size(), 1U);
    EXPECT_EQ(newest[0].action, "bulk_discard");
    EXPECT_EQ(newest[0].dead_letter_id, std::nullopt);
    EXPECT_EQ(newest[0].detail, (json{{"discarded", 0}}));
    EXPECT_EQ(letters().audit_trail(std::nullopt, 5000).size(), 1000U);
    EXPECT_EQ(letters().audit_trail(7, 10).size(), 1U);
}

TEST_F(DeadLetterStoreTest, AnAuditDetailThatDoesNotOpenReadsAsNull) {
    open(test_key());
    record_dead_letter_audit(letters(), operator_actor(), "discard", 1, json{{"reason", "r"}});
    // A second store on the same file with a different key, so the entry sealed by the first store
    // is found but cannot be opened.
    auto other = TraceStore::open(path(), key_from("another master key, long enough"), 1.0);
    ASSERT_TRUE(other);
    LogCapture log(kDlqLog);
    const auto trail = DeadLetterStore(*other).audit_trail(1, 10);
    // The entry is still listed with its other fields; just the detail is replaced by null, with
    // one log line to tell why.
    ASSERT_EQ(trail.size(), 1U);
    EXPECT_EQ(trail[0].detail, json());
    ASSERT_EQ(log.lines().size(), 1U);
    EXPECT_TRUE(log.lines()[0].starts_with("error: dead-letter audit detail: ")) << log.lines()[0];
}

// The older entry holds a value of another type; the trail read before it
// reaches that row is dropped too.
TEST_F(DeadLetterStoreTest, AnAuditColumnOfAnotherTypeEmptiesTheTrail) {
    // SQLite can keep a value whose type does not fit the column. The x'' values are blobs where
    // text is expected, and the last two are a text and a fraction where a whole number is
    // expected.
    const char* const sets[] = {
        "ts = x'74'",           "actor = x'616e6e'",     "via = x'617069'",
        "action = x'65646974'", "dead_letter_id = 'one'", "dead_letter_id = 1.5",
    };
    for (const char* set : sets) {
        SCOPED_TRACE(set);
        side().exec("DELETE FROM pipeline_dead_letter_audit");
        record_dead_letter_audit(letters(), operator_actor(), "discard", 1, json::object());
        record_dead_letter_audit(letters(), operator_actor(), "discard", 1, json::object());
        // Confirms that both entries are readable before one is altered, so the empty trail below
        // can be put down to the change.
        ASSERT_EQ(letters().audit_trail(std::nullopt, 10).size(), 2U);
        side().exec(std::string("UPDATE pipeline_dead_letter_audit SET ") + set +
                    " WHERE id = (SELECT MIN(id) FROM pipeline_dead_letter_audit)");
        EXPECT_TRUE(letters().audit_trail(std::nullopt, 10).empty());
    }
}

TEST_F(DeadLetterStoreTest, CountsByStatusKnowTheFourWordsOnly) {
    fill(3, "open");
    fill(2, "discarded");
    fill(1, "superseded");
    fill(4, "odd");
    // The order is open, replayed, discarded, superseded. The four rows with the status "odd" are
    // in none of the counts, so the counts may add up to less than the number of rows.
    EXPECT_EQ(letters().count_by_status(), (DeadLetterCounts{3, 0, 2, 1}));
    side().exec("DROP TABLE pipeline_dead_letters");
    // All zeros can therefore mean a failed query as well as an empty queue.
    EXPECT_EQ(letters().count_by_status(), DeadLetterCounts{});
}

}  // namespace
}  // namespace kelm::pipeline::store

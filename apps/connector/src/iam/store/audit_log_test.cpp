/*
 * Exercises the audit log through a SQLite store: append-only triggers, the retention purge,
 * filters and paging, masking of details, and failing writes. Tests mostly write rows through add
 * and read them back through ids, which reduces a query to its row ids. The expected ids are
 * literal numbers, so the order of inserts within a test matters: the first row is 1 and queries
 * give the newest first. Rows that need a chosen time or a malformed column are made with raw SQL,
 * because add offers no way to set either.
 */
#include "iam/store/audit_log.hpp"

#include <gtest/gtest.h>

#include "core/instant.hpp"
#include "core/log_capture_test_support.hpp"
#include "iam/store/store_test_support.hpp"
#include "secrets/secret_registry.hpp"

namespace kelm::iam {
namespace {

using testing::StoresFixture;

class AuditLogTest : public StoresFixture {
protected:
    // Leaves role and detail unset; tests that need a detail build their own event.
    void add(std::string actor, std::string action, std::optional<std::string> target = std::nullopt,
             std::string result = "ok") {
        AuditEvent e;
        e.actor = std::move(actor);
        e.actor_kind = "user";
        e.action = std::move(action);
        e.target = std::move(target);
        e.result = std::move(result);
        audit().record(std::move(e));
    }
    // Rewrites a row's time, as only a test may: the triggers are dropped for
    // the statement and put back.
    void backdate(std::int64_t id, std::int64_t ts) {
        // exec answers with the error text, so an empty string means that both statements went
        // through.
        ASSERT_EQ(exec(audit().db(), "DROP TRIGGER audit_no_update; UPDATE audit SET ts = " + std::to_string(ts) +
                                         " WHERE id = " + std::to_string(id) + ";"),
                  "");
        // Running the whole schema again restores the dropped trigger; without it, later checks in
        // the same test would run on an unprotected table.
        ASSERT_TRUE(audit().db().lock()->exec(kAuditSchema));
    }
    // A failed query marks the test as failed and yields an empty list, so the result is not
    // dereferenced.
    std::vector<std::int64_t> ids(const AuditFilter& filter) {
        auto rows = audit().query(filter);
        EXPECT_TRUE(rows) << rows.error().message;
        std::vector<std::int64_t> out;
        if (rows)
            for (const auto& r : *rows) out.push_back(r["id"].get<std::int64_t>());
        return out;
    }
};

TEST_F(AuditLogTest, TriggersRefuseUpdateAndDeleteInsideTheWindow) {
    add("ana", "token.create");
    // The trigger's own message comes back as the error text, which shows that the trigger refused
    // the statement and not some other failure.
    EXPECT_EQ(exec(audit().db(), "UPDATE audit SET actor = 'eve'"), "audit log is append-only");
    EXPECT_EQ(exec(audit().db(), "DELETE FROM audit"), "audit log rows are kept until the retention window ends");
    auto rows = audit().query(AuditFilter{});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0]["actor"], "ana");
}

TEST_F(AuditLogTest, AHolderThatFailedByAnExceptionLeavesTheLogServing) {
    add("ana", "token.create");
    fail_inside_a_holder(audit().db(), "INSERT INTO audit_meta (k, v) VALUES ('lost', 1)");
    add("ben", "token.revoke");
    // Row 2 was written after the holder failed, so its presence shows that the connection can
    // still be taken.
    EXPECT_EQ(ids(AuditFilter{}), (std::vector<std::int64_t>{2, 1}));
    EXPECT_EQ(exec(audit().db(), "INSERT INTO audit_meta (k, v) VALUES ('lost', 1)"), "")
        << "the failed holder's insert was rolled back";
}

TEST_F(AuditLogTest, RetentionPurgeDeletesOnlyRowsBelowARisingBoundary) {
    add("old", "a");
    add("new", "a");
    const std::int64_t now = core::Instant::now().unix_millis();
    // Milliseconds in a day: 24 * 60 * 60 * 1000.
    const std::int64_t day = 86'400'000;
    // One day beyond the 1825 days purged below, so row 1 falls under the boundary while row 2,
    // written just now, stays above it.
    backdate(1, now - 1826 * day);

    auto removed = audit().purge(1825, now);
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_EQ(*removed, 1);
    EXPECT_EQ(ids(AuditFilter{}), (std::vector<std::int64_t>{2}));
    // The recent row stays protected after the purge.
    EXPECT_EQ(exec(audit().db(), "DELETE FROM audit WHERE id = 2"),
              "audit log rows are kept until the retention window ends");

    // A longer retention never moves the boundary back.
    ASSERT_TRUE(audit().purge(3650, now));
    {
        // Retention of 3650 days would put the boundary at now - 3650 days, which is earlier than
        // the stored one, so the stored value must still be now - 1825 days. The block gives the
        // connection back before backdate asks for it.
        auto lock = audit().db().lock().value();
        db::Statement s = lock.prepare("SELECT v FROM audit_meta WHERE k = 'purge_before'").value();
        ASSERT_TRUE(*s.step());
        EXPECT_EQ(s.int64(0), now - 1825 * day);
    }

    // A row that falls below the boundary may be deleted by hand.
    backdate(2, now - 1900 * day);
    // At 1900 days old the row lies below the 1825-day boundary, so the delete trigger lets it go.
    EXPECT_EQ(exec(audit().db(), "DELETE FROM audit WHERE id = 2"), "");
    // Ids are never reused.
    add("next", "a");
    // The table was empty before this insert, yet the new row gets 3 and not 1.
    EXPECT_EQ(ids(AuditFilter{}), (std::vector<std::int64_t>{3}));
}

TEST_F(AuditLogTest, StartUpPassPurgesAndTheTaskRunsAtOnce) {
    add("old", "a");
    backdate(1, 0);
    IdentityPurgeTask task(stores_, 1, std::chrono::hours(1));
    // Polls for at most 500 * 10 ms, five seconds. That is far less than the hour given to the
    // task, so a pass counted here is one made at start.
    for (int i = 0; i < 500 && task.passes() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(task.passes(), 1u);
    EXPECT_TRUE(ids(AuditFilter{}).empty());
}

TEST_F(AuditLogTest, FiltersAndPaging) {
    // The rows are near misses of each other: "tokenize" shares a prefix with "token" but is no
    // dotted child, "Ana" differs from "ana" by case, and "50Xoff" and "501off" would both match
    // "50%_off" if it were used as a LIKE pattern.
    add("ana", "token");
    add("ana", "token.create", "t1");
    add("bob", "tokenize", "50%_off");
    add("bob", "case.assign", "50Xoff", "denied");
    add("Ana", "user.update", "501off");
    struct Case {
        std::string name;
        AuditFilter filter;
        std::vector<std::int64_t> ids;
    };
    // Builds a filter from a default one, so that a case states just the fields it changes.
    auto f = [](auto set) {
        AuditFilter filter;
        set(filter);
        return filter;
    };
    const Case cases[] = {
        {"none, newest first", AuditFilter{}, {5, 4, 3, 2, 1}},
        {"actor is exact", f([](AuditFilter& x) { x.actor = "ana"; }), {2, 1}},
        {"action and its dotted children", f([](AuditFilter& x) { x.action = "token"; }), {2, 1}},
        {"target literally", f([](AuditFilter& x) { x.target = "50%_off"; }), {3}},
        {"result", f([](AuditFilter& x) { x.result = "denied"; }), {4}},
        {"before is exclusive", f([](AuditFilter& x) { x.before = 3; }), {2, 1}},
        {"limit 0 gives one", f([](AuditFilter& x) { x.limit = 0; }), {5}},
        {"limit and cursor",
         f([](AuditFilter& x) {
             // Rows 3, 2 and 1 lie before 4, and the limit keeps the first two.
             x.limit = 2;
             x.before = 4;
         }),
         {3, 2}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(c.filter), c.ids) << c.name;

    auto rows = audit().query(AuditFilter{});
    ASSERT_TRUE(rows);
    const auto ts = (*rows)[0]["ts"].get<std::int64_t>();
    // Both bounds equal the newest row's time, so finding row 5 shows that they are inclusive.
    // Just the front is compared, since earlier rows may carry the same millisecond.
    EXPECT_EQ(ids(f([&](AuditFilter& x) {
                  x.since = ts;
                  x.until = ts;
              })).front(),
              5);
}

// A long read is taken a page at a time; it gives what one read would.
TEST_F(AuditLogTest, ALongReadGivesEveryRowNewestFirstAcrossPages) {
    // In a fresh table the ids run along with i, from 1 to 2500; even ids belong to ana and odd
    // ones to bob.
    ASSERT_EQ(exec(audit().db(),
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
                   "INSERT INTO audit (ts, actor, actor_kind, action, result) "
                   "SELECT i, CASE WHEN i % 2 = 0 THEN 'ana' ELSE 'bob' END, 'user', 'x', 'ok' FROM n;"),
              "");
    // Lists count ids from a start by a step: range(1999, -2, 3) is 1999, 1997, 1995.
    const auto range = [](std::int64_t from, std::int64_t step, std::size_t count) {
        std::vector<std::int64_t> out;
        for (std::size_t i = 0; i < count; ++i) out.push_back(from + step * static_cast<std::int64_t>(i));
        return out;
    };
    AuditFilter all;
    all.limit = 5000;
    EXPECT_EQ(ids(all), range(2500, -1, 2500));
    AuditFilter cut;
    // A limit that ends the read partway: 2100 rows down from 2500 end at id 401.
    cut.limit = 2100;
    EXPECT_EQ(ids(cut), range(2500, -1, 2100));
    AuditFilter bob;
    bob.actor = "bob";
    bob.limit = 5000;
    // The bound is exclusive, so bob's rows run from 1999 down to 1 in steps of two, 1000 in all.
    // Filter and cursor must both hold on later pages.
    bob.before = 2000;
    EXPECT_EQ(ids(bob), range(1999, -2, 1000));
}

TEST(AuditQueryTest, PlaceholdersAreNumberedPerValueAndTheLimitIsClamped) {
    AuditFilter f;
    f.actor = "a";
    f.action = "b";
    f.limit = 250000;
    auto [sql, values] = build_audit_query(f);
    // The action appears twice in the SQL under the same number ?2, so it is bound once. The limit
    // is written into the text, which leaves two values for the two filters.
    EXPECT_NE(sql.find(" AND actor = ?1 AND (action = ?2 OR action LIKE ?2 || '.%')"), std::string::npos) << sql;
    EXPECT_TRUE(sql.ends_with(" ORDER BY id DESC LIMIT 100000")) << sql;
    EXPECT_EQ(values.size(), 2u);
}

TEST_F(AuditLogTest, DetailIsMaskedAndAnEmptyDetailIsStoredAsNull) {
    // Registered just while the events are recorded. The rows are read after it is dropped, so a
    // masked note shows that the masking was done on writing.
    secrets::register_secret_value("hunter2-secret");
    std::vector<AuditSiemOffer> offers;
    audit().set_siem_sink([&](AuditSiemOffer offer) { offers.push_back(std::move(offer)); });
    AuditEvent e;
    e.actor = "ana";
    e.actor_kind = "user";
    e.action = "token.revoke";
    e.target = "t1";
    e.result = "ok";
    e.detail = nlohmann::json{{"note", "pw hunter2-secret"}};
    audit().record(e);
    // The second event has an empty detail object and an empty target, to see how both are stored
    // and worded.
    e.detail = nlohmann::json::object();
    e.result = "denied";
    e.target = "";
    audit().record(e);
    secrets::unregister_secret_value("hunter2-secret");

    auto rows = audit().query(AuditFilter{});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    // Rows come newest first, so index 0 is the second event; the offers below keep the order of
    // recording.
    EXPECT_TRUE((*rows)[0]["detail"].is_null());
    EXPECT_EQ((*rows)[1]["detail"]["note"], "pw ***");

    ASSERT_EQ(offers.size(), 2u);
    EXPECT_EQ(offers[0].severity, 6);
    EXPECT_EQ(offers[0].message, "ana token.revoke t1: ok");
    EXPECT_EQ(offers[0].data["detail"]["note"], "pw ***");
    EXPECT_EQ(offers[1].severity, 4);
    // An empty target drops out of the message together with its space.
    EXPECT_EQ(offers[1].message, "ana token.revoke: denied");
    // The sink sees the empty object, while the same event's stored detail reads as null.
    EXPECT_TRUE(offers[1].data["detail"].is_object());
    EXPECT_TRUE(offers[1].data["detail"].empty());
}

TEST_F(AuditLogTest, WriteFailureIsSwallowed) {
    // With the table gone, the insert in record and the query below must both fail.
    ASSERT_EQ(exec(audit().db(), "DROP TABLE audit"), "");
    core::test_support::LogCapture log("kelm_loom::iam");
    add("ana", "a");  // logged, not thrown
    EXPECT_FALSE(audit().query(AuditFilter{}));
    const auto lines = log.lines();
    // The single line belongs to the write; the failed query reports through its result and logs
    // nothing here.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("error: audit log write failed: ")) << lines[0];
    EXPECT_NE(lines[0].find("no such table: audit"), std::string::npos) << lines[0];
}

TEST_F(AuditLogTest, UnparseableDetailReadsAsNull) {
    // Written past record to get a detail that is not JSON; role is left out and so is NULL. One
    // bad detail must not make the whole query fail.
    ASSERT_EQ(exec(audit().db(),
                   "INSERT INTO audit (ts, actor, actor_kind, action, result, detail) "
                   "VALUES (1, 'a', 'user', 'x', 'ok', 'not json')"),
              "");
    auto rows = audit().query(AuditFilter{});
    ASSERT_TRUE(rows);
    EXPECT_TRUE((*rows)[0]["detail"].is_null());
    EXPECT_TRUE((*rows)[0]["role"].is_null());
}

}  // namespace
}  // namespace kelm::iam

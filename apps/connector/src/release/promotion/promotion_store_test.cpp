/*
 * Tests the promotion inbox against an in-memory version store, then its two text helpers. The
 * fixture opens the version store first and the inbox second, because the inbox works on the
 * version store's connection. Tests file and decide rows through the inbox, and use raw SQL on the
 * same connection for states its methods cannot produce, such as mistyped columns or long-past
 * decisions. Each test gets a fresh database, so ids start over and whole-table counts are exact.
 */
#include "release/promotion/promotion_store.hpp"

#include <gtest/gtest.h>

#include "core/instant.hpp"
#include "release/versions/version_store.hpp"

namespace kelm::release::promotion {
namespace {

// `versions_` owns the database that both stores use; tests reach the connection through it when
// they need to look behind the inbox.
class PromotionStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto versions = versions::VersionStore::open_memory();
        ASSERT_TRUE(versions) << versions.error().chain();
        versions_ = *versions;
        auto store = PromotionStore::open(versions_->connection());
        ASSERT_TRUE(store) << store.error().chain();
        // The inbox has no public constructor, so the fixture holds it in an optional that stays
        // empty until `open` has succeeded.
        store_.emplace(std::move(*store));
    }

    // Source name and content are fixed, so the hash alone tells whether two arrivals are
    // duplicates, and the time matters just to retention.
    static NewPromotion arrival(std::string hash, std::int64_t at_ms = 1'000) {
        return NewPromotion{.received_at_ms = at_ms,
                            .source_name = "dev",
                            .source_env = "development",
                            .source_version = 3,
                            .hash = std::move(hash),
                            .sent_by = "dev-line",
                            .message = std::nullopt,
                            .nodes = 2,
                            .edges = 1,
                            .bundle = "{}"};
    }

    // Files a row that must be new: a duplicate fails the test here, so tests that expect one call
    // `file_pending` directly. EXPECT is used because ASSERT cannot appear in a function that
    // returns a value.
    std::int64_t file(std::string hash, std::int64_t at_ms = 1'000) {
        auto filed = store_->file_pending(arrival(std::move(hash), at_ms));
        EXPECT_TRUE(filed) << filed.error().chain();
        EXPECT_FALSE(filed->duplicate);
        return filed->id;
    }

    void exec(const std::string& sql) {
        // The lock ends with this helper, leaving the connection free for the store call that
        // follows.
        auto db = versions_->connection()->lock();
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec(sql)) << sql;
    }

    std::int64_t count_rows() {
        auto db = versions_->connection()->lock();
        auto stmt = db->prepare("SELECT COUNT(*) FROM promotions");
        EXPECT_TRUE(stmt->step_row());
        return stmt->int64(0);
    }

    std::shared_ptr<versions::VersionStore> versions_;
    std::optional<PromotionStore> store_;
};

TEST_F(PromotionStoreTest, OpenTwiceKeepsOneTableAndIndex) {
    ASSERT_TRUE(PromotionStore::open(versions_->connection()));
    auto db = versions_->connection()->lock();
    // For an index, `tbl_name` is the table it belongs to, so one filter finds both objects. An
    // automatic index made by SQLite would appear too and break the exact comparison.
    auto stmt = db->prepare("SELECT type, name FROM sqlite_master WHERE tbl_name = 'promotions' ORDER BY type");
    std::vector<std::string> names;
    while (*stmt->step()) names.push_back(stmt->text(0) + ":" + stmt->text(1));
    EXPECT_EQ(names, (std::vector<std::string>{"index:promotions_status", "table:promotions"}));
}

TEST_F(PromotionStoreTest, FilesPendingRefusesDuplicateUntilDecided) {
    const auto first = file("h1");
    auto again = store_->file_pending(arrival("h1"));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->duplicate);
    EXPECT_EQ(again->id, first);
    EXPECT_EQ(count_rows(), 1);

    auto row = store_->get(first);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->status, "pending");
    EXPECT_EQ((*row)->sent_by, "dev-line");
    EXPECT_FALSE((*row)->message);
    EXPECT_FALSE((*row)->decided_by);
    EXPECT_FALSE((*row)->deployed_version);

    // `decide` takes no time argument, so a clock reading taken just before it serves as the lower
    // bound for the stored time.
    const auto before = core::Instant::now().unix_millis();
    auto changed = store_->decide(first, "rejected", "ann", std::string("no"), std::nullopt);
    ASSERT_TRUE(changed);
    EXPECT_TRUE(*changed);
    auto decided = store_->get(first);
    EXPECT_EQ((*decided)->status, "rejected");
    EXPECT_EQ((*decided)->decision_reason, "no");
    EXPECT_GE(*(*decided)->decided_at_ms, before);

    // A decided row is final.
    auto second = store_->decide(first, "approved", "bob", std::nullopt, 9);
    // Deciding a row that is no longer pending is a successful call with the answer false, not an
    // error, and ann's decision stays in place.
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    EXPECT_EQ((*store_->get(first))->decided_by, "ann");

    // Only a pending row counts as a duplicate: once h1 is rejected, the same content is filed
    // again as a new row with a higher id.
    const auto refiled = file("h1");
    EXPECT_GT(refiled, first);
}

TEST_F(PromotionStoreTest, DecideWithoutOptionalsStoresNulls) {
    const auto id = file("h");
    ASSERT_TRUE(*store_->decide(id, "approved", "ann", std::nullopt, std::nullopt));
    auto db = versions_->connection()->lock();
    // NULL is tested in SQL, so an empty string or a 0 stored in its place would be caught. The
    // table holds one row, hence no WHERE.
    auto stmt = db->prepare("SELECT decision_reason IS NULL, deployed_version IS NULL FROM promotions");
    ASSERT_TRUE(stmt->step_row());
    EXPECT_EQ(stmt->int64(0), 1);
    EXPECT_EQ(stmt->int64(1), 1);
}

TEST_F(PromotionStoreTest, GetOfUnknownIdIsNone) {
    // An unknown id is a successful read with nothing in it; the error side is kept for failures.
    auto row = store_->get(42);
    ASSERT_TRUE(row);
    EXPECT_FALSE(*row);
    auto bundle = store_->bundle(42);
    ASSERT_TRUE(bundle);
    EXPECT_FALSE(*bundle);
}

TEST_F(PromotionStoreTest, ReadsStoredValues) {
    const auto id = file("h");
    // SQLite integers are signed while the row's fields are not; a plain cast would turn -5 into
    // 2^64 - 5. The negative deployed version reads as a present 0, not as none.
    exec("UPDATE promotions SET source_version = -5, nodes = -1, deployed_version = -2 WHERE id = " +
         std::to_string(id));
    auto row = store_->get(id);
    ASSERT_TRUE(row && *row) << (row ? "" : row.error().chain());
    EXPECT_EQ((*row)->source_version, 0U);
    EXPECT_EQ((*row)->nodes, 0U);
    EXPECT_EQ((*row)->deployed_version, 0U);

    // Text that does not look like a number stays text in an SQLite integer column, which gives
    // the reader a wrong type. Index 9 is the zero-based place of `nodes` in PROMOTION_COLUMNS, so
    // adding a column before it changes this message.
    exec("UPDATE promotions SET nodes = 'many' WHERE id = " + std::to_string(id));
    auto broken = store_->get(id);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().chain(), "Invalid column type Text at index: 9, name: nodes");
    // The list gives no partial answer either.
    file("other");
    auto listed = store_->list(std::nullopt, 10);
    ASSERT_FALSE(listed);
}

TEST_F(PromotionStoreTest, DamagedBundleIsUnreadable) {
    const auto id = file("h");
    exec("UPDATE promotions SET bundle = '{not json' WHERE id = " + std::to_string(id));
    auto bundle = store_->bundle(id);
    ASSERT_FALSE(bundle);
    // The flag separates damaged text from a database failure, which carries the same error type.
    EXPECT_TRUE(bundle.error().unreadable);
    EXPECT_TRUE(bundle.error().message.starts_with("stored bundle unreadable: ")) << bundle.error().message;
}

TEST_F(PromotionStoreTest, ListsNewestFirstByStatus) {
    const auto a = file("a");
    const auto b = file("b");
    const auto c = file("c");
    ASSERT_TRUE(*store_->decide(b, "failed", "ann", std::string("broken"), std::nullopt));
    struct Case {
        std::optional<std::string> status;
        std::int64_t limit;
        std::vector<std::int64_t> ids;
    };
    // All three rows arrive at 1000 ms, so the order c, b, a follows the filing order, not the
    // clock. The limit applies after sorting: 1 gives c, not a. A status no row has gives an empty
    // list, not an error.
    const Case cases[] = {
        {std::nullopt, 10, {c, b, a}},
        {std::nullopt, 1, {c}},
        {"pending", 10, {c, a}},
        {"failed", 10, {b}},
        {"approved", 10, {}},
    };
    for (const auto& test : cases) {
        auto rows = store_->list(test.status, test.limit);
        ASSERT_TRUE(rows);
        std::vector<std::int64_t> ids;
        for (const auto& row : *rows) ids.push_back(row.id);
        EXPECT_EQ(ids, test.ids) << test.status.value_or("all");
    }
}

// Retention: decided rows older than 365 days that are outside the newest
// 1000 ids go; pending rows and recent ones stay.
TEST_F(PromotionStoreTest, RetentionKeepsNewestAndPending) {
    constexpr std::int64_t kDay = 86'400'000;
    // With now at day 1000 and retention at 365 days, the cutoff is day 635; `old` is day 600 and
    // so past it.
    const std::int64_t now = 1'000 * kDay;
    const std::int64_t old = now - 400 * kDay;
    // Row 1: old rejected (outside the newest 1000 once 1200 rows follow);
    // row 2: old pending; rows 3..1200: recent decided.
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
         "INSERT INTO promotions (received_at_ms, status, source_name, source_env, source_version, hash, sent_by, "
         "nodes, edges, bundle, decided_at_ms) SELECT " +
         std::to_string(old) +
         ", CASE i WHEN 2 THEN 'pending' ELSE 'rejected' END, 'dev', 'd', 1, 'h' || i, 's', 0, 0, '{}', "
         "CASE i WHEN 1 THEN " +
         std::to_string(old) + " WHEN 2 THEN NULL ELSE " + std::to_string(now) + " END FROM n");
    // Row 1201: old rejected but among the newest 1000 after the arrival.
    exec("INSERT INTO promotions (received_at_ms, status, source_name, source_env, source_version, hash, sent_by, "
         "nodes, edges, bundle, decided_at_ms) VALUES (0, 'rejected', 'dev', 'd', 1, 'x', 's', 0, 0, '{}', " +
         std::to_string(old) + ")");
    // The arrival becomes row 1202, so the newest 1000 ids are 203 to 1202. Row 1 is old, decided
    // and outside that range, so it goes. Row 2 is pending, rows 3 to 202 were decided recently,
    // and row 1201 is inside the range. That leaves 1202 - 1 = 1201 rows.
    file("new", now);
    EXPECT_FALSE(*store_->get(1));
    EXPECT_TRUE(*store_->get(2));
    EXPECT_TRUE(*store_->get(1201));
    EXPECT_EQ(count_rows(), 1201);
}

TEST_F(PromotionStoreTest, RetentionNeedsMoreThanKeptRows) {
    exec("INSERT INTO promotions (received_at_ms, status, source_name, source_env, source_version, hash, sent_by, "
         "nodes, edges, bundle, decided_at_ms) VALUES (0, 'approved', 'dev', 'd', 1, 'x', 's', 0, 0, '{}', 0)");
    // The approved row is 1000 days old, but two rows fit within the 1000 that are kept whatever
    // their age.
    file("new", 1'000LL * 86'400'000);
    EXPECT_EQ(count_rows(), 2);
}

TEST_F(PromotionStoreTest, DeployedVersionOfFindsRecordedPromotion) {
    auto none = store_->deployed_version_of(5);
    ASSERT_TRUE(none) << none.error().chain();
    EXPECT_FALSE(*none);
    versions::VersionMeta meta;
    meta.number = 4;
    meta.actor = "ann";
    meta.kind = versions::VersionKind::promotion;
    // No promotion row 5 is ever filed: the answer comes from the recorded version's source. Its
    // number 4 differs from the source version 3, so returning the wrong one would show.
    meta.source = versions::VersionSource{.name = "dev", .environment = "d", .version = 3, .promotion_id = 5};
    ASSERT_TRUE(versions_->record(meta, pipeline::model::FlowDoc{}, versions::Defs{}));
    EXPECT_EQ(*store_->deployed_version_of(5), 4U);
}

// The limit counts characters, not bytes: 80 euro signs take 240 bytes and are kept whole.
TEST(CleanLabel, KeepsEightyCharactersWithoutControls) {
    const std::string three_bytes = "\xE2\x82\xAC";  // euro sign
    std::string eighty_wide;
    for (int i = 0; i < 80; ++i) eighty_wide += three_bytes;
    struct Case {
        std::string text;
        std::string expected;
    };
    // The literal is split after \x07 because the hex escape would otherwise take in the d. C2 85
    // is U+0085, a control character of two bytes. After 79 letters and a dropped \x01 there is
    // room for exactly one b. Trailing blanks, including the no-break space, are not trimmed.
    const Case cases[] = {
        {"ab\tc\x07" "d", "abcd"},
        {std::string(100, 'x'), std::string(80, 'x')},
        {eighty_wide + three_bytes, eighty_wide},
        {"\xC2\x85", ""},
        {std::string(79, 'a') + "\x01" + "bbbbb", std::string(79, 'a') + "b"},
        {"", ""},
        {"caf\xC3\xA9 \xC2\xA0", "caf\xC3\xA9 \xC2\xA0"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_label(c.text), c.expected) << c.text;
}

TEST(PromotionTimeText, WholeSecondsOrEmpty) {
    // The 123 milliseconds are dropped, not shown as a fraction.
    EXPECT_EQ(promotion_time_text(1'700'000'000'123), "2023-11-14T22:13:20Z");
    EXPECT_EQ(promotion_time_text(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(promotion_time_text(std::numeric_limits<std::int64_t>::max()), "");
}

}  // namespace
}  // namespace kelm::release::promotion

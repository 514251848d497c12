/*
 * Runs the version store against a database file made anew for each test or table case, and once
 * against the in-memory schema. Tests write through record() and read back through get(), meta()
 * and list(), while the fixture's raw SQL on the same file inspects the schema and stored text, or
 * plants rows that record() could not produce. Two helpers carry most of the set-up: one records a
 * run of numbers, the other reads back which numbers are left.
 */
#include "release/versions/version_store.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "release/versions/release_versions_test_support.hpp"

namespace kelm::release::versions {
namespace {

using testing::meta_of;
using testing::two_node_flow;
using testing::VersionsFile;

// The numbers come newest first, in list()'s own order, so expected vectors are written
// descending. A failed list() marks the test failed and yields an empty vector, so even a test
// that expects no rows cannot pass by it.
std::vector<std::uint64_t> numbers_of(VersionStore& store) {
    auto rows = store.list();
    EXPECT_TRUE(rows) << rows.error().message;
    std::vector<std::uint64_t> out;
    if (rows)
        for (const auto& meta : *rows) out.push_back(meta.number);
    return out;
}

// Both ends are included: (1, 1) records one row. The ASSERT leaves only this helper when a row is
// refused; the calling test is marked failed but runs on.
void record_all(VersionStore& store, std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t n = from; n <= to; ++n) {
        auto r = store.record(meta_of(n), two_node_flow(), Defs{});
        ASSERT_TRUE(r) << r.error().message;
    }
}

TEST(VersionStoreFile, AFreshFileGetsTableTriggerAndColumnsAndReopeningChangesNothing) {
    VersionsFile file;
    auto store = file.open();
    ASSERT_TRUE(store);
    record_all(*store, 1, 1);
    // One string holding every CREATE statement, kept so that the schema after the second open can
    // be compared with it whole.
    const std::string schema = file.query_text("SELECT group_concat(sql, ';') FROM sqlite_master");
    EXPECT_NE(schema.find("CREATE TABLE flow_versions"), std::string::npos);
    EXPECT_NE(schema.find("CREATE TRIGGER flow_versions_immutable"), std::string::npos);
    // In a fresh table co_authors stands before flow and defs; in an upgraded one it comes last.
    // Column positions therefore differ between files, and only the names are common to both.
    EXPECT_EQ(file.query_text("SELECT group_concat(name, ',') FROM pragma_table_info('flow_versions')"),
              "number,deployed_at_ms,actor,message,kind,hash,nodes,edges,rollback_of,source_name,source_env,"
              "source_version,promotion_id,co_authors,flow,defs");
    EXPECT_EQ(file.query_text("PRAGMA journal_mode"), "wal");
    // Lets go of the first store, so that the next open meets a file that already has its schema
    // and a row.
    store.reset();

    auto again = file.open();
    ASSERT_TRUE(again);
    EXPECT_EQ(file.query_text("SELECT group_concat(sql, ';') FROM sqlite_master"), schema);
    EXPECT_EQ(numbers_of(*again), (std::vector<std::uint64_t>{1}));
}

TEST(VersionStoreFile, AnOlderFileGainsTheCoAuthorsColumnAtItsEnd) {
    VersionsFile file;
    // A table without co_authors and without the trigger, holding one row that leaves its nullable
    // columns unset.
    ASSERT_TRUE(file.exec(R"(CREATE TABLE flow_versions (
        number INTEGER PRIMARY KEY, deployed_at_ms INTEGER NOT NULL, actor TEXT NOT NULL, message TEXT,
        kind TEXT NOT NULL, hash TEXT NOT NULL, nodes INTEGER NOT NULL, edges INTEGER NOT NULL, rollback_of INTEGER,
        source_name TEXT, source_env TEXT, source_version INTEGER, promotion_id INTEGER,
        flow TEXT NOT NULL, defs TEXT NOT NULL);
      INSERT INTO flow_versions (number, deployed_at_ms, actor, kind, hash, nodes, edges, flow, defs)
        VALUES (3, 0, 'system', 'baseline', 'h', 0, 0, '{"nodes":[]}', '{}');)"));
    auto store = file.open();
    ASSERT_TRUE(store);
    // SQLite's ADD COLUMN can only append, hence co_authors after defs here.
    EXPECT_EQ(file.query_text("SELECT group_concat(name, ',') FROM pragma_table_info('flow_versions')"),
              "number,deployed_at_ms,actor,message,kind,hash,nodes,edges,rollback_of,source_name,source_env,"
              "source_version,promotion_id,flow,defs,co_authors");
    auto old = store->get(3);
    ASSERT_TRUE(old) << old.error().message;
    ASSERT_TRUE(*old);
    EXPECT_EQ((*old)->meta.kind, VersionKind::baseline);
    // The old row has NULL in the added column, which reads as an empty list and not as an error.
    EXPECT_TRUE((*old)->meta.co_authors.empty());

    // A write after the upgrade: comparing the whole metadata would reveal a value that landed in
    // the wrong column of the reordered table.
    VersionMeta next = meta_of(4);
    next.co_authors = {"bob"};
    ASSERT_TRUE(store->record(next, two_node_flow(), Defs{}));
    auto read = store->meta(4);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, next);
}

TEST(VersionStoreFile, OpenNamesThePathItCouldNotOpen) {
    VersionsFile file;
    // SQLite creates a missing file but not a missing directory, so this open has to fail.
    const auto path = file.path().parent_path() / "missing" / "versions.db";
    auto store = VersionStore::open(path);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message, "open " + path.string());
    EXPECT_FALSE(store.error().causes.empty());
}

TEST(VersionStoreRows, AreImmutable) {
    VersionsFile file;
    auto store = file.open();
    ASSERT_TRUE(store);
    record_all(*store, 1, 1);
    // The store has no method that changes a row, so the trigger is reached with raw SQL. Its
    // message arrives unchanged as the error.
    auto update = file.exec("UPDATE flow_versions SET actor = 'mallory' WHERE number = 1");
    ASSERT_FALSE(update);
    EXPECT_EQ(update.error().message, "flow versions are immutable");
    auto read = store->meta(1);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->actor, "ann");
}

TEST(VersionStoreRecord, WhatIsRecordedReadsBackWhole) {
    VersionsFile file;
    auto store = file.open();
    ASSERT_TRUE(store);
    // Every optional field is set, and the numbers 7, 5, 12 and 99 all differ, so two swapped
    // columns would break the comparison below.
    VersionMeta meta = meta_of(7, VersionKind::promotion);
    meta.message = "ship it";
    meta.rollback_of = 5;
    meta.source = VersionSource{"plant-a", "staging", 12, 99};
    meta.co_authors = {"bob", "cy"};
    Defs defs;
    defs.lookups.push_back(LookupSchema{"shifts", LookupKind::xref, "", "planning", {"to"}});
    ASSERT_TRUE(store->record(meta, two_node_flow(), defs));

    auto got = store->get(7);
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->meta, meta);
    EXPECT_EQ((*got)->flow.to_json_text(), two_node_flow().to_json_text());
    EXPECT_EQ((*got)->defs, defs);
    // Pins the stored text itself. A round trip alone would still pass if writer and reader
    // changed together, while rows already on disk would stop reading back.
    EXPECT_EQ(file.query_text("SELECT co_authors FROM flow_versions"), R"(["bob","cy"])");
    EXPECT_EQ(file.query_text("SELECT defs FROM flow_versions"),
              R"({"catalogue":[],"lookups":[{"name":"shifts","kind":"xref","description":"","owner":"planning",)"
              R"("columns":["to"]}]})");
}

// What a deploy took from a request sits deeper in the stored row: an event
// type's schema or a node setting as deep as the API accepts reads back.
TEST(VersionStoreRecord, DefinitionsAsDeepAsTheApiTakesReadBack) {
    // Wraps an object `levels` times: nested(2) is {"not":{"not":{"type":"object"}}}, three
    // objects deep.
    const auto nested = [](int levels) {
        nlohmann::json value = {{"type", "object"}};
        for (int i = 0; i < levels; ++i) value = {{"not", value}};
        return value;
    };
    // The shallow case separates a depth limit from a plain failure to read back: if only 124
    // fails, depth is the cause.
    for (const int levels : {10, 124}) {
        SCOPED_TRACE(levels);
        // A new file per pass, since both record number 3 and a taken number is refused.
        VersionsFile file;
        auto store = file.open();
        ASSERT_TRUE(store);
        Defs defs;
        release::EventType type;
        type.name = "deep.type";
        type.schema = nested(levels);
        defs.catalogue.push_back(type);
        // The setting already sits inside the document, the nodes array and its node. At 124,
        // nested(122) adds 123 objects, which makes the flow 126 containers deep.
        auto flow = pipeline::model::FlowDoc::from_json_value(
            {{"nodes", nlohmann::json::array({{{"id", "n"}, {"type", "pass"}, {"deep", nested(levels - 2)}}})}});
        ASSERT_TRUE(flow) << flow.error().message;
        ASSERT_TRUE(store->record(meta_of(3), *flow, defs));
        auto got = store->get(3);
        ASSERT_TRUE(got) << got.error().message;
        ASSERT_TRUE(*got);
        EXPECT_EQ((*got)->defs, defs);
        EXPECT_EQ((*got)->flow.to_json_text(), flow->to_json_text());
    }
}

TEST(VersionStoreRecord, EmptyOptionalsAreStoredAsNull) {
    VersionsFile file;
    auto store = file.open();
    ASSERT_TRUE(store);
    record_all(*store, 1, 1);
    // Each IS NULL gives 1 or 0 and || joins them as text, so the position of a 0 tells which
    // column was not null. An empty co_authors list is stored as NULL too, not as "[]".
    EXPECT_EQ(file.query_text("SELECT (message IS NULL) || (rollback_of IS NULL) || (source_name IS NULL) || "
                              "(source_env IS NULL) || (source_version IS NULL) || (promotion_id IS NULL) || "
                              "(co_authors IS NULL) FROM flow_versions"),
              "1111111");
}

TEST(VersionStoreRecord, ATakenNumberIsRefusedAndTheRecordedRowKept) {
    VersionsFile file;
    auto store = file.open();
    ASSERT_TRUE(store);
    record_all(*store, 5, 5);
    VersionMeta other = meta_of(5);
    other.actor = "mallory";
    auto again = store->record(other, two_node_flow(), Defs{});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "could not record the version: version 5 is already recorded");
    auto kept = store->meta(5);
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->actor, "ann");
}

TEST(VersionStoreRecord, NumbersBeyondTheStoredRangeAreRefused) {
    VersionsFile file;
    auto store = file.open();
    ASSERT_TRUE(store);
    VersionMeta huge = meta_of(1);
    // The row's own number is fine; the source version, 2^64 - 1, is what exceeds SQLite's signed
    // 64-bit integers. It is refused by name instead of wrapping to a negative value.
    huge.source = VersionSource{"plant-a", "prod", std::numeric_limits<std::uint64_t>::max(), std::nullopt};
    auto r = store->record(huge, two_node_flow(), Defs{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "could not record the version: source version 18446744073709551615 is out of range");
    EXPECT_EQ(numbers_of(*store), std::vector<std::uint64_t>{});
}

TEST(VersionStoreNumbering, NextIsOneAboveTheLiveAndEveryRecordedNumber) {
    VersionsFile file;
    auto store = file.open();
    ASSERT_TRUE(store);
    auto none = store->highest_version();
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
    EXPECT_EQ(store->next_number(0).value(), 1U);
    EXPECT_EQ(store->next_number(4).value(), 5U);

    // Zero is a number like any other: with row 0 recorded the highest is 0, which must stay
    // distinct from the none of an empty table.
    record_all(*store, 0, 0);
    EXPECT_EQ(store->highest_version().value(), std::optional<std::uint64_t>(0));
    record_all(*store, 6, 6);
    EXPECT_EQ(store->highest_version().value(), std::optional<std::uint64_t>(6));
    // A live number behind the history (a restored flow.json) must not meet
    // a recorded row; one ahead of it wins.
    EXPECT_EQ(store->next_number(3).value(), 7U);
    EXPECT_EQ(store->next_number(9).value(), 10U);
}

TEST(VersionStoreGet, MissingIsNoneCorruptDocumentsFailWhileMetadataStaysReadable) {
    VersionsFile file;
    auto store = file.open();
    ASSERT_TRUE(store);
    // Two layers to check: the call succeeded, and the optional inside it is empty.
    auto missing = store->get(1);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    auto missing_meta = store->meta(1);
    ASSERT_TRUE(missing_meta);
    EXPECT_FALSE(*missing_meta);

    // Raw SQL, because record() takes documents already parsed. Row 1 is valid JSON of the wrong
    // shape, row 2 has a good flow but bad definitions, and row 3 has both unreadable, which shows
    // that the flow is reported first.
    ASSERT_TRUE(
        file.exec(R"(INSERT INTO flow_versions (number, deployed_at_ms, actor, kind, hash, nodes, edges, flow, defs)
        VALUES (1, 0, 'a', 'deploy', 'h', 0, 0, '{"nodes":"no"}', '{}'),
               (2, 0, 'a', 'deploy', 'h', 0, 0, '{"nodes":[]}', '{"catalogue":7}'),
               (3, 0, 'a', 'deploy', 'h', 0, 0, 'not json', 'not json'))"));
    struct Case {
        std::uint64_t number;
        const char* message;
    };
    for (const Case c : {Case{1, "version 1: corrupt flow"}, Case{2, "version 2: corrupt definitions"},
                         Case{3, "version 3: corrupt flow"}}) {
        auto got = store->get(c.number);
        ASSERT_FALSE(got) << c.number;
        EXPECT_EQ(got.error().message, c.message);
        EXPECT_EQ(got.error().causes.size(), 1U) << c.number;
        auto meta = store->meta(c.number);
        ASSERT_TRUE(meta && *meta) << c.number;
    }
    EXPECT_EQ(numbers_of(*store), (std::vector<std::uint64_t>{3, 2, 1}));
}

TEST(VersionStoreList, NewestFirstBelowBeforeAtMostLimit) {
    VersionsFile file;
    auto store = file.open();
    ASSERT_TRUE(store);
    record_all(*store, 1, 6);
    struct Case {
        std::int64_t before;
        std::uint64_t limit;
        std::vector<std::uint64_t> numbers;
    };
    // `before` is exclusive: 4 with limit 3 gives 3, 2, 1, and 1 gives nothing. A limit of 0 means
    // no rows, not no limit, and one above the signed 64-bit range still returns every row.
    const std::vector<Case> cases{
        {std::numeric_limits<std::int64_t>::max(), 3, {6, 5, 4}},
        {4, 3, {3, 2, 1}},
        {3, 10, {2, 1}},
        {1, 10, {}},
        {7, 0, {}},
        {7, std::numeric_limits<std::uint64_t>::max(), {6, 5, 4, 3, 2, 1}},
    };
    for (const auto& c : cases) {
        auto rows = store->list(c.before, c.limit);
        ASSERT_TRUE(rows);
        std::vector<std::uint64_t> numbers;
        for (const auto& meta : *rows) numbers.push_back(meta.number);
        EXPECT_EQ(numbers, c.numbers) << c.before << " " << c.limit;
    }
}

TEST(VersionStorePrune, KeepsTheHighestNumbersAndTheLiveOne) {
    struct Case {
        std::uint64_t keep;
        std::uint64_t live;
        std::uint64_t deleted;
        std::vector<std::uint64_t> left;
    };
    // The live version is kept on top of the `keep` highest, not counted among them: keep 2 with
    // live 2 leaves 5, 4 and 2 and deletes two rows. With live 5, already among the highest, keep
    // 2 leaves just 5 and 4.
    const std::vector<Case> cases{
        {2, 5, 3, {5, 4}},           {0, 5, 4, {5}},
        {3, 5, 2, {5, 4, 3}},        {2, 2, 2, {5, 4, 2}},
        {10, 5, 0, {5, 4, 3, 2, 1}}, {std::numeric_limits<std::uint64_t>::max(), 5, 0, {5, 4, 3, 2, 1}},
    };
    for (const auto& c : cases) {
        VersionsFile file;
        auto store = file.open();
        ASSERT_TRUE(store);
        record_all(*store, 1, 5);
        auto deleted = store->prune(c.keep, c.live);
        ASSERT_TRUE(deleted) << deleted.error().message;
        EXPECT_EQ(*deleted, c.deleted) << c.keep << " " << c.live;
        EXPECT_EQ(numbers_of(*store), c.left) << c.keep << " " << c.live;
    }
}

TEST(VersionStoreRemove, TakesTheRowOfAFailedDeployAwayAndMissingRowsAreFine) {
    VersionsFile file;
    auto store = file.open();
    ASSERT_TRUE(store);
    record_all(*store, 1, 2);
    EXPECT_TRUE(store->remove(2));
    // The second call finds no row and still succeeds, so an undo can be repeated.
    EXPECT_TRUE(store->remove(2));
    EXPECT_EQ(numbers_of(*store), (std::vector<std::uint64_t>{1}));
    // The number is free again for the next attempt.
    EXPECT_EQ(store->next_number(1).value(), 2U);
    // Refusal depends on a row being there, not on the number having been used before.
    EXPECT_TRUE(store->record(meta_of(2), two_node_flow(), Defs{}));
}

TEST(VersionStoreMemory, HasTheSameSchema) {
    auto store = VersionStore::open_memory();
    ASSERT_TRUE(store) << store.error().message;
    record_all(**store, 1, 3);
    // Keeps 3 as the highest and 1 as the live version, so only 2 goes.
    ASSERT_TRUE((*store)->prune(1, 1));
    EXPECT_EQ(numbers_of(**store), (std::vector<std::uint64_t>{3, 1}));
}

}  // namespace
}  // namespace kelm::release::versions

/*
 * Tests the record store through its public calls, mostly against a real file in a temporary
 * directory. The fixture opens that file with a clock that advances by one millisecond per
 * reading, which makes timestamps and the default order predictable. A second, direct connection
 * checks or plants raw rows where the store's own interface cannot. The budget tests use a memory
 * store with a tiny time limit, and the opening tests use their own slots so that the process's
 * store stays untouched.
 */
#include "apps/records/app_record_store.hpp"

#include <atomic>
#include <fstream>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "core/log_capture_test_support.hpp"
#include "db/db_test_support.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::apps::records {
namespace {

using nlohmann::json;
using secrets::testing::TempDir;

// A clock the test moves: each reading is one millisecond after the last.
struct StepClock {
    // Held through a shared pointer because the clock is copied into the store as a
    // `std::function`; the copies must advance one counter. The start value is
    // 2026-01-01T00:00:00.000Z.
    std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(1'767'225'600'000);
    AppRecordStore::Clock clock() const {
        // `fetch_add` returns the old value, so the first reading is exactly the start.
        return [ms = ms] { return core::Instant::from_unix_millis(ms->fetch_add(1)); };
    }
};

class RecordStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = AppRecordStore::open_file(dir_ / "apps.db", clock_.clock());
        ASSERT_TRUE(opened) << opened.error().chain();
        store_ = std::move(*opened);
    }

    // A failure is recorded without stopping the test and gives a null value, on which a following
    // `.at("_id")` throws.
    json create(const json& data, std::string_view coll = "c", std::string_view app = "a") {
        auto made = store_->create(app, coll, data, "ann", kDefaultMaxRecords);
        EXPECT_TRUE(made) << made.error().message();
        return made.value_or(json());
    }
    // Fills in app "a", collection "c" and limit 100 where a test leaves them empty or zero, so
    // `query({})` means the whole default collection.
    RecordPage query(RecordQuery q) {
        if (q.app.empty()) q.app = "a";
        if (q.coll.empty()) q.coll = "c";
        if (q.limit == 0) q.limit = 100;
        auto page = store_->query(q);
        EXPECT_TRUE(page) << page.error().message();
        return page.value_or(RecordPage{});
    }
    static std::vector<std::string> ids(const RecordPage& page) {
        std::vector<std::string> out;
        for (const auto& r : page.records) out.push_back(r.at("_id").get<std::string>());
        return out;
    }

    // The store is declared after the directory and so is released first, before the directory
    // object goes away.
    TempDir dir_;
    StepClock clock_;
    std::shared_ptr<AppRecordStore> store_;
};

TEST_F(RecordStoreTest, CreateGetUpdateAndDeleteKeepTheSystemFields) {
    // The data brings its own `_id` and `_rev` to show that the answer's system fields win over
    // members of the same name.
    const json made = create({{"title", "first"}, {"_id", "mine"}, {"_rev", 99}});
    const std::string id = made.at("_id").get<std::string>();
    EXPECT_EQ(id.size(), 24U);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(made.at("_rev"), 1);
    // The first clock reading; `create` reads the clock once and uses it for both times.
    EXPECT_EQ(made.at("_created_at"), "2026-01-01T00:00:00.000Z");
    EXPECT_EQ(made.at("_updated_at"), made.at("_created_at"));
    EXPECT_EQ(made.at("_created_by"), "ann");
    EXPECT_EQ(store_->get("a", "c", id).value(), made);

    // The data is kept as plain JSON text, as given.
    db::testing::SideDb side((dir_ / "apps.db").string());
    // The caller's `_id` and `_rev` are still in the stored text, so the override happens on
    // reading. The keys appear sorted because `nlohmann::json` keeps objects in key order.
    EXPECT_EQ(side.column("SELECT data FROM app_records"),
              std::vector<std::string>{R"({"_id":"mine","_rev":99,"title":"first"})"});

    auto updated = store_->update(std::nullopt, "a", "c", id, {{"title", "second"}}, "bob").value();
    EXPECT_EQ(updated.at("_rev"), 2);
    EXPECT_EQ(updated.at("title"), "second");
    EXPECT_EQ(updated.at("_created_at"), made.at("_created_at"));
    EXPECT_EQ(updated.at("_created_by"), "ann");
    EXPECT_EQ(updated.at("_updated_by"), "bob");
    // The second clock reading, one millisecond on: the `get` in between did not read the clock.
    EXPECT_EQ(updated.at("_updated_at"), "2026-01-01T00:00:00.001Z");
    EXPECT_EQ(store_->get("a", "c", id).value(), updated);

    // After the removal a read gives an empty optional, while a second removal is an error.
    EXPECT_TRUE(store_->remove("a", "c", id));
    EXPECT_EQ(store_->get("a", "c", id).value(), std::nullopt);
    auto again = store_->remove("a", "c", id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "no such record");
}

// Data deeper than outside JSON may nest (a template of an action placing a
// deep input under members of its own) reads back as it was stored.
TEST_F(RecordStoreTest, DeepDataReadsBackAsStored) {
    // One ordinary depth and one far deeper, so a nesting limit applied when stored text is read
    // back would show in the second round.
    for (const int levels : {10, 130}) {
        SCOPED_TRACE(levels);
        json value = 1;
        for (int i = 0; i < levels; ++i) value = json::array({value});
        const json made = create({{"w", value}});
        // The create's answer is rebuilt from the stored text just like a later read, so both have
        // to cope with the depth.
        ASSERT_TRUE(made.contains("w")) << "the create's own answer";
        EXPECT_EQ(made.at("w"), value);
        const auto read = store_->get("a", "c", made.at("_id").get<std::string>()).value();
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, made);
    }
}

TEST_F(RecordStoreTest, UpdateChecksTheExpectedRevision) {
    const std::string id = create({{"n", 0}}).at("_id");
    // The create gives revision 1 and the three updates lead to 4, with `n` left at 2.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(store_->update(std::nullopt, "a", "c", id, {{"n", i}}, "ann"));
    auto stale = store_->update(3, "a", "c", id, {{"n", 9}}, "ann");
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind, RecordStoreError::Kind::Conflict);
    EXPECT_EQ(stale.error().message(), "the record was changed by someone else (now revision 4)");
    // The refused update must leave the data as it was.
    EXPECT_EQ(store_->get("a", "c", id).value()->at("n"), 2);
    // With the current revision 4 the same change goes through and makes it 5.
    EXPECT_EQ(store_->update(4, "a", "c", id, {{"n", 9}}, "ann").value().at("_rev"), 5);
    auto missing = store_->update(std::nullopt, "a", "c", "nope", {{"n", 1}}, "ann");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "no such record");
}

TEST_F(RecordStoreTest, TheCollectionMaximumRefusesWithoutWriting) {
    // The maximum is passed with each call and not stored with the collection; the third create
    // still fits because it finds two records.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(store_->create("a", "c", {{"i", i}}, "ann", 3));
    auto full = store_->create("a", "c", {{"i", 3}}, "ann", 3);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message(), "the collection holds its maximum of 3 records");
    EXPECT_EQ(query({}).total, 3U);
    // Other collections and apps count apart; a maximum of 0 refuses all.
    EXPECT_TRUE(store_->create("a", "d", {}, "ann", 3));
    EXPECT_TRUE(store_->create("b", "c", {}, "ann", 3));
    EXPECT_EQ(store_->create("a", "e", {}, "ann", 0).error().message(),
              "the collection holds its maximum of 0 records");
}

// Counting and inserting must be one step. If two creators could both count 9 before either
// inserted, the collection would end up with 11 records.
TEST_F(RecordStoreTest, SixteenConcurrentCreatorsStopAtTheMaximum) {
    constexpr int kThreads = 16;
    std::atomic<int> stored{0};
    // Each thread writes just its own element, so the vector needs no lock; it is read after the
    // joins.
    std::vector<std::string> failures(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Holds every thread until all sixteen have arrived, so that the creates really
            // compete.
            start.arrive_and_wait();
            auto made = store_->create("a", "limited", {{"t", t}}, "ann", 10);
            if (made)
                stored.fetch_add(1);
            else
                failures[t] = made.error().message();
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(stored.load(), 10);
    int full = 0;
    for (const auto& f : failures) {
        if (f.empty()) continue;
        // Waiting for the write lock must not surface as some other error: each refused creator
        // has to report the full collection.
        EXPECT_EQ(f, "the collection holds its maximum of 10 records");
        ++full;
    }
    // Sixteen creators for ten places leave six refusals.
    EXPECT_EQ(full, kThreads - 10);
    RecordQuery q;
    q.coll = "limited";
    EXPECT_EQ(query(q).total, 10U);
}

TEST_F(RecordStoreTest, QueriesFilterSortAndPage) {
    // Creation order is r1, r2, r3 while `n` orders them r2, r3, r1, so a sort that is ignored
    // cannot pass by chance.
    const std::string r1 = create({{"title", "Alpha"}, {"n", 3}, {"done", true}}).at("_id");
    const std::string r2 = create({{"title", "beta"}, {"n", 1}, {"done", false}}).at("_id");
    const std::string r3 = create({{"title", "Gamma"}, {"n", 2}, {"done", true}}).at("_id");
    // Lies in another collection and must appear in none of the results below.
    create({{"title", "elsewhere"}}, "other");

    // Newest first by default.
    EXPECT_EQ(ids(query({})), (std::vector<std::string>{r3, r2, r1}));
    EXPECT_EQ(query({}).total, 3U);

    struct Case {
        const char* name;
        std::vector<std::pair<std::string, json>> filters;
        std::optional<std::string> sort;
        bool desc;
        std::vector<std::string> want;
    };
    // The "ignored filters" row pairs fields with values they cannot be filtered by, such as a
    // number for `_id`; they drop out instead of matching nothing, so all three records come back.
    // An unknown but valid field, as in the last row, does match nothing.
    const Case cases[] = {
        {"number filter", {{"n", 2}}, std::nullopt, false, {r3}},
        {"real against an integer", {{"n", 2.0}}, std::nullopt, false, {r3}},
        {"boolean filter", {{"done", true}}, "n", false, {r3, r1}},
        {"text filter", {{"title", "beta"}}, std::nullopt, false, {r2}},
        {"id filter", {{"_id", r1}}, std::nullopt, false, {r1}},
        {"ignored filters",
         {{"x", json(nullptr)}, {"_rev", "1"}, {"_id", 5}, {"_created_at", "x"}},
         "n",
         false,
         {r2, r3, r1}},
        {"data sort descending", {}, "n", true, {r1, r3, r2}},
        {"system sort", {}, "_created_at", false, {r1, r2, r3}},
        {"filter on a path with a dash", {{"_x-y", 1}}, std::nullopt, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordQuery q;
        q.filters = c.filters;
        q.sort = c.sort;
        q.desc = c.desc;
        auto page = query(q);
        EXPECT_EQ(ids(page), c.want);
        // The limit of 100 exceeds the number of records, so here the total and the page size must
        // agree.
        EXPECT_EQ(page.total, c.want.size());
    }

    // The total counts every match; the page holds `limit` from `offset`.
    RecordQuery paged;
    // By `n` the order is r2, r3, r1; skipping one and taking one leaves r3, while the total stays
    // 3.
    paged.sort = "n";
    paged.limit = 1;
    paged.offset = 1;
    auto page = query(paged);
    EXPECT_EQ(page.total, 3U);
    EXPECT_EQ(ids(page), std::vector<std::string>{r3});
}

TEST_F(RecordStoreTest, SearchMatchesTopLevelTextLiterally) {
    // The escaped literal is `x 50%_A\B y`. It differs from the needle in letter case and has text
    // on both sides, so the match has to ignore case and work in the middle of a value.
    const std::string hit = create({{"t", "x 50%_A\\B y"}}).at("_id");
    create({{"t", "50%_aXb"}});                 // '\' is not a wildcard escape here
    create({{"t", "500_a\\b"}});                // neither is '%'
    create({{"nested", {{"t", "50%_a\\b"}}}});  // nested values are not searched
    create({{"n", 50}});                        // nor numbers
    RecordQuery q;
    q.search = "50%_a\\b";
    auto page = query(q);
    EXPECT_EQ(ids(page), std::vector<std::string>{hit});
    EXPECT_EQ(page.total, 1U);
}

// A long needle over large texts costs their product; the query gives up at
// its budget, so a few such searches cannot hold every connection.
TEST(RecordStoreSearch, ASearchPastItsBudgetFailsAndLetsTheConnectionGo) {
    // A short budget keeps the test quick and lets the search below exceed it.
    auto store = AppRecordStore::open_in_memory({}, std::chrono::milliseconds(20)).value();
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(store->create("a", "c", {{"t", std::string(256 * 1024, 'a')}}, "ann", kDefaultMaxRecords));
    RecordQuery q;
    q.app = "a";
    q.coll = "c";
    q.limit = 100;
    // At nearly every position 255 letters match before the final "b" fails. Over 262,144
    // characters that is up to about 67 million comparisons per record in a plain scan, and there
    // are eight records.
    q.search = std::string(255, 'a') + "b";
    auto slow = store->query(q);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind, RecordStoreError::Kind::Busy);
    EXPECT_EQ(slow.error().message(), "the query took longer than 20 ms; narrow it");
    // The next holder runs without that limit.
    ASSERT_TRUE(store->create("a", "c", {{"t", "b"}}, "ann", kDefaultMaxRecords));
    // Without the search nothing reads into the data, so this query has no time limit. The store
    // has a single connection, so it runs on the one whose search was cut off, and counts the
    // eight large records plus the small one.
    q.search.reset();
    auto all = store->query(q);
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_EQ(all->total, 9U);
}

// Every query that reads into the records' data has the budget, a filter
// or sort on a data field as well as a search; one on system fields alone
// does not need it.
TEST(RecordStoreSearch, QueriesThatReadTheDataHaveTheBudget) {
    // A budget of 0 ms stops any query that has a limit, so success shows that none was set.
    auto store = AppRecordStore::open_in_memory({}, std::chrono::milliseconds(0)).value();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(store->create("a", "c", {{"t", "x"}, {"n", i}}, "ann", kDefaultMaxRecords));
    // Starts each case from the same valid query, so that the one change decides whether the
    // budget applies.
    const auto with = [](auto change) {
        RecordQuery q;
        q.app = "a";
        q.coll = "c";
        q.limit = 100;
        change(q);
        return q;
    };
    const struct {
        const char* what;
        RecordQuery query;
        bool bounded;
    } cases[] = {
        {"a search", with([](RecordQuery& q) { q.search = "x"; }), true},
        {"a filter on a data field", with([](RecordQuery& q) { q.filters.emplace_back("t", "x"); }), true},
        {"a sort on a data field", with([](RecordQuery& q) { q.sort = "n"; }), true},
        {"system fields only", with([](RecordQuery& q) { q.sort = "_created_at"; }), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto page = store->query(c.query);
        // A query must fail exactly when it is expected to be bounded, and then as busy rather
        // than as a database failure.
        EXPECT_EQ(!page.has_value(), c.bounded);
        if (!page) EXPECT_EQ(page.error().kind, RecordStoreError::Kind::Busy);
    }
}

TEST_F(RecordStoreTest, AnEmptyCollectionAndAnEmptyAppGiveNothing) {
    RecordQuery q;
    q.coll = "empty";
    q.limit = 0;
    auto page = query(q);
    EXPECT_EQ(page.total, 0U);
    EXPECT_TRUE(page.records.empty());
    // Deleting an app that has no records is a success with a count of 0.
    EXPECT_EQ(store_->delete_app("nobody").value(), 0U);
}

TEST_F(RecordStoreTest, DeleteAppRemovesOnlyThatAppsRecords) {
    create({}, "c", "gone");
    create({}, "d", "gone");
    create({}, "c", "kept");
    // Both collections of the app go in one call. The kept app uses the collection name "c" too,
    // so a delete that matched by collection would show.
    EXPECT_EQ(store_->delete_app("gone").value(), 2U);
    RecordQuery q;
    q.app = "kept";
    EXPECT_EQ(query(q).total, 1U);
}

TEST_F(RecordStoreTest, StoredDataThatIsNoObjectReadsAsSystemFieldsOnly) {
    const std::string id = create(json::array({1, 2})).at("_id");
    auto got = store_->get("a", "c", id).value().value();
    // Array data has no members to merge, which leaves `_id`, `_rev`, the two times and the two
    // authors.
    EXPECT_EQ(got.size(), 6U);
    EXPECT_EQ(got.at("_id"), id);
}

TEST_F(RecordStoreTest, TheSameIdMayRecurInOtherCollectionsButNotInOne) {
    db::testing::SideDb side((dir_ / "apps.db").string());
    // The end of a row in table order: id, data, revision, both times, both authors. The rows are
    // written directly because the store makes its own ids and would not repeat one.
    const std::string row = "'r', '{}', 1, 0, 0, 'x', 'x')";
    side.exec("INSERT INTO app_records VALUES ('a', 'c', " + row);
    side.exec("INSERT INTO app_records VALUES ('a', 'd', " + row);
    side.exec("INSERT INTO app_records VALUES ('b', 'c', " + row);
    // Same app, collection and id as the first row, which the table's primary key refuses.
    EXPECT_THROW(side.exec("INSERT INTO app_records VALUES ('a', 'c', " + row), std::runtime_error);
    // A stored time of 0 milliseconds reads as the start of the Unix epoch.
    EXPECT_EQ(store_->get("a", "d", "r").value()->at("_created_at"), "1970-01-01T00:00:00.000Z");
}

TEST(RecordStoreOpen, AFileThatIsNoDatabaseLeavesRecordsInMemory) {
    TempDir dir;
    {
        // The block closes the stream, so the text is on disk before the store opens the file.
        std::ofstream junk(dir / "apps.db");
        junk << "not a database, only a file of that name, long enough to be read as a header";
    }
    core::StoreSlot<AppRecordStore> slot([] { return AppRecordStore::open_in_memory(); });
    core::test_support::LogCapture log("kelm_loom::apps::records");
    open_app_records(dir.path(), slot);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1U);
    // The reason stands without a path: SQLite opens such a file and complains at the first
    // statement that reads it.
    EXPECT_EQ(lines[0],
              "error: app collections unavailable (file is not a database); records are kept in memory until restart");
    EXPECT_FALSE(slot.filled());
    // Asking the empty slot for a store runs its factory, and records then work in memory.
    auto memory = slot.get().value();
    auto made = memory->create("a", "c", {{"k", 1}}, "ann", 10).value();
    EXPECT_EQ(memory->get("a", "c", made.at("_id").get<std::string>()).value()->at("k"), 1);
}

TEST(RecordStoreOpen, AFileThatCannotBeOpenedNamesItsPath) {
    TempDir dir;
    core::StoreSlot<AppRecordStore> slot([] { return AppRecordStore::open_in_memory(); });
    core::test_support::LogCapture log("kelm_loom::apps::records");
    // The directory is never created, and SQLite creates a missing file but not a missing
    // directory, so the open itself fails.
    open_app_records(dir / "missing-dir", slot);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1U);
    const std::string path = (dir / "missing-dir" / "apps.db").string();
    // `rfind` from position 0 tests for a prefix; SQLite's own wording after the path is left
    // open.
    EXPECT_EQ(lines[0].rfind("error: app collections unavailable (" + path + ": ", 0), 0U) << lines[0];
    EXPECT_FALSE(slot.filled());
}

TEST(RecordStoreOpen, TheFileStoreIsInstalledOnceAndKeepsRecordsAcrossOpens) {
    TempDir dir;
    std::string id;
    {
        // The slot lives in this block, so its store is released before the file is opened again
        // below.
        core::StoreSlot<AppRecordStore> slot([] { return AppRecordStore::open_in_memory(); });
        open_app_records(dir.path(), slot);
        ASSERT_TRUE(slot.filled());
        auto store = slot.get().value();
        id = store->create("a", "c", {{"k", 1}}, "ann", 10).value().at("_id");
        // A second open leaves the installed store in place.
        open_app_records(dir.path(), slot);
        // Compares pointers: it must be the very same store, not a second one on the same file.
        EXPECT_EQ(slot.get().value(), store);
    }
    auto reopened = AppRecordStore::open_file(dir / "apps.db").value();
    EXPECT_TRUE(reopened->get("a", "c", id).value().has_value());
    db::testing::SideDb side((dir / "apps.db").string());
    // The journal mode is a lasting property of the file, so a connection that did not set it sees
    // it too.
    EXPECT_EQ(side.column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

}  // namespace
}  // namespace kelm::apps::records

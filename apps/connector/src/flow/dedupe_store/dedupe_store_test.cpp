/*
 * Exercises the dedupe store against a real SQLite file in a temporary directory, with two tests
 * at the end for the in-memory store and the process-wide slot. The fixture opens the store under
 * test and, beside it, a second connection to the same file that seeds and reads rows without
 * going through the store. Time is an argument of the lookups and commits, so expiry and purging
 * are checked to the millisecond without sleeping. The claim tests do use real threads: one record
 * claims a key under the store's lock, lets the lock go, and a later commit or release ends the
 * claim and wakes whoever waits on it.
 */
#include "flow/dedupe_store/dedupe_store.hpp"

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/log_capture_test_support.hpp"
#include "flow/dedupe_store/dedupe_key.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::pipeline::dedupe_store {
namespace {

using core::test_support::LogCapture;
using Row = std::pair<std::string, std::string>;  // scope, key

// A fixed "now" in milliseconds. Expiries and purge times below are offsets from it, so the
// results don't depend on when the tests run.
constexpr std::int64_t kT0 = 1'700'000'000'000;
constexpr std::int64_t kDayMs = 86'400'000;

class DedupeStoreTest : public ::testing::Test {
protected:
    std::string path() const { return (dir_ / "dedupe.db").string(); }

    // Gives null after recording the failure, so a test that goes on to use the store should
    // ASSERT on it first. The streamed error is evaluated only when the check fails; a successful
    // result is never asked for its error.
    std::shared_ptr<DedupeStore> open(secrets::MasterKeyRef key = nullptr) {
        auto store = open_dedupe_db(dir_.path(), std::move(key));
        EXPECT_TRUE(store) << store.error().chain();
        return store ? *store : nullptr;
    }

    // A second connection to the file, to seed and inspect rows beside the
    // store's own.
    std::shared_ptr<db::Connection> raw() {
        // Opened on first use and then kept. The statement creates the table when the file has
        // none, which lets a test seed rows before a store has ever opened the file; where the
        // store came first, it leaves that table alone.
        if (!raw_) {
            auto c = db::Connection::open(path(),
                                          "CREATE TABLE IF NOT EXISTS seen (scope TEXT NOT NULL, key TEXT NOT NULL, "
                                          "expires_at INTEGER NOT NULL, PRIMARY KEY (scope, key)) WITHOUT ROWID;");
            EXPECT_TRUE(c) << c.error().chain();
            raw_ = *c;
        }
        return raw_;
    }
    void seed(const std::vector<Row>& rows, std::int64_t expires_at = kT0 + kDayMs) {
        // Holds the second connection's lock for the whole loop, so a caller must not be holding
        // that lock itself.
        auto lock = raw()->lock().value();
        for (const auto& [scope, key] : rows) {
            auto s = lock.prepare("INSERT INTO seen (scope, key, expires_at) VALUES (?1, ?2, ?3)").value();
            s.bind(1, scope).bind(2, key).bind(3, expires_at);
            // A plain INSERT: seeding a (scope, key) pair that already exists breaks the primary
            // key and fails here. The ASSERT leaves only this helper, not the test that called it.
            ASSERT_TRUE(s.run());
        }
    }
    std::set<Row> rows() {
        auto lock = raw()->lock().value();
        auto s = lock.prepare("SELECT scope, key FROM seen").value();
        // A set, so that tests compare contents and not the order SQLite returns rows in.
        std::set<Row> out;
        while (s.step().value_or(false)) out.emplace(s.text(0), s.text(1));
        return out;
    }
    std::vector<std::int64_t> expiries() {
        auto lock = raw()->lock().value();
        // Sorted by the primary key, because the expiries come back as a bare list and have to
        // line up with the expected one.
        auto s = lock.prepare("SELECT expires_at FROM seen ORDER BY scope, key").value();
        std::vector<std::int64_t> out;
        while (s.step().value_or(false)) out.push_back(s.int64(0));
        return out;
    }

    static bool seen(DedupeStore& store, std::string_view scope, std::string_view key, std::int64_t now) {
        // Takes the store's lock and keeps it until the return. A test that still has a `Held` of
        // its own must unlock it before calling this.
        auto held = store.lock();
        EXPECT_TRUE(held) << held.error().chain();
        auto answer = held->is_seen(scope, key, now);
        EXPECT_TRUE(answer) << answer.error().chain();
        return answer.value_or(false);
    }

    // Declared before `raw_`, so it is destroyed after it: the connection is let go before the
    // directory object goes.
    secrets::testing::TempDir dir_;
    std::shared_ptr<db::Connection> raw_;
};

TEST_F(DedupeStoreTest, OpeningCreatesTheFileWithItsSchemaInWalMode) {
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->master_key());
    // The store has to be open by now. Had `raw()` come first, its own CREATE TABLE would have
    // made the table, and the checks below would not be about the store's schema. WAL mode is
    // recorded in the file, so this second connection reports it too.
    auto lock = raw()->lock().value();
    auto mode = lock.prepare("PRAGMA journal_mode").value();
    ASSERT_TRUE(mode.step_row());
    EXPECT_EQ(mode.text(0), "wal");
    // Indexes SQLite makes by itself have a null `sql`, so the filter leaves those created by a
    // statement.
    auto index = lock.prepare(
                         "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'seen' AND sql IS "
                         "NOT NULL")
                     .value();
    ASSERT_TRUE(index.step_row());
    EXPECT_EQ(index.text(0), "seen_expires");
    // No row ids: the key is the table.
    auto rowid = lock.prepare("SELECT rowid FROM seen");
    // Preparing already fails: a WITHOUT ROWID table has no such column to name.
    EXPECT_FALSE(rowid);
    // Opening again keeps what is there.
    lock.unlock();
    // `seed` locks the second connection again, hence the unlock just before.
    seed({{"s", "k"}});
    store.reset();
    store = open();
    EXPECT_EQ(rows(), (std::set<Row>{{"s", "k"}}));
}

TEST_F(DedupeStoreTest, OpeningFailures) {
    const auto missing_dir = dir_ / "no-such-dir";
    auto no_dir = open_dedupe_db(missing_dir, nullptr);
    ASSERT_FALSE(no_dir);
    EXPECT_EQ(no_dir.error().chain(),
              "failed to open dedupe db " + (missing_dir / "dedupe.db").string() + ": unable to open database file");

    // 4096 bytes without SQLite's header. SQLite opens a file without reading it, so the error
    // comes from the first statement that does, and its text lacks the "failed to open dedupe db"
    // prefix of the case above.
    secrets::testing::write_file(dir_ / "dedupe.db", std::string(4096, 'x'));
    auto not_a_db = open_dedupe_db(dir_.path(), nullptr);
    ASSERT_FALSE(not_a_db);
    EXPECT_EQ(not_a_db.error().chain(), "file is not a database");
}

TEST_F(DedupeStoreTest, AKeyIsSeenUntilItsExpiryButNotAtIt) {
    auto store = open();
    EXPECT_FALSE(seen(*store, "s", "k", kT0));  // empty table
    // The expiry is exclusive: with kT0 + 1 the key is seen at kT0 and no longer at kT0 + 1.
    commit_dedupe_key(*store, "s", "k", kT0, kT0 + 1, "n1");
    EXPECT_TRUE(seen(*store, "s", "k", kT0));
    EXPECT_FALSE(seen(*store, "s", "k", kT0 + 1));

    const std::int64_t week = 7 * kDayMs;
    commit_dedupe_key(*store, "s", "week", kT0, kT0 + week, "n1");
    EXPECT_TRUE(seen(*store, "s", "week", kT0 + week - 1));
    EXPECT_FALSE(seen(*store, "s", "week", kT0 + week));
}

TEST_F(DedupeStoreTest, ScopesKeepKeysApartAndACommitReplacesTheExpiry) {
    auto store = open();
    commit_dedupe_key(*store, "a", "k", kT0, kT0 + 1000, "n1");
    EXPECT_TRUE(seen(*store, "a", "k", kT0));
    EXPECT_FALSE(seen(*store, "b", "k", kT0));
    commit_dedupe_key(*store, "a", "k", kT0 + 10, kT0 + 5000, "n1");
    // One row, not two: the second commit overwrote kT0 + 1000 with kT0 + 5000. The lookup at kT0
    // + 4999 would miss if the first expiry still counted.
    EXPECT_EQ(expiries(), (std::vector<std::int64_t>{kT0 + 5000}));
    EXPECT_TRUE(seen(*store, "a", "k", kT0 + 4999));
}

TEST_F(DedupeStoreTest, PurgesRunInCommitsAtMostOncePerMinute) {
    auto store = open();
    seed({{"s", "old"}}, kT0 - 1);
    // The first commit after the store is made purges.
    commit_dedupe_key(*store, "s", "a", kT0, kT0 + 10'000, "n1");
    // A new store's last purge time is 0, so at kT0 the interval has long passed. "old" expired at
    // kT0 - 1 and goes; "a", committed by the same call, stays.
    EXPECT_EQ(rows(), (std::set<Row>{{"s", "a"}}));
    // 30 s later "a" has expired, but the last purge is too recent.
    commit_dedupe_key(*store, "s", "b", kT0 + 30'000, kT0 + 100'000, "n1");
    EXPECT_EQ(rows(), (std::set<Row>{{"s", "a"}, {"s", "b"}}));
    // 59,999 ms after the first purge: still not.
    commit_dedupe_key(*store, "s", "c", kT0 + 59'999, kT0 + 100'000, "n1");
    EXPECT_EQ(rows().size(), 3u);
    // 60,000 ms after it: purged, keys expiring exactly now included.
    seed({{"s", "now"}}, kT0 + 60'000);
    // "a" (kT0 + 10,000) and "now" (kT0 + 60,000) are both at or before the commit's time and go;
    // "b", "c" and "d" last until kT0 + 100,000. A key is thus purged from the same millisecond at
    // which a lookup stops seeing it.
    commit_dedupe_key(*store, "s", "d", kT0 + 60'000, kT0 + 100'000, "n1");
    EXPECT_EQ(rows(), (std::set<Row>{{"s", "b"}, {"s", "c"}, {"s", "d"}}));
}

// A commit while the clock ran a year ahead, then the clock set right: the
// purges go on at once, not a year later.
TEST_F(DedupeStoreTest, PurgesGoOnAfterTheClockWasSetBack) {
    auto store = open();
    constexpr std::int64_t year = 366LL * 24 * 3600 * 1000;
    // As the store's first commit this one purges, which puts the last purge a year after the next
    // commit. The difference is then negative, and a bare "at least 60,000 ms since" test would
    // hold purges back until the clock caught up.
    commit_dedupe_key(*store, "s", "ahead", kT0 + year, kT0 + year + 10'000, "n1");
    seed({{"s", "expired"}}, kT0 - 1);
    commit_dedupe_key(*store, "s", "a", kT0, kT0 + 10'000, "n1");
    EXPECT_EQ(rows(), (std::set<Row>{{"s", "ahead"}, {"s", "a"}}));
    // The next purge is a minute after that one.
    seed({{"s", "later"}}, kT0 + 30'000);
    // 61,000 ms after the purge at kT0, so this commit purges again and takes "a" and "later" with
    // it. It shows that the commit at kT0 moved the last purge time back to its own.
    commit_dedupe_key(*store, "s", "b", kT0 + 61'000, kT0 + 100'000, "n1");
    EXPECT_EQ(rows(), (std::set<Row>{{"s", "ahead"}, {"s", "b"}}));
}

// A key settled while the clock ran three years ahead, then the clock set
// right: it is remembered at most a node's longest ttl from then, not for the
// lead as well (its repeats would be dropped for years).
TEST_F(DedupeStoreTest, AKeySettledWhileTheClockRanAheadIsHeldToTheLongestTtl) {
    auto store = open();
    constexpr std::int64_t day = 24LL * 3600 * 1000;
    // Stored at day 1,098 with an expiry at day 1,105, counted from kT0. The commit at kT0 that
    // follows is the first with the corrected time; after it the key is still seen at day 365 but
    // not at day 366.
    commit_dedupe_key(*store, "s", "ahead", kT0 + 3 * 366 * day, kT0 + 3 * 366 * day + 7 * day, "n1");
    commit_dedupe_key(*store, "s", "now", kT0, kT0 + 7 * day, "n1");
    EXPECT_TRUE(seen(*store, "s", "ahead", kT0 + 365 * day));
    EXPECT_FALSE(seen(*store, "s", "ahead", kT0 + 366 * day));
    EXPECT_TRUE(seen(*store, "s", "now", kT0 + 7 * day - 1)) << "a key of now keeps its own expiry";
}

TEST_F(DedupeStoreTest, ClearKeysBecomeKeyedDigestsWhenAMasterKeyAppears) {
    const std::string sha_form = "sha256:" + std::string(64, 'a');
    const std::string digest_form = "h1:" + std::string(64, 'b');
    {
        auto clear = open();
        commit_dedupe_key(*clear, "s1", "order-1", kT0, kT0 + kDayMs, "n1");
        commit_dedupe_key(*clear, "s2", "order-1", kT0, kT0 + kDayMs, "n1");
        commit_dedupe_key(*clear, "s1", "order-2", kT0, kT0 + kDayMs, "n1");
    }
    // Two keys already in a stored form, one per prefix. The upgrade must leave both as they are,
    // which is why the log counts 3 replaced keys and not 5.
    seed({{"s1", sha_form}, {"s1", digest_form}});

    const auto key = secrets::testing::test_key();
    std::shared_ptr<DedupeStore> store;
    {
        LogCapture log("kelm_loom::pipeline::dedupe");
        store = open(key);
        ASSERT_TRUE(store);
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"info: Replaced 3 idempotency key(s) of dedupe.db by keyed digests"});
    }
    const std::string d1 = hash_dedupe_key(key.get(), "order-1");
    const std::string d2 = hash_dedupe_key(key.get(), "order-2");
    // "order-1" has the same digest under "s1" and "s2": the scope is not part of the digest and
    // keeps the rows apart as its own column.
    EXPECT_EQ(rows(), (std::set<Row>{{"s1", d1}, {"s2", d1}, {"s1", d2}, {"s1", sha_form}, {"s1", digest_form}}));
    EXPECT_EQ(store->master_key(), key);
    // The node asks with the digest of the key text and finds it.
    EXPECT_TRUE(seen(*store, "s1", hash_dedupe_key(store->master_key().get(), "order-1"), kT0));
    // Lookups compare the stored form and don't hash what they are given, so the clear text no
    // longer matches.
    EXPECT_FALSE(seen(*store, "s1", "order-1", kT0));

    // The next start has nothing left to replace and says nothing.
    store.reset();
    LogCapture quiet("kelm_loom::pipeline::dedupe");
    store = open(key);
    ASSERT_TRUE(store);
    EXPECT_TRUE(quiet.lines().empty());
}

TEST_F(DedupeStoreTest, AFailedUpgradeIsRolledBack) {
    const auto key = secrets::testing::test_key();
    // "b"'s digest is already there: replacing "b" breaks the primary key.
    seed({{"s", "a"}, {"s", "b"}, {"s", hash_dedupe_key(key.get(), "b")}});
    // Taken before the open, to compare the whole table afterwards: "a" has no collision of its
    // own, yet it must be in clear again once "b" has failed.
    const auto before = rows();
    auto store = open_dedupe_db(dir_.path(), key);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().chain(), "UNIQUE constraint failed: seen.scope, seen.key");
    EXPECT_EQ(rows(), before);
}

TEST_F(DedupeStoreTest, KeyedDigestsWithoutAMasterKeyRefuseTheFileAndLeaveIt) {
    // A single keyed digest among clear keys is enough for the refusal.
    seed({{"s", "clear"}, {"s", "h1:" + std::string(64, 'c')}});
    const auto before = rows();
    auto store = open_dedupe_db(dir_.path(), nullptr);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().chain(),
              "dedupe.db keys were stored under a master key but KELM_MASTER_KEY is not set; set the key it was "
              "written with");
    EXPECT_EQ(rows(), before);
}

TEST_F(DedupeStoreTest, SendersKeysThatLookLikeKeyedDigestsDoNotLockTheFileWithoutAMasterKey) {
    // Texts a sender may choose that resemble the digest prefix. Without a master key they must
    // neither collide with each other once stored nor make the next open take the file for one
    // written under a key.
    const std::vector<std::string> texts = {"h1:x", "H1:x", "h1:", "order-1"};
    auto store = open();
    ASSERT_TRUE(store);
    for (const auto& text : texts) {
        const std::string stored = hash_dedupe_key(store->master_key().get(), text);
        // The temporary `Held` dies with this expression, so the lock is free again when the
        // commit below needs it.
        ASSERT_TRUE(store->lock().value().claim("s", stored)) << text;
        commit_dedupe_key(*store, "s", stored, kT0, kT0 + kDayMs, "n1");
    }
    EXPECT_EQ(rows().size(), texts.size());
    EXPECT_EQ(store->claims_in_flight(), 0u);

    store.reset();
    store = open();
    ASSERT_TRUE(store);
    for (const auto& text : texts) {
        EXPECT_TRUE(seen(*store, "s", hash_dedupe_key(store->master_key().get(), text), kT0)) << text;
    }
    // An ordinary short text is stored as it stands when there is no master key.
    EXPECT_TRUE(seen(*store, "s", "order-1", kT0));
}

TEST_F(DedupeStoreTest, OneRecordHoldsTheClaimAndTheOthersWaitForItsOutcome) {
    auto store = open();
    constexpr int kRecords = 8;
    std::atomic<int> passed{0}, duplicates{0};
    std::vector<std::thread> records;
    for (int i = 0; i < kRecords; ++i) {
        records.emplace_back([&] {
            // What the node does: look up, claim or wait, and look up again.
            for (;;) {
                // Lookup and claim happen under one hold. If the lock were dropped in between,
                // another record could commit and end its claim there, and this one would then
                // claim a key whose row it had just missed.
                auto held = store->lock().value();
                if (held.is_seen("s", "k", kT0).value()) {
                    ++duplicates;
                    return;
                }
                if (auto mine = held.claim("s", "k")) {
                    // The commit below takes the same lock, so it must be free by then; the other
                    // records also need it to find the claim.
                    held.unlock();
                    ++passed;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the record's downstream
                    commit_dedupe_key(*store, "s", "k", kT0, kT0 + kDayMs, "n1");
                    return;
                }
                // Not null here: `claim` has just refused under this same hold, so the other claim
                // cannot have ended yet.
                auto other = held.in_flight("s", "k");
                held.unlock();
                // Being woken says only that the claim ended, not how. The loop therefore looks
                // the key up again: a row makes this record a duplicate, no row lets it try to
                // claim.
                other->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
            }
        });
    }
    for (auto& r : records) r.join();
    EXPECT_EQ(passed.load(), 1);
    EXPECT_EQ(duplicates.load(), kRecords - 1);
    EXPECT_EQ(store->claims_in_flight(), 0u);
}

TEST_F(DedupeStoreTest, ClaimsAreOnePerKeyAndReleasedWithoutARowOnFailure) {
    auto store = open();
    auto held = store->lock().value();
    auto claim = held.claim("s", "k");
    ASSERT_TRUE(claim);
    EXPECT_EQ(claim->holders(), 1u);
    EXPECT_FALSE(held.claim("s", "k"));
    EXPECT_EQ(held.in_flight("s", "k"), claim);
    // Claims are kept per scope and key, so the same key under "t" is free and can be claimed
    // alongside.
    EXPECT_FALSE(held.in_flight("t", "k"));
    auto other_scope = held.claim("t", "k");
    EXPECT_TRUE(other_scope);
    held.unlock();

    // A waiter whose deadline passes first is busy, not finished.
    EXPECT_FALSE(claim->wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
    EXPECT_EQ(claim->waiters(), 0u);

    std::atomic<bool> woken{false};
    std::thread waiter([&] { woken = claim->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(10)); });
    while (claim->waiters() == 0) std::this_thread::yield();
    // The loop above has seen the waiter counted, so this release meets a thread that is already
    // waiting and not one that finds the claim finished on arrival.
    store->release("s", "k");
    waiter.join();
    EXPECT_TRUE(woken);
    EXPECT_TRUE(claim->finished());
    EXPECT_FALSE(seen(*store, "s", "k", kT0));
    // What remains is the claim on ("t", "k"), which was never released.
    EXPECT_EQ(store->claims_in_flight(), 1u);
    // Releasing again, or a key never claimed, changes nothing.
    store->release("s", "k");
    store->release("s", "none");
    EXPECT_EQ(store->claims_in_flight(), 1u);
}

TEST_F(DedupeStoreTest, AFailedInsertIsLoggedAndStillWakesTheWaiters) {
    auto store = open();
    {
        // The trigger is part of the file's schema, so it also refuses the inserts of the store's
        // own connection. The block ends the hold on the second connection before the store
        // writes.
        auto lock = raw()->lock().value();
        ASSERT_TRUE(
            lock.exec("CREATE TRIGGER refuse BEFORE INSERT ON seen BEGIN SELECT RAISE(ABORT, 'disk refused'); "
                      "END;"));
    }
    auto claim = store->lock().value().claim("s", "k");
    std::atomic<bool> woken{false};
    std::thread waiter([&] { woken = claim->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(10)); });
    while (claim->waiters() == 0) std::this_thread::yield();
    LogCapture log("kelm_loom::pipeline::nodes::dedupe");
    commit_dedupe_key(*store, "s", "k", kT0, kT0 + kDayMs, "dd1");
    waiter.join();
    EXPECT_TRUE(woken);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"error: dedupe 'dd1': key not remembered, a retry may repeat "
                                                    "the record: disk refused"});
    EXPECT_FALSE(seen(*store, "s", "k", kT0));
    EXPECT_EQ(store->claims_in_flight(), 0u);
}

TEST_F(DedupeStoreTest, AHolderThatFailedByAnExceptionLeavesLookupsAndCommitsWorking) {
    auto store = open();
    auto claim = store->lock().value().claim("s", "k");
    try {
        // The throw destroys `held` on its way out, which frees the lock. The claim entered
        // earlier belongs to the store and is still in flight, so the commit below has to be able
        // to finish it.
        auto held = store->lock().value();
        throw std::runtime_error("a node failed while holding the store");
    } catch (const std::runtime_error&) {
    }
    {
        auto again = store->lock();
        ASSERT_TRUE(again) << again.error().message;
    }
    commit_dedupe_key(*store, "s", "k", kT0, kT0 + kDayMs, "n1");
    EXPECT_TRUE(claim->finished());
    EXPECT_EQ(rows(), (std::set<Row>{{"s", "k"}}));
    EXPECT_TRUE(seen(*store, "s", "k", kT0));
}

TEST(InMemoryDedupeStore, SameSchemaNoMasterKeyNoFile) {
    auto store = open_memory_dedupe_store();
    ASSERT_TRUE(store) << store.error().chain();
    EXPECT_FALSE((*store)->master_key());
    const std::string long_key(300, 'k');
    // With no master key, a 300-character key is stored as a "sha256:" digest and not as its text.
    const std::string stored = hash_dedupe_key((*store)->master_key().get(), long_key);
    EXPECT_TRUE(stored.starts_with("sha256:"));
    commit_dedupe_key(**store, "s", stored, kT0, kT0 + 1000, "n1");
    // Taken after the commit, which locks the store itself. The lookups go through this hold
    // directly for the same reason.
    auto held = (*store)->lock().value();
    EXPECT_TRUE(held.is_seen("s", stored, kT0).value());
    EXPECT_FALSE(held.is_seen("s", stored, kT0 + 1000).value());
    // ":memory:" is SQLite's name for a database without a file; treated as a path, it would have
    // left one in the working directory.
    EXPECT_FALSE(std::filesystem::exists(":memory:"));
}

// The only test that touches the process-wide slot.
TEST(DedupeStoreSlot, AnEmptySlotGetsTheInMemoryStoreForGood) {
    auto first = shared_dedupe_store();
    ASSERT_TRUE(first) << first.error().chain();
    ASSERT_TRUE(*first);
    EXPECT_FALSE((*first)->master_key());
    auto again = shared_dedupe_store();
    // The same store, not a second one: keys and claims are shared only among callers that hold
    // the same object.
    EXPECT_EQ(again.value(), *first);
    // Start-up comes too late: the slot keeps the store it has.
    auto late = open_memory_dedupe_store().value();
    EXPECT_FALSE(install_dedupe_store(late));
    EXPECT_EQ(shared_dedupe_store().value(), *first);
}

}  // namespace
}  // namespace kelm::pipeline::dedupe_store

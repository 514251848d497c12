/*
 * Remembers handled keys in a SQLite table with an expiry per key, and tracks keys still being
 * worked on as in-memory claims. A caller takes lock(), asks is_seen and makes a claim through the
 * returned Held, and later ends the claim with commit, which writes the row, or with release,
 * which does not. The connection lock guards both the table and claims_, while each DedupeClaim
 * has its own mutex for those waiting on it. Opening the file also settles how stored keys relate
 * to the master key.
 */
#include "flow/dedupe_store/dedupe_store.hpp"

#include <atomic>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/module_logger.hpp"
#include "flow/dedupe_store/dedupe_key.hpp"

namespace kelm::pipeline::dedupe_store {

namespace {

constexpr std::string_view kSeenSchema =
    "CREATE TABLE IF NOT EXISTS seen ("
    "scope TEXT NOT NULL, "
    "key TEXT NOT NULL, "
    "expires_at INTEGER NOT NULL, "
    "PRIMARY KEY (scope, key)"
    ") WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS seen_expires ON seen (expires_at);";

constexpr std::string_view kIsSeenSql = "SELECT 1 FROM seen WHERE scope = ?1 AND key = ?2 AND expires_at > ?3";
constexpr std::string_view kCommitSql = "INSERT OR REPLACE INTO seen (scope, key, expires_at) VALUES (?1, ?2, ?3)";
// Deletes exactly the rows kIsSeenSql no longer matches: a key with expires_at 1000 is seen at
// 999, but at 1000 it is unseen and can be purged.
constexpr std::string_view kPurgeSql = "DELETE FROM seen WHERE expires_at <= ?1";
// The longest a key is remembered (a node's ttl is at most 366 days): after
// the clock was set back, keys settled while it ran ahead would otherwise be
// kept for that lead as well, and real records with them dropped as repeats.
constexpr std::int64_t kLongestMemoryMs = std::int64_t{366} * 24 * 3600 * 1000;
constexpr std::string_view kCapSql = "UPDATE seen SET expires_at = ?1 WHERE expires_at > ?1";
// LIKE patterns of the stored forms.
constexpr std::string_view kKeyedDigestPattern = "h1:%";

struct ClearRow {
    std::string scope;
    std::string key;
};

// Replaces every key stored in clear by its keyed digest, in one
// transaction; the number of keys replaced.
Result<std::size_t> upgrade_clear_keys(const db::Lock& lock, const secrets::MasterKey& master_key) {
    // Rows are read in full before any update, since the updates change key, a column of the
    // primary key.
    std::vector<ClearRow> rows;
    {
        // Rows in the sha256: form stay as they are, because the text needed for a keyed digest
        // cannot be got back from them. By default LIKE in SQLite ignores ASCII case, so both
        // patterns also match upper-case prefixes.
        auto select = lock.prepare("SELECT scope, key FROM seen WHERE key NOT LIKE ?1 AND key NOT LIKE 'sha256:%'");
        if (!select) return fail(std::move(select.error()));
        select->bind(1, kKeyedDigestPattern);
        for (;;) {
            auto row = select->step();
            if (!row) return fail(std::move(row.error()));
            if (!*row) break;
            rows.push_back({select->text(0), select->text(1)});
        }
    }
    if (rows.empty()) return std::size_t{0};
    auto tx = lock.begin();
    if (!tx) return fail(std::move(tx.error()));
    auto update = lock.prepare("UPDATE seen SET key = ?1 WHERE scope = ?2 AND key = ?3");
    if (!update) return fail(std::move(update.error()));
    for (const auto& row : rows) {
        update->bind(1, hash_dedupe_key(&master_key, row.key)).bind(2, row.scope).bind(3, row.key);
        if (auto r = update->run(); !r) return fail(std::move(r.error()));
        update->reset();
    }
    if (auto r = tx->commit(); !r) return fail(std::move(r.error()));
    return rows.size();
}

Result<std::int64_t> count_keyed_digests(const db::Lock& lock) {
    auto count = lock.prepare("SELECT COUNT(*) FROM seen WHERE key LIKE ?1");
    if (!count) return fail(std::move(count.error()));
    count->bind(1, kKeyedDigestPattern);
    if (auto r = count->step_row(); !r) return fail(std::move(r.error()));
    return count->int64(0);
}

}  // namespace

// The predicate covers a claim finished before the call and wake-ups without cause. False means
// the deadline passed with the claim still open.
bool DedupeClaim::wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    ++waiters_;
    const bool done = woken_.wait_until(lock, deadline, [this] { return finished_; });
    --waiters_;
    return done;
}

// The check and the push happen under the mutex that drop_holder takes to finish, so notify is
// either queued before the finish or called here, not lost in between. It is called with the mutex
// released, so it may itself ask finished().
void DedupeClaim::on_finished(std::function<void()> notify) {
    {
        std::lock_guard lock(mutex_);
        if (!finished_) {
            watchers_.push_back(std::move(notify));
            return;
        }
    }
    notify();
}

bool DedupeClaim::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

std::size_t DedupeClaim::holders() const {
    std::lock_guard lock(mutex_);
    return holders_;
}

std::size_t DedupeClaim::waiters() const {
    std::lock_guard lock(mutex_);
    return waiters_;
}

void DedupeClaim::drop_holder() {
    std::vector<std::function<void()>> watchers;
    {
        std::lock_guard lock(mutex_);
        // Only the last holder finishes the claim: with two holders the first call goes from 2 to
        // 1 and returns, the second reaches 0 and goes on. A further call stops at the zero check,
        // so the count cannot wrap.
        if (holders_ == 0 || --holders_ != 0) return;
        finished_ = true;
        watchers.swap(watchers_);
        woken_.notify_all();
    }
    for (auto& notify : watchers) notify();
}

DedupeStore::DedupeStore(std::shared_ptr<db::Connection> connection, secrets::MasterKeyRef master_key)
    : connection_(std::move(connection)), master_key_(std::move(master_key)) {}

Result<bool> DedupeStore::Held::is_seen(std::string_view scope, std::string_view stored_key,
                                        std::int64_t now_ms) const {
    auto stmt = lock_.cached(kIsSeenSql);
    if (!stmt) return fail(std::move(stmt.error()));
    (*stmt)->bind_view(1, scope).bind_view(2, stored_key).bind(3, now_ms);
    return (*stmt)->step();
}

std::shared_ptr<DedupeClaim> DedupeStore::Held::in_flight(std::string_view scope, std::string_view stored_key) const {
    const auto it = store_->claims_.find(std::pair{scope, stored_key});
    return it == store_->claims_.end() ? nullptr : it->second;
}

// Returns null when the key is already claimed. The seen table is not consulted, so is_seen has to
// be asked under the same Held; otherwise another thread could commit the key in between.
std::shared_ptr<DedupeClaim> DedupeStore::Held::claim(std::string_view scope, std::string_view stored_key,
                                                      ClaimOwner owner) {
    if (in_flight(scope, stored_key)) return nullptr;
    auto made = std::make_shared<DedupeClaim>();
    made->owner_ = owner;
    store_->claims_.emplace(ClaimKey{std::string(scope), std::string(stored_key)}, made);
    return made;
}

Result<DedupeStore::Held> DedupeStore::lock() {
    auto lock = connection_->lock();
    if (!lock) return fail(std::move(lock.error()));
    return Held(*this, std::move(*lock));
}

void DedupeStore::release_locked(std::string_view scope, std::string_view stored_key) {
    const auto it = claims_.find(std::pair{scope, stored_key});
    if (it == claims_.end()) return;
    // The moved pointer keeps the claim alive past the erase. Erasing first means that a woken
    // waiter no longer finds this claim under the key. Callbacks from on_finished run on this
    // thread with the connection lock still held.
    const auto claim = std::move(it->second);
    claims_.erase(it);
    claim->drop_holder();
}

// Returns the outcome of the insert alone; a failed purge does not show. The claim is released
// even when the insert failed, so the key can be claimed again.
Result<void> DedupeStore::commit(std::string_view scope, std::string_view stored_key, std::int64_t now_ms,
                                 std::int64_t expires_at_ms) {
    const auto lock = connection_->lock_ignoring_poison();
    Result<void> inserted = [&]() -> Result<void> {
        auto stmt = lock.cached(kCommitSql);
        if (!stmt) return fail(std::move(stmt.error()));
        (*stmt)->bind_view(1, scope).bind_view(2, stored_key).bind(3, expires_at_ms);
        return (*stmt)->run();
    }();
    std::int64_t since_purge = 0;
    // A clock set back past the last purge purges too: waiting for it to
    // reach a reading taken while it ran ahead would keep expired keys for
    // as long as it had run ahead.
    if (inserted && !__builtin_sub_overflow(now_ms, last_purge_ms_, &since_purge) &&
        (since_purge >= kDedupePurgeIntervalMs || since_purge < 0)) {
        // Set before the delete runs, so a failing purge is tried again after another interval or
        // a clock set back, not at every commit.
        last_purge_ms_ = now_ms;
        // A failed purge is retried by a later commit.
        if (auto stmt = lock.cached(kPurgeSql)) {
            (*stmt)->bind(1, now_ms);
            (void)(*stmt)->run();
        }
        // With the last purge at 5000 and now at 1000 the difference is -4000: rows expiring later
        // than 1000 plus 366 days are cut to that point, earlier ones keep their expiry.
        if (since_purge < 0)
            if (auto stmt = lock.cached(kCapSql)) {
                (*stmt)->bind(1, now_ms + kLongestMemoryMs);
                (void)(*stmt)->run();
            }
    }
    // Released after the row is written, under the same lock, so a woken
    // waiter that looks the key up sees it.
    release_locked(scope, stored_key);
    return inserted;
}

void DedupeStore::release(std::string_view scope, std::string_view stored_key) {
    const auto lock = connection_->lock_ignoring_poison();
    release_locked(scope, stored_key);
}

std::size_t DedupeStore::claims_in_flight() {
    const auto lock = connection_->lock_ignoring_poison();
    return claims_.size();
}

Result<std::shared_ptr<DedupeStore>> open_dedupe_db(const std::filesystem::path& data_dir,
                                                    secrets::MasterKeyRef master_key) {
    const std::string path = (data_dir / "dedupe.db").string();
    auto connection = db::Connection::open(path, std::string("PRAGMA journal_mode=WAL; ") + std::string(kSeenSchema),
                                           fmt::format("failed to open dedupe db {}", path));
    if (!connection) return fail(std::move(connection.error()));
    {
        // The enclosing block ends this lock before the connection is moved into the store.
        auto lock = (*connection)->lock();
        if (!lock) return fail(std::move(lock.error()));
        if (master_key) {
            auto replaced = upgrade_clear_keys(*lock, *master_key);
            if (!replaced) return fail(std::move(replaced.error()));
            if (*replaced > 0)
                core::module_logger("kelm_loom::pipeline::dedupe")
                    ->info("Replaced {} idempotency key(s) of dedupe.db by keyed digests", *replaced);
        } else {
            // Without the master key, incoming texts take the clear or sha256: form and match none
            // of the h1: rows, so those remembered keys would look new; the open fails instead.
            auto digests = count_keyed_digests(*lock);
            if (!digests) return fail(std::move(digests.error()));
            if (*digests > 0) {
                return fail(
                    "dedupe.db keys were stored under a master key but KELM_MASTER_KEY is not set; set the key it "
                    "was written with");
            }
        }
    }
    return std::make_shared<DedupeStore>(std::move(*connection), std::move(master_key));
}

Result<std::shared_ptr<DedupeStore>> open_memory_dedupe_store() {
    auto connection = db::Connection::open(":memory:", kSeenSchema);
    if (!connection) return fail(std::move(connection.error()));
    return std::make_shared<DedupeStore>(std::move(*connection), nullptr);
}

void commit_dedupe_key(DedupeStore& store, std::string_view scope, std::string_view stored_key, std::int64_t now_ms,
                       std::int64_t expires_at_ms, std::string_view node_id) {
    if (auto r = store.commit(scope, stored_key, now_ms, expires_at_ms); !r) {
        core::module_logger("kelm_loom::pipeline::nodes::dedupe")
            ->error("dedupe '{}': key not remembered, a retry may repeat the record: {}", node_id, r.error().chain());
    }
}

// The static is built at the first call; install_dedupe_store and shared_dedupe_store both go
// through it and so act on one slot.
core::StoreSlot<DedupeStore>& dedupe_store_slot() {
    static core::StoreSlot<DedupeStore> slot(open_memory_dedupe_store);
    return slot;
}

bool install_dedupe_store(std::shared_ptr<DedupeStore> store) {
    return dedupe_store_slot().set(std::move(store));
}

Result<std::shared_ptr<DedupeStore>> shared_dedupe_store() {
    return dedupe_store_slot().get();
}

}  // namespace kelm::pipeline::dedupe_store

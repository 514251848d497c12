// The keys of the dedupe nodes: `dedupe.db` in the data directory (table
// `seen`), the handle every dedupe node of the process shares with its
// table of in-flight claims, committing keys with the purge of expired ones,
// and the in-memory store that stands in when the file is unavailable.
// Every call here is blocking SQLite work; the engine runs it on its pool for
// blocking work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/store_slot.hpp"
#include "db/connection.hpp"
#include "secrets/master_key.hpp"

namespace kelm::pipeline::dedupe_store {

// Expired keys are purged by a commit at most this often.
inline constexpr std::int64_t kDedupePurgeIntervalMs = 60'000;

// A record that passed a dedupe node and whose outcome is not known yet.
// Later records with the same key wait on it rather than pass too.
// Who holds a claim: the record's acknowledgement (shared by every copy a
// map or a multi-device match made of it) and its invocation; 0 where not
// known.
struct ClaimOwner {
    std::uint64_t record = 0;
    std::uint64_t invocation = 0;

    // Two copies of one record settle together, so the one that finds the
    // other's claim must not wait for it.
    bool same_record(const ClaimOwner& other) const {
        return (record != 0 && record == other.record) || (invocation != 0 && invocation == other.invocation);
    }
};

class DedupeClaim {
public:
    // Waits until the claim is finished or the deadline passes; true when
    // finished. Counted as a waiter meanwhile.
    bool wait_until(std::chrono::steady_clock::time_point deadline);
    // Runs `notify` once the claim is finished: at once when it already is,
    // else from the thread that finishes it (under the store's lock, so it
    // must only hand the news on). Lets a waiter on an event loop wait
    // without holding a thread.
    void on_finished(std::function<void()> notify);
    bool finished() const;
    std::size_t holders() const;
    std::size_t waiters() const;
    const ClaimOwner& owner() const { return owner_; }

private:
    friend class DedupeStore;
    // One holder fewer; the last one finishes the claim and wakes every
    // waiter.
    void drop_holder();

    mutable std::mutex mutex_;
    std::condition_variable woken_;
    std::size_t holders_ = 1;
    std::size_t waiters_ = 0;
    std::vector<std::function<void()>> watchers_;
    bool finished_ = false;
    ClaimOwner owner_;
};

class DedupeStore {
public:
    // A store over an open connection whose schema is in place.
    DedupeStore(std::shared_ptr<db::Connection> connection, secrets::MasterKeyRef master_key);
    DedupeStore(const DedupeStore&) = delete;
    DedupeStore& operator=(const DedupeStore&) = delete;

    // Null when keys are stored without a master key.
    const secrets::MasterKeyRef& master_key() const { return master_key_; }

    // The store held by one caller: the table and the claims, read and
    // changed together under the store's one lock.
    class Held {
    public:
        // True when (scope, stored key) has a row that expires after `now_ms`;
        // SQLite's error otherwise.
        Result<bool> is_seen(std::string_view scope, std::string_view stored_key, std::int64_t now_ms) const;
        // The claim in flight for the key, or null.
        std::shared_ptr<DedupeClaim> in_flight(std::string_view scope, std::string_view stored_key) const;
        // Enters a new claim with one holder, held by `owner`; null when one
        // is in flight.
        std::shared_ptr<DedupeClaim> claim(std::string_view scope, std::string_view stored_key, ClaimOwner owner = {});
        // Ends the hold early.
        void unlock() { lock_.unlock(); }

    private:
        friend class DedupeStore;
        Held(DedupeStore& store, db::Lock lock) : store_(&store), lock_(std::move(lock)) {}
        DedupeStore* store_;
        db::Lock lock_;
    };

    // Waits for the store; refused ("DB lock poisoned: ...") when an earlier
    // holder left it by an exception.
    Result<Held> lock();

    // Records the key until `expires_at_ms`, purges expired keys when the
    // last purge is 60 s or more before `now_ms`, and releases the key's
    // claim whether the insert succeeded or not (waiters then see the row).
    // Runs on a poisoned store too. Returns the insert's error.
    Result<void> commit(std::string_view scope, std::string_view stored_key, std::int64_t now_ms,
                        std::int64_t expires_at_ms);
    // Releases the key's claim without recording the key: a record whose
    // outcome was not a success.
    void release(std::string_view scope, std::string_view stored_key);

    // Claims in flight (for statistics and tests).
    std::size_t claims_in_flight();

private:
    struct ClaimKey {
        std::string scope;
        std::string key;
    };
    struct ClaimKeyLess {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            return view(a) < view(b);
        }
        static std::pair<std::string_view, std::string_view> view(const ClaimKey& k) { return {k.scope, k.key}; }
        static std::pair<std::string_view, std::string_view> view(
            const std::pair<std::string_view, std::string_view>& k) {
            return k;
        }
    };

    // Under the store's lock.
    void release_locked(std::string_view scope, std::string_view stored_key);

    std::shared_ptr<db::Connection> connection_;
    secrets::MasterKeyRef master_key_;
    // Only touched under the connection's lock.
    std::map<ClaimKey, std::shared_ptr<DedupeClaim>, ClaimKeyLess> claims_;
    std::int64_t last_purge_ms_ = 0;
};

// Opens `dedupe.db` in the data directory, creating it, with its schema;
// with a master key, replaces the keys stored in clear by keyed digests (one
// transaction); without one, refuses a file that holds keyed digests.
// Errors: "failed to open dedupe db {path}" with SQLite's message as cause;
// SQLite's error of the schema, the reads or the upgrade (rolled back);
// "dedupe.db keys were stored under a master key but KELM_MASTER_KEY is not
// set; set the key it was written with".
Result<std::shared_ptr<DedupeStore>> open_dedupe_db(const std::filesystem::path& data_dir,
                                                    secrets::MasterKeyRef master_key);

// A store on ":memory:" with the same schema and no master key; its keys
// last until the process ends.
Result<std::shared_ptr<DedupeStore>> open_memory_dedupe_store();

// Commits a key once the record's downstream succeeded: a failed insert is
// logged ("dedupe '{node}': key not remembered, a retry may repeat the
// record: {error}") and the record's outcome stays as it was.
void commit_dedupe_key(DedupeStore& store, std::string_view scope, std::string_view stored_key, std::int64_t now_ms,
                       std::int64_t expires_at_ms, std::string_view node_id);

// The process-wide dedupe slot, set at most once; its fallback is the
// in-memory store.
core::StoreSlot<DedupeStore>& dedupe_store_slot();
// Start-up fills the slot with the store of `dedupe.db`; false when it
// already held one (the given store is dropped).
bool install_dedupe_store(std::shared_ptr<DedupeStore> store);
// The store of the slot; an empty slot is first filled with an in-memory
// store for the life of the process.
Result<std::shared_ptr<DedupeStore>> shared_dedupe_store();

}  // namespace kelm::pipeline::dedupe_store

// `reconcile.db`: the ledger entries the ledger nodes write, the reports of
// the reconcile nodes and the reconciliation cases, on one connection the
// whole process shares. This is the handle, the file's schema, its opening
// and the process-wide slot with the in-memory stand-in; the statements on
// the tables belong to their users. Every call is blocking SQLite work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/store_slot.hpp"
#include "db/connection.hpp"

namespace kelm::pipeline::reconcile_store {

// Every table and index of the file, each created only when missing, so an
// existing file keeps its rows.
extern const std::string_view kReconcileSchema;

class ReconcileStore {
public:
    // A store over an open connection whose schema is in place.
    explicit ReconcileStore(std::shared_ptr<db::Connection> connection) : connection_(std::move(connection)) {}
    ReconcileStore(const ReconcileStore&) = delete;
    ReconcileStore& operator=(const ReconcileStore&) = delete;

    // The store held by one caller: the connection and the time of the last
    // ledger retention pass (Unix ms, 0 when the store is made) are read and
    // changed together under the store's one lock.
    class Held {
    public:
        const db::Lock& db() const { return lock_; }
        std::int64_t& last_retention_ms() { return *last_retention_ms_; }

    private:
        friend class ReconcileStore;
        Held(db::Lock lock, std::int64_t& last_retention_ms)
            : lock_(std::move(lock)), last_retention_ms_(&last_retention_ms) {}
        db::Lock lock_;
        std::int64_t* last_retention_ms_;
    };

    // Refused ("DB lock poisoned: ...") when an earlier holder left by an
    // exception.
    Result<Held> lock();
    // The store even when poisoned, for readers that go on regardless.
    Held lock_ignoring_poison();

    // Opens (creating) `reconcile.db` in the data directory in WAL mode with
    // the schema. Errors: "failed to open reconcile db {path}" caused by
    // SQLite's message, or SQLite's message of the schema.
    static Result<std::shared_ptr<ReconcileStore>> open(const std::filesystem::path& data_dir);
    // The same schema on ":memory:"; its rows last until the process ends.
    static Result<std::shared_ptr<ReconcileStore>> in_memory();

private:
    std::shared_ptr<db::Connection> connection_;
    // Only touched under the connection's lock.
    std::int64_t last_retention_ms_ = 0;
};

// The process-wide slot, set at most once; its fallback is the in-memory
// store.
core::StoreSlot<ReconcileStore>& reconcile_store_slot();

}  // namespace kelm::pipeline::reconcile_store

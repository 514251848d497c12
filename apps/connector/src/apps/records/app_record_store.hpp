// The records of every collection of every app, in one SQLite database
// (`apps.db`, table `app_records`). Record data is kept as plain JSON text.
// One store per process: start-up opens the file; without it the first use
// gets an in-memory database that lasts until the process ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/records/connection_pool.hpp"
#include "apps/records/record_query.hpp"
#include "apps/records/record_store_error.hpp"
#include "core/error.hpp"
#include "core/instant.hpp"
#include "core/store_slot.hpp"

namespace kelm::apps::records {

// The collection maximum an action passes when the collection sets none.
inline constexpr std::uint64_t kDefaultMaxRecords = 50'000;
// How long one search may hold its connection; past it the search fails as
// too slow (large texts and a long needle).
inline constexpr std::chrono::milliseconds kQueryBudget{2000};

struct RecordPage {
    std::uint64_t total = 0;
    std::vector<nlohmann::json> records;
};

template <class T>
using RecordResult = std::expected<T, RecordStoreError>;

class AppRecordStore {
public:
    using Clock = std::function<core::Instant()>;

    // Four connections to `path` (WAL, synchronous NORMAL, 5 s busy timeout)
    // and the schema. The error is "{path}: {reason}" when the file does not
    // open, SQLite's reason alone when a setting or the schema fails.
    static Result<std::shared_ptr<AppRecordStore>> open_file(const std::filesystem::path& path, Clock clock = {});
    // One connection to a private in-memory database with the schema.
    static Result<std::shared_ptr<AppRecordStore>> open_in_memory(
        Clock clock = {}, std::chrono::milliseconds query_budget = kQueryBudget);

    RecordResult<RecordPage> query(const RecordQuery& query) const;
    RecordResult<std::optional<nlohmann::json>> get(std::string_view app, std::string_view coll,
                                                    std::string_view id) const;
    // Full when the collection already holds `max` records.
    RecordResult<nlohmann::json> create(std::string_view app, std::string_view coll, const nlohmann::json& data,
                                        std::string_view by, std::uint64_t max) const;
    // Replaces the whole data object; Conflict when `expected_rev` is given
    // and differs from the stored revision.
    RecordResult<nlohmann::json> update(std::optional<std::int64_t> expected_rev, std::string_view app,
                                        std::string_view coll, std::string_view id, const nlohmann::json& data,
                                        std::string_view by) const;
    RecordResult<void> remove(std::string_view app, std::string_view coll, std::string_view id) const;
    // Every record of the app; the number removed.
    RecordResult<std::uint64_t> delete_app(std::string_view app) const;

    AppRecordStore(std::vector<std::shared_ptr<db::Connection>> connections, Clock clock,
                   std::chrono::milliseconds query_budget = kQueryBudget);

private:
    mutable ConnectionPool pool_;
    Clock clock_;
    std::chrono::milliseconds query_budget_;
    // Searches running now.
    mutable std::atomic<std::size_t> searches_{0};
};

// The process's store; an empty slot gets the in-memory store at first use.
core::StoreSlot<AppRecordStore>& app_record_store_slot();

// Start-up's step for the records: opens `<data_dir>/apps.db` into `slot`
// unless it is filled; a failure is logged and leaves the slot empty, so the
// first use falls back to memory.
void open_app_records(const std::filesystem::path& data_dir,
                      core::StoreSlot<AppRecordStore>& slot = app_record_store_slot());

// Deletes every record of one app from the process's store: the count, or
// the store's message.
Result<std::uint64_t> purge_app_records(std::string_view app_id);

}  // namespace kelm::apps::records

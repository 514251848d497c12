// `reconcile.db`: the ledger entries the ledger nodes write, the reports of
// the reconcile nodes and the reconciliation cases, on one connection the
// whole process shares. This is the handle, the file's schema, its opening,
// the process-wide slot with the in-memory stand-in, and the ledger and
// report statements; the cases are `CaseStore`'s (case_store.hpp). Every
// call is blocking SQLite work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/store_slot.hpp"
#include "db/connection.hpp"
#include "flow/reconcile/reconcile_report.hpp"
#include "flow/reconcile_store/ledger_entry.hpp"

namespace kelm::pipeline::reconcile_store {

// Every table and index of the file, each created only when missing, so an
// existing file keeps its rows.
extern const std::string_view kReconcileSchema;

// Ledger retention runs with postings, at most once per this spacing for
// each ledger.
inline constexpr std::int64_t kRetentionSpacingMs = 600'000;
// Reports older than this go with the next retention pass.
inline constexpr std::int64_t kReportRetentionSecs = 34'560'000;  // 400 days

// The day filter of the reconcile API: absent or blank is no filter,
// otherwise the trimmed text must be a real date written YYYY-MM-DD, else
// "`day` '{text}' is not a date (YYYY-MM-DD)" with status 400.
Result<std::optional<std::string>> parse_day(const std::optional<std::string>& value);

// One ledger node's posting of one record.
struct LedgerPosting {
    std::string ledger;
    std::string side;
    std::string key;
    std::string day;  // YYYY-MM-DD
    std::optional<std::int64_t> amount_micro;
    std::optional<std::string> reference;
    std::uint32_t retention_days = 90;
};

// One report of the listing: the stored row without tolerance, truncation
// and exception list; `exceptions` is the sum of the three counts.
struct ReconcileReportSummary {
    std::int64_t id = 0;
    std::string name;
    std::string day;
    std::string created_at;
    bool ok = false;
    reconcile::SideSummary left;
    reconcile::SideSummary right;
    std::int64_t matched = 0;
    std::int64_t missing_left = 0;
    std::int64_t missing_right = 0;
    std::int64_t amount_mismatch = 0;
    std::int64_t exceptions = 0;
    bool operator==(const ReconcileReportSummary&) const = default;
    // The listing's object: every member above, sides as {count, label,
    // total}.
    nlohmann::json to_json() const;
};

// Entries of one ledger, side and day, with their summed amount (0 when
// none had one), in units.
struct LedgerTallyRow {
    std::string ledger;
    std::string side;
    std::string day;
    std::int64_t count = 0;
    double total = 0.0;
    bool operator==(const LedgerTallyRow&) const = default;
    // {count, day, ledger, side, total}.
    nlohmann::json to_json() const;
};

// Absent filters match every row.
struct ReportFilter {
    std::optional<std::string> name;
    std::optional<std::string> day;
    std::optional<bool> ok;
};

class ReconcileStore {
public:
    // A store over an open connection whose schema is in place.
    explicit ReconcileStore(std::shared_ptr<db::Connection> connection) : connection_(std::move(connection)) {}
    ReconcileStore(const ReconcileStore&) = delete;
    ReconcileStore& operator=(const ReconcileStore&) = delete;

    // The times of the last retention pass of each ledger (Unix ms; none
    // before its first): each ledger has its own, since a pass prunes only
    // the ledger that opened it, and one time for the store would leave a
    // ledger that never posts first unpruned for ever.
    using RetentionTimes = std::map<std::string, std::int64_t, std::less<>>;

    // The store held by one caller: the connection and the retention times
    // are read and changed together under the store's one lock.
    class Held {
    public:
        const db::Lock& db() const { return lock_; }
        RetentionTimes& last_retention_ms() { return *last_retention_ms_; }

    private:
        friend class ReconcileStore;
        Held(db::Lock lock, RetentionTimes& last_retention_ms)
            : lock_(std::move(lock)), last_retention_ms_(&last_retention_ms) {}
        db::Lock lock_;
        RetentionTimes* last_retention_ms_;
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

    // Upserts the posting's row (a repeat counts `seen` up, keeps
    // `first_ms` and takes the new day, amount and reference, NULL
    // included) and answers whether the entry is new. When the last pass is
    // at least kRetentionSpacingMs old it then prunes this ledger's rows
    // older than its retention and reports older than 400 days; pruning
    // failures are ignored. `now_ms`: Unix ms.
    Result<bool> post_entry(const LedgerPosting& posting, std::int64_t now_ms);
    Result<bool> post_entry(const LedgerPosting& posting);

    // The key and amount of every row of one ledger side tallied for `day`.
    Result<std::vector<reconcile::SideRow>> side_amounts(std::string_view ledger, std::string_view side,
                                                         std::string_view day);

    // The newest postings of one ledger (newest `last_ms` first), optionally
    // of one side and day; the limit is bound as 1..1000.
    Result<std::vector<LedgerEntry>> list_entries(std::string_view ledger, const std::optional<std::string>& side,
                                                  const std::optional<std::string>& day, std::uint64_t limit);

    // Stores the report as a new row and returns it with `id`, `created_at`
    // (whole seconds of `now_ms`), `ok` and `tolerance` filled in; totals
    // are stored in micro-units. The store is released before the report's
    // cases are opened: a failure there is logged and the stored report is
    // still returned.
    Result<reconcile::ReconcileReport> store_report(reconcile::ReconcileReport report, std::int64_t tolerance_micro,
                                                    const std::vector<reconcile::CaseSide>& sides, bool auto_clear,
                                                    std::int64_t now_ms);
    Result<reconcile::ReconcileReport> store_report(reconcile::ReconcileReport report, std::int64_t tolerance_micro,
                                                    const std::vector<reconcile::CaseSide>& sides, bool auto_clear);

    // One stored report; none when no row has `id`. An exception list that
    // does not read back gives an empty list, never a failure.
    Result<std::optional<reconcile::ReconcileReport>> get_report(std::int64_t id);

    // Newest first; the limit is bound as 1..500.
    Result<std::vector<ReconcileReportSummary>> query_reports(const ReportFilter& filter, std::uint64_t limit,
                                                              std::int64_t offset);
    Result<std::int64_t> count_reports(const ReportFilter& filter);
    // Newest day first, then ledger and side; the limit is bound as 1..1000.
    // Each total is summed without overflow and saturates at the 64-bit
    // limits of micro-units.
    Result<std::vector<LedgerTallyRow>> ledger_tally(const std::optional<std::string>& ledger,
                                                     const std::optional<std::string>& day, std::uint64_t limit);

private:
    std::shared_ptr<db::Connection> connection_;
    // Only touched under the connection's lock.
    RetentionTimes last_retention_ms_;
};

// The process-wide slot, set at most once; its fallback is the in-memory
// store.
core::StoreSlot<ReconcileStore>& reconcile_store_slot();

}  // namespace kelm::pipeline::reconcile_store

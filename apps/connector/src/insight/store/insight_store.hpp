// The insight store: every flow run and external call counted in memory per
// minute, written to insight.db as minute buckets with latency histograms,
// rolled up into hours and trimmed by the retention of `insight.sla`. One
// per process; the engine's lanes record without I/O, the maintenance task
// and the readers run the database work on the pool for blocking work.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "db/connection.hpp"
#include "insight/insight_settings.hpp"
#include "insight/store/insight_routes.hpp"
#include "insight/store/insight_rows.hpp"
#include "insight/store/latency_histogram.hpp"

namespace kelm::insight {

enum class Resolution : std::uint8_t { Minute, Hour };
enum class BucketScope : std::uint8_t { Flow, System };
enum class CallOutcome : std::uint8_t { Ok, Error, Retry };

std::string_view resolution_word(Resolution res);  // "m" or "h"
std::string_view scope_word(BucketScope scope);     // "flow" or "system"

struct Bucket {
    Resolution res = Resolution::Minute;
    BucketScope scope = BucketScope::Flow;
    std::string key;
    std::string kind;
    std::int64_t ts = 0;
    std::uint64_t requests = 0;
    std::uint64_t errors = 0;
    std::uint64_t retries = 0;
    std::uint64_t sum_us = 0;
    std::uint64_t max_us = 0;
    LatencyHistogram hist;
};

struct KeyTotal {
    std::string key;
    std::string kind;
    std::uint64_t requests = 0;
    std::uint64_t errors = 0;
    std::uint64_t retries = 0;
    std::uint64_t sum_us = 0;
    std::uint64_t max_us = 0;
    LatencyHistogram hist;
};

// Rows folded into one total per key, keys in byte order.
class KeyTotals {
public:
    void add(const Bucket& row);
    std::vector<KeyTotal> take();

private:
    std::map<std::string, KeyTotal> by_key_;
};

// One (scope, key) counted since the process started.
struct ScopeTotal {
    BucketScope scope = BucketScope::Flow;
    KeyTotal total;
};

// A failed flush keeps its batch only while no more than this many buckets
// wait for the next one.
inline constexpr std::size_t kMaxWaitingBuckets = 5000;
bool keep_failed_batch(std::size_t waiting, std::size_t taken);

// floor(ms / 60000) * 60000, also below zero.
std::int64_t minute_floor(std::int64_t ms);

class InsightStore {
public:
    // "cannot open <path>" with SQLite's cause, or the schema batch's error.
    static Result<std::shared_ptr<InsightStore>> open(const std::filesystem::path& path, SlaConfig settings);

    // Never fails, never touches the database.
    void record_call(BucketScope scope, std::string_view key, std::string_view kind, std::uint64_t duration_us,
                     CallOutcome outcome, std::uint32_t retries, std::int64_t now_ms);

    // Writes every finished and current minute, merging into stored rows;
    // the number of buckets written.
    Result<std::size_t> flush();
    // Rebuilds the hour rows of [hour of from, to) from the minute rows.
    Result<std::size_t> rollup_range(std::int64_t from, std::int64_t to);
    // Flush, hour catch-up and roll-up, retention.
    Result<void> maintain(std::int64_t now_ms);

    // The rows of [from, to) handed over one at a time, in order of time then
    // key, for readers that fold them: each row holds a whole histogram, and
    // a long range of many flows read at once would hold hundreds of
    // megabytes.
    Result<void> each_bucket(Resolution res, BucketScope scope, std::int64_t from, std::int64_t to,
                             const std::function<void(const Bucket&)>& take) const;
    // The start of every hour a flow row is stored for, oldest first.
    Result<std::vector<std::int64_t>> flow_hour_starts() const;
    // One total per key over [from, to), keys in byte order.
    Result<std::vector<KeyTotal>> range_totals(Resolution res, BucketScope scope, std::int64_t from,
                                               std::int64_t to) const;
    Result<std::vector<Incident>> open_incidents() const;
    // Incidents opened before `to` and not closed before `from`, by opening.
    Result<std::vector<Incident>> incidents_between(std::int64_t from, std::int64_t to) const;
    // The newest `limit` alert log rows of [from, to), newest first: a month
    // can hold a million rows, the report shows a few hundred.
    Result<std::vector<AlertLogEntry>> latest_alerts_between(std::int64_t from, std::int64_t to,
                                                             std::size_t limit) const;
    // The month the monthly schedule mailed last; none when absent or
    // unreadable.
    std::optional<std::string> report_sent() const;
    Result<void> set_report_sent(std::string_view month);
    std::vector<ScopeTotal> totals_snapshot() const;

    std::shared_ptr<const InsightRoutes> routes() const;
    void set_routes(std::shared_ptr<const InsightRoutes> routes);
    // Changes with every `set_routes`, and differs between any two stores
    // of the process: a caller that keeps the routes it read asks for them
    // again only when this moves.
    std::uint64_t routes_generation() const { return routes_generation_.load(std::memory_order_acquire); }

    const SlaConfig& settings() const { return settings_; }
    // Shared with the alert log, the SLA evaluation and the reports.
    const std::shared_ptr<db::Connection>& connection() const { return db_; }
    // The statement reading one page of a range, for the check of its plan.
    static std::string_view range_page_sql();

private:
    struct Counters {
        std::string kind;
        std::int64_t minute = 0;
        std::uint64_t requests = 0;
        std::uint64_t errors = 0;
        std::uint64_t retries = 0;
        std::uint64_t sum_us = 0;
        std::uint64_t max_us = 0;
        LatencyHistogram hist;
    };
    struct EntryKey {
        BucketScope scope;
        std::string key;
        bool operator==(const EntryKey&) const = default;
    };
    struct EntryKeyHash {
        std::size_t operator()(const EntryKey& k) const;
    };

    InsightStore(std::shared_ptr<db::Connection> db, SlaConfig settings);
    static Bucket finished(const EntryKey& key, const Counters& c);
    Result<void> write_merged(const std::vector<Bucket>& taken);

    std::shared_ptr<db::Connection> db_;
    SlaConfig settings_;

    mutable std::mutex acc_mu_;
    std::vector<Bucket> pending_;
    std::unordered_map<EntryKey, Counters, EntryKeyHash> current_;
    std::unordered_map<EntryKey, Counters, EntryKeyHash> totals_;

    mutable std::shared_mutex routes_mu_;
    std::shared_ptr<const InsightRoutes> routes_;
    std::atomic<std::uint64_t> routes_generation_;

    // One maintenance turn at a time (the task and any report reader start
    // them): a turn that rebuilt an hour while another trimmed its first
    // minutes would write the hour short for good.
    std::mutex maintain_mu_;
    // The largest cut-off the minute retention has applied: an hour that
    // starts before it may have lost minutes, so its row is not rebuilt.
    // Held under `maintain_mu_`.
    std::optional<std::int64_t> minutes_deleted_before_;
};

}  // namespace kelm::insight

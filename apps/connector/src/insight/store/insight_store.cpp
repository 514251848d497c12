/*
 * Counts calls in memory by minute, stores them as minute rows in SQLite and builds hour rows from
 * those. record_call adds to current_ and totals_ under acc_mu_; flush moves the waiting minutes
 * out and merges them into the stored rows; maintain flushes, rebuilds hours and only then deletes
 * old rows. flush lets go of acc_mu_ before it takes the database lock, so recording a call does
 * not wait for the disk. The store also reads incidents and the alert log, remembers the last
 * report sent and hands out the current routes.
 */
#include "insight/store/insight_store.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>

namespace kelm::insight {
namespace {

constexpr std::int64_t kMinuteMs = 60'000;
// kHoursToCatchUp spells this width out as a number; the two must agree for its hours to match the
// rows rollup_range writes.
constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kDayMs = 86'400'000;

// Handed to Connection::open on each open, hence IF NOT EXISTS. A table that exists keeps its
// columns, so a column added here does not reach older databases by itself.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS bucket (res TEXT NOT NULL, scope TEXT NOT NULL, key TEXT NOT NULL, "
    "ts INTEGER NOT NULL, kind TEXT NOT NULL DEFAULT '', requests INTEGER NOT NULL, errors INTEGER NOT NULL, "
    "retries INTEGER NOT NULL, sum_us INTEGER NOT NULL, max_us INTEGER NOT NULL, hist TEXT NOT NULL, "
    "PRIMARY KEY (res, scope, key, ts)) WITHOUT ROWID;"
    // A range is read in pages by time, then key, within one resolution and
    // scope: without this index every page read and sorted the whole
    // partition, a range's cost the square of its rows.
    " CREATE INDEX IF NOT EXISTS idx_bucket_time ON bucket(res, scope, ts, key);"
    " CREATE TABLE IF NOT EXISTS incident (id INTEGER PRIMARY KEY AUTOINCREMENT, flow TEXT NOT NULL, "
    "metric TEXT NOT NULL, opened_at INTEGER NOT NULL, closed_at INTEGER, detail TEXT NOT NULL);"
    " CREATE INDEX IF NOT EXISTS idx_incident_opened ON incident(opened_at);"
    " CREATE TABLE IF NOT EXISTS alert_log (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL, "
    "severity TEXT NOT NULL, kind TEXT NOT NULL, title TEXT NOT NULL, message TEXT NOT NULL);"
    " CREATE INDEX IF NOT EXISTS idx_alert_ts ON alert_log(ts);"
    " CREATE TABLE IF NOT EXISTS meta (k TEXT PRIMARY KEY, v TEXT NOT NULL);"
    " PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";

// hist_row_from_row reads these columns by position, 0 to 9, so a change of order here must be
// made there too. kWriteRow puts res in front, which shifts its parameters: scope is column 0 when
// read but ?2 when written.
#define KELM_BUCKET_COLUMNS "scope, key, ts, kind, requests, errors, retries, sum_us, max_us, hist"
constexpr std::string_view kStoredMinute =
    "SELECT " KELM_BUCKET_COLUMNS " FROM bucket WHERE res='m' AND scope=?1 AND key=?2 AND ts=?3";
// Replaces the whole row of the same res, scope, key and ts. It does not add to the old counters,
// so the caller must pass a bucket that already includes them.
constexpr std::string_view kWriteRow =
    "INSERT OR REPLACE INTO bucket (res, scope, key, ts, kind, requests, errors, retries, sum_us, max_us, hist)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";
constexpr std::string_view kMinutesOfRange =
    "SELECT " KELM_BUCKET_COLUMNS " FROM bucket WHERE res='m' AND ts>=?1 AND ts<?2 ORDER BY ts";
// Integer division cuts a minute down to its hour: 7'320'000 / 3'600'000 is 2, giving 7'200'000.
// An hour counts as done as soon as one hour row has its ts, whichever scope or key that row
// belongs to.
constexpr std::string_view kHoursToCatchUp =
    "SELECT DISTINCT (ts / 3600000) * 3600000 AS h FROM bucket WHERE res='m'\n"
    "AND h NOT IN (SELECT ts FROM bucket WHERE res='h') ORDER BY h";
// One page of a range, after the (ts, key) the page before ended with.
constexpr std::string_view kReadRange = "SELECT " KELM_BUCKET_COLUMNS
                                        " FROM bucket WHERE res=?1 AND scope=?2 AND ts>=?3 AND ts<?4 "
                                        "AND (ts>?5 OR (ts=?5 AND key>?6)) ORDER BY ts, key LIMIT ?7";
// Rows of a range read under the lock at once: a long range (90 days of
// hours for many keys) is read in pages, the lock let go between them and
// while they are folded, so that flushes and the alert log (which every
// alert's delivery waits for) are not held behind a viewer's report.
constexpr std::int64_t kRangePageRows = 2000;
#undef KELM_BUCKET_COLUMNS
constexpr std::string_view kFlowHourStarts =
    "SELECT DISTINCT ts FROM bucket WHERE res='h' AND scope='flow' ORDER BY ts";
constexpr std::string_view kOpenIncidents =
    "SELECT id, flow, metric, opened_at, closed_at, detail FROM incident WHERE closed_at IS NULL";
// Takes incidents that touch the period, not just those opened in it. For 100 to 200, one open
// from 50 to 100 is included and one opened at 200 is not.
constexpr std::string_view kIncidentsOfPeriod =
    "SELECT id, flow, metric, opened_at, closed_at, detail FROM incident\n"
    "WHERE opened_at<?2 AND (closed_at IS NULL OR closed_at>=?1) ORDER BY opened_at";
// Newest first, rows of one instant by the order they were written in.
constexpr std::string_view kLatestAlertsOfPeriod =
    "SELECT ts, severity, kind, title, message FROM alert_log WHERE ts>=?1 AND ts<?2 ORDER BY ts DESC, id DESC "
    "LIMIT ?3";
constexpr std::string_view kReadMeta = "SELECT v FROM meta WHERE k=?1";
constexpr std::string_view kWriteMeta = "INSERT OR REPLACE INTO meta (k, v) VALUES (?1, ?2)";
constexpr std::string_view kReportSentKey = "report_sent";

// The limit is compared with max - b, which cannot wrap, so the overflow is found before the
// addition is made.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Division rounds toward zero, so a negative time with a remainder needs one step further down: -1
// at a width of 60'000 gives -60'000, not 0.
std::int64_t floor_to(std::int64_t ms, std::int64_t width) {
    std::int64_t q = ms / width;
    if (ms % width != 0 && ms < 0) --q;
    return q * width;
}

// SQLite integers are signed. A value above the signed maximum is stored as a negative number, and
// the cast back in hist_row_from_row restores it: 2^64 - 1 is stored as -1. SQL that compares or
// sums such columns would see the negative value.
std::int64_t as_sql(std::uint64_t v) {
    return static_cast<std::int64_t>(v);
}

// Columns in the fixed bucket order.
Bucket hist_row_from_row(const db::Statement& row, Resolution res) {
    Bucket b;
    b.res = res;
    // Any scope text other than "flow" reads as System.
    b.scope = row.text(0) == "flow" ? BucketScope::Flow : BucketScope::System;
    b.key = row.text(1);
    b.ts = row.int64(2);
    b.kind = row.text(3);
    b.requests = static_cast<std::uint64_t>(row.int64(4));
    b.errors = static_cast<std::uint64_t>(row.int64(5));
    b.retries = static_cast<std::uint64_t>(row.int64(6));
    b.sum_us = static_cast<std::uint64_t>(row.int64(7));
    b.max_us = static_cast<std::uint64_t>(row.int64(8));
    b.hist = parse_hist_text(row.text(9));
    return b;
}

// Adds the counters of `from` into `into` (a bucket or a key's total); the
// kind stays unless empty.
template <class Counters>
void fold(Counters& into, const Bucket& from) {
    // Counts and sums add up and stop at their maximum, while the longest duration is the larger
    // of the two: 3 requests with a max of 900 and 2 with a max of 400 give 5 and 900.
    into.requests = saturating_sum(into.requests, from.requests);
    into.errors = saturating_sum(into.errors, from.errors);
    into.retries = saturating_sum(into.retries, from.retries);
    into.sum_us = saturating_sum(into.sum_us, from.sum_us);
    into.max_us = std::max(into.max_us, from.max_us);
    into.hist.merge(from.hist);
    if (into.kind.empty()) into.kind = from.kind;
}

Result<void> write_row(const db::Lock& db, const Bucket& b) {
    auto st = db.cached(kWriteRow);
    if (!st) return std::unexpected(std::move(st.error()));
    const std::string hist = b.hist.to_text();
    (*st)->bind(1, resolution_word(b.res))
        .bind(2, scope_word(b.scope))
        .bind(3, b.key)
        .bind(4, b.ts)
        .bind(5, b.kind)
        .bind(6, as_sql(b.requests))
        .bind(7, as_sql(b.errors))
        .bind(8, as_sql(b.retries))
        .bind(9, as_sql(b.sum_us))
        .bind(10, as_sql(b.max_us))
        .bind(11, hist);
    return (*st)->run();
}

// The statement must take the cutoff as its one parameter, ?1.
Result<void> run_cutoff(const db::Lock& db, std::string_view sql, std::int64_t cutoff) {
    auto st = db.cached(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    (*st)->bind(1, cutoff);
    return (*st)->run();
}

}  // namespace

// These words are part of the stored primary key and also stand as literals in the queries above
// and in the deletes of maintain. Changing one here would leave the stored rows unfound.
std::string_view resolution_word(Resolution res) {
    return res == Resolution::Minute ? "m" : "h";
}

std::string_view scope_word(BucketScope scope) {
    return scope == BucketScope::Flow ? "flow" : "system";
}

// A batch that failed to write is kept whole or dropped whole; this bounds the memory used while
// the database cannot be written. Exactly kMaxWaitingBuckets in total is still kept.
bool keep_failed_batch(std::size_t waiting, std::size_t taken) {
    return waiting + taken <= kMaxWaitingBuckets;
}

std::int64_t minute_floor(std::int64_t ms) {
    return floor_to(ms, kMinuteMs);
}

// The scope is mixed in so that a flow and a system with the same key do not share a hash merely
// because their names match.
std::size_t InsightStore::EntryKeyHash::operator()(const EntryKey& k) const {
    return std::hash<std::string>{}(k.key) * 31 + static_cast<std::size_t>(k.scope);
}

namespace {

// One sequence for every store of the process, so that no two stores (nor
// one store before and after a change) share a routes generation.
std::uint64_t next_routes_generation() {
    // The first number given out is 1. Relaxed order is enough, as the counter only has to give
    // distinct numbers and guards no other data.
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

// The routes start as an empty table rather than null, and that table has a generation of its own.
InsightStore::InsightStore(std::shared_ptr<db::Connection> db, SlaConfig settings)
    : db_(std::move(db)),
      settings_(settings),
      routes_(std::make_shared<const InsightRoutes>()),
      routes_generation_(next_routes_generation()) {}

std::string_view InsightStore::range_page_sql() {
    return kReadRange;
}

Result<std::shared_ptr<InsightStore>> InsightStore::open(const std::filesystem::path& path, SlaConfig settings) {
    auto db = db::Connection::open(path.string(), kSchema);
    if (!db) return std::unexpected(std::move(db.error()));
    return std::shared_ptr<InsightStore>(new InsightStore(std::move(*db), settings));
}

Bucket InsightStore::finished(const EntryKey& key, const Counters& c) {
    Bucket b;
    b.scope = key.scope;
    b.key = key.key;
    b.kind = c.kind;
    b.ts = c.minute;
    b.requests = c.requests;
    b.errors = c.errors;
    b.retries = c.retries;
    b.sum_us = c.sum_us;
    b.max_us = c.max_us;
    b.hist = c.hist;
    return b;
}

// Adds one call to the running minute of its key and to the key's running total. The time and
// histogram slot are worked out before the lock, to keep the locked part short.
void InsightStore::record_call(BucketScope scope, std::string_view key, std::string_view kind,
                               std::uint64_t duration_us, CallOutcome outcome, std::uint32_t retries,
                               std::int64_t now_ms) {
    const std::int64_t minute = minute_floor(now_ms);
    const std::size_t index = LatencyHistogram::bucket_of(duration_us);
    const bool failed = outcome != CallOutcome::Ok;
    EntryKey entry_key{scope, std::string(key)};

    const std::lock_guard lock(acc_mu_);
    auto [cur, created] = current_.try_emplace(entry_key);
    auto& current = cur->second;
    // A call from another minute closes the running one: after a call at 59'999, one at 60'000
    // moves minute 0 to pending_ and starts minute 60'000. A clock that steps back does the same,
    // and write_merged later joins the two parts of one minute.
    if (!created && current.minute != minute) {
        pending_.push_back(finished(cur->first, current));
        current = Counters{};
    }
    // A counter just reset has no requests, so this covers both a new key and a new minute. The
    // first call of the minute sets its kind; later calls do not change it.
    if (created || current.requests == 0) {
        current.kind = std::string(kind);
        current.minute = minute;
    }
    // entry_key is moved only here, since the lookup in current_ above still needed its own copy.
    auto [tot, first] = totals_.try_emplace(std::move(entry_key));
    if (first) tot->second.kind = std::string(kind);

    for (Counters* c : {&current, &tot->second}) {
        c->requests = saturating_sum(c->requests, 1);
        if (failed) c->errors = saturating_sum(c->errors, 1);
        c->retries = saturating_sum(c->retries, retries);
        c->sum_us = saturating_sum(c->sum_us, duration_us);
        c->max_us = std::max(c->max_us, duration_us);
        auto& counter = c->hist.counts[index];
        // The histogram counters are 32 bits wide and stop at their maximum instead of wrapping to
        // 0.
        if (counter != std::numeric_limits<std::uint32_t>::max()) ++counter;
    }
}

// Adds each bucket to the stored minute row, if there is one, in a single transaction. Minutes can
// arrive in parts: 3 requests flushed halfway and 2 more later must end as 5. All or nothing
// matters, because flush queues a failed batch again and a half-written one would be counted
// twice.
Result<void> InsightStore::write_merged(const std::vector<Bucket>& taken) {
    auto db = db_->lock();
    if (!db) return std::unexpected(std::move(db.error()));
    auto tx = db->begin();
    if (!tx) return std::unexpected(std::move(tx.error()));
    for (const auto& bucket : taken) {
        std::optional<Bucket> stored;
        {
            auto st = db->cached(kStoredMinute);
            if (!st) return std::unexpected(std::move(st.error()));
            (*st)->bind(1, scope_word(bucket.scope)).bind(2, bucket.key).bind(3, bucket.ts);
            // Within this transaction each bucket sees the rows written for the ones before it, so
            // two parts of the same minute in one batch add up too.
            auto row = (*st)->step();
            if (!row) return std::unexpected(std::move(row.error()));
            if (*row) stored = hist_row_from_row(**st, Resolution::Minute);
        }
        if (stored) {
            fold(*stored, bucket);
            if (auto w = write_row(*db, *stored); !w) return w;
        } else if (auto w = write_row(*db, bucket); !w) {
            return w;
        }
    }
    return tx->commit();
}

// Returns the number of buckets taken, which can exceed the number of rows when several belong to
// one minute.
Result<std::size_t> InsightStore::flush() {
    std::vector<Bucket> taken;
    {
        const std::lock_guard lock(acc_mu_);
        // Both containers are emptied under the lock and written after it is released. The minute
        // still running is taken as well; its later calls start a fresh counter and are merged
        // into the same row by the next flush.
        taken = std::exchange(pending_, {});
        auto current = std::exchange(current_, {});
        for (const auto& [key, counters] : current) taken.push_back(finished(key, counters));
    }
    if (taken.empty()) return std::size_t{0};
    // The transaction rolls back when its holder returns early.
    auto written = write_merged(taken);
    if (written) return taken.size();
    // The lock was free during the write, so pending_ may have gained new buckets meanwhile. The
    // limit is therefore checked against its size now.
    const std::lock_guard lock(acc_mu_);
    if (keep_failed_batch(pending_.size(), taken.size()))
        pending_.insert(pending_.end(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
    return std::unexpected(std::move(written.error()));
}

// Builds hour rows from the minute rows with from <= ts < to and returns how many it wrote. Each
// row replaces the old one, so a repeat does not count twice, but the hour's minutes must all
// still be stored, or the new row loses counts.
Result<std::size_t> InsightStore::rollup_range(std::int64_t from, std::int64_t to) {
    // Only the start is rounded. A `to` in the middle of an hour gives that hour a row with just
    // the minutes before it.
    from = floor_to(from, kHourMs);
    auto db = db_->lock();
    if (!db) return std::unexpected(std::move(db.error()));
    auto tx = db->begin();
    if (!tx) return std::unexpected(std::move(tx.error()));
    // Hour, then flow before system, then key bytes.
    std::map<std::tuple<std::int64_t, int, std::string>, Bucket> groups;
    {
        auto st = db->cached(kMinutesOfRange);
        if (!st) return std::unexpected(std::move(st.error()));
        (*st)->bind(1, from).bind(2, to);
        for (;;) {
            auto row = (*st)->step();
            if (!row) return std::unexpected(std::move(row.error()));
            if (!*row) break;
            Bucket minute = hist_row_from_row(**st, Resolution::Minute);
            const std::int64_t hour = floor_to(minute.ts, kHourMs);
            auto [it, created] = groups.try_emplace({hour, static_cast<int>(minute.scope), minute.key});
            if (created) {
                it->second = std::move(minute);
                it->second.res = Resolution::Hour;
                it->second.ts = hour;
            } else {
                // The group keeps the kind of its first row.
                const std::string kind = it->second.kind;
                fold(it->second, minute);
                // fold fills an empty kind from later rows, so the first row's kind is put back
                // even when it is empty. The query sorts by ts, so the first row is one of the
                // earliest minute.
                it->second.kind = kind;
            }
        }
    }
    for (const auto& [_, bucket] : groups)
        if (auto w = write_row(*db, bucket); !w) return std::unexpected(std::move(w.error()));
    if (auto c = tx->commit(); !c) return std::unexpected(std::move(c.error()));
    return groups.size();
}

// One turn of upkeep, one caller at a time. A failed step ends the turn, so minutes are not
// deleted after a rollup that failed; the next turn starts over.
Result<void> InsightStore::maintain(std::int64_t now_ms) {
    const std::lock_guard turn(maintain_mu_);
    // The rollups below read stored minutes only, so the counts in memory have to be written
    // first.
    if (auto f = flush(); !f) return std::unexpected(std::move(f.error()));
    const std::int64_t hour_cutoff = now_ms - static_cast<std::int64_t>(settings_.hour_retention_days) * kDayMs;
    // The hours are collected first and the lock released, because rollup_range takes the database
    // lock itself.
    std::vector<std::int64_t> hours;
    {
        auto db = db_->lock();
        if (!db) return std::unexpected(std::move(db.error()));
        auto st = db->cached(kHoursToCatchUp);
        if (!st) return std::unexpected(std::move(st.error()));
        for (;;) {
            auto row = (*st)->step();
            if (!row) return std::unexpected(std::move(row.error()));
            if (!*row) break;
            hours.push_back((*st)->int64(0));
        }
    }
    for (const auto h : hours) {
        // Minutes kept longer than hours would have their old hours built
        // here and deleted below on every turn.
        if (h < hour_cutoff) continue;
        if (auto r = rollup_range(h, h + kHourMs); !r) return std::unexpected(std::move(r.error()));
    }

    const std::int64_t minute_cutoff =
        now_ms - static_cast<std::int64_t>(settings_.minute_retention_hours) * kHourMs;
    // With now at 10:30 this is 8:30, which rollup_range rounds down to 8:00, so hours 8, 9 and 10
    // are rebuilt each turn. That picks up minutes flushed since the last turn.
    std::int64_t recent = now_ms - 2 * kHourMs;
    {
        // An hour that began before the minutes were last trimmed would be
        // rebuilt from what is left of it and lose counts: it keeps its row.
        const std::int64_t trimmed = minutes_deleted_before_.value_or(minute_cutoff);
        // Moves the start up to the first whole hour not trimmed: 9:20 becomes 10:00, while
        // exactly 9:00 stays 9:00.
        if (floor_to(recent, kHourMs) < trimmed) recent = floor_to(trimmed + kHourMs - 1, kHourMs);
    }
    // With minutes trimmed at 10:10 and now at 10:30 the start becomes 11:00. No whole hour is
    // left to rebuild, and the rollup is skipped.
    if (recent < now_ms + kMinuteMs)
        if (auto r = rollup_range(recent, now_ms + kMinuteMs); !r) return std::unexpected(std::move(r.error()));

    {
        auto db = db_->lock();
        if (!db) return std::unexpected(std::move(db.error()));
        if (auto d = run_cutoff(*db, "DELETE FROM bucket WHERE res='m' AND ts<?1", minute_cutoff); !d) return d;
        // Noted only after the delete succeeded, and only ever raised: if the clock steps back,
        // the hours already trimmed must stay protected from a rebuild.
        minutes_deleted_before_ = std::max(minutes_deleted_before_.value_or(minute_cutoff), minute_cutoff);
        if (auto d = run_cutoff(*db, "DELETE FROM bucket WHERE res='h' AND ts<?1", hour_cutoff); !d) return d;
    }
    auto db = db_->lock();
    if (!db) return std::unexpected(std::move(db.error()));
    // Alerts and incidents stay for at least 400 days, even when hours are kept for less: 90 days
    // of hours gives 400 here, 500 gives 500. An incident still open is kept whatever its age.
    const std::int64_t cutoff =
        now_ms - static_cast<std::int64_t>(std::max<std::uint32_t>(settings_.hour_retention_days, 400)) * kDayMs;
    if (auto d = run_cutoff(*db, "DELETE FROM alert_log WHERE ts<?1", cutoff); !d) return d;
    return run_cutoff(*db, "DELETE FROM incident WHERE closed_at IS NOT NULL AND closed_at<?1", cutoff);
}

// Calls `take` for each row of the range in order of time, then key. The pages are separate reads,
// so writes between them can show up in later ones. If a page fails, `take` has already seen the
// pages before it, and the caller must discard what it gathered.
Result<void> InsightStore::each_bucket(Resolution res, BucketScope scope, std::int64_t from, std::int64_t to,
                                       const std::function<void(const Bucket&)>& take) const {
    // The cursor starts just before the range, not at the oldest row: the
    // page's index seek follows the cursor, so the first page would walk
    // every row stored before `from` under the lock (a third of a second for
    // two days of minutes) while flushes and the alert log wait.
    std::int64_t after_ts = from == std::numeric_limits<std::int64_t>::min() ? from : from - 1;
    std::string after_key;
    std::vector<Bucket> page;
    for (;;) {
        page.clear();
        {
            auto db = db_->lock();
            if (!db) return std::unexpected(std::move(db.error()));
            auto st = db->cached(kReadRange);
            if (!st) return std::unexpected(std::move(st.error()));
            (*st)
                ->bind(1, resolution_word(res))
                .bind(2, scope_word(scope))
                .bind(3, from)
                .bind(4, to)
                .bind(5, after_ts)
                .bind_view(6, after_key)
                .bind(7, kRangePageRows);
            for (;;) {
                auto row = (*st)->step();
                if (!row) return std::unexpected(std::move(row.error()));
                if (!*row) break;
                page.push_back(hist_row_from_row(**st, res));
            }
        }
        // The lock is released by now, so a slow `take` holds up no writer.
        for (const auto& bucket : page) take(bucket);
        // A short page is the last: 4500 rows come as 2000, 2000 and 500. Exactly 2000 rows cost
        // one more read, which finds nothing.
        if (static_cast<std::int64_t>(page.size()) < kRangePageRows) return {};
        // Key and ts are unique within a resolution and scope, so this pair marks one row: after
        // (60'000, "b") the next page starts at a later key of 60'000 or at a later time.
        after_ts = page.back().ts;
        after_key = page.back().key;
    }
}

// The key's first row is copied as it is, and later ones are folded in, so the total keeps the
// first kind that is not empty.
void KeyTotals::add(const Bucket& row) {
    auto [it, created] = by_key_.try_emplace(row.key);
    KeyTotal& t = it->second;
    if (created) {
        t = KeyTotal{row.key, row.kind, row.requests, row.errors, row.retries, row.sum_us, row.max_us, row.hist};
        return;
    }
    fold(t, row);
}

// Moves the totals out and clears the map, leaving the object ready for another range.
std::vector<KeyTotal> KeyTotals::take() {
    std::vector<KeyTotal> out;
    out.reserve(by_key_.size());
    for (auto& [_, total] : by_key_) out.push_back(std::move(total));
    by_key_.clear();
    return out;
}

// Totals gathered before a failed page are dropped, so a caller gets the full range or an error.
Result<std::vector<KeyTotal>> InsightStore::range_totals(Resolution res, BucketScope scope, std::int64_t from,
                                                         std::int64_t to) const {
    KeyTotals totals;
    if (auto read = each_bucket(res, scope, from, to, [&](const Bucket& b) { totals.add(b); }); !read)
        return std::unexpected(std::move(read.error()));
    return totals.take();
}

// Only hours with at least one flow row appear, oldest first and without repeats; an hour with
// system rows alone is left out.
Result<std::vector<std::int64_t>> InsightStore::flow_hour_starts() const {
    auto db = db_->lock();
    if (!db) return std::unexpected(std::move(db.error()));
    auto st = db->cached(kFlowHourStarts);
    if (!st) return std::unexpected(std::move(st.error()));
    std::vector<std::int64_t> out;
    for (;;) {
        auto row = (*st)->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return out;
        out.push_back((*st)->int64(0));
    }
}

Result<std::vector<Incident>> InsightStore::open_incidents() const {
    auto db = db_->lock();
    if (!db) return std::unexpected(std::move(db.error()));
    auto st = db->cached(kOpenIncidents);
    if (!st) return std::unexpected(std::move(st.error()));
    return incident_rows(**st);
}

Result<std::vector<Incident>> InsightStore::incidents_between(std::int64_t from, std::int64_t to) const {
    auto db = db_->lock();
    if (!db) return std::unexpected(std::move(db.error()));
    auto st = db->cached(kIncidentsOfPeriod);
    if (!st) return std::unexpected(std::move(st.error()));
    (*st)->bind(1, from).bind(2, to);
    return incident_rows(**st);
}

Result<std::vector<AlertLogEntry>> InsightStore::latest_alerts_between(std::int64_t from, std::int64_t to,
                                                                       std::size_t limit) const {
    auto db = db_->lock();
    if (!db) return std::unexpected(std::move(db.error()));
    auto st = db->cached(kLatestAlertsOfPeriod);
    if (!st) return std::unexpected(std::move(st.error()));
    // SQLite takes a negative LIMIT as no limit. The largest size_t would become -1 in a plain
    // cast, so the value is capped first.
    const auto bound =
        static_cast<std::int64_t>(std::min<std::size_t>(limit, std::numeric_limits<std::int64_t>::max()));
    (*st)->bind(1, from).bind(2, to).bind(3, bound);
    return alert_log_rows(**st);
}

// A failed read and a month not yet set both give nullopt, so the caller cannot tell them apart.
std::optional<std::string> InsightStore::report_sent() const {
    auto db = db_->lock();
    if (!db) return std::nullopt;
    auto st = db->cached(kReadMeta);
    if (!st) return std::nullopt;
    (*st)->bind(1, kReportSentKey);
    auto row = (*st)->step();
    if (!row || !*row) return std::nullopt;
    return (*st)->opt_text(0);
}

// The key is the table's primary key, so each call replaces the month stored before.
Result<void> InsightStore::set_report_sent(std::string_view month) {
    auto db = db_->lock();
    if (!db) return std::unexpected(std::move(db.error()));
    auto st = db->cached(kWriteMeta);
    if (!st) return std::unexpected(std::move(st.error()));
    (*st)->bind(1, kReportSentKey).bind(2, month);
    return (*st)->run();
}

// These totals come from memory, not the database: they start at zero with each store object, and
// neither flush nor maintain changes them. They are copied under the lock, so all keys are from
// the same moment.
std::vector<ScopeTotal> InsightStore::totals_snapshot() const {
    const std::lock_guard lock(acc_mu_);
    std::vector<ScopeTotal> out;
    out.reserve(totals_.size());
    for (const auto& [key, c] : totals_)
        out.push_back({key.scope, KeyTotal{key.key, c.kind, c.requests, c.errors, c.retries, c.sum_us, c.max_us, c.hist}});
    return out;
}

// The lock covers only the copy of the pointer. A caller's table stays alive and unchanged after
// set_routes puts another in its place.
std::shared_ptr<const InsightRoutes> InsightStore::routes() const {
    const std::shared_lock lock(routes_mu_);
    return routes_;
}

void InsightStore::set_routes(std::shared_ptr<const InsightRoutes> routes) {
    // Null means no routes and becomes an empty table, so routes() does not return null.
    if (!routes) routes = std::make_shared<const InsightRoutes>();
    const std::unique_lock lock(routes_mu_);
    routes_ = std::move(routes);
    // Stored after the pointer and still under the lock: a reader that loads the new number with
    // acquire order and then calls routes() gets this table or a later one.
    routes_generation_.store(next_routes_generation(), std::memory_order_release);
}

}  // namespace kelm::insight

// The ledger statements of the reconcile store: postings with their
// retention, the side read of a reconciliation, the entry listing and the
// per-day tally.
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "core/instant.hpp"
#include "core/text_forms.hpp"
#include "flow/reconcile_store/reconcile_store.hpp"
#include "flow/reconcile_store/store_rows.hpp"

namespace kelm::pipeline::reconcile_store {

namespace {

// One bound time fills first_ms and last_ms of a new row; the update leaves first_ms out, which is
// how the first time survives. In the update a bare `seen` is the stored count and `excluded` the
// posting's values. The day is not part of the conflict key, so posting a known key for another
// day moves its row to that day instead of adding a second one.
constexpr std::string_view kUpsertEntry =
    "INSERT INTO ledger_entries (ledger, side, key, day, amount_micro, ref, seen, first_ms, last_ms) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?7, ?7) ON CONFLICT (ledger, side, key) DO UPDATE SET "
    "day = excluded.day, amount_micro = excluded.amount_micro, ref = excluded.ref, seen = seen + 1, "
    "last_ms = excluded.last_ms";
constexpr std::string_view kEntrySeen = "SELECT seen FROM ledger_entries WHERE ledger = ?1 AND side = ?2 AND key = ?3";
// Days are compared as text, which follows the calendar only while both sides are written as
// zero-padded YYYY-MM-DD.
constexpr std::string_view kPruneEntries = "DELETE FROM ledger_entries WHERE ledger = ?1 AND day < ?2";
// Has no ledger condition: a pass opened by one ledger drops the old reports of all names.
constexpr std::string_view kPruneReports = "DELETE FROM reconcile_reports WHERE created_at < ?1";
// Without ORDER BY the rows come in no promised order, and the amounts stay in micro-units.
constexpr std::string_view kReadSide =
    "SELECT key, amount_micro FROM ledger_entries WHERE ledger = ?1 AND side = ?2 AND day = ?3";
// A NULL filter parameter switches its own condition off, so one statement serves every
// combination of side and day.
constexpr std::string_view kListEntries =
    "SELECT ledger, side, key, day, amount_micro, ref, seen, first_ms, last_ms FROM ledger_entries WHERE "
    "ledger = ?1 AND (?2 IS NULL OR side = ?2) AND (?3 IS NULL OR day = ?3) ORDER BY last_ms DESC LIMIT ?4";
// The groups of the tally in their order, each group's rows together; the
// sums are made here rather than by SUM(), which fails on overflow.
constexpr std::string_view kTallyRows =
    "SELECT ledger, side, day, amount_micro FROM ledger_entries WHERE (?1 IS NULL OR ledger = ?1) AND "
    "(?2 IS NULL OR day = ?2) ORDER BY day DESC, ledger, side";

constexpr std::int64_t kLedgerDayMs = 86'400'000;

// The UTC date `days` before `now_ms`.
std::string retention_cutoff_day(std::int64_t now_ms, std::uint32_t days) {
    // Even the largest 32-bit `days`, about 4.3e9, makes a product of about 3.7e17, which fits in
    // 64 bits.
    const std::int64_t ms = now_ms - static_cast<std::int64_t>(days) * kLedgerDayMs;
    // Rounds down before 1970 as well, where plain division would round towards zero: -1 ms gives
    // -((1 + 86,400,000 - 1) / 86,400,000) = day -1, not day 0.
    const std::int64_t day = ms >= 0 ? ms / kLedgerDayMs : -((-ms + kLedgerDayMs - 1) / kLedgerDayMs);
    const auto civil = core::civil_from_days(day);
    return fmt::format("{:04}-{:02}-{:02}", civil.year, civil.month, civil.day);
}

}  // namespace

Result<bool> ReconcileStore::post_entry(const LedgerPosting& posting) {
    return post_entry(posting, core::Instant::now().unix_millis());
}

// Upserts, reads the count back and then perhaps prunes, all under one lock, so no other holder
// can change the row in between. An error in the first two steps returns before the retention time
// is touched. A posting whose own day is already past retention can be answered as new and pruned
// in the same call.
Result<bool> ReconcileStore::post_entry(const LedgerPosting& p, std::int64_t now_ms) {
    auto held = lock_ignoring_poison();
    const auto& db = held.db();
    {
        auto upsert = db.prepare(kUpsertEntry);
        if (!upsert) return fail(std::move(upsert.error()));
        upsert->bind(1, p.ledger).bind(2, p.side).bind(3, p.key).bind(4, p.day);
        upsert->bind(5, p.amount_micro).bind(6, p.reference).bind(7, now_ms);
        if (auto ran = upsert->run(); !ran) return fail(std::move(ran.error()));
    }
    bool created = false;
    {
        auto seen = db.prepare(kEntrySeen);
        if (!seen) return fail(std::move(seen.error()));
        seen->bind(1, p.ledger).bind(2, p.side).bind(3, p.key);
        if (auto row = seen->step_row(); !row) return fail(std::move(row.error()));
        // An insert writes 1 and a conflict adds one to the stored count, so 1 means the row was
        // just created; the second posting of a key reads 2 and answers false.
        created = seen->int64(0) == 1;
    }
    auto& times = held.last_retention_ms();
    auto last = times.find(p.ledger);
    // A clock set back makes a pass due at once, not after the step.
    if (last != times.end() && now_ms >= last->second && now_ms - last->second < kRetentionSpacingMs) return created;
    // Set first: a failing pass is not tried again before the spacing ends.
    if (last == times.end())
        times.emplace(p.ledger, now_ms);
    else
        last->second = now_ms;
    // The posting that opens the pass sets the cutoff for all sides of its ledger. With 90 days
    // and a clock at 2026-03-31 the cutoff is 2025-12-31: rows of that day stay, those of
    // 2025-12-30 go.
    if (auto prune = db.prepare(kPruneEntries)) {
        prune->bind(1, p.ledger).bind(2, retention_cutoff_day(now_ms, p.retention_days));
        (void)prune->run();
    }
    // In the form `created_at` is written in: with whole seconds and "Z" the
    // text comparison drops exactly the reports older than the cutoff.
    if (auto prune = db.prepare(kPruneReports)) {
        prune->bind(1, core::ms_to_rfc3339(now_ms - kReportRetentionSecs * 1000));
        (void)prune->run();
    }
    return created;
}

Result<std::vector<reconcile::SideRow>> ReconcileStore::side_amounts(std::string_view ledger, std::string_view side,
                                                                     std::string_view day) {
    auto held = lock_ignoring_poison();
    auto read = held.db().cached(kReadSide);
    if (!read) return fail(std::move(read.error()));
    (*read)->bind(1, ledger).bind(2, side).bind(3, day);
    std::vector<reconcile::SideRow> rows;
    for (;;) {
        auto row = (*read)->step();
        // A failing step discards the rows read so far: the caller gets the full side or an error,
        // not a part of it.
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        // The amount stays optional, so a row without one can be told from a row with zero.
        rows.push_back(reconcile::SideRow{(*read)->text(0), (*read)->opt_int64(1)});
    }
    return rows;
}

// Takes a bound statement whose nine columns come in the order of kListEntries. Columns are read
// by position, so a change to that SELECT must be made in the names, the types and the reads below
// too.
Result<std::vector<LedgerEntry>> read_ledger_entry_rows(db::Statement& s) {
    using T = db::ColumnType;
    std::vector<LedgerEntry> entries;
    for (;;) {
        auto row = s.step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        static constexpr std::string_view kNames[] = {"ledger", "side", "key",      "day",    "amount_micro",
                                                      "ref",    "seen", "first_ms", "last_ms"};
        static constexpr T kTypes[] = {T::text, T::text,    T::text,    T::text,   T::integer,
                                       T::text, T::integer, T::integer, T::integer};
        // SQLite's declared column types do not force the type of a stored value, so each column
        // is checked before it is read. Only amount_micro and ref, columns 4 and 5, may be NULL,
        // as in the schema.
        for (int c = 0; c < 9; ++c) {
            if (auto ok = expect_column(s, c, kTypes[c], kNames[c], c == 4 || c == 5); !ok)
                return fail(std::move(ok.error()));
        }
        LedgerEntry e;
        e.ledger = s.text(0);
        e.side = s.text(1);
        e.key = s.text(2);
        e.day = s.text(3);
        // 2500000 micro-units become 2.5, and NULL leaves the amount unset. Above 2^53
        // micro-units, about 9.0e9 units, a double no longer holds every value exactly.
        if (const auto micro = s.opt_int64(4)) e.amount = static_cast<double>(*micro) / 1e6;
        e.reference = s.opt_text(5);
        e.seen = s.int64(6);
        e.first_seen = core::ms_to_rfc3339(s.int64(7));
        e.last_seen = core::ms_to_rfc3339(s.int64(8));
        entries.push_back(std::move(e));
    }
    return entries;
}

Result<std::vector<LedgerEntry>> ReconcileStore::list_entries(std::string_view ledger,
                                                              const std::optional<std::string>& side,
                                                              const std::optional<std::string>& day,
                                                              std::uint64_t limit) {
    // 0 becomes 1 and 5000 becomes 1000. The cap must come before the signed cast: a huge value
    // could turn negative there, and SQLite takes a negative LIMIT as no limit.
    const std::uint64_t effective = limit == 0 ? 1 : std::min<std::uint64_t>(limit, 1000);
    auto held = lock_ignoring_poison();
    auto list = held.db().prepare(kListEntries);
    if (!list) return fail(std::move(list.error()));
    list->bind(1, ledger).bind(2, side).bind(3, day).bind(4, static_cast<std::int64_t>(effective));
    return read_ledger_entry_rows(*list);
}

// Relies on the statement's order, which puts the rows of one group next to each other. Only the
// last element of `rows` is open at a time, and `sum` belongs to it until close_group stores the
// total.
Result<std::vector<LedgerTallyRow>> ReconcileStore::ledger_tally(const std::optional<std::string>& ledger,
                                                                 const std::optional<std::string>& day,
                                                                 std::uint64_t limit) {
    // Counts groups, not rows, so it cannot be the statement's LIMIT and is applied in the loop
    // instead.
    const std::size_t groups = static_cast<std::size_t>(std::clamp<std::uint64_t>(limit, 1, 1000));
    auto held = lock_ignoring_poison();
    auto tally = held.db().prepare(kTallyRows);
    if (!tally) return fail(std::move(tally.error()));
    tally->bind(1, ledger).bind(2, day);
    std::vector<LedgerTallyRow> rows;
    MicroSum sum;
    bool full = false;
    // Before the first group `rows` is empty and only the reset takes effect.
    const auto close_group = [&] {
        if (!rows.empty()) rows.back().total = sum.units();
        sum = MicroSum{};
    };
    for (;;) {
        auto row = tally->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        using T = db::ColumnType;
        for (int c = 0; c < 3; ++c) {
            static constexpr std::string_view kNames[] = {"ledger", "side", "day"};
            if (auto ok = expect_column(*tally, c, T::text, kNames[c]); !ok) return fail(std::move(ok.error()));
        }
        if (auto ok = expect_column(*tally, 3, T::integer, "amount_micro", true); !ok)
            return fail(std::move(ok.error()));
        std::string l = tally->text(0);
        std::string s = tally->text(1);
        std::string d = tally->text(2);
        if (rows.empty() || rows.back().ledger != l || rows.back().side != s || rows.back().day != d) {
            // Must run before the new group is pushed, or the old sum would land in the new group.
            // With a limit of 2, the first row of a third group closes the second one and ends the
            // reading.
            close_group();
            if (rows.size() == groups) {
                full = true;
                break;
            }
            rows.push_back(LedgerTallyRow{std::move(l), std::move(s), std::move(d), 0, 0.0});
        }
        // Rows without an amount are counted but add nothing to the sum: 1000000, NULL and 2500000
        // give count 3 and total 3.5.
        ++rows.back().count;
        if (const auto micro = tally->opt_int64(3)) sum.add(*micro);
    }
    // After a stop at the limit the last group is closed already and `sum` is empty; closing again
    // would overwrite its total with 0.
    if (!full) close_group();
    return rows;
}

}  // namespace kelm::pipeline::reconcile_store

// The read side of the cases: pages, counts, the ageing summary, one case
// with its comments and history, and the ledger entries behind its sides.
#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <string>

#include <fmt/format.h>

#include "core/json_text_reader.hpp"
#include "core/text_forms.hpp"
#include "flow/reconcile_store/case_store.hpp"
#include "flow/reconcile_store/store_rows.hpp"

namespace kelm::pipeline::reconcile_store {

namespace {

constexpr std::string_view kSideEntries =
    "SELECT ledger, side, key, day, amount_micro, ref, seen, first_ms, last_ms FROM ledger_entries WHERE "
    "ledger = ?1 AND side = ?2 AND key = ?3";
// By id, so the comments come in the order they were given their ids; the events below are ordered
// likewise.
constexpr std::string_view kCaseComments =
    "SELECT id, at_ms, actor, body FROM recon_case_comments WHERE case_id = ?1 ORDER BY id";
constexpr std::string_view kCaseEvents =
    "SELECT id, at_ms, actor, action, detail FROM recon_case_events WHERE case_id = ?1 ORDER BY id";

// The most cases one call of `list` returns, whatever limit is asked for.
constexpr std::uint64_t kMaxPage = 5000;
// Indexed by the result of `bucket_of`; labels and limits have to change together.
constexpr std::array<std::string_view, 5> kBuckets = {"0-1 days", "2-3 days", "4-7 days", "8-30 days", "over 30 days"};

// Binds by position, so the values must stand in the order of the placeholders in the SQL. `first`
// is the number of the first placeholder; the calls here leave it at 1.
void bind_case_params(db::Statement& s, const std::vector<SqlParam>& params, int first = 1) {
    int at = first;
    for (const auto& p : params) {
        if (const auto* text = std::get_if<std::string>(&p)) {
            s.bind(at++, *text);
        } else {
            s.bind(at++, std::get<std::int64_t>(p));
        }
    }
}

// Takes days with their fraction, so each upper limit is the start of the next bucket: 1.9 is in
// "0-1 days", 3.5 in "2-3 days", 30.9 in "8-30 days" and 31 in "over 30 days".
std::size_t bucket_of(double days) {
    if (days < 2) return 0;
    if (days < 4) return 1;
    if (days < 8) return 2;
    if (days < 31) return 3;
    return 4;
}

// Sums of amounts leave the store as units only here, in the JSON written.
double micro_sum_units(const MicroSum& sum) {
    return sum.units();
}

}  // namespace

Result<std::vector<ReconCase>> CaseStore::list(const CaseFilter& filter, CaseSort sort, std::uint64_t limit,
                                               std::uint64_t offset) {
    // One time for both the filter and the rows, so they agree on what "now" is.
    const std::int64_t now = now_ms_();
    // Limit and offset are added after the filter's own values because their placeholders come
    // last in the SQL. A limit of 0 becomes 1 and 9000 becomes 5000; an offset too large for a
    // signed 64-bit number is capped.
    CaseWhere where = filter.to_sql(now);
    where.params.emplace_back(static_cast<std::int64_t>(limit == 0 ? 1 : std::min(limit, kMaxPage)));
    where.params.emplace_back(saturating_i64(offset));
    // The filter's text follows the table name directly, so it has to bring its own leading space
    // and WHERE. The sort order is put in as text because a column or direction cannot be a bound
    // value.
    const std::string sql = fmt::format("SELECT {} FROM recon_cases{} ORDER BY {} LIMIT ? OFFSET ?", kCaseColumns,
                                        where.where, case_sort_sql(sort));
    auto held = store_->lock_ignoring_poison();
    auto query = held.db().prepare(sql);
    if (!query) return fail(std::move(query.error()));
    bind_case_params(*query, where.params);
    std::vector<ReconCase> cases;
    // A step has three outcomes: an error ends the call, false is the end of the rows, true is a
    // row to read.
    for (;;) {
        auto row = query->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        auto one = case_from_row(*query, now);
        if (!one) return fail(std::move(one.error()));
        cases.push_back(std::move(*one));
    }
    return cases;
}

// Puts together a page, the number of all cases that match, and the counts per status. `list` and
// `summary` lock the store themselves, so the count in between has its own block that frees the
// lock before `summary` runs.
Result<CasePage> CaseStore::list_with_total(const CaseFilter& filter, CaseSort sort, std::uint64_t limit,
                                            std::uint64_t offset) {
    CasePage page;
    auto cases = list(filter, sort, limit, offset);
    if (!cases) return fail(std::move(cases.error()));
    page.cases = std::move(*cases);
    {
        const CaseWhere where = filter.to_sql(now_ms_());
        auto held = store_->lock_ignoring_poison();
        auto count = held.db().prepare(fmt::format("SELECT COUNT(*) FROM recon_cases{}", where.where));
        if (!count) return fail(std::move(count.error()));
        bind_case_params(*count, where.params);
        // COUNT(*) without GROUP BY gives one row even when nothing matches, so the total is then
        // 0.
        if (auto row = count->step_row(); !row) return fail(std::move(row.error()));
        page.total = count->int64(0);
    }
    // The total respects the filter's status, these counts do not. With 3 open and 5 resolved
    // cases and a filter on open, the total is 3 and the counts still show 5 resolved.
    auto counts = summary(filter);
    if (!counts) return fail(std::move(counts.error()));
    page.counts = std::move(*counts);
    return page;
}

Result<CaseStatusCounts> CaseStore::summary(const CaseFilter& filter) {
    CaseFilter any_status = filter;
    // Each status is counted whatever status the filter asks for; its other conditions stay in
    // force.
    any_status.status.clear();
    const CaseWhere where = any_status.to_sql(now_ms_());
    // Starts at zero for each status because GROUP BY gives no row for a status without cases.
    CaseStatusCounts counts{{"open", 0}, {"investigating", 0}, {"resolved", 0}, {"ignored", 0}};
    auto held = store_->lock_ignoring_poison();
    auto query =
        held.db().prepare(fmt::format("SELECT status, COUNT(*) FROM recon_cases{} GROUP BY status", where.where));
    if (!query) return fail(std::move(query.error()));
    bind_case_params(*query, where.params);
    for (;;) {
        auto row = query->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        if (auto ok = expect_column(*query, 0, db::ColumnType::text, "status"); !ok) return fail(std::move(ok.error()));
        counts[query->text(0)] = query->int64(1);
    }
    return counts;
}

Result<nlohmann::json> CaseStore::ageing_summary(const CaseFilter& filter) {
    auto summary = ageing_summary_with_age(filter);
    if (!summary) return fail(std::move(summary.error()));
    return std::move(summary->summary);
}

// Describes the active cases that match the filter: their age, amount, ledger and missing
// assignee. Next to the JSON it returns the oldest age unrounded.
Result<AgeingSummary> CaseStore::ageing_summary_with_age(const CaseFilter& filter) {
    // Done before the block below takes the lock, as `summary` takes it too.
    auto counts = summary(filter);
    if (!counts) return fail(std::move(counts.error()));
    CaseFilter active = filter;
    // Replaces the filter's status instead of narrowing it: a filter on resolved still gives the
    // ageing of open and investigating cases.
    active.status = {"open", "investigating"};

    struct Ledger {
        std::int64_t open = 0;
        std::int64_t investigating = 0;
        MicroSum amount;
    };
    std::array<std::int64_t, kBuckets.size()> buckets{};
    std::map<std::string, Ledger> by_name;  // byte order of the name
    MicroSum at_stake;
    std::int64_t unassigned = 0;
    double oldest = 0.0;
    {
        auto held = store_->lock_ignoring_poison();
        const std::int64_t now = now_ms_();
        const CaseWhere where = active.to_sql(now);
        auto query = held.db().prepare(
            fmt::format("SELECT name, status, created_ms, amount_micro, assignee FROM recon_cases{}", where.where));
        if (!query) return fail(std::move(query.error()));
        bind_case_params(*query, where.params);
        for (;;) {
            auto row = query->step();
            if (!row) return fail(std::move(row.error()));
            if (!*row) break;
            using T = db::ColumnType;
            static constexpr std::string_view kNames[] = {"name", "status", "created_ms", "amount_micro", "assignee"};
            static constexpr T kTypes[] = {T::text, T::text, T::integer, T::integer, T::text};
            // The types are checked before the values are read. Only the assignee, column 4, may
            // be null.
            for (int c = 0; c < 5; ++c) {
                if (auto ok = expect_column(*query, c, kTypes[c], kNames[c], c == 4); !ok)
                    return fail(std::move(ok.error()));
            }
            // Subtracted in 128 bits, so an extreme `created_ms` cannot overflow.
            const Int128 age = static_cast<Int128>(now) - query->int64(2);
            // A case created now or later than now counts as 0 days. An age of 129,600,000 ms is
            // 1.5 days and falls in the first bucket.
            const double days = age < 1 ? 0.0 : static_cast<double>(age) / 86'400'000.0;
            ++buckets[bucket_of(days)];
            if (query->is_null(4)) ++unassigned;
            const std::string status = query->text(1);
            // The first case of a name creates its entry with zero counts.
            auto& ledger = by_name[query->text(0)];
            if (status == "open") ++ledger.open;
            if (status == "investigating") ++ledger.investigating;
            const std::int64_t amount = query->int64(3);
            ledger.amount.add(amount);
            at_stake.add(amount);
            oldest = std::max(oldest, days);
        }
    }
    nlohmann::json ageing = nlohmann::json::array();
    std::int64_t active_count = 0;
    for (std::size_t i = 0; i < kBuckets.size(); ++i) {
        ageing.push_back({{"bucket", kBuckets[i]}, {"count", buckets[i]}});
        // Each row went into exactly one bucket, so their sum is the number of active cases.
        active_count += buckets[i];
    }
    nlohmann::json ledgers = nlohmann::json::array();
    // The map is sorted by name, which gives the list a fixed order.
    for (const auto& [name, l] : by_name) {
        ledgers.push_back({{"amount", micro_sum_units(l.amount)},
                           {"investigating", l.investigating},
                           {"ledger", name},
                           {"open", l.open}});
    }
    nlohmann::json status_counts = nlohmann::json::object();
    // From `summary`, so resolved and ignored cases are counted here although the rest of the
    // object covers only active ones.
    for (const auto& [status, n] : *counts) status_counts[status] = n;
    nlohmann::json out{{"active", active_count},
                       {"ageing", std::move(ageing)},
                          {"amount_at_stake", micro_sum_units(at_stake)},
                          {"by_ledger", std::move(ledgers)},
                          {"counts", std::move(status_counts)},
                          {"oldest_days", std::round(oldest * 10.0) / 10.0},
                          {"unassigned", unassigned}};
    // `oldest_days` in the JSON has one decimal, 3.26 becoming 3.3, while the age returned beside
    // it keeps its full value.
    return AgeingSummary{std::move(out), oldest};
}

// Reads the case, then its comments, then its events, each in a block with its own lock.
Result<std::optional<CaseDetail>> CaseStore::get_detail(std::int64_t id) {
    CaseDetail detail;
    {
        auto held = store_->lock_ignoring_poison();
        auto query = held.db().prepare(fmt::format("SELECT {} FROM recon_cases WHERE id = ?1", kCaseColumns));
        if (!query) return fail(std::move(query.error()));
        query->bind(1, id);
        auto row = query->step();
        if (!row) return fail(std::move(row.error()));
        // An unknown id is not an error but an empty result, and the other two tables are not
        // read.
        if (!*row) return std::nullopt;
        auto one = case_from_row(*query, now_ms_());
        if (!one) return fail(std::move(one.error()));
        detail.recon_case = std::move(*one);
    }
    {
        auto held = store_->lock_ignoring_poison();
        auto query = held.db().prepare(kCaseComments);
        if (!query) return fail(std::move(query.error()));
        query->bind(1, id);
        for (;;) {
            auto row = query->step();
            if (!row) return fail(std::move(row.error()));
            if (!*row) break;
            using T = db::ColumnType;
            for (const auto& [c, type, name] : {std::tuple{0, T::integer, "id"}, std::tuple{1, T::integer, "at_ms"},
                                                std::tuple{2, T::text, "actor"}, std::tuple{3, T::text, "body"}}) {
                // A column of the wrong type fails the whole call, so no partial detail is
                // returned.
                if (auto ok = expect_column(*query, c, type, name); !ok) return fail(std::move(ok.error()));
            }
            detail.comments.push_back(
                CaseComment{query->int64(0), core::ms_to_rfc3339(query->int64(1)), query->text(2), query->text(3)});
        }
    }
    {
        auto held = store_->lock_ignoring_poison();
        auto query = held.db().prepare(kCaseEvents);
        if (!query) return fail(std::move(query.error()));
        query->bind(1, id);
        for (;;) {
            auto row = query->step();
            if (!row) return fail(std::move(row.error()));
            if (!*row) break;
            using T = db::ColumnType;
            for (const auto& [c, type, name] :
                 {std::tuple{0, T::integer, "id"}, std::tuple{1, T::integer, "at_ms"}, std::tuple{2, T::text, "actor"},
                  std::tuple{3, T::text, "action"}, std::tuple{4, T::text, "detail"}}) {
                if (auto ok = expect_column(*query, c, type, name); !ok) return fail(std::move(ok.error()));
            }
            // A detail that is not valid JSON becomes null, and the event itself stays in the
            // history.
            auto parsed = core::parse_json_text(query->text(4));
            detail.events.push_back(CaseEvent{query->int64(0), core::ms_to_rfc3339(query->int64(1)), query->text(2),
                                              query->text(3), parsed ? std::move(*parsed) : nlohmann::json()});
        }
    }
    return detail;
}

// Gives one element per side, in the order of `sides`. There is no error to return: if the entries
// of a side cannot be read, its list is empty and the other sides are still filled.
nlohmann::json CaseStore::side_entries(std::string_view key, const std::vector<reconcile::CaseSide>& sides) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& side : sides) {
        std::vector<LedgerEntry> entries;
        {
            // Held only while one side is read; the JSON is built after it is released.
            auto held = store_->lock_ignoring_poison();
            if (auto read = held.db().cached(kSideEntries)) {
                (*read)->bind(1, side.ledger).bind(2, side.side).bind(3, key);
                if (auto rows = read_ledger_entry_rows(**read)) entries = std::move(*rows);
            }
        }
        out.push_back({{"entries", ledger_entries_to_json(entries)},
                       {"label", side.label},
                       {"ledger", side.ledger},
                       {"side", side.side}});
    }
    return out;
}

}  // namespace kelm::pipeline::reconcile_store

// The report statements of the reconcile store: storing a report (then
// opening its cases), one report by id with its exception list read back,
// and the listing with its count.
#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include <spdlog/logger.h>

#include "core/instant.hpp"
#include "core/module_logger.hpp"
#include "core/record.hpp"
#include "core/text_forms.hpp"
#include "flow/reconcile_store/case_store.hpp"
#include "flow/reconcile_store/reconcile_store.hpp"
#include "flow/reconcile_store/store_rows.hpp"

namespace kelm::core {

// Ties each exception kind to its word in the stored JSON; any other word makes the list
// unreadable. Like the record description below, it must come before `get_report`, whose JSON read
// depends on both.
template <>
struct EnumInfo<pipeline::reconcile::ExceptionKind> {
    using K = pipeline::reconcile::ExceptionKind;
    static constexpr std::string_view name = "ExceptionKind";
    static constexpr std::array words = {word(K::missing_left, "missing_left"), word(K::missing_right, "missing_right"),
                                         word(K::amount_mismatch, "amount_mismatch")};
};

// A stored exception: an object with the five keys in any order (others
// skipped) or an array of the five values.
template <>
struct RecordInfo<pipeline::reconcile::Exception> {
    using E = pipeline::reconcile::Exception;
    static constexpr std::string_view name = "Exception";
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    // The array form has to be complete: three values out of five are refused, not filled up with
    // empty amounts.
    static constexpr bool array_form = true;
    static constexpr bool array_form_complete = true;
    // This order is also the order of the values in the array form, so moving a field would change
    // how stored arrays are read. Kind and key must be present; an absent amount stays empty.
    static inline const auto fields = FieldList{
        field("kind", &E::kind).required(), field("key", &E::key).required(), field("left_amount", &E::left_amount),
        field("right_amount", &E::right_amount), field("difference", &E::difference)};
};

}  // namespace kelm::core

namespace kelm::pipeline::reconcile_store {

namespace {

// Leaves out `id`, which SQLite assigns. The parameter numbers follow the column list and must
// stay in step with the binds in `store_report`.
constexpr std::string_view kInsertReport =
    "INSERT INTO reconcile_reports (name, day, created_at, ok, tolerance_micro, left_label, right_label, "
    "left_count, right_count, left_total, right_total, matched, missing_left, missing_right, amount_mismatch, "
    "truncated, exceptions_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)";
// The column order is relied on by number in `get_report`, both in its name and type tables and in
// its reads.
constexpr std::string_view kGetReport =
    "SELECT id, name, day, created_at, ok, tolerance_micro, left_label, right_label, left_count, right_count, "
    "left_total, right_total, matched, missing_left, missing_right, amount_mismatch, truncated, exceptions_json "
    "FROM reconcile_reports WHERE id = ?1";
// A NULL parameter switches its condition off. Tolerance, the truncated flag and the exception
// list are not selected, so from `left_label` on each column number is one lower than in the query
// by id.
constexpr std::string_view kQueryReports =
    "SELECT id, name, day, created_at, ok, left_label, right_label, left_count, right_count, left_total, "
    "right_total, matched, missing_left, missing_right, amount_mismatch FROM reconcile_reports WHERE "
    "(?1 IS NULL OR name = ?1) AND (?2 IS NULL OR day = ?2) AND (?3 IS NULL OR ok = ?3) ORDER BY id DESC "
    "LIMIT ?4 OFFSET ?5";
// Uses the same conditions and the same parameters 1 to 3 as the listing, so one binder serves
// both and the count matches what the pages show.
constexpr std::string_view kCountReports =
    "SELECT COUNT(*) FROM reconcile_reports WHERE (?1 IS NULL OR name = ?1) AND (?2 IS NULL OR day = ?2) AND "
    "(?3 IS NULL OR ok = ?3)";

// Fills parameters 1 to 3. An unset filter field has to arrive as NULL, which is what the SQL
// tests for.
void bind_report_filter(db::Statement& s, const ReportFilter& f) {
    s.bind(1, f.name).bind(2, f.day);
    // Tests whether a verdict was asked for, not its value: a filter of false must bind 0 and find
    // failed reports, while an unset one must not filter.
    if (f.ok) {
        s.bind(3, std::int64_t{*f.ok ? 1 : 0});
    } else {
        s.bind_null(3);
    }
}

// The reconcile node's target: the warning belongs to the run that stored
// the report.
const std::shared_ptr<spdlog::logger>& reconcile_node_log() {
    static const auto log = core::module_logger("kelm_loom::pipeline::nodes::reconcile");
    return log;
}

// Turns micro-units back into units: 12,345,679 becomes 12.345679. A double holds whole numbers
// exactly only up to 2^53, so larger amounts may lose their last digits.
double stored_units(std::int64_t micro) {
    return static_cast<double>(micro) / 1e6;
}

}  // namespace

// Takes the time from the system clock; the overload below takes it from the caller, which makes
// the creation time predictable.
Result<reconcile::ReconcileReport> ReconcileStore::store_report(reconcile::ReconcileReport report,
                                                                std::int64_t tolerance_micro,
                                                                const std::vector<reconcile::CaseSide>& sides,
                                                                bool auto_clear) {
    return store_report(std::move(report), tolerance_micro, sides, auto_clear, core::Instant::now().unix_millis());
}

// Writes the report under the lock, then opens its cases in a second step. An error comes back
// only if the report itself was not stored.
Result<reconcile::ReconcileReport> ReconcileStore::store_report(reconcile::ReconcileReport r,
                                                                std::int64_t tolerance_micro,
                                                                const std::vector<reconcile::CaseSide>& sides,
                                                                bool auto_clear, std::int64_t now_ms) {
    r.created_at = core::ms_to_rfc3339(now_ms);
    // The verdict comes from the counts, not from the listed exceptions or the caller's flag. With
    // three missing and a list cut to two, or even empty, the report is still not ok.
    r.ok = r.exception_total() == 0;
    r.tolerance = stored_units(tolerance_micro);
    {
        auto held = lock_ignoring_poison();
        auto insert = held.db().prepare(kInsertReport);
        if (!insert) return fail(std::move(insert.error()));
        insert->bind(1, r.name).bind(2, r.day).bind(3, r.created_at).bind(4, std::int64_t{r.ok ? 1 : 0});
        insert->bind(5, tolerance_micro).bind(6, r.left.label).bind(7, r.right.label);
        insert->bind(8, saturating_i64(r.left.count)).bind(9, saturating_i64(r.right.count));
        // Only the columns get the rounded totals. The returned report keeps the caller's doubles,
        // so 12.3456789 differs slightly from the 12.345679 read back later.
        insert->bind(10, reconcile::units_to_micro(r.left.total)).bind(11, reconcile::units_to_micro(r.right.total));
        insert->bind(12, saturating_i64(r.matched)).bind(13, saturating_i64(r.missing_left));
        insert->bind(14, saturating_i64(r.missing_right)).bind(15, saturating_i64(r.amount_mismatch));
        insert->bind(16, std::int64_t{r.truncated ? 1 : 0}).bind(17, reconcile::exceptions_json(r.exceptions));
        if (auto ran = insert->run(); !ran) return fail(std::move(ran.error()));
        // Read under the same lock as the insert, since another insert on this connection would
        // replace the value. The cases below need this id.
        r.id = held.db().last_insert_rowid();
    }
    // The report stands whatever becomes of its cases; the case transaction
    // takes the store again.
    if (auto opened = CaseStore(*this).upsert_from_report(r, sides, auto_clear); !opened) {
        reconcile_node_log()->warn("reconcile report #{} stored but its cases were not opened: {}", r.id,
                                   opened.error().chain());
    }
    return r;
}

// Has three outcomes: an error if the query fails or a column has the wrong type, an empty value
// if no report has this id, or the report.
Result<std::optional<reconcile::ReconcileReport>> ReconcileStore::get_report(std::int64_t id) {
    auto held = lock_ignoring_poison();
    auto get = held.db().prepare(kGetReport);
    if (!get) return fail(std::move(get.error()));
    get->bind(1, id);
    auto row = get->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return std::nullopt;
    using T = db::ColumnType;
    static constexpr std::string_view kNames[] = {
        "id",         "name",         "day",           "created_at",      "ok",         "tolerance_micro",
        "left_label", "right_label",  "left_count",    "right_count",     "left_total", "right_total",
        "matched",    "missing_left", "missing_right", "amount_mismatch", "truncated",  "exceptions_json"};
    static constexpr T kTypes[] = {T::integer, T::text,    T::text,    T::text,    T::integer, T::integer,
                                   T::text,    T::text,    T::integer, T::integer, T::integer, T::integer,
                                   T::integer, T::integer, T::integer, T::integer, T::integer, T::text};
    // The exception list first: it is the one column whose fault is no error.
    if (auto ok = expect_column(*get, 17, T::text, kNames[17]); !ok) return fail(std::move(ok.error()));
    reconcile::ReconcileReport r;
    // A text that does not parse leaves the list empty and the read goes on; the counts come from
    // their own columns and still tell how many exceptions there were.
    if (auto listed = core::read_json_text<std::vector<reconcile::Exception>>(get->text(17))) {
        r.exceptions = std::move(*listed);
    }
    // Checks the types before any value is read, because SQLite converts silently: the text 'x'
    // read as an integer would pass for 0. Column 17 was checked above.
    for (int c = 0; c < 17; ++c) {
        if (auto ok = expect_column(*get, c, kTypes[c], kNames[c]); !ok) return fail(std::move(ok.error()));
    }
    r.id = get->int64(0);
    r.name = get->text(1);
    r.day = get->text(2);
    r.created_at = get->text(3);
    r.ok = get->int64(4) != 0;
    r.tolerance = stored_units(get->int64(5));
    // The two sides alternate in the query: labels in 6 and 7, counts in 8 and 9, totals in 10 and
    // 11.
    r.left =
        reconcile::SideSummary{get->text(6), static_cast<std::uint64_t>(get->int64(8)), stored_units(get->int64(10))};
    r.right =
        reconcile::SideSummary{get->text(7), static_cast<std::uint64_t>(get->int64(9)), stored_units(get->int64(11))};
    r.matched = static_cast<std::uint64_t>(get->int64(12));
    r.missing_left = static_cast<std::uint64_t>(get->int64(13));
    r.missing_right = static_cast<std::uint64_t>(get->int64(14));
    r.amount_mismatch = static_cast<std::uint64_t>(get->int64(15));
    r.truncated = get->int64(16) != 0;
    return r;
}

// Returns one page, newest first, without reading the exception lists. A bad row fails the whole
// page, so the caller never gets a part of it as if it were complete.
Result<std::vector<ReconcileReportSummary>> ReconcileStore::query_reports(const ReportFilter& filter,
                                                                          std::uint64_t limit, std::int64_t offset) {
    auto held = lock_ignoring_poison();
    auto query = held.db().prepare(kQueryReports);
    if (!query) return fail(std::move(query.error()));
    bind_report_filter(*query, filter);
    // The page size is held between 1 and 500: 0 gives one report and 5000 gives 500. An offset
    // past the last match yields an empty page.
    query->bind(4, static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, 1, 500))).bind(5, offset);
    std::vector<ReconcileReportSummary> page;
    for (;;) {
        auto row = query->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        using T = db::ColumnType;
        // Each entry names its column, so the order here decides only which fault is reported
        // first when a row has several.
        static constexpr std::pair<int, T> kTypes[] = {
            {12, T::integer}, {13, T::integer}, {14, T::integer}, {0, T::integer},  {1, T::text},
            {2, T::text},     {3, T::text},     {4, T::integer},  {5, T::text},     {7, T::integer},
            {9, T::integer},  {6, T::text},     {8, T::integer},  {10, T::integer}, {11, T::integer}};
        static constexpr std::string_view kNames[] = {
            "id",          "name",        "day",          "created_at",    "ok",
            "left_label",  "right_label", "left_count",   "right_count",   "left_total",
            "right_total", "matched",     "missing_left", "missing_right", "amount_mismatch"};
        // The name is looked up by column number, not by position in the type table, so `kNames`
        // must keep the order of the SELECT.
        for (const auto& [column, type] : kTypes)
            if (auto ok = expect_column(*query, column, type, kNames[column]); !ok) return fail(std::move(ok.error()));
        ReconcileReportSummary s;
        s.missing_left = query->int64(12);
        s.missing_right = query->int64(13);
        s.amount_mismatch = query->int64(14);
        s.id = query->int64(0);
        s.name = query->text(1);
        s.day = query->text(2);
        s.created_at = query->text(3);
        s.ok = query->int64(4) != 0;
        s.left = reconcile::SideSummary{query->text(5), static_cast<std::uint64_t>(query->int64(7)),
                                        stored_units(query->int64(9))};
        s.right = reconcile::SideSummary{query->text(6), static_cast<std::uint64_t>(query->int64(8)),
                                         stored_units(query->int64(10))};
        s.matched = query->int64(11);
        // Adds up the three counts, so a list that was cut short or cannot be read does not change
        // the number.
        s.exceptions = s.missing_left + s.missing_right + s.amount_mismatch;
        page.push_back(std::move(s));
    }
    return page;
}

// Counts all matches regardless of paging, so a caller can set the total beside one page.
Result<std::int64_t> ReconcileStore::count_reports(const ReportFilter& filter) {
    auto held = lock_ignoring_poison();
    auto count = held.db().prepare(kCountReports);
    if (!count) return fail(std::move(count.error()));
    bind_report_filter(*count, filter);
    // COUNT(*) gives a row even when nothing matches, so an empty result is a plain 0.
    if (auto row = count->step_row(); !row) return fail(std::move(row.error()));
    return count->int64(0);
}

}  // namespace kelm::pipeline::reconcile_store

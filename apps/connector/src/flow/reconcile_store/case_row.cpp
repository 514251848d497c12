// A case row as the cases API and the digest see it, and the SQL of the
// filter and sort every case query shares.
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/text_forms.hpp"
#include "flow/reconcile/case_sides.hpp"
#include "flow/reconcile_store/case_store.hpp"
#include "flow/reconcile_store/store_rows.hpp"

namespace kelm::pipeline::reconcile_store {

namespace {

// A double, so that dividing by it keeps part days and fractional day counts can be multiplied by
// it.
constexpr double kCaseDayMs = 86'400'000.0;

// Keeps an absent amount apart from an amount of zero.
std::optional<double> units_or_none(const std::optional<std::int64_t>& micro) {
    if (!micro) return std::nullopt;
    return static_cast<double>(*micro) / 1e6;
}

// The days since `created_ms`, at least 0, to one decimal half away from zero.
double age_in_days(std::int64_t created_ms, std::int64_t end_ms) {
    // The difference of two 64-bit times can overflow 64 bits, for example the maximum minus -1,
    // so it is taken in 128.
    const Int128 span = static_cast<Int128>(end_ms) - created_ms;
    // A creation time after the end gives 0, not a negative age.
    const double days = span < 1 ? 0.0 : static_cast<double>(span) / kCaseDayMs;
    // 36 hours gives 1.5; 3.04 days becomes 30.4, then 30, then 3.0.
    return std::round(days * 10.0) / 10.0;
}

// Whole milliseconds, truncated toward zero and saturated; NaN as 0.
std::int64_t saturating_ms(double ms) {
    // NaN fails both comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(ms)) return 0;
    // This is 2^63, one above the largest int64, which a double cannot hold exactly; hence >=
    // here. The lower bound, -2^63, does fit, hence a strict < below.
    if (ms >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (ms < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(ms);
}

bool is_status_word(std::string_view s) {
    return s == "open" || s == "investigating" || s == "resolved" || s == "ignored";
}

// Gives "?, ?, ?" for 3 and an empty string for 0; both callers handle an empty list before they
// get here.
std::string placeholders(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
    return out;
}

}  // namespace

// case_from_row reads these by position, so a change in order or number must be made there too.
// The comment count refers to recon_cases by name, so a query using this list must select from
// that table without an alias.
const std::string_view kCaseColumns =
    "id, name, day, kind, key, status, resolution, assignee, left_micro, right_micro, diff_micro, amount_micro, "
    "report_id, last_report_id, dead_letter_id, trace_id, sides_json, reference, seen, created_ms, updated_ms, "
    "resolved_ms, resolved_by, (SELECT COUNT(*) FROM recon_case_comments c WHERE c.case_id = recon_cases.id)";

// Checks the type of all columns first, then converts, so a bad row fails with the first offending
// column instead of giving a half-filled case. `now_ms` matters just for the age of a case without
// a resolution time.
Result<ReconCase> case_from_row(const db::Statement& s, std::int64_t now_ms) {
    using T = db::ColumnType;
    struct Column {
        std::string_view name;
        T type;
        bool nullable;
    };
    // Same order as kCaseColumns. The columns marked nullable are the ones read below through the
    // opt_ accessors; keep the two in step.
    static constexpr Column kColumns[] = {{"id", T::integer, false},
                                          {"name", T::text, false},
                                          {"day", T::text, false},
                                          {"kind", T::text, false},
                                          {"key", T::text, false},
                                          {"status", T::text, false},
                                          {"resolution", T::text, true},
                                          {"assignee", T::text, true},
                                          {"left_micro", T::integer, true},
                                          {"right_micro", T::integer, true},
                                          {"diff_micro", T::integer, true},
                                          {"amount_micro", T::integer, false},
                                          {"report_id", T::integer, true},
                                          {"last_report_id", T::integer, true},
                                          {"dead_letter_id", T::integer, true},
                                          {"trace_id", T::integer, true},
                                          {"sides_json", T::text, false},
                                          {"reference", T::text, true},
                                          {"seen", T::integer, false},
                                          {"created_ms", T::integer, false},
                                          {"updated_ms", T::integer, false},
                                          {"resolved_ms", T::integer, true},
                                          {"resolved_by", T::text, true},
                                          {"comments", T::integer, false}};
    // The literal 24 is the length of kColumns and must grow with it, or a new column goes
    // unchecked.
    for (int c = 0; c < 24; ++c) {
        const auto& col = kColumns[c];
        if (auto ok = expect_column(s, c, col.type, col.name, col.nullable); !ok) return fail(std::move(ok.error()));
    }
    ReconCase r;
    r.id = s.int64(0);
    r.name = s.text(1);
    r.day = s.text(2);
    r.kind = s.text(3);
    r.key = s.text(4);
    r.status = s.text(5);
    r.resolution = s.opt_text(6);
    r.assignee = s.opt_text(7);
    r.left_amount = units_or_none(s.opt_int64(8));
    r.right_amount = units_or_none(s.opt_int64(9));
    r.difference = units_or_none(s.opt_int64(10));
    r.amount = static_cast<double>(s.int64(11)) / 1e6;
    r.report_id = s.opt_int64(12);
    r.last_report_id = s.opt_int64(13);
    r.dead_letter_id = s.opt_int64(14);
    r.trace_id = s.opt_int64(15);
    // Sides that cannot be parsed leave the list empty and do not fail the row.
    if (auto sides = reconcile::case_sides_from_json(s.text(16))) r.sides = std::move(*sides);
    r.reference = s.opt_text(17);
    r.seen = s.int64(18);
    const std::int64_t created_ms = s.int64(19);
    r.created_at = core::ms_to_rfc3339(created_ms);
    r.updated_at = core::ms_to_rfc3339(s.int64(20));
    const auto resolved_ms = s.opt_int64(21);
    if (resolved_ms) r.resolved_at = core::ms_to_rfc3339(*resolved_ms);
    r.resolved_by = s.opt_text(22);
    // The resolution time, when present, replaces now as the end, which freezes the age.
    r.age_days = age_in_days(created_ms, resolved_ms.value_or(now_ms));
    r.comments = s.int64(23);
    return r;
}

// Each order ends in the id, so rows with equal values keep a fixed order and pages do not overlap
// or skip on unchanged data.
std::string_view case_sort_sql(CaseSort sort) {
    switch (sort) {
        // The IN test is 1 for active cases and 0 for others, so DESC puts the active ones first.
        case CaseSort::oldest: return "(status IN ('open','investigating')) DESC, created_ms ASC, id ASC";
        case CaseSort::newest: return "created_ms DESC, id DESC";
        case CaseSort::amount: return "amount_micro DESC, id ASC";
        case CaseSort::updated: return "updated_ms DESC, id DESC";
        case CaseSort::day: return "day DESC, id ASC";
    }
    return "created_ms ASC, id ASC";
}

// Placeholders are positional: each branch must append its parameters in the order its question
// marks appear, and branches must not interleave. User values go into the parameters, never into
// the SQL text. No condition gives an empty string; otherwise the text starts with " WHERE ".
CaseWhere CaseFilter::to_sql(std::int64_t now_ms) const {
    std::vector<std::string> conditions;
    CaseWhere out;
    std::vector<std::string> words;
    // Unknown words are dropped. If none is left, as with {"active"}, there is no status condition
    // and cases of every status match.
    for (const auto& s : status)
        if (is_status_word(s)) words.push_back(s);
    if (!words.empty()) {
        conditions.push_back(fmt::format("status IN ({})", placeholders(words.size())));
        for (auto& w : words) out.params.emplace_back(std::move(w));
    }
    // The search text for pay is "ledger":"pay" with its quotes, so the closing quote rules out
    // payments. Bytes that are not valid UTF-8 are replaced, since dump() would otherwise throw on
    // them.
    if (ledger) {
        // instr compares bytes: LIKE would take "Payments" for "payments".
        conditions.emplace_back("(name = ? OR instr(sides_json, ?) > 0)");
        out.params.emplace_back(*ledger);
        // The member as the stored sides hold it, the name JSON-escaped: a
        // name with a quote or a backslash is stored escaped.
        out.params.emplace_back("\"ledger\":" +
                                nlohmann::json(*ledger).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    // An absent value adds nothing, but a present empty string still adds its condition. `sql`
    // must hold exactly one placeholder.
    const auto text_condition = [&](const std::optional<std::string>& v, const char* sql) {
        if (!v) return;
        conditions.emplace_back(sql);
        out.params.emplace_back(*v);
    };
    text_condition(kind, "kind = ?");
    text_condition(day, "day = ?");
    // Days are compared as text, which matches date order for the YYYY-MM-DD form; both ends are
    // inclusive.
    text_condition(from, "day >= ?");
    text_condition(to, "day <= ?");
    if (min_amount) {
        conditions.emplace_back("amount_micro >= ?");
        // Compared as whole micro-units, so 5.0 becomes 5'000'000 and an amount of exactly 5
        // matches both bounds.
        out.params.emplace_back(reconcile::units_to_micro(*min_amount));
    }
    if (max_amount) {
        conditions.emplace_back("amount_micro <= ?");
        out.params.emplace_back(reconcile::units_to_micro(*max_amount));
    }
    if (assignee) {
        // A reserved word here, not a name. It needs IS NULL, as = is never true for NULL.
        if (*assignee == "unassigned") {
            conditions.emplace_back("assignee IS NULL");
        } else {
            text_condition(assignee, "assignee = ?");
        }
    }
    if (q) {
        const std::string_view trimmed = core::trim_unicode(*q);
        if (!trimmed.empty()) {
            // A NULL reference does not hide a row whose key matches, as true OR NULL is true.
            // SQLite's LIKE ignores ASCII letter case, so DONE finds "100%_done".
            conditions.emplace_back("(key LIKE ? ESCAPE '\\' OR reference LIKE ? ESCAPE '\\')");
            out.params.emplace_back(core::like_pattern(trimmed));
            out.params.emplace_back(core::like_pattern(trimmed));
        }
    }
    if (min_age_days) {
        conditions.emplace_back("created_ms <= ?");
        // For 2.0 days the cutoff is now minus 172'800'000 ms, inclusive. It uses the exact time,
        // so a 47-hour-old case does not match although its age shows as 2.0. The subtraction is
        // done in 128 bits and then clamped, as a saturated span could overflow 64.
        const Int128 cutoff = static_cast<Int128>(now_ms) - saturating_ms(*min_age_days * kCaseDayMs);
        out.params.emplace_back(
            cutoff > std::numeric_limits<std::int64_t>::max()   ? std::numeric_limits<std::int64_t>::max()
            : cutoff < std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::min()
                                                                : static_cast<std::int64_t>(cutoff));
    }
    if (ids) {
        if (ids->empty()) {
            // A present but empty list means no case at all, unlike an absent one, which sets no
            // limit. The constant 0 is false for each row.
            conditions.emplace_back("0");
        } else {
            conditions.push_back(fmt::format("id IN ({})", placeholders(ids->size())));
            for (const auto id : *ids) out.params.emplace_back(id);
        }
    }
    for (std::size_t i = 0; i < conditions.size(); ++i) {
        out.where += i == 0 ? " WHERE " : " AND ";
        out.where += conditions[i];
    }
    return out;
}

}  // namespace kelm::pipeline::reconcile_store

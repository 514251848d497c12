/*
 * Turns the rows of two ledger sides into a reconciliation report and renders that report as text,
 * CSV and JSON. Rows are first summed per normalised key by `index_side_rows`; `compare_sides`
 * then walks both indexes and fills counts, totals and the listed exceptions. The caller sets
 * name, day, created_at, tolerance and id afterwards, and must do so before rendering, because the
 * headline and the record read them. Arithmetic stays in integer micro-units and becomes a double
 * in units only when it enters the report; text forms convert back to micro-units to print.
 * Nothing here keeps state between calls.
 */
#include "flow/reconcile/reconcile_report.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/csv_field.hpp"
#include "core/text_forms.hpp"
#include "core/text.hpp"
#include "flow/values/amount.hpp"
#include "unicode/unicode_case.hpp"

namespace kelm::pipeline::reconcile {

namespace {

// `__extension__` keeps pedantic builds from warning about the non-standard 128-bit type.
__extension__ using i128 = __int128;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// Caps the exception lines of the text form only; the CSV and JSON forms walk the whole listed
// vector.
constexpr std::size_t kTextLines = 50;

// Clamps instead of casting straight away, since a plain narrowing would wrap a huge sum to the
// opposite sign.
std::int64_t saturate(i128 v) {
    if (v > kMax) return kMax;
    if (v < kMin) return kMin;
    return static_cast<std::int64_t>(v);
}

// One operand is widened before the addition, so the sum itself cannot overflow: kMax + 1 is
// formed exactly and then clamped to kMax.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    return saturate(static_cast<i128>(a) + b);
}

double units(std::int64_t micro) {
    return static_cast<double>(micro) / 1e6;
}

// Exact in 128 bits: two saturated 64-bit amounts of opposite sign differ
// by up to 2^64, which no 64-bit value holds.
double units(i128 micro) {
    return static_cast<double>(micro) / 1e6;
}

// A known amount of a side's key, summed without overflow.
std::int64_t side_total(const SideIndex& index) {
    // Clamping happens at each step, so the order of the map matters near the limits: kMax, then
    // 5, then -5 ends at kMax - 5, not kMax.
    std::int64_t total = 0;
    for (const auto& [_, key] : index)
        if (key.amount) total = saturating_add(total, *key.amount);
    return total;
}

// Keeps an unknown amount distinct from a known zero on the way into the report.
std::optional<double> units_of(const std::optional<std::int64_t>& micro) {
    if (!micro) return std::nullopt;
    return units(*micro);
}

std::string opt_amount_text(const std::optional<double>& units, std::string_view absent) {
    return units ? amount_text(*units) : std::string(absent);
}

// JSON has no NaN or infinity, so such a value is written as null.
nlohmann::json number_or_null(double v) {
    if (!std::isfinite(v)) return nullptr;
    return v;
}

// The dereferenced value is a plain double and picks the overload above, so this does not call
// itself.
nlohmann::json number_or_null(const std::optional<double>& v) {
    if (!v) return nullptr;
    return number_or_null(*v);
}

nlohmann::json side_json(const SideSummary& side) {
    return nlohmann::json{{"label", side.label}, {"count", side.count}, {"total", number_or_null(side.total)}};
}

}  // namespace

std::string_view exception_kind_word(ExceptionKind kind) {
    switch (kind) {
        case ExceptionKind::missing_left: return "missing_left";
        case ExceptionKind::missing_right: return "missing_right";
        case ExceptionKind::amount_mismatch: return "amount_mismatch";
    }
    // Reached only by a value outside the enumerators; the switch has no default so that compilers
    // can warn when a new kind lacks a case.
    return "missing_left";
}

Result<ExceptionKind> exception_kind_from_word(std::string_view word) {
    // Compares against `exception_kind_word`, so both directions share one spelling. The match is
    // exact, case included; a new kind must be added to this list and to the message below.
    for (auto kind : {ExceptionKind::missing_left, ExceptionKind::missing_right, ExceptionKind::amount_mismatch})
        if (exception_kind_word(kind) == word) return kind;
    return fail(
        fmt::format("unknown variant `{}`, expected one of `missing_left`, `missing_right`, `amount_mismatch`", word));
}

SideIndex index_side_rows(const std::vector<SideRow>& rows, bool ignore_case) {
    SideIndex index;
    for (const auto& row : rows) {
        const std::string_view trimmed = core::trim_unicode(row.key);
        std::string normal = ignore_case ? unicode::unicode_lower(trimmed) : std::string(trimmed);
        // The first row of a key fixes its display text; `try_emplace` leaves an existing entry
        // untouched, so " INV-1 " after "inv-1" under `ignore_case` adds to the entry that reads
        // "inv-1".
        auto [it, _] = index.try_emplace(std::move(normal), SideKey{std::string(trimmed), std::nullopt});
        // A row without an amount changes nothing, and the first known amount replaces the absent
        // one: absent, 5, absent gives 5. Only a key with no known amount at all stays absent,
        // which `compare_sides` treats differently from 0.
        if (row.amount)
            it->second.amount = it->second.amount ? saturating_add(*it->second.amount, *row.amount) : *row.amount;
    }
    return index;
}

ReconcileReport compare_sides(LabelledIndex left, LabelledIndex right, std::int64_t tolerance_micro,
                              std::uint64_t max_exceptions) {
    ReconcileReport report;
    // Both index pointers must be set, as they are dereferenced unchecked. The count is the index
    // size, so several rows of one key count once.
    report.left = SideSummary{std::string(left.label), left.index->size(), units(side_total(*left.index))};
    report.right = SideSummary{std::string(right.label), right.index->size(), units(side_total(*right.index))};

    // The pass over the left side meets missing_right and mismatch in mixed order, so each kind is
    // gathered apart and joined later in the promised order.
    std::vector<Exception> missing_left;
    std::vector<Exception> missing_right;
    std::vector<Exception> mismatch;
    for (const auto& [normal, l] : *left.index) {
        // Looks up the normalised key, so both indexes must be built with the same `ignore_case`;
        // otherwise equal keys would land in both missing lists.
        const auto r = right.index->find(normal);
        if (r == right.index->end()) {
            missing_right.push_back(Exception{ExceptionKind::missing_right, l.text, units_of(l.amount), {}, {}});
            continue;
        }
        // With an amount unknown on either side there is nothing to compare, and the key falls
        // through to matched.
        if (l.amount && r->second.amount) {
            // Right minus left: 300 on the left and 250 on the right give -50. Widening before the
            // subtraction also makes the negation below exact.
            const i128 diff = static_cast<i128>(*r->second.amount) - *l.amount;
            const i128 magnitude = diff < 0 ? -diff : diff;
            // Strictly greater, so a difference equal to the tolerance still matches.
            if (magnitude > tolerance_micro) {
                mismatch.push_back(Exception{ExceptionKind::amount_mismatch, l.text, units(*l.amount),
                                             units(*r->second.amount), units(diff)});
                // Skips the matched count, so each left key ends up in exactly one of matched,
                // missing_right or mismatch.
                continue;
            }
        }
        ++report.matched;
    }
    // Only right keys without a left partner remain to be found; shared keys were settled in the
    // first pass.
    for (const auto& [normal, r] : *right.index)
        if (!left.index->contains(normal))
            missing_left.push_back(Exception{ExceptionKind::missing_left, r.text, {}, units_of(r.amount), {}});

    // Counts are taken before the cut below, so they stay complete when the list is not.
    report.missing_left = missing_left.size();
    report.missing_right = missing_right.size();
    report.amount_mismatch = mismatch.size();
    for (auto* group : {&missing_left, &missing_right, &mismatch}) {
        for (auto& e : *group) {
            // Checked before each append, so a list that fills the limit exactly is not marked
            // truncated. The break leaves only the inner loop; a later non-empty group stops at
            // its first element in the same way.
            if (report.exceptions.size() >= max_exceptions) {
                report.truncated = true;
                break;
            }
            report.exceptions.push_back(std::move(e));
        }
    }
    // Judged by the counts, not the list, so a `max_exceptions` of 0 cannot make a differing
    // report look ok.
    report.ok = report.exception_total() == 0;
    return report;
}

std::int64_t units_to_micro(double units) {
    // NaN fails every comparison below and would reach the cast, which is undefined for it.
    if (std::isnan(units)) return 0;
    const double micro = std::round(units * 1e6);  // half away from zero
    // The bound is 2^63, because kMax has no exact double. The lower limit -2^63 is exact and
    // castable, hence the strict comparison there. Infinities are caught here too.
    if (micro >= 9223372036854775808.0) return kMax;
    if (micro < -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(micro);
}

// Going back through whole micro-units removes binary noise: 0.3 becomes 300000 and prints as
// "0.3".
std::string amount_text(double units) {
    return values::micro_to_text(units_to_micro(units));
}

std::string reconcile_headline(const ReconcileReport& r) {
    if (r.exception_total() == 0) return fmt::format("Reconciliation {} {}: OK, {} matched", r.name, r.day, r.matched);
    // A missing_right key is absent on the right, so that count is paired with the right label,
    // and missing_left with the left one.
    return fmt::format("Reconciliation {} {}: {} exception(s) ({} missing in {}, {} missing in {}, {} amount mismatch)",
                       r.name, r.day, r.exception_total(), r.missing_right, r.right.label, r.missing_left, r.left.label,
                       r.amount_mismatch);
}

std::string reconcile_report_text(const ReconcileReport& r) {
    std::string out = reconcile_headline(r) + "\n\n";
    out += fmt::format("{}: {} keys, total {}\n", r.left.label, r.left.count, amount_text(r.left.total));
    out += fmt::format("{}: {} keys, total {}\n", r.right.label, r.right.count, amount_text(r.right.total));
    out += fmt::format("matched: {}\n", r.matched);
    if (!r.exceptions.empty()) out += "\n";
    for (std::size_t i = 0; i < r.exceptions.size() && i < kTextLines; ++i) {
        const auto& e = r.exceptions[i];
        switch (e.kind) {
            case ExceptionKind::missing_left:
                // The key exists only on the right, so the right amount is the one to show;
                // missing_right below mirrors this.
                out += fmt::format("missing_left {}: amount {}\n", e.key, opt_amount_text(e.right_amount, "-"));
                break;
            case ExceptionKind::missing_right:
                out += fmt::format("missing_right {}: amount {}\n", e.key, opt_amount_text(e.left_amount, "-"));
                break;
            case ExceptionKind::amount_mismatch:
                out += fmt::format("amount_mismatch {}: {} {} vs {} {} (difference {})\n", e.key, r.left.label,
                                   opt_amount_text(e.left_amount, "-"), r.right.label,
                                   opt_amount_text(e.right_amount, "-"), opt_amount_text(e.difference, "-"));
                break;
        }
    }
    // Exactly 50 listed exceptions in an uncut report get no note, while a cut report gets it
    // however few it lists.
    if (r.exceptions.size() > kTextLines || r.truncated) out += "\u2026 the full list is in the CSV export\n";
    return out;
}

std::string reconcile_report_csv(const ReconcileReport& r) {
    std::string out = fmt::format("kind,key,{}_amount,{}_amount,difference\r\n", core::column_slug(r.left.label),
                                  core::column_slug(r.right.label));
    for (const auto& e : r.exceptions) {
        // Only the key is free text and needs `csv_field`; kinds are fixed words and amounts plain
        // numbers. An absent amount leaves its field empty.
        out += fmt::format("{},{},{},{},{}\r\n", exception_kind_word(e.kind), core::csv_field(e.key),
                           opt_amount_text(e.left_amount, ""), opt_amount_text(e.right_amount, ""),
                           opt_amount_text(e.difference, ""));
    }
    return out;
}

std::string exceptions_json(const std::vector<Exception>& exceptions) {
    // The ordered type keeps insertion order; plain `nlohmann::json` would sort the keys and put
    // `difference` first.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& e : exceptions) {
        nlohmann::ordered_json item;
        item["kind"] = exception_kind_word(e.kind);
        item["key"] = e.key;
        auto put = [&item](const char* name, const std::optional<double>& v) {
            if (v && std::isfinite(*v)) {
                item[name] = *v;
            } else {
                item[name] = nullptr;
            }
        };
        put("left_amount", e.left_amount);
        put("right_amount", e.right_amount);
        put("difference", e.difference);
        list.push_back(std::move(item));
    }
    // Indent -1 gives compact output and `false` keeps non-ASCII text as it is. With `replace`,
    // invalid UTF-8 in a key becomes U+FFFD instead of making the dump throw.
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json report_record(const ReconcileReport& r) {
    nlohmann::json exceptions = nlohmann::json::array();
    for (const auto& e : r.exceptions) {
        exceptions.push_back(nlohmann::json{{"kind", exception_kind_word(e.kind)},
                                            {"key", e.key},
                                            {"left_amount", number_or_null(e.left_amount)},
                                            {"right_amount", number_or_null(e.right_amount)},
                                            {"difference", number_or_null(e.difference)}});
    }
    // Here `exceptions` is the full count, whereas the record's own `exceptions` is the list,
    // which may be shorter after a cut.
    nlohmann::json summary{{"left", side_json(r.left)},
                           {"right", side_json(r.right)},
                           {"matched", r.matched},
                           {"missing_left", r.missing_left},
                           {"missing_right", r.missing_right},
                           {"amount_mismatch", r.amount_mismatch},
                           {"exceptions", r.exception_total()},
                           {"tolerance", number_or_null(r.tolerance)}};
    return nlohmann::json{{"report_id", r.id},
                          {"name", r.name},
                          {"day", r.day},
                          {"created_at", r.created_at},
                          {"ok", r.ok},
                          {"subject", reconcile_headline(r)},
                          {"text", reconcile_report_text(r)},
                          {"csv", reconcile_report_csv(r)},
                          {"summary", std::move(summary)},
                          {"exceptions", std::move(exceptions)},
                          {"exceptions_truncated", r.truncated}};
}

}  // namespace kelm::pipeline::reconcile

// Reconciliation of two sides of one business day: the side index a side's
// rows are summed into, the comparison of two indexes, and the report with
// every form it takes (headline, text summary, CSV, stored exception list,
// emitted record). All of it is pure: the nodes read and store around it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace kelm::pipeline::reconcile {

// The left side is the reference: `missing_left` is booked on the right
// only, `missing_right` seen on the left only.
enum class ExceptionKind : std::uint8_t { missing_left, missing_right, amount_mismatch };

// "missing_left", "missing_right" or "amount_mismatch".
std::string_view exception_kind_word(ExceptionKind kind);
// The kind of a word, or "unknown variant `{word}`, expected one of
// `missing_left`, `missing_right`, `amount_mismatch`".
Result<ExceptionKind> exception_kind_from_word(std::string_view word);

// Amounts in units (micro-units / 1000000).
struct Exception {
    ExceptionKind kind = ExceptionKind::missing_left;
    std::string key;
    std::optional<double> left_amount;
    std::optional<double> right_amount;
    std::optional<double> difference;  // right - left, mismatches only
    bool operator==(const Exception&) const = default;
};

struct SideSummary {
    std::string label;
    std::uint64_t count = 0;  // distinct keys
    double total = 0.0;       // known amounts, units
    bool operator==(const SideSummary&) const = default;
};

struct ReconcileReport {
    std::int64_t id = 0;  // 0: not stored (dry run)
    std::string name;
    std::string day;
    std::string created_at;  // RFC 3339 UTC, whole seconds, "Z"
    bool ok = true;
    double tolerance = 0.0;  // units
    SideSummary left;
    SideSummary right;
    std::vector<Exception> exceptions;  // listed, at most max_exceptions
    std::uint64_t matched = 0;
    std::uint64_t missing_left = 0;
    std::uint64_t missing_right = 0;
    std::uint64_t amount_mismatch = 0;
    bool truncated = false;

    std::uint64_t exception_total() const { return missing_left + missing_right + amount_mismatch; }
    bool operator==(const ReconcileReport&) const = default;
};

// One ledger side a report reconciled, as the cases it opens keep it.
struct CaseSide {
    std::string ledger;
    std::string side;
    std::string label;
    bool operator==(const CaseSide&) const = default;
};

// One row of a side: its key and amount in micro-units, when it has one.
struct SideRow {
    std::string key;
    std::optional<std::int64_t> amount;
    bool operator==(const SideRow&) const = default;
};

// One key of a side: its text as first seen (trimmed, case as written) and
// the saturated sum of its rows' amounts, absent when no row had one.
struct SideKey {
    std::string text;
    std::optional<std::int64_t> amount;
    bool operator==(const SideKey&) const = default;
};

// Normalised key to key, in byte order of the normalised key.
using SideIndex = std::map<std::string, SideKey, std::less<>>;

// Rows in their order: keys trimmed of Unicode white space and, with
// `ignore_case`, lower-cased; rows of one key summed, saturating at the
// 64-bit limits.
SideIndex index_side_rows(const std::vector<SideRow>& rows, bool ignore_case);

struct LabelledIndex {
    std::string_view label;
    const SideIndex* index = nullptr;
};

// Compares the two indexes: a key on both sides is matched unless both
// amounts are known and differ by more than `tolerance_micro`. Lists
// missing_left, then missing_right, then amount_mismatch, each in key
// order, cut at `max_exceptions`. Fills everything but id, name, day,
// created_at and tolerance.
ReconcileReport compare_sides(LabelledIndex left, LabelledIndex right, std::int64_t tolerance_micro,
                              std::uint64_t max_exceptions);

// Units to micro-units, rounded half away from zero; NaN gives 0, values
// beyond the range the nearest limit.
std::int64_t units_to_micro(double units);
// An amount in units as report text: "150", "150.5", "-0.000001".
std::string amount_text(double units);

// "Reconciliation {name} {day}: ..." with the counts, or "..: OK, {n} matched".
std::string reconcile_headline(const ReconcileReport& report);
// Headline, side lines, matched, the first 50 listed exceptions and the
// note when more exist; every line ends with LF.
std::string reconcile_report_text(const ReconcileReport& report);
// Header and one row per listed exception; every line ends with CRLF.
std::string reconcile_report_csv(const ReconcileReport& report);

// The listed exceptions as stored: a compact JSON array of objects keyed
// kind, key, left_amount, right_amount, difference in that order; absent or
// non-finite amounts are null.
std::string exceptions_json(const std::vector<Exception>& exceptions);

// The record a reconcile node emits for the report (without `_schedule`).
nlohmann::json report_record(const ReconcileReport& report);

}  // namespace kelm::pipeline::reconcile

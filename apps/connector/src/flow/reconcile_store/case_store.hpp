// Reconciliation cases on the reconcile store's one connection and lock:
// every exception of a stored report opens or refreshes the case of its
// (name, day, kind, key), all in one transaction with the case history; and
// the read side the cases API and the digest share (filters, pages, counts,
// the ageing summary, one case with its comments and events).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "flow/reconcile/reconcile_report.hpp"
#include "flow/reconcile_store/reconcile_store.hpp"

namespace kelm::pipeline::reconcile_store {

struct CaseUpsertCounts {
    std::uint64_t created = 0;
    std::uint64_t refreshed = 0;  // updated without a status change
    std::uint64_t reopened = 0;   // resolved as matched or corrected, listed again
    std::uint64_t cleared = 0;    // no longer listed by a complete re-run
    bool operator==(const CaseUpsertCounts&) const = default;
};

// One case as read; amounts in units.
struct ReconCase {
    std::int64_t id = 0;
    std::string name;
    std::string day;
    std::string kind;
    std::string key;
    std::string status;
    std::optional<std::string> resolution;
    std::optional<std::string> assignee;
    std::optional<double> left_amount;
    std::optional<double> right_amount;
    std::optional<double> difference;
    double amount = 0.0;
    std::optional<std::int64_t> report_id;
    std::optional<std::int64_t> last_report_id;
    std::optional<std::int64_t> dead_letter_id;
    std::optional<std::int64_t> trace_id;
    std::vector<reconcile::CaseSide> sides;
    std::optional<std::string> reference;
    std::int64_t seen = 0;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> resolved_at;
    std::optional<std::string> resolved_by;
    double age_days = 0.0;  // one decimal; frozen once resolved
    std::int64_t comments = 0;
    bool operator==(const ReconCase&) const = default;
};

enum class CaseSort : std::uint8_t { oldest, newest, amount, updated, day };

using SqlParam = std::variant<std::string, std::int64_t>;

struct CaseWhere {
    std::string where;  // "" or " WHERE ..."
    std::vector<SqlParam> params;
};

// Every field may be absent; an empty `status` list adds no condition.
struct CaseFilter {
    std::vector<std::string> status;    // only open, investigating, resolved, ignored count
    std::optional<std::string> ledger;  // the report name, or a ledger of the case's sides
    std::optional<std::string> kind;
    std::optional<std::string> day;
    std::optional<std::string> from;  // first day, inclusive
    std::optional<std::string> to;    // last day, inclusive
    std::optional<double> min_amount;
    std::optional<double> max_amount;
    std::optional<std::string> assignee;  // a name, or "unassigned"
    std::optional<std::string> q;         // substring of the key or the reference
    std::optional<double> min_age_days;
    std::optional<std::vector<std::int64_t>> ids;  // empty: no case

    // The WHERE text and its parameters; `now_ms` dates `min_age_days`.
    CaseWhere to_sql(std::int64_t now_ms) const;
};

// Status word to count: always the four words, plus any other stored one.
using CaseStatusCounts = std::map<std::string, std::int64_t>;

struct CasePage {
    std::vector<ReconCase> cases;
    std::int64_t total = 0;
    CaseStatusCounts counts;
};

struct AgeingSummary {
    nlohmann::json summary;   // as `ageing_summary` answers it
    double oldest_days = 0.0;  // unrounded; 0 without active cases
};

struct CaseComment {
    std::int64_t id = 0;
    std::string at;
    std::string actor;
    std::string body;
    bool operator==(const CaseComment&) const = default;
};

struct CaseEvent {
    std::int64_t id = 0;
    std::string at;
    std::string actor;
    std::string action;
    nlohmann::json detail;  // null when the stored text is not JSON
    bool operator==(const CaseEvent&) const = default;
};

struct CaseDetail {
    ReconCase recon_case;
    std::vector<CaseComment> comments;
    std::vector<CaseEvent> events;
};

// The columns every case read selects, in the order `case_from_row` reads.
extern const std::string_view kCaseColumns;

// One row of kCaseColumns; a column of another type is an error.
// `now_ms` ages a case that is not resolved.
Result<ReconCase> case_from_row(const db::Statement& row, std::int64_t now_ms);

// The ORDER BY text of a sort.
std::string_view case_sort_sql(CaseSort sort);

// What a person or agent does to one case; texts as received, untrimmed.
namespace case_action {
struct Assign {
    std::optional<std::string> assignee;  // absent or blank clears it
};
struct Comment {
    std::string body;
};
struct Status {
    std::string status;
    std::optional<std::string> resolution;
    std::optional<std::string> comment;
    std::optional<std::string> reference;
};
// Absent keeps the stored link, an inner none clears it, a number sets it.
using LinkId = std::optional<std::optional<std::int64_t>>;
struct Link {
    LinkId dead_letter_id;
    LinkId trace_id;
};
}  // namespace case_action

using CaseAction = std::variant<case_action::Assign, case_action::Comment, case_action::Status, case_action::Link>;

struct CaseError {
    enum class Kind : std::uint8_t { NotFound, Invalid, Store };
    Kind kind = Kind::Store;
    std::string message;  // the refusal, or the database's text
    static CaseError not_found() { return {Kind::NotFound, {}}; }
    static CaseError invalid(std::string m) { return {Kind::Invalid, std::move(m)}; }
    static CaseError store(std::string m) { return {Kind::Store, std::move(m)}; }
};

class CaseStore {
public:
    using Clock = std::function<std::int64_t()>;  // Unix ms

    explicit CaseStore(ReconcileStore& store, Clock now_ms = {});

    // Opens, refreshes, reopens and (with `auto_clear`, for a report that
    // was not cut short) clears the cases of one stored report, all or
    // nothing. A report without an id: "only a stored report opens cases".
    // Without sides the stored sides of known cases stay.
    Result<CaseUpsertCounts> upsert_from_report(const reconcile::ReconcileReport& report,
                                                const std::vector<reconcile::CaseSide>& sides, bool auto_clear);

    // A page in `sort` order: `limit` 0 reads one, at most 5000.
    Result<std::vector<ReconCase>> list(const CaseFilter& filter, CaseSort sort, std::uint64_t limit,
                                        std::uint64_t offset);
    // The page, every match's count and the status counts, each read under
    // a hold of its own.
    Result<CasePage> list_with_total(const CaseFilter& filter, CaseSort sort, std::uint64_t limit,
                                     std::uint64_t offset);
    // Per status, ignoring the filter's status list.
    Result<CaseStatusCounts> summary(const CaseFilter& filter);
    // The open and investigating cases by age bucket and report name, with
    // the amount at stake and the filter's status counts.
    Result<nlohmann::json> ageing_summary(const CaseFilter& filter);
    // The same with the oldest active case's age unrounded, for judgements
    // the one-decimal figure would tip (6.96 days is not yet a week).
    Result<AgeingSummary> ageing_summary_with_age(const CaseFilter& filter);
    // None, without further reads, when no case has `id`.
    Result<std::optional<CaseDetail>> get_detail(std::int64_t id);
    // Per side, in order: {entries, label, ledger, side} with the ledger
    // entries of `key`; a side whose read fails has no entries.
    nlohmann::json side_entries(std::string_view key, const std::vector<reconcile::CaseSide>& sides);

    // Applies one action to case `id` with its one history event in one
    // transaction, and answers the case as it then stands. `actor` is the
    // caller as the access layer resolved it. The inputs are checked before
    // the case is looked up; a refusal writes nothing.
    std::expected<ReconCase, CaseError> act(std::int64_t id, const CaseAction& action, std::string_view actor);

private:
    ReconcileStore* store_;
    Clock now_ms_;
};

// Writes one history row at the current time on the connection the caller
// holds (inside its transaction); the detail is stored as compact JSON.
Result<void> insert_case_event(const db::Lock& db, std::int64_t case_id, std::string_view actor,
                               std::string_view action, const nlohmann::json& detail);

// Optional free text of a case action: absent or blank is absent, else the
// trimmed text, refused past 2000 characters with
// "{field} is longer than 2000 characters".
Result<std::optional<std::string>> check_max_len(std::string_view field, const std::optional<std::string>& value);

}  // namespace kelm::pipeline::reconcile_store

// The reconciliation cases API: list, summarise and open cases, act on one
// case (assign, comment, status, link) and on many at once. The HTTP routes,
// the MCP case tools and app actions call the same bodies with their caller,
// whose name is the actor; a body never names the actor. Every body does
// blocking store work: call it off the I/O threads.
#pragma once

#include <functional>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/api_state.hpp"
#include "api/api_types.hpp"
#include "api/request_context.hpp"
#include "api/request_readers.hpp"
#include "core/record.hpp"
#include "core/three_state.hpp"
#include "finance/digest/digest_channels.hpp"
#include "flow/reconcile_store/case_store.hpp"
#include "http/http_message.hpp"

namespace kelm::api::routes {

class RouteMount;

// The query string of the list, summary and CSV routes; keys are matched
// exactly and any other key is ignored.
struct CaseListQuery {
    std::optional<std::string> status;
    std::optional<std::string> ledger;
    std::optional<std::string> kind;
    std::optional<std::string> day;
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<double> min_amount;
    std::optional<double> max_amount;
    std::optional<std::string> assignee;
    std::optional<std::string> q;
    std::optional<double> min_age_days;
    std::optional<std::string> sort;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> offset;
};

// The `filter` of a bulk update: the list query without sort and paging.
struct CaseQueryBody {
    std::optional<std::string> status;
    std::optional<std::string> ledger;
    std::optional<std::string> kind;
    std::optional<std::string> day;
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<double> min_amount;
    std::optional<double> max_amount;
    std::optional<std::string> assignee;
    std::optional<std::string> q;
    std::optional<double> min_age_days;
};

struct BulkCaseBody {
    std::optional<std::vector<std::int64_t>> ids;
    std::optional<CaseQueryBody> filter;
    std::optional<bool> confirm_all;
    std::string action;
    std::optional<std::string> assignee;
    std::optional<std::string> comment;
    std::optional<std::string> status;
    std::optional<std::string> resolution;
    std::optional<std::string> reference;
};

struct AssignBody {
    std::optional<std::string> assignee;
};

struct StatusChange {
    std::string status;
    std::optional<std::string> comment;
    std::optional<std::string> reference;
    std::optional<std::string> resolution;
};

struct CommentBody {
    std::string text;
};

struct LinkBody {
    core::ThreeState<std::int64_t> dead_letter_id;
    core::ThreeState<std::int64_t> trace_id;
};

using CaseFilterAndSort = std::pair<pipeline::reconcile_store::CaseFilter, pipeline::reconcile_store::CaseSort>;

// The 25 keys of a case on the wire; absent values are null.
nlohmann::json case_record_to_json(const pipeline::reconcile_store::ReconCase& c);

// The query's filter and order, or 400 with the first failing check.
std::expected<CaseFilterAndSort, ApiReply> case_filter_from_query(const CaseListQuery& query);

// Absent passes; a present value must be a calendar date YYYY-MM-DD, else
// 400 "{name} '{value}' is not a date (YYYY-MM-DD)".
std::expected<std::optional<std::string>, ApiReply> check_day_param(std::string_view name,
                                                                    const std::optional<std::string>& value);

// Trimmed; absent when absent or blank.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text);

// A link member of the wire as the link action takes it: absent keeps,
// null clears, a number sets.
pipeline::reconcile_store::case_action::LinkId case_link_id(const core::ThreeState<std::int64_t>& v);

// 404 "no such case", 422 with the refusal, 500 "case store: {error}".
ApiReply case_error_reply(const pipeline::reconcile_store::CaseError& error);

// The action a bulk word names with the bulk fields, or 422.
std::expected<pipeline::reconcile_store::CaseAction, ApiReply> case_action_from_word(const BulkCaseBody& body);

// The query string read into its keys; 400 in plain text for a repeated
// key or a value that does not read.
std::expected<CaseListQuery, Refusal> read_case_list_query(std::string_view raw_query);

class CasesApi {
public:
    static ApiReply list(const ApiState& state, const CaseListQuery& query);
    static ApiReply summary(const ApiState& state, const CaseListQuery& query);
    static ApiReply get(const ApiState& state, std::int64_t id);
    // {case, ok} after the action, or the store's refusal. The call's audit
    // row, when given, carries what an assignment or a status change set.
    static ApiReply act(std::string_view actor, std::int64_t id, const pipeline::reconcile_store::CaseAction& action,
                        AuditCtx* audit = nullptr);
    // One action per selected case, at most 500, each on its own. Once
    // `caller_gone` answers true, the action running completes and no more
    // start. The audit row carries the action and, after a run, how many
    // cases matched and changed.
    static ApiReply bulk_update(std::string_view actor, const BulkCaseBody& body,
                                const std::function<bool()>& caller_gone = {}, AuditCtx* audit = nullptr);

private:
    static ApiReply bulk_update_unaudited(std::string_view actor, const BulkCaseBody& body,
                                          const std::function<bool()>& caller_gone);

public:
    // The first 5000 cases of the filter in its order as a CSV download
    // named after the UTC date of `now_ms`; `limit` and `offset` are not
    // used.
    static http::Response export_csv(const CaseListQuery& query, std::int64_t now_ms);
    static http::Response export_csv(const CaseListQuery& query);
    // {open: false}, or {details, message, open: true, title}.
    static ApiReply digest_preview();
    // {ok, reason: "no open cases", sent: false}, or {ok, result, sent: true}
    // even when no channel took it.
    static ApiReply digest_send(const finance::DigestSender& send = finance::send_digest_alert);
    // Opens or refreshes the cases of stored report `id` with the
    // configured `auto_clear`: {cleared, created, ok, refreshed, reopened}.
    static ApiReply from_report(std::int64_t id);
};

// The cells of one case, joined by commas, without the line end.
std::string case_csv_line(const pipeline::reconcile_store::ReconCase& c);
// Shortest decimal text that reads back as `v`, never with an exponent.
std::string case_csv_number(double v);

void mount_cases_routes(RouteMount& mount);

}  // namespace kelm::api::routes

namespace kelm::core {

template <>
struct RecordInfo<api::routes::CaseQueryBody> {
    using T = api::routes::CaseQueryBody;
    static constexpr std::string_view name = "CaseQueryBody";
    static inline const auto fields = FieldList{
        field("status", &T::status), field("ledger", &T::ledger),         field("kind", &T::kind),
        field("day", &T::day),       field("from", &T::from),             field("to", &T::to),
        field("min_amount", &T::min_amount), field("max_amount", &T::max_amount), field("assignee", &T::assignee),
        field("q", &T::q),           field("min_age_days", &T::min_age_days)};
};

template <>
struct RecordInfo<api::routes::BulkCaseBody> {
    using T = api::routes::BulkCaseBody;
    static constexpr std::string_view name = "BulkBody";
    static inline const auto fields = FieldList{field("ids", &T::ids),
                                                 field("filter", &T::filter),
                                                 field("confirm_all", &T::confirm_all),
                                                 field("action", &T::action).required(),
                                                 field("assignee", &T::assignee),
                                                 field("comment", &T::comment),
                                                 field("status", &T::status),
                                                 field("resolution", &T::resolution),
                                                 field("reference", &T::reference)};
};

template <>
struct RecordInfo<api::routes::AssignBody> {
    using T = api::routes::AssignBody;
    static constexpr std::string_view name = "AssignBody";
    static inline const auto fields = FieldList{field("assignee", &T::assignee)};
};

template <>
struct RecordInfo<api::routes::StatusChange> {
    using T = api::routes::StatusChange;
    static constexpr std::string_view name = "StatusChange";
    static inline const auto fields =
        FieldList{field("status", &T::status).required(), field("comment", &T::comment),
                   field("reference", &T::reference), field("resolution", &T::resolution)};
};

template <>
struct RecordInfo<api::routes::CommentBody> {
    using T = api::routes::CommentBody;
    static constexpr std::string_view name = "CommentBody";
    static inline const auto fields = FieldList{field("text", &T::text).required()};
};

template <>
struct RecordInfo<api::routes::LinkBody> {
    using T = api::routes::LinkBody;
    static constexpr std::string_view name = "LinkBody";
    static inline const auto fields =
        FieldList{field("dead_letter_id", &T::dead_letter_id), field("trace_id", &T::trace_id)};
};

}  // namespace kelm::core

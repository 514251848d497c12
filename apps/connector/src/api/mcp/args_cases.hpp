// Argument types of the case, reconciliation report, ledger, approval and
// go-live tools.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/mcp/arg_kinds.hpp"
#include "core/record.hpp"
#include "core/three_state.hpp"

namespace kelm::api::mcp {

// Each condition is optional and an absent one stays empty, so the type itself narrows nothing and
// adds no default. Amounts and age are doubles, and a whole number is accepted: `min_age_days` of
// 3 is held as 3.0.
struct BulkCasesFilter {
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

// Only `action` must be present. Reading accepts `ids` and `filter` together, or neither of them,
// and takes any string as the action, so the choice between them is not settled by this type.
struct BulkCasesArgs {
    // The optional around the list keeps `[]` apart from no list at all: an agent that sends an
    // empty selection has not left the selection out.
    std::optional<std::vector<std::int64_t>> ids;
    std::optional<BulkCasesFilter> filter;
    std::string action;
    std::optional<std::string> assignee;
    std::optional<std::string> comment;
    std::optional<std::string> status;
    std::optional<std::string> resolution;
    std::optional<std::string> reference;
};

struct CaseIdArgs {
    // The 0 is only an initial value. The field is declared required, so a call without an id is
    // refused and does not end up at case 0.
    std::int64_t id = 0;
};

struct AssignCaseArgs {
    std::int64_t id = 0;
    // Null and a missing member both read as empty, while "" stays a present, empty string, so
    // code that returns a case to the pool has to accept both forms.
    std::optional<std::string> assignee;
};

struct CommentCaseArgs {
    std::int64_t id = 0;
    // Required means present, not filled: an empty string passes reading.
    std::string text;
};

// `resolution`, `comment` and `reference` are needed only with certain statuses. A rule between
// fields cannot be expressed here, so `{"id":7,"status":"ignored"}` reads without error even
// though its description asks for a comment.
struct SetCaseStatusArgs {
    std::int64_t id = 0;
    std::string status;
    std::optional<std::string> resolution;
    std::optional<std::string> comment;
    std::optional<std::string> reference;
};

// `std::optional` would not do for the links, because it reads null as absent and clearing would
// look like keeping. With `{"id":7,"dead_letter_id":null}` the first link is null and `trace_id`
// is absent.
struct LinkCaseArgs {
    std::int64_t id = 0;
    core::ThreeState<std::int64_t> dead_letter_id;
    core::ThreeState<std::int64_t> trace_id;
};

struct ReportsArgs {
    std::optional<std::string> name;
    std::optional<std::string> day;
    // Three cases: true and false choose one kind of run, and an empty value makes no choice.
    std::optional<bool> ok;
    // A `Count` refuses -1 while reading, so code behind it need not deal with negative paging
    // values.
    std::optional<Count> limit;
    std::optional<Count> offset;
};

struct ReportIdArgs {
    std::int64_t id = 0;
    std::optional<bool> csv;
};

struct LedgerArgs {
    std::optional<std::string> ledger;
    std::optional<std::string> day;
    std::optional<Count> limit;
};

// `tool_list_approvals` copies these members one by one into the route's type of the same name, so
// a member added here has no effect until that handler passes it on.
struct ListApprovalsArgs {
    std::optional<std::string> status;
    std::optional<std::string> node;
    std::optional<std::string> q;
    std::optional<bool> mine;
    std::optional<Count> limit;
    std::optional<Count> offset;
};

// Plain strings throughout, so none may be left out or null.
struct RequestGoLiveArgs {
    std::string var;
    std::string value;
    std::string reason;
};

}  // namespace kelm::api::mcp

namespace kelm::core {

// This specialization ties JSON names to struct members. A member with no entry in the list is
// never filled: the agent's value counts as undeclared and is ignored without an error, so a new
// struct member needs its line here. Such a specialization must also be visible before the type is
// first read, which is why it stands in the same header as the struct.
template <>
struct RecordInfo<api::mcp::BulkCasesFilter> {
    using T = api::mcp::BulkCasesFilter;
    // The name reaches agents: a `filter` sent as a list is answered with "expected struct
    // BulkCasesFilter", so renaming it changes a message that the tests compare.
    static constexpr std::string_view name = "BulkCasesFilter";
    // `static inline` allows the definition to sit in a header that several source files include.
    static inline const auto fields = FieldList{field("status", &T::status),
                                                 field("ledger", &T::ledger),
                                                 field("kind", &T::kind),
                                                 field("day", &T::day),
                                                 field("from", &T::from),
                                                 field("to", &T::to),
                                                 field("min_amount", &T::min_amount),
                                                 field("max_amount", &T::max_amount),
                                                 field("assignee", &T::assignee),
                                                 field("q", &T::q),
                                                 field("min_age_days", &T::min_age_days)};
};

template <>
struct RecordInfo<api::mcp::BulkCasesArgs> {
    using T = api::mcp::BulkCasesArgs;
    static constexpr std::string_view name = "BulkCasesArgs";
    // The order of the entries is the order in which a record is written back, `ids` and `filter`
    // before `action`, whatever order the call used. The limit of 500 and the active default are
    // only told to the reader of the schema; nothing in this list applies them.
    static inline const auto fields = FieldList{
        field("ids", &T::ids).describe("The cases to change (at most 500)."),
        field("filter", &T::filter).describe("Or every case matching these filters (status defaults to active)."),
        field("action", &T::action).required().describe("assign | comment | status."),
        field("assignee", &T::assignee),
        field("comment", &T::comment),
        field("status", &T::status),
        field("resolution", &T::resolution),
        field("reference", &T::reference)};
};

template <>
struct RecordInfo<api::mcp::CaseIdArgs> {
    using T = api::mcp::CaseIdArgs;
    static constexpr std::string_view name = "CaseIdArgs";
    static inline const auto fields = FieldList{field("id", &T::id).required().describe("Case id (from list_cases).")};
};

template <>
struct RecordInfo<api::mcp::AssignCaseArgs> {
    using T = api::mcp::AssignCaseArgs;
    static constexpr std::string_view name = "AssignCaseArgs";
    static inline const auto fields = FieldList{
        field("id", &T::id).required(),
        field("assignee", &T::assignee).describe("Who works the case; omit or empty to return it to the pool.")};
};

template <>
struct RecordInfo<api::mcp::CommentCaseArgs> {
    using T = api::mcp::CommentCaseArgs;
    static constexpr std::string_view name = "CommentCaseArgs";
    static inline const auto fields = FieldList{field("id", &T::id).required(), field("text", &T::text).required()};
};

template <>
struct RecordInfo<api::mcp::SetCaseStatusArgs> {
    using T = api::mcp::SetCaseStatusArgs;
    static constexpr std::string_view name = "SetCaseStatusArgs";
    // The allowed words appear in the descriptions alone. Any string is accepted as `status` or
    // `resolution` at this stage, so the code that uses the value has to judge it.
    static inline const auto fields = FieldList{
        field("id", &T::id).required(),
        field("status", &T::status).required().describe("open | investigating | resolved | ignored."),
        field("resolution", &T::resolution).describe("For `resolved`: matched | corrected | written_off."),
        field("comment", &T::comment).describe("Required for `written_off` and `ignored`."),
        field("reference", &T::reference).describe("Reference of the posted correction (`resolution: corrected`).")};
};

template <>
struct RecordInfo<api::mcp::LinkCaseArgs> {
    using T = api::mcp::LinkCaseArgs;
    static constexpr std::string_view name = "LinkCaseArgs";
    // The two links are declared like ordinary optional fields; the difference between null and
    // omitted comes entirely from their `ThreeState` member type.
    static inline const auto fields = FieldList{
        field("id", &T::id).required(),
        field("dead_letter_id", &T::dead_letter_id).describe("Dead letter id; null clears the link, omit to keep it."),
        field("trace_id", &T::trace_id).describe("Trace (invocation) id; null clears, omit to keep.")};
};

template <>
struct RecordInfo<api::mcp::ReportsArgs> {
    using T = api::mcp::ReportsArgs;
    static constexpr std::string_view name = "ReportsArgs";
    // `day` is held as text, so a value that does not follow the described format still reads
    // without error.
    static inline const auto fields =
        FieldList{field("name", &T::name).describe("Report name (the `name` of the reconcile node)."),
                   field("day", &T::day).describe("Business day, `YYYY-MM-DD`."),
                   field("ok", &T::ok).describe("`true` = clean runs, `false` = runs with exceptions."),
                   field("limit", &T::limit), field("offset", &T::offset)};
};

template <>
struct RecordInfo<api::mcp::ReportIdArgs> {
    using T = api::mcp::ReportIdArgs;
    static constexpr std::string_view name = "ReportIdArgs";
    // `csv` is optional, so an agent that wants the report itself can leave it out, and null means
    // the same.
    static inline const auto fields = FieldList{
        field("id", &T::id)
            .required()
            .describe("Report id (from list_reconcile_reports or the `report_id` of a reconcile node's record)."),
        field("csv", &T::csv).describe("Return the exceptions as CSV text instead of the report.")};
};

template <>
struct RecordInfo<api::mcp::LedgerArgs> {
    using T = api::mcp::LedgerArgs;
    static constexpr std::string_view name = "LedgerArgs";
    static inline const auto fields =
        FieldList{field("ledger", &T::ledger).describe("Only this ledger."),
                   field("day", &T::day).describe("Business day, `YYYY-MM-DD`."), field("limit", &T::limit)};
};

template <>
struct RecordInfo<api::mcp::ListApprovalsArgs> {
    using T = api::mcp::ListApprovalsArgs;
    static constexpr std::string_view name = "ListApprovalsArgs";
    // The default of pending is not filled in here: without a `status` the member stays empty, and
    // `tool_list_approvals` passes it on that way.
    static inline const auto fields =
        FieldList{field("status", &T::status)
                       .describe("Comma list of pending, approved, rejected, timed_out; or `all`. Default pending."),
                   field("node", &T::node).describe("Only this approve node."),
                   field("q", &T::q).describe("Substring of title, summary or key."),
                   field("mine", &T::mine).describe("Only what you may decide."),
                   field("limit", &T::limit),
                   field("offset", &T::offset)};
};

template <>
struct RecordInfo<api::mcp::RequestGoLiveArgs> {
    using T = api::mcp::RequestGoLiveArgs;
    static constexpr std::string_view name = "RequestGoLiveArgs";
    // All three are marked required, matching the plain strings in the struct. That `value` has to
    // be `live` is stated in the description and not checked by reading, so `"test"` would get
    // through this layer.
    static inline const auto fields =
        FieldList{field("var", &T::var).required().describe("The variable behind the node's `mode`, e.g. POST_MODE."),
                   field("value", &T::value).required().describe("Must switch a node to live: `live`."),
                   field("reason", &T::reason).required().describe("What was verified (ticket, UAT).")};
};

}  // namespace kelm::core

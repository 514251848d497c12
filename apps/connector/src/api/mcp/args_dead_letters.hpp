// Argument types of the trace, pipeline dead-letter and push dead-letter
// tools.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/mcp/arg_kinds.hpp"
#include "core/record.hpp"

namespace kelm::api::mcp {

// JSON names are bound to typed members here through one RecordInfo specialisation per struct.
// Optional members keep "not given" apart from zero, false and the empty string, and the defaults
// stand only in the description texts, so the reading code applies them. The pipeline dead-letter
// structs share a vocabulary: the same filter names select rows for listing and for bulk work, and
// one signed id runs through editing, replaying, discarding and the audit history. A change to a
// filter's meaning therefore has to be carried through each struct that repeats it.
struct LimitArgs {
    std::optional<Count> limit;
};

// Invocation ids are unsigned, while dead-letter ids are signed 64-bit values; mind the conversion
// where the two meet.
struct TraceArgs {
    std::uint64_t invocation_id = 0;
};

// An empty status means `open`, so a caller that wants every state has to pass `all`. Both time
// bounds are inclusive: a row parked exactly at the instant shared by two adjoining windows
// belongs to both. With limit 50, offset 100 skips two pages and asks for the third.
struct DeadLettersArgs {
    std::optional<std::string> status;
    std::optional<std::string> source;
    std::optional<std::string> node;
    std::optional<std::string> q;
    std::optional<std::string> since;
    std::optional<std::string> until;
    std::optional<Count> limit;
    std::optional<Count> offset;
    // Lists leave the documents out unless this is true, which keeps a page of up to 500 rows
    // small. An empty optional and false ask for the same thing.
    std::optional<bool> include_values;
};

struct DeadLetterIdArgs {
    std::int64_t id = 0;
};

// The two documents belong to different replay routes, and either can be given without the other.
// Correct the one that the replay will use: after editing only value, a replay with to left empty
// goes through the source and takes origin, so the edited value is not what gets replayed.
struct EditDeadLetterArgs {
    std::int64_t id = 0;
    std::optional<nlohmann::json> value;
    std::optional<nlohmann::json> origin;
};

// node counts only together with `to: "node"`, and when it is empty the node that failed is used.
// wait_ms is in milliseconds, so the default of 30000 is half a minute and the maximum of 120000
// is two minutes.
struct ReplayDeadLetterArgs {
    std::int64_t id = 0;
    std::optional<std::string> to;
    std::optional<std::string> node;
    std::optional<std::uint64_t> wait_ms;
};

struct DiscardDeadLetterArgs {
    std::int64_t id = 0;
    std::optional<std::string> reason;
};

// node and to_node have different jobs: node selects rows by where they failed, and to_node says
// where a replay enters. With node = "a" and to_node = "b", the rows that failed at a are replayed
// at b. In ReplayDeadLetterArgs the replay target is called node instead, so take care when
// copying values between the two structs.
struct BulkDeadLettersArgs {
    // A given but empty list is not the same as no list: the optional is engaged in the first case
    // and empty in the second, where the filter selects. Code that chooses between ids and filter
    // has to tell them apart.
    std::optional<std::vector<std::int64_t>> ids;
    std::optional<std::string> status;
    std::optional<std::string> source;
    std::optional<std::string> node;
    std::optional<std::string> q;
    std::optional<std::string> since;
    std::optional<std::string> until;
    std::optional<Count> limit;
    std::optional<std::string> to;
    std::optional<std::string> to_node;
    // The wait counts for each record, not for the whole call: 500 records that each use up the
    // default 10000 ms come to 5000 seconds if they are handled one after another.
    std::optional<std::uint64_t> wait_ms;
    std::optional<std::string> reason;
    // status and limit do not count as filters for this rule. A call with only status = `open` and
    // limit = 10 still needs the confirmation, while one with source = `webhook` does not.
    std::optional<bool> confirm_all;
};

// Without dead_letter_id the entries are not narrowed to one dead letter.
struct AuditArgs {
    std::optional<std::int64_t> dead_letter_id;
    std::optional<Count> limit;
};

struct PushDeadArgs {
    std::optional<Count> limit;
    std::optional<Count> offset;
};

// An absent ids selects all rows here, whereas in BulkDeadLettersArgs it hands the selection over
// to the filter.
struct ReplayArgs {
    std::optional<std::vector<std::int64_t>> ids;
};

}  // namespace kelm::api::mcp

namespace kelm::core {

template <>
struct RecordInfo<api::mcp::LimitArgs> {
    using T = api::mcp::LimitArgs;
    static constexpr std::string_view name = "LimitArgs";
    static inline const auto fields =
        FieldList{field("limit", &T::limit).describe("Most rows to return (default 50).")};
};

template <>
struct RecordInfo<api::mcp::TraceArgs> {
    using T = api::mcp::TraceArgs;
    static constexpr std::string_view name = "TraceArgs";
    static inline const auto fields =
        FieldList{field("invocation_id", &T::invocation_id).required().describe("Invocation id.")};
};

template <>
struct RecordInfo<api::mcp::DeadLettersArgs> {
    using T = api::mcp::DeadLettersArgs;
    static constexpr std::string_view name = "DeadLettersArgs";
    static inline const auto fields = FieldList{
        field("status", &T::status).describe("`open` (default), `replayed`, `discarded`, `superseded` or `all`."),
        field("source", &T::source).describe("Only this source (`webhook`, `modbus`, ...)."),
        field("node", &T::node).describe("Only dead letters that failed at this node id."),
        field("q", &T::q).describe("Text in the error, machine id or source."),
        field("since", &T::since).describe("Parked at or after this RFC 3339 time."),
        field("until", &T::until).describe("Parked at or before this RFC 3339 time."),
        field("limit", &T::limit).describe("Most rows (default 50, max 500)."),
        field("offset", &T::offset).describe("Rows to skip (paging)."),
        field("include_values", &T::include_values)
            .describe("Include the record documents (`value`, `origin`, edits) in every row (default false; "
                      "get_dead_letter always has them).")};
};

template <>
struct RecordInfo<api::mcp::DeadLetterIdArgs> {
    using T = api::mcp::DeadLetterIdArgs;
    static constexpr std::string_view name = "DeadLetterIdArgs";
    static inline const auto fields = FieldList{field("id", &T::id).required().describe("Dead-letter id.")};
};

template <>
struct RecordInfo<api::mcp::EditDeadLetterArgs> {
    using T = api::mcp::EditDeadLetterArgs;
    static constexpr std::string_view name = "EditDeadLetterArgs";
    static inline const auto fields =
        FieldList{field("id", &T::id).required().describe("Dead-letter id."),
                   field("value", &T::value)
                       .describe("The corrected record as the failing node should receive it (replayed by `to: "
                                 "\"node\"`). A JSON object."),
                   field("origin", &T::origin)
                       .describe("The corrected record as the source delivered it (replayed by `to: \"source\"`, the "
                                 "default). A JSON object.")};
};

template <>
struct RecordInfo<api::mcp::ReplayDeadLetterArgs> {
    using T = api::mcp::ReplayDeadLetterArgs;
    static constexpr std::string_view name = "ReplayDeadLetterArgs";
    static inline const auto fields = FieldList{
        field("id", &T::id).required().describe("Dead-letter id."),
        field("to", &T::to)
            .describe(
                "`source` (default: the source key the record came through, with the corrected `origin`) or `node`."),
        field("node", &T::node).describe("With `to: \"node\"`: the node id (default: the node that failed)."),
        field("wait_ms", &T::wait_ms).describe("How long to wait for the flow's verdict (default 30000, max 120000).")};
};

template <>
struct RecordInfo<api::mcp::DiscardDeadLetterArgs> {
    using T = api::mcp::DiscardDeadLetterArgs;
    static constexpr std::string_view name = "DiscardDeadLetterArgs";
    static inline const auto fields =
        FieldList{field("id", &T::id).required().describe("Dead-letter id."),
                   field("reason", &T::reason).describe("Why it is dropped (audit trail).")};
};

template <>
struct RecordInfo<api::mcp::BulkDeadLettersArgs> {
    using T = api::mcp::BulkDeadLettersArgs;
    static constexpr std::string_view name = "BulkDeadLettersArgs";
    // The fields from source to until carry no text of their own; the confirm_all text is where
    // they are named as the filter, so a new filter field has to be added to that list too.
    static inline const auto fields = FieldList{
        field("ids", &T::ids).describe("Specific dead-letter ids; otherwise the filter below selects."),
        field("status", &T::status).describe("Filter: status (default `open`)."),
        field("source", &T::source),
        field("node", &T::node),
        field("q", &T::q),
        field("since", &T::since),
        field("until", &T::until),
        field("limit", &T::limit).describe("Most dead letters to touch (default and max 500), oldest first."),
        field("to", &T::to).describe("Replay only: `source` (default) or `node`."),
        field("to_node", &T::to_node)
            .describe("Replay only, with `to: \"node\"`: one node for all (default: each row's own failing node)."),
        field("wait_ms", &T::wait_ms).describe("Replay only: wait per record for the verdict (default 10000)."),
        field("reason", &T::reason).describe("Discard only: the reason (audit trail)."),
        field("confirm_all", &T::confirm_all)
            .describe("Needed when neither `ids` nor a filter (source, node, q, since, until) is given: that touches "
                      "every open dead letter.")};
};

template <>
struct RecordInfo<api::mcp::AuditArgs> {
    using T = api::mcp::AuditArgs;
    static constexpr std::string_view name = "AuditArgs";
    static inline const auto fields =
        FieldList{field("dead_letter_id", &T::dead_letter_id).describe("Only this dead letter's history."),
                   field("limit", &T::limit).describe("Most entries (default 100, max 1000).")};
};

template <>
struct RecordInfo<api::mcp::PushDeadArgs> {
    using T = api::mcp::PushDeadArgs;
    static constexpr std::string_view name = "PushDeadArgs";
    static inline const auto fields =
        FieldList{field("limit", &T::limit).describe("Most rows (default 100, max 1000)."),
                   field("offset", &T::offset).describe("Rows to skip (paging).")};
};

template <>
struct RecordInfo<api::mcp::ReplayArgs> {
    using T = api::mcp::ReplayArgs;
    static constexpr std::string_view name = "ReplayArgs";
    static inline const auto fields =
        FieldList{field("ids", &T::ids).describe("Dead-letter ids to replay (default: all).")};
};

}  // namespace kelm::core

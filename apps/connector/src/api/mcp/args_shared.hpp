// Argument types several tools share: the tools without arguments, printer
// and app ids, approvals and go-live decisions, and the case list query.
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

// Declares small argument structs and, for each, a `RecordInfo` specialization listing its keys,
// member pointers and help texts. Field information is found by struct type, so structs with the
// same members stay separate in order to carry their own name and wording. Ids are plain members
// marked required, while filters and comments are `std::optional`, which keeps a key that was left
// out apart from an empty or zero value. Nothing here checks formats or ranges; the help texts
// only state them.
struct NoArgs {};

struct IdArgs {
    std::string id;
};

// Same shape as `IdArgs`, but merging the two would describe an app id as a printer id.
struct AppIdArgs {
    std::string id;
};

struct ApprovalIdArgs {
    // The zero only keeps a default-built struct defined; the key is required, so zero does not
    // stand for a missing id.
    std::int64_t id = 0;
};

struct DecideApprovalArgs {
    std::int64_t id = 0;
    std::optional<std::string> comment;
};

// Matches `DecideApprovalArgs` member for member, yet its id comes from `posting_status`, so the
// two kinds of id must not be mixed.
struct DecideGoLiveArgs {
    std::int64_t id = 0;
    // Optional in the type because the need for it depends on the decision, which this struct does
    // not hold: a rejection without a comment still fits here.
    std::optional<std::string> comment;
};

struct ListCasesArgs {
    // One string for the whole list, such as `open,investigating`; splitting it and applying the
    // `active` default are left to the code that uses it.
    std::optional<std::string> status;
    std::optional<std::string> ledger;
    std::optional<std::string> kind;
    std::optional<std::string> day;
    std::optional<std::string> from;
    std::optional<std::string> to;
    // Each bound is independent, so a call may set only one of them; zero is a real bound and not
    // the same as absent.
    std::optional<double> min_amount;
    std::optional<double> max_amount;
    std::optional<std::string> assignee;
    std::optional<std::string> q;
    std::optional<double> min_age_days;
    std::optional<std::string> sort;
    std::optional<Count> limit;
    std::optional<Count> offset;
};

}  // namespace kelm::api::mcp

namespace kelm::core {

template <>
struct RecordInfo<api::mcp::NoArgs> {
    using T = api::mcp::NoArgs;
    static constexpr std::string_view name = "NoArgs";
    // An empty list still has to be declared, so that a tool without arguments has the same `name`
    // and `fields` as the others.
    static inline const auto fields = FieldList{};
};

template <>
struct RecordInfo<api::mcp::IdArgs> {
    using T = api::mcp::IdArgs;
    static constexpr std::string_view name = "IdArgs";
    static inline const auto fields = FieldList{field("id", &T::id).required().describe("Printer id.")};
};

template <>
struct RecordInfo<api::mcp::AppIdArgs> {
    using T = api::mcp::AppIdArgs;
    static constexpr std::string_view name = "AppIdArgs";
    // The pattern allows 1 to 48 characters: one letter or digit, then up to 47 that may include
    // `-`. So `a` fits, `-a` does not. It is help text only and is not enforced here.
    static inline const auto fields =
        FieldList{field("id", &T::id).required().describe("App id (`[a-z0-9][a-z0-9-]{0,47}`).")};
};

template <>
struct RecordInfo<api::mcp::ApprovalIdArgs> {
    using T = api::mcp::ApprovalIdArgs;
    static constexpr std::string_view name = "ApprovalIdArgs";
    static inline const auto fields =
        FieldList{field("id", &T::id).required().describe("Approval id (from list_approvals).")};
};

template <>
struct RecordInfo<api::mcp::DecideApprovalArgs> {
    using T = api::mcp::DecideApprovalArgs;
    static constexpr std::string_view name = "DecideApprovalArgs";
    static inline const auto fields = FieldList{
        field("id", &T::id).required(),
        field("comment", &T::comment).describe("Optional for an approval, required (the reason) for a rejection.")};
};

template <>
struct RecordInfo<api::mcp::DecideGoLiveArgs> {
    using T = api::mcp::DecideGoLiveArgs;
    static constexpr std::string_view name = "DecideGoLiveArgs";
    static inline const auto fields = FieldList{
        field("id", &T::id).required().describe("Request id (from posting_status)."),
        field("comment", &T::comment).describe("Optional for an approval, required (the reason) for a rejection.")};
};

template <>
struct RecordInfo<api::mcp::ListCasesArgs> {
    using T = api::mcp::ListCasesArgs;
    static constexpr std::string_view name = "ListCasesArgs";
    // No entry is required, so a call without arguments is a valid query. Entries without
    // `describe` show the caller nothing but their key.
    static inline const auto fields =
        FieldList{field("status", &T::status)
                       .describe("Comma list of open, investigating, resolved, ignored; `active` (default) or `all`."),
                   field("ledger", &T::ledger)
                       .describe("Report name (the reconcile node's `name`) or the ledger name of one of its sides."),
                   field("kind", &T::kind).describe("missing_left | missing_right | amount_mismatch."),
                   field("day", &T::day).describe("Business day, `YYYY-MM-DD`."),
                   field("from", &T::from),
                   field("to", &T::to),
                   field("min_amount", &T::min_amount),
                   field("max_amount", &T::max_amount),
                   field("assignee", &T::assignee).describe("A name, or `unassigned`."),
                   field("q", &T::q).describe("Substring of the key."),
                   field("min_age_days", &T::min_age_days).describe("Only cases open at least this many days."),
                   field("sort", &T::sort).describe("oldest (default) | newest | amount | updated | day."),
                   field("limit", &T::limit),
                   field("offset", &T::offset)};
};

}  // namespace kelm::core

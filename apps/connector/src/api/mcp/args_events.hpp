// Argument types of the business-event catalogue, event log and lookup table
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

// Typed inputs stand at the top and their RecordInfo descriptions below, joined by pointers to
// members. Event types are addressed by name, and lookup entries by table name plus key, so these
// strings are what links one call to the next. Free-form content such as schemas, records and cell
// values stays as nlohmann::json, which means that its shape is stated in the description texts
// and not enforced by the C++ types. Defaults are likewise only text, and an omitted optional
// reaches the reading code empty.
struct EventTypeNameArgs {
    std::string name;
};

// schema and example both describe the event's `data` part and not the envelope around it, and the
// example has to match the schema given with it. Changing one usually means changing the other in
// the same call.
struct UpsertEventTypeArgs {
    std::string name;
    std::optional<std::string> title;
    std::string description;
    std::string owner;
    std::optional<std::string> object;
    std::optional<std::uint32_t> version;
    nlohmann::json schema;
    std::optional<nlohmann::json> example;
};

// With path empty, what gets checked depends on the record: an envelope is checked at its `data`,
// and any other record as a whole. A path of `order.customer` goes down two levels and checks only
// that sub-document.
struct ValidateRecordArgs {
    std::string name;
    nlohmann::json record;
    std::optional<std::string> path;
};

// Every member is optional, so an empty argument object fits. from and to are plain strings here
// and are not parsed by the struct; RFC 3339 timestamps need a time and a UTC offset, so a bare
// day is not one.
struct EventLogArgs {
    std::optional<std::string> type;
    std::optional<std::string> subject;
    std::optional<std::string> correlation_id;
    std::optional<std::string> source;
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<Count> limit;
};

// offset counts rows, not pages: with limit 50, the third page starts at offset 100.
struct LookupEntriesArgs {
    std::string table;
    std::optional<std::string> q;
    std::optional<Count> limit;
    std::optional<Count> offset;
};

struct ResolveLookupArgs {
    std::string table;
    std::string key;
};

// An absent columns keeps the columns of an existing table, while a given list states them anew.
// It is a vector because the order of the names matters.
struct UpsertLookupTableArgs {
    std::string name;
    std::string kind;
    std::optional<std::string> description;
    std::optional<std::string> owner;
    std::optional<std::vector<std::string>> columns;
};

// std::map sorts by key and holds each column once, so the order in which the caller wrote the
// columns is lost; the table's own column list is what carries order. The json value type lets one
// row mix text, numbers, booleans and nulls.
struct LookupEntryArg {
    std::string key;
    std::map<std::string, nlohmann::json> values;
};

// The vector keeps the caller's order and does not merge repeated keys: two entries with key "A"
// both reach the code that reads it.
struct UpsertLookupEntriesArgs {
    std::string table;
    std::vector<LookupEntryArg> entries;
};

struct DeleteLookupEntriesArgs {
    std::string table;
    std::vector<std::string> keys;
};

// An import only reports unless dry_run is given as false. Read it with value_or(true): testing
// the optional itself would treat an explicit false as true, because it only asks whether a value
// is present.
struct ImportLookupArgs {
    std::string table;
    std::string csv;
    std::optional<std::string> mode;
    std::optional<bool> dry_run;
};

}  // namespace kelm::api::mcp

namespace kelm::core {

template <>
struct RecordInfo<api::mcp::EventTypeNameArgs> {
    using T = api::mcp::EventTypeNameArgs;
    static constexpr std::string_view name = "EventTypeNameArgs";
    static inline const auto fields =
        FieldList{field("name", &T::name).required().describe("Event type name, e.g. `payment.confirmed`.")};
};

template <>
struct RecordInfo<api::mcp::UpsertEventTypeArgs> {
    using T = api::mcp::UpsertEventTypeArgs;
    static constexpr std::string_view name = "UpsertEventTypeArgs";
    // By the rule for name, `payment.confirmed` fits, `payment` fails for want of a dot and
    // `Payment.confirmed` fails for its capital. title and version are neither required nor
    // described.
    static inline const auto fields = FieldList{
        field("name", &T::name)
            .required()
            .describe("Event type name: lower-case words joined by dots, at least one dot."),
        field("title", &T::title),
        field("description", &T::description).required(),
        field("owner", &T::owner).required().describe("The team accountable for the event."),
        field("object", &T::object).describe("The business object it is about (`payment`, `vendor_po`, ...)."),
        field("version", &T::version),
        field("schema", &T::schema).required().describe("JSON Schema (object) of the event's `data`."),
        field("example", &T::example).describe("An example `data` object; must match the schema.")};
};

template <>
struct RecordInfo<api::mcp::ValidateRecordArgs> {
    using T = api::mcp::ValidateRecordArgs;
    static constexpr std::string_view name = "ValidateRecordArgs";
    static inline const auto fields = FieldList{
        field("name", &T::name).required().describe("Event type name."),
        field("record", &T::record).required().describe("The record to check."),
        field("path", &T::path)
            .describe(
                "Dot-path of the sub-document to check (default: the record, or its `data` when it is an envelope).")};
};

template <>
struct RecordInfo<api::mcp::EventLogArgs> {
    using T = api::mcp::EventLogArgs;
    static constexpr std::string_view name = "EventLogArgs";
    static inline const auto fields = FieldList{field("type", &T::type),
                                                 field("subject", &T::subject),
                                                 field("correlation_id", &T::correlation_id),
                                                 field("source", &T::source),
                                                 field("from", &T::from).describe("RFC 3339."),
                                                 field("to", &T::to).describe("RFC 3339."),
                                                 field("limit", &T::limit)};
};

template <>
struct RecordInfo<api::mcp::LookupEntriesArgs> {
    using T = api::mcp::LookupEntriesArgs;
    static constexpr std::string_view name = "LookupEntriesArgs";
    static inline const auto fields = FieldList{field("table", &T::table).required().describe("Lookup table name."),
                                                 field("q", &T::q).describe("Search text (matches keys and values)."),
                                                 field("limit", &T::limit), field("offset", &T::offset)};
};

template <>
struct RecordInfo<api::mcp::ResolveLookupArgs> {
    using T = api::mcp::ResolveLookupArgs;
    static constexpr std::string_view name = "ResolveLookupArgs";
    static inline const auto fields =
        FieldList{field("table", &T::table).required(), field("key", &T::key).required()};
};

template <>
struct RecordInfo<api::mcp::UpsertLookupTableArgs> {
    using T = api::mcp::UpsertLookupTableArgs;
    static constexpr std::string_view name = "UpsertLookupTableArgs";
    // The name pattern is one letter or digit followed by up to 62 more characters, so a name has
    // 1 to 63 characters. `_` and `-` are allowed except in first place, and capitals are not
    // allowed at all.
    static inline const auto fields =
        FieldList{field("name", &T::name).required().describe("Table name: [a-z0-9][a-z0-9_-]{0,62}."),
                   field("kind", &T::kind).required().describe("`codelist` or `xref`."),
                   field("description", &T::description), field("owner", &T::owner),
                   field("columns", &T::columns)
                       .describe("Ordered column names (default: keep the table's, new tables start empty).")};
};

// This stands ahead of the specialisation for UpsertLookupEntriesArgs, whose entries are of this
// type, so the description of the element is declared before that of the list.
template <>
struct RecordInfo<api::mcp::LookupEntryArg> {
    using T = api::mcp::LookupEntryArg;
    static constexpr std::string_view name = "LookupEntryArg";
    // values is a plain map and not marked required, so an entry without it holds an empty map and
    // not an empty optional; has_value() cannot be asked here.
    static inline const auto fields =
        FieldList{field("key", &T::key).required(),
                   field("values", &T::values).describe("Column -> string, number, boolean or null.")};
};

template <>
struct RecordInfo<api::mcp::UpsertLookupEntriesArgs> {
    using T = api::mcp::UpsertLookupEntriesArgs;
    static constexpr std::string_view name = "UpsertLookupEntriesArgs";
    static inline const auto fields =
        FieldList{field("table", &T::table).required(), field("entries", &T::entries).required()};
};

template <>
struct RecordInfo<api::mcp::DeleteLookupEntriesArgs> {
    using T = api::mcp::DeleteLookupEntriesArgs;
    static constexpr std::string_view name = "DeleteLookupEntriesArgs";
    static inline const auto fields =
        FieldList{field("table", &T::table).required(), field("keys", &T::keys).required()};
};

template <>
struct RecordInfo<api::mcp::ImportLookupArgs> {
    using T = api::mcp::ImportLookupArgs;
    static constexpr std::string_view name = "ImportLookupArgs";
    static inline const auto fields =
        FieldList{field("table", &T::table).required(), field("csv", &T::csv).required().describe("The CSV text."),
                   field("mode", &T::mode).describe("`merge` (default) or `replace`."),
                   field("dry_run", &T::dry_run).describe("Default true: report only.")};
};

}  // namespace kelm::core

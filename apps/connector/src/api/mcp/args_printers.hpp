// Argument types of the printer registry and job log tools.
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

// Holds the arguments of a tool call in plain structs and pairs each struct with a `RecordInfo`
// specialization that ties a key to a member and a help text. The structs carry no checks; the
// specialization is where a key is marked required. A member added to a struct stays out of the
// field list until it gets a `field` entry as well. The specializations sit in `kelm::core`
// because the language wants them in a namespace that encloses the template.
struct UpsertPrinterArgs {
    std::string id;
    // Raw JSON, so this type fixes nothing about its shape, not even that it is an object.
    nlohmann::json config;
};

struct ImportPrintersArgs {
    std::string content;
    std::optional<std::string> format;
    // Absent differs from false: the help text promises a dry run when the key is left out, so
    // code must not fall back to false.
    std::optional<bool> dry_run;
};

struct RunJobArgs {
    std::string id;
    std::optional<std::string> message;
    // Not optional like its neighbours: an empty map can't tell a missing key from an empty
    // object.
    std::map<std::string, std::string> fields;
    // Text because it carries either a word or a number: `reset` and `42` both fit, and so does
    // anything else.
    std::optional<std::string> counter;
};

struct JobsArgs {
    std::optional<std::string> printer;
    std::optional<std::uint64_t> invocation;
    // Paging cursor: after a page whose oldest job is 120, passing 120 asks for older jobs, so 120
    // is not repeated.
    std::optional<std::int64_t> before;
    std::optional<Count> limit;
};

}  // namespace kelm::api::mcp

namespace kelm::core {

template <>
struct RecordInfo<api::mcp::UpsertPrinterArgs> {
    using T = api::mcp::UpsertPrinterArgs;
    static constexpr std::string_view name = "UpsertPrinterArgs";
    static inline const auto fields =
        FieldList{field("id", &T::id).required().describe("Printer id (letters, digits, `-`, `_`)."),
                   field("config", &T::config)
                       .required()
                       .describe("The printer config object (without `id`, or with the same `id`).")};
};

template <>
struct RecordInfo<api::mcp::ImportPrintersArgs> {
    using T = api::mcp::ImportPrintersArgs;
    static constexpr std::string_view name = "ImportPrintersArgs";
    static inline const auto fields = FieldList{
        field("content", &T::content)
            .required()
            .describe("The text to import: a YAML `printers:` list, a bare list, or JSON."),
        field("format", &T::format).describe("`yaml` (default) or `json`."),
        field("dry_run", &T::dry_run).describe("Only report what would change (default true). Pass false to apply.")};
};

template <>
struct RecordInfo<api::mcp::RunJobArgs> {
    using T = api::mcp::RunJobArgs;
    static constexpr std::string_view name = "RunJobArgs";
    static inline const auto fields = FieldList{
        field("id", &T::id).required().describe("Printer id."),
        field("message", &T::message).describe("Logical message name to load (keeps the current one when omitted)."),
        field("fields", &T::fields).describe("Variable fields to set, `{logical name: value}`."),
        field("counter", &T::counter).describe("`reset` or a number to set the counter to.")};
};

template <>
struct RecordInfo<api::mcp::JobsArgs> {
    using T = api::mcp::JobsArgs;
    static constexpr std::string_view name = "JobsArgs";
    static inline const auto fields =
        FieldList{field("printer", &T::printer).describe("Only this printer."),
                   field("invocation", &T::invocation).describe("Only jobs caused by this flow invocation id."),
                   field("before", &T::before).describe("Jobs older than this job id (paging)."),
                   field("limit", &T::limit).describe("Page size (default 100).")};
};

}  // namespace kelm::core

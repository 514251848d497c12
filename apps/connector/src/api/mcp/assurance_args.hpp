// Argument types of the line-assurance tools: job search, lots, recalls, the
// line board and report, scans.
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

// Carries the filters and inputs of the line tools as plain structs, each mirrored by a
// `RecordInfo` specialization with its keys and help texts. `TraceJobsArgs` serves both the job
// search and the lot listing, so a filter added to it reaches two tools. Dates, shifts and formats
// stay text here and are interpreted after the arguments have been read. Apart from the scanned
// code every member is optional, and absent is kept distinct from blank because the tools treat
// the two differently in places.
struct TraceJobsArgs {
    std::optional<std::string> batch;
    std::optional<std::string> lot;
    std::optional<std::string> order;
    std::optional<std::string> product;
    std::optional<std::string> line;
    std::optional<std::string> printer;
    std::optional<std::string> code;
    std::optional<std::string> status;
    std::optional<std::string> verify;
    std::optional<std::string> from;
    // The two accepted forms end differently: a plain day includes that whole day, while an RFC
    // 3339 midnight of the same day leaves it out.
    std::optional<std::string> to;
    std::optional<std::int64_t> before;
    // Wrapped in `Count`, so the number is read through `.value`. The default of 100 appears only
    // in the help text; an absent limit stays absent here.
    std::optional<Count> limit;
};

// Neither `lot` nor `batch` is marked required, since either one can name the recall. When both
// are given, `tool_lot_recall` uses `lot`, even an empty one, and drops `batch`.
struct RecallArgs {
    std::optional<std::string> lot;
    std::optional<std::string> batch;
    std::optional<std::string> line;
    std::optional<std::string> product;
    std::optional<std::string> from;
    std::optional<std::string> to;
    // Free text here; `report_form` accepts only the exact lower-case names, and only after the
    // report has been built.
    std::optional<std::string> format;
};

struct LineArgs {
    std::optional<std::string> line;
};

// With no member set this asks for today, every line, and the whole day plus every shift, as JSON.
struct LineReportArgs {
    std::optional<std::string> day;
    std::optional<std::string> shift;
    std::optional<std::string> line;
    std::optional<std::string> format;
};

struct ScanArgs {
    // The one required input; the other members only say where the scan came from, and the tool
    // drops them when blank.
    std::string code;
    std::optional<std::string> printer;
    std::optional<std::string> line;
    std::optional<std::string> scanner;
};

}  // namespace kelm::api::mcp

namespace kelm::core {

template <>
struct RecordInfo<api::mcp::TraceJobsArgs> {
    using T = api::mcp::TraceJobsArgs;
    static constexpr std::string_view name = "TraceJobsArgs";
    // The keys are what callers send, so renaming a string here changes the tool's interface,
    // while renaming a member does not. No filter is required, so an empty call is accepted.
    static inline const auto fields = FieldList{
        field("batch", &T::batch).describe("Batch number."),
        field("lot", &T::lot).describe("Lot number."),
        field("order", &T::order).describe("Production order."),
        field("product", &T::product).describe("Product / SKU."),
        field("line", &T::line).describe("Production line."),
        field("printer", &T::printer).describe("Printer id."),
        field("code", &T::code).describe("The printed code."),
        field("status", &T::status).describe("`ok` or a failure kind (`transport`, `timeout`, `rejected`, ...)."),
        field("verify", &T::verify).describe("`pending`, `verified`, `unverified` or `none`."),
        field("from", &T::from).describe("From (RFC 3339 or YYYY-MM-DD in the report time zone)."),
        field("to", &T::to).describe("To (RFC 3339 exclusive, or YYYY-MM-DD through that day)."),
        field("before", &T::before).describe("Jobs older than this job id (paging)."),
        field("limit", &T::limit).describe("Page size (default 100).")};
};

template <>
struct RecordInfo<api::mcp::RecallArgs> {
    using T = api::mcp::RecallArgs;
    static constexpr std::string_view name = "RecallArgs";
    // `from` and `to` carry no help text here, though they go into the same `TraceQuery` members
    // as the described ones of `TraceJobsArgs`.
    static inline const auto fields =
        FieldList{field("lot", &T::lot).describe("The lot to recall (matches the lot, else the batch, of every job)."),
                   field("batch", &T::batch).describe("Alternatively the batch number."),
                   field("line", &T::line).describe("Narrow to one production line."),
                   field("product", &T::product).describe("Narrow to one product."),
                   field("from", &T::from),
                   field("to", &T::to),
                   field("format", &T::format).describe("`json` (default), `csv` or `html` (printable page).")};
};

template <>
struct RecordInfo<api::mcp::LineArgs> {
    using T = api::mcp::LineArgs;
    static constexpr std::string_view name = "LineArgs";
    // Absent and blank both select every line, because `tool_line_board` turns blank text into an
    // absent filter.
    static inline const auto fields =
        FieldList{field("line", &T::line).describe("One production line (default: every line).")};
};

template <>
struct RecordInfo<api::mcp::LineReportArgs> {
    using T = api::mcp::LineReportArgs;
    static constexpr std::string_view name = "LineReportArgs";
    static inline const auto fields = FieldList{
        field("day", &T::day).describe("Day, YYYY-MM-DD in the report time zone (default today)."),
        field("shift", &T::shift).describe("One configured shift (default: the whole day plus every shift)."),
        field("line", &T::line).describe("One production line (default: every line)."),
        field("format", &T::format).describe("`json` (default), `csv` or `html` (printable page).")};
};

template <>
struct RecordInfo<api::mcp::ScanArgs> {
    using T = api::mcp::ScanArgs;
    static constexpr std::string_view name = "ScanArgs";
    static inline const auto fields = FieldList{field("code", &T::code).required().describe("The scanned code."),
                                                 field("printer", &T::printer).describe("Printer the scan belongs to."),
                                                 field("line", &T::line).describe("Production line of the scanner."),
                                                 field("scanner", &T::scanner).describe("Scanner id.")};
};

}  // namespace kelm::core

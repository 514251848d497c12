// Settings of a printer node: the target (one printer, every enabled printer
// of a line, or jobs carried by the record), what each job prints, a cap on
// each job's duration and the traceability context the job log keeps.
// Texts are kept as written; templates are rendered for each record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/record.hpp"

namespace kelm::pipeline::nodes::printer {

struct PrinterNodeSpec {
    std::string id;
    std::optional<std::string> printer;         // target: a printer id (template)
    std::optional<std::string> line;            // target: the enabled printers of a line (template)
    std::optional<std::string> message;         // template of the logical message name
    std::map<std::string, std::string> fields;  // logical field name to value template
    std::optional<std::string> fields_from;     // record path of an object of further fields
    std::optional<std::string> counter;         // template: "reset" or digits
    std::optional<std::string> jobs_from;       // target: record path of an array of jobs
    std::optional<std::uint64_t> timeout_ms;    // cap on each job
    std::optional<std::string> order;
    std::optional<std::string> batch;
    std::optional<std::string> lot;
    std::optional<std::string> product;
    std::optional<std::string> code;  // template of the code a scan must read back
    std::vector<std::string> mask;    // logical fields the job log stores as ***
    bool operator==(const PrinterNodeSpec&) const = default;
};

}  // namespace kelm::pipeline::nodes::printer

namespace kelm::core {

// Other members of the node object (its `type` among them) pass unread.
// Written back, absent options, empty `fields` and empty `mask` are left out.
template <>
struct RecordInfo<pipeline::nodes::printer::PrinterNodeSpec> {
    using R = pipeline::nodes::printer::PrinterNodeSpec;
    static constexpr std::string_view name = "PrinterNodeSpec";
    static inline const auto fields = FieldList{
        field("id", &R::id).required(),
        field("printer", &R::printer),
        field("line", &R::line),
        field("message", &R::message),
        field("fields", &R::fields).skip_empty(),
        field("fields_from", &R::fields_from),
        field("counter", &R::counter),
        field("jobs_from", &R::jobs_from),
        field("timeout_ms", &R::timeout_ms),
        field("order", &R::order),
        field("batch", &R::batch),
        field("lot", &R::lot),
        field("product", &R::product),
        field("code", &R::code),
        field("mask", &R::mask).skip_empty(),
    };
};

extern template Result<pipeline::nodes::printer::PrinterNodeSpec> read_value<pipeline::nodes::printer::PrinterNodeSpec>(
    ValueSource&, NullPolicy);
extern template void write_value<pipeline::nodes::printer::PrinterNodeSpec>(
    JsonWriter&, const pipeline::nodes::printer::PrinterNodeSpec&);

}  // namespace kelm::core

// Print jobs out of a printer node's settings and a record: the lenient
// `${path}` rendering the printer and verify nodes share, the field map,
// message and counter of one-printer and line targets, one job of a
// record's job array, and each job's traceability context.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "nodes/printer/printer_node_spec.hpp"

namespace kelm::pipeline::nodes::printing {

// Each `${path}` (path trimmed) becomes the text of the value there; a
// missing path, null, array or object adds nothing; an unclosed `${` and
// what follows stay as written. Never fails; not trimmed.
std::string render_text_template(std::string_view text, const nlohmann::json& record);

struct PrintJob {
    std::string printer;
    std::optional<std::string> message;
    std::optional<std::string> counter;
    std::map<std::string, std::string> fields;
    bool operator==(const PrintJob&) const = default;
};

struct PrintTrace {
    std::optional<std::string> order, batch, lot, product, code;
    std::vector<std::string> mask;
    bool operator==(const PrintTrace&) const = default;
};

// The keys that are present, and `mask` when not empty.
nlohmann::json print_trace_json(const PrintTrace& trace);

// Message, counter and fields shared by every job of a `printer` or `line`
// target, with an empty printer. Fails with "`{fields_from}` is not an
// object of fields".
Result<PrintJob> shared_job_parts(const printer::PrinterNodeSpec& spec, const nlohmann::json& record);

// One element of a job array: "a job must be an object", "job has no
// `printer`" or "`fields` must be an object", checked in that order.
Result<PrintJob> job_from_entry(const nlohmann::json& entry);

// One context per job, in job order.
std::vector<PrintTrace> build_job_traces(const printer::PrinterNodeSpec& spec, const nlohmann::json& record,
                                         std::size_t jobs);

}  // namespace kelm::pipeline::nodes::printing

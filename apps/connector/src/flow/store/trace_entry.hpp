// One step of a traced invocation and the stored form of a whole trace: a
// compact JSON array of entries, sealed under the entries column's label when
// a master key is set. Reading never fails its caller: a text that does not
// open or parse reads as no steps.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/instant.hpp"
#include "core/record_field.hpp"
#include "flow/model/trace_status.hpp"

namespace kelm::secrets {
class MasterKey;
}

namespace kelm::pipeline::store {

struct TraceEntry {
    std::string node_id;
    // The node's kind, or the executor's own ("compensate" for an undo step).
    std::string kind;
    // The output port the step ended on.
    std::string port;
    model::TraceStatus status;
    core::Instant ts;
    // The step's error or detail.
    std::optional<std::string> message;
    bool operator==(const TraceEntry&) const = default;
};

// A step time: strict RFC 3339, any offset, kept in UTC; written with "Z".
Result<core::Instant> read_trace_time(core::ValueSource& src);
void write_trace_time(core::JsonWriter& w, const core::Instant& t);

// The entries in step order as the stored text, before sealing.
std::string encode_trace_entries(const std::vector<TraceEntry>& entries);

// The entries of a stored text: opened under the entries label first (plain
// text passes), then parsed. A text that does not open is logged ("trace
// entries: {}") and a text that does not parse is not; both read as empty.
std::vector<TraceEntry> decode_trace_entries(const secrets::MasterKey* key, std::string stored);

// The overall status of a trace: timeout over fail over drop over ok.
model::TraceStatus overall_trace_status(const std::vector<TraceEntry>& entries);

}  // namespace kelm::pipeline::store

namespace kelm::core {

// An entry is an object (other members skipped, a repeated one refused) or an
// array of its six members in order; "message" is written as null when absent.
template <>
struct RecordInfo<pipeline::store::TraceEntry> {
    using R = pipeline::store::TraceEntry;
    static constexpr std::string_view name = "TraceEntry";
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static constexpr bool array_form = true;
    static inline const auto fields = FieldList{
        field("node_id", &R::node_id).required(),
        field("kind", &R::kind).required(),
        field("port", &R::port).required(),
        field("status", &R::status).required(),
        field("ts", &R::ts)
            .required()
            .reader(pipeline::store::read_trace_time)
            .writer(pipeline::store::write_trace_time),
        field("message", &R::message).write_null(),
    };
};

}  // namespace kelm::core

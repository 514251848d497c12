/*
 * Builds the outcome that ends a step, tracing the frame first in either case, because the outcome
 * then takes over the frame or its trace.
 */
#include "nodes/printing/node_step.hpp"

#include <utility>
#include <vector>

#include "flow/model/trace_status.hpp"
#include "flow/records/trace_step.hpp"

namespace kelm::pipeline::nodes::printing {

records::NodeOutcome step_failed(records::Frame frame, std::string_view id, std::string_view kind, std::string message,
                                 bool retryable) {
    // The message is copied into the trace here, since the outcome below moves it away.
    records::trace_node_step(frame, id, kind, "out", model::TraceStatus::Fail, message);
    if (retryable) return records::outcome::Retry{std::move(message), std::move(frame.trace)};
    return records::outcome::Fail{std::move(message), std::move(frame.trace)};
}

records::NodeOutcome step_passed(records::Frame frame, std::string_view id, std::string_view kind,
                                 std::string_view result_key, std::string detail, nlohmann::json result) {
    // A record that is not an object has no place for the key, so the result is dropped and the
    // record still goes on.
    if (frame.value->is_object()) frame.value.edit()[std::string(result_key)] = std::move(result);
    records::trace_node_step(frame, id, kind, "out", model::TraceStatus::Ok, std::move(detail));
    std::vector<records::Frame> out;
    out.push_back(std::move(frame));
    return records::outcome::Continue{std::move(out)};
}

}  // namespace kelm::pipeline::nodes::printing

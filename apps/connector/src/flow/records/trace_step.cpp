/*
 * Appends one step to a frame's trace; an untraced frame's trace is emptied first, so after a step
 * that is not ok it holds exactly one entry and the trim has nothing to cut.
 */
#include "flow/records/trace_step.hpp"

#include <iterator>
#include <utility>

namespace kelm::pipeline::records {

void trace_node_step(Frame& frame, std::string_view node_id, std::string_view kind, std::string_view port,
                     model::TraceStatus status, std::optional<std::string> message) {
    if (!frame.traced) {
        if (status == model::TraceStatus::Ok) return;
        frame.trace.clear();
    }
    frame.trace.push_back(TraceEntry{std::string(node_id), std::string(kind), std::string(port), status,
                                     core::Instant::now(), std::move(message)});
    if (frame.trace.size() > kMaxTraceEntries) {
        // With 257 entries the excess is 1, so only the front entry goes.
        const auto excess = static_cast<std::ptrdiff_t>(frame.trace.size() - kMaxTraceEntries);
        frame.trace.erase(frame.trace.begin(), std::next(frame.trace.begin(), excess));
    }
}

}  // namespace kelm::pipeline::records

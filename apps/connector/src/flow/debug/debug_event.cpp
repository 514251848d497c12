/*
 * Turns a debug event into JSON, as text through the field list in `RecordInfo` or as a value
 * whose members are named by hand, so a new field needs adding in both places.
 */
#include "flow/debug/debug_event.hpp"

#include "core/record.hpp"

namespace kelm::pipeline::debug {

std::string debug_event_json_text(const DebugEvent& event) {
    return core::write_json_text(event);
}

nlohmann::json debug_sample_to_json(const DebugEvent& event) {
    nlohmann::json out{{"ts", event.ts},
                       {"node_id", event.node_id},
                       {"key", event.key},
                       {"phase", event.phase},
                       {"payload", event.payload}};
    if (event.error) out["error"] = *event.error;
    return out;
}

}  // namespace kelm::pipeline::debug

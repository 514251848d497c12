/*
 * Builds, copies and normalises the envelopes that carry records through the flow.
 */
#include "flow/records/frame.hpp"

namespace kelm::pipeline::records {

Frame Frame::make(nlohmann::json value, std::string source, std::string machine_id) {
    Frame f;
    f.source = std::move(source);
    f.machine_id = std::move(machine_id);
    f.value = SharedValue(std::move(value));
    f.ts = core::Instant::now();
    return f;
}

Frame Frame::clone() const {
    Frame f;
    // An acknowledgement is extended, not copied: a frame cloned twice has three parts, and the
    // verdict waits for all three to settle.
    if (ack) f.ack = ack->add_part();
    f.replay_of = replay_of;
    f.source = source;
    f.machine_id = machine_id;
    f.trace = trace;
    f.value = value;
    f.invocation_id = invocation_id;
    f.origin = origin;
    f.ts = ts;
    f.traced = traced;
    f.approval_resume = approval_resume;
    return f;
}

nlohmann::json record_object(nlohmann::json value) {
    // Only non-objects are wrapped: 5 becomes {"value": 5}, null becomes {"value": null}, and {}
    // stays {}.
    if (value.is_object()) return value;
    nlohmann::json wrapped(nlohmann::json::value_t::object);
    wrapped["value"] = std::move(value);
    return wrapped;
}

}  // namespace kelm::pipeline::records

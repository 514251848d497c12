// The envelope every record travels in through the flow engine: the record,
// where it came from, its acknowledgement and the steps it has taken.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ack.hpp"
#include "core/instant.hpp"
#include "flow/records/shared_value.hpp"
#include "flow/store/trace_entry.hpp"

namespace kelm::pipeline {
class PipelineExecutor;
}

namespace kelm::pipeline::records {

using store::TraceEntry;

// The kind of the node that parks records for approval; a resumed record
// goes back only to a node of this kind.
inline constexpr std::string_view kApproveNodeKind = "approve";

// The approval a decided record is resumed for. Only the engine's resubmit
// door can give a frame one, so no record a source delivers can pose as a
// resumed approval, whatever keys it carries.
class ApprovalResume {
public:
    ApprovalResume() = default;
    std::optional<std::int64_t> id() const { return id_; }

private:
    friend class kelm::pipeline::PipelineExecutor;
    explicit ApprovalResume(std::int64_t id) : id_(id) {}
    std::optional<std::int64_t> id_;
};

struct Frame {
    // Settled with the record's verdict once every branch of it has ended. A
    // frame dropped while it still holds one settles it as retry, so a record
    // lost inside the engine is redelivered by sources that can.
    std::optional<core::Ack> ack;
    // The dead letter this frame replays.
    std::optional<std::int64_t> replay_of;
    std::string source;
    std::string machine_id;
    // Steps taken; nodes append only while `traced` (else the last that did
    // not end "ok", which the engine reads).
    std::vector<TraceEntry> trace;
    SharedValue value;
    // 0 until queued; then the number of its invocation.
    std::uint64_t invocation_id = 0;
    // The record as the source delivered it, kept for the dead-letter queue.
    std::optional<SharedValue> origin;
    // When the record was received (UTC).
    core::Instant ts;
    bool traced = true;
    // Set by the engine's resubmit door only.
    ApprovalResume approval_resume;

    // A frame received now: traced, not numbered, no acknowledgement.
    static Frame make(nlohmann::json value, std::string source, std::string machine_id);

    // Fan-out: every field, the acknowledgement as one more pending part of
    // the same record; the value is shared until either side changes it.
    Frame clone() const;
};

// A record built from an arbitrary JSON document is always an object: an
// object as it is, anything else wrapped as {"value": ...}.
nlohmann::json record_object(nlohmann::json value);

}  // namespace kelm::pipeline::records

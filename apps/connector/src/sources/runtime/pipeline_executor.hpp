// What the runtime needs of the flow engine: a door for records polled from
// adapters and injected through the sources API. The engine implements it
// and start-up places it in the connector's executor slot.
#pragma once

#include <chrono>
#include <optional>

#include "core/ack.hpp"
#include "core/error.hpp"
#include "core/machine_record.hpp"

namespace kelm::connector {

class PipelineExecutor {
public:
    virtual ~PipelineExecutor() = default;
    // Routes and queues one record; may hold the caller while the flow is
    // full (the back-pressure a polled device gets), with `lane_wait` no
    // longer than that for a full lane (the record is dropped then). The
    // outcome travels through `ack`, when the source gave one; the answer
    // fails, saying why, when the record did not enter the flow.
    virtual Result<void> dispatch_connector_record(
        core::CanonicalMachineData record, std::optional<core::Ack> ack,
        std::optional<std::chrono::milliseconds> lane_wait = std::nullopt) = 0;
};

}  // namespace kelm::connector

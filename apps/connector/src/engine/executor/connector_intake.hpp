// Machine records polled from adapters or injected through the sources API
// enter the engine here. The caller's poll thread is held while a sink the
// record can reach stays full or its lane is full: that is the back-pressure
// a polled device gets.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "core/ack.hpp"
#include "core/error.hpp"
#include "core/machine_record.hpp"

namespace kelm::pipeline {
class PipelineExecutor;
}

namespace kelm::pipeline::executor {

// Whether a sink that a record of this source and machine can reach (the
// catch-all route included) refuses new records now.
using SinkFullCheck = std::function<bool(std::string_view source, std::string_view machine_id)>;

// How long a record that cannot be redelivered waits for a full sink, and
// how often the sinks are looked at again meanwhile.
struct IntakeWaits {
    std::chrono::milliseconds hold{10000};
    std::chrono::milliseconds recheck{250};
};

// Routes and queues one record; the outcome travels through `ack`. With
// `lane_wait`, a full lane is waited for no longer than that. Fails, saying
// why, when the record did not enter the flow (dropped, or sent back through
// `ack`): a caller without an acknowledgement learns of the loss only so.
Result<void> dispatch_connector_record(PipelineExecutor& engine, core::CanonicalMachineData record,
                                       std::optional<core::Ack> ack,
                                       std::optional<std::chrono::milliseconds> lane_wait = std::nullopt);

}  // namespace kelm::pipeline::executor

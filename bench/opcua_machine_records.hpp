// The machine records of the OPC UA server benchmarks: one machine's record
// of 20 fields (state, quality, source, timestamp, spindle speed and load,
// three axes, eleven metadata values), its values changing from one round
// to the next.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/machine_record.hpp"

namespace kelm::bench {

inline constexpr int kOpcuaMachineFields = 20;

inline core::CanonicalMachineData opcua_machine_record(int machine, int round) {
    core::CanonicalMachineData r;
    r.machine.id = "press-" + std::to_string(machine);
    r.machine.name = "Press " + std::to_string(machine);
    r.source = "bench";
    r.status.state = core::RunState::running;
    r.timestamp = core::Instant::from_unix_millis(1'700'000'000'000 + round * 1000 + machine);
    r.spindle = core::TelemetrySpindle{40.0 + round, 8000.0 + machine + round};
    for (const char* axis : {"X", "Y", "Z"}) r.axes.push_back({axis, 0.125 * (machine + round), "mm"});
    for (int k = 0; k < 11; ++k) {
        const std::string key = "m" + std::to_string(k);
        if (k % 3 == 0) {
            r.metadata[key] = 21.5 + round + k;
        } else if (k % 3 == 1) {
            r.metadata[key] = static_cast<std::int64_t>(machine * 100 + round + k);
        } else {
            r.metadata[key] = "batch-" + std::to_string(round);
        }
    }
    return r;
}

}  // namespace kelm::bench

// Record texts of the push benchmarks: compact records as the push sink
// stores them, each with its own machine, time and reading.
#pragma once

#include <string>
#include <vector>

#include "core/machine_record.hpp"

namespace kelm::bench {

inline std::vector<std::string> record_texts(int count) {
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) {
        kelm::core::CanonicalMachineData r;
        r.machine.id = "press-" + std::to_string(i % 8);
        r.source = "bench";
        r.status.state = kelm::core::RunState::running;
        r.timestamp = kelm::core::Instant::from_unix_millis(1'700'000'000'000 + i);
        r.axes.push_back({"X", 1.5 * i, "mm"});
        texts.push_back(kelm::core::encode_record_json(r).value());
    }
    return texts;
}

}  // namespace kelm::bench

// The log hook of the SIEM logs stream: an spdlog sink beside the console's
// that turns each log event at or above the SIEM log level into an event.
// The export's own target is left out, so its warnings never feed it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "siem/siem_event.hpp"

namespace spdlog::sinks {
class sink;
}

namespace kelm::siem {

struct SiemLogHook {
    std::function<void(SiemEvent)> emit;
    std::function<std::uint8_t()> threshold;
};

// Feeds `emit_siem_event` under the process's threshold unless told
// otherwise.
std::shared_ptr<spdlog::sinks::sink> make_siem_log_sink(SiemLogHook hook = {});

}  // namespace kelm::siem

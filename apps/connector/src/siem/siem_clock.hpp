// The time the SIEM worker and the export's stop go by: the monotonic clock
// for deadlines and back-off, the wall clock for `last_ok_at`. Tests hand in
// a clock of their own so deadlines and back-off pass without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "siem/siem_queue.hpp"

namespace kelm::siem {

class SiemClock {
public:
    using Instant = std::chrono::steady_clock::time_point;
    virtual ~SiemClock() = default;
    virtual Instant now() = 0;
    virtual std::int64_t unix_millis() = 0;
    virtual void sleep_for(std::chrono::milliseconds delay) = 0;
    // Returns once `bell` differs from `seen`, or at `deadline` (none: no limit).
    virtual void wait(SiemDoorbell& bell, std::uint32_t seen, std::optional<Instant> deadline) = 0;
};

// The process's clocks; one instance shared by every worker.
SiemClock& system_siem_clock();

}  // namespace kelm::siem

// The engine's own counters, shared by every lane and door and updated
// without a lock, and the process-wide count of records the engine lost.
#pragma once

#include <atomic>
#include <cstdint>

namespace kelm::pipeline::executor {

struct ExecutorStats {
    // Connector records that found a reachable sink full.
    std::atomic<std::uint64_t> backpressured{0};
    // Connector records dropped after waiting for a full sink.
    std::atomic<std::uint64_t> backpressure_lost{0};
    // Frames accepted onto a lane.
    std::atomic<std::uint64_t> enqueued{0};
    // Jobs a lane took and finished, whatever became of them.
    std::atomic<std::uint64_t> completed{0};
    // Accepted and not yet finished: raised before the send, lowered when
    // the send fails or the job ends.
    std::atomic<std::uint64_t> queue_depth{0};
    // Records no pipeline served.
    std::atomic<std::uint64_t> unrouted{0};
    // Frames refused because the engine or their lane was closed.
    std::atomic<std::uint64_t> rejected_closed{0};
    // Jobs whose run threw.
    std::atomic<std::uint64_t> panics{0};
};

// Frames the engine lost since the process started; every loss counted in
// the statistics also counts here.
std::atomic<std::uint64_t>& engine_drops();

}  // namespace kelm::pipeline::executor

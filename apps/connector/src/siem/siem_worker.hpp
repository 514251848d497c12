// One sink's worker: the only consumer of its queue and the only user of
// its sink. It gathers events into batches bounded by count, estimated size
// and time, delivers them with a doubling back-off, keeps the counters, and
// at shutdown sends what is queued.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "siem/siem_clock.hpp"
#include "siem/siem_export.hpp"
#include "siem/siem_sink.hpp"

namespace kelm::siem {

struct SiemWorkerInputs {
    std::string label;
    std::unique_ptr<SiemSink> sink;
    std::shared_ptr<SiemQueue> queue;
    std::shared_ptr<SiemSinkStats> stats;
    BatchConfig batch;
    RetryConfig retry;
    SiemStopFlag stop;
    SiemClock* clock = nullptr;  // none: the system clock
};

// Returns when the queue is closed and empty, or after the shutdown drain;
// closes the queue on the way out so producers count the worker as gone.
void run_siem_worker(SiemWorkerInputs inputs);

// 256 plus the message's bytes: what a batch's size limit counts.
std::uint64_t event_size_estimate(const SiemEvent& event);

// Delivers one batch with bounded attempts; never fails.
void send_with_retry(SiemSink& sink, std::span<const SiemEventPtr> batch, const std::string& label,
                     SiemSinkStats& stats, const RetryConfig& retry, SiemClock& clock);
// send_with_retry on consecutive slices closed as a collected batch closes:
// at `max_events` (>= 1), or at the event that brings the size estimate to
// `max_bytes`.
void send_in_chunks(SiemSink& sink, std::span<const SiemEventPtr> events, std::size_t max_events,
                    std::uint64_t max_bytes, const std::string& label, SiemSinkStats& stats, const RetryConfig& retry,
                    SiemClock& clock);
// Moves every waiting event, in queue order, to the end of `pending`; on a
// closed queue it also waits for the events whose places producers took
// before the close.
void drain_siem_queue(SiemQueue& queue, std::vector<SiemEventPtr>& pending);

}  // namespace kelm::siem

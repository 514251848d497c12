/*
 * Updates the counters and latency figures of the executor, and turns a failure into a warning
 * alert. The position of a latency kind in kLatencyKinds selects its bucket. Updates are relaxed
 * atomics: concurrent callers lose no increment, but a reader may see one counter moved and its
 * companion not yet.
 */
#include "pipeline/executor/invocation_stats.hpp"

#include <fmt/format.h>

#include "core/alert.hpp"

namespace kelm::pipeline::executor {

std::optional<std::size_t> latency_kind_index(std::string_view kind) {
    for (std::size_t i = 0; i < kLatencyKinds.size(); ++i)
        if (kLatencyKinds[i] == kind) return i;
    return std::nullopt;
}

// One loss moves two counters, the caller's specific one and the total in `drops`, so `counter`
// must not be `drops` itself.
void InvocationStats::count_loss(std::atomic<std::uint64_t>& counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
    drops.fetch_add(1, std::memory_order_relaxed);
}

void InvocationStats::note_latency(std::string_view kind, std::uint64_t micros) {
    auto index = latency_kind_index(kind);
    // An unknown kind is ignored, leaving all buckets untouched.
    if (!index) return;
    auto& bucket = latency[*index];
    bucket.count.fetch_add(1, std::memory_order_relaxed);
    bucket.total_us.fetch_add(micros, std::memory_order_relaxed);
    auto seen = bucket.max_us.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`. With a maximum of 50 and `micros` 80, another thread
    // storing 90 first ends the loop and 90 stays.
    while (micros > seen && !bucket.max_us.compare_exchange_weak(seen, micros, std::memory_order_relaxed)) {
    }
}

void report_pipeline_failure(const PipelineFailure& failure) {
    auto alert = core::Alert::make("warning", "pipeline_failure",
                                   fmt::format("Flow '{}' failed at node '{}'", failure.flow_key, failure.node_id),
                                   fmt::format("{} (invocation {})", failure.message, failure.invocation_id));
    alert.details = {{"stage", std::string(failure.stage)},
                     {"flow", std::string(failure.flow_key)},
                     {"node", std::string(failure.node_id)},
                     {"kind", std::string(failure.kind)},
                     {"source", std::string(failure.source)},
                     {"machine_id", std::string(failure.machine_id)},
                     {"invocation", std::to_string(failure.invocation_id)}};
    alert.error = std::string(failure.message);
    core::emit_alert(std::move(alert));
}

}  // namespace kelm::pipeline::executor

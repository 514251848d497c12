/*
 * Turns loss and step-time reports from concurrent lanes into relaxed atomic counts, so a reader
 * may see a count and its total from different moments.
 */
#include "engine/executor/invocation_stats.hpp"

#include <fmt/format.h>

#include "core/alert.hpp"

namespace kelm::pipeline::executor {

std::optional<std::size_t> latency_kind_index(std::string_view kind) {
    for (std::size_t i = 0; i < kLatencyKinds.size(); ++i)
        if (kLatencyKinds[i] == kind) return i;
    return std::nullopt;
}

void InvocationStats::count_loss(std::atomic<std::uint64_t>& counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
    drops.fetch_add(1, std::memory_order_relaxed);
}

void InvocationStats::note_latency(std::string_view kind, std::uint64_t micros) {
    auto index = latency_kind_index(kind);
    if (!index) return;
    auto& bucket = latency[*index];
    bucket.count.fetch_add(1, std::memory_order_relaxed);
    bucket.total_us.fetch_add(micros, std::memory_order_relaxed);
    auto seen = bucket.max_us.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`: with 40 stored and 70 offered, another lane storing 90
    // first ends the loop and keeps 90.
    while (micros > seen && !bucket.max_us.compare_exchange_weak(seen, micros, std::memory_order_relaxed)) {
    }
}

}  // namespace kelm::pipeline::executor

// The process-wide health counters that polls, pushes, the queue and the
// health reporter add to, and the instant uptime is counted from. Created on
// first use, never reset while the process runs.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

namespace kelm::core {

// In the order the health report writes them.
enum class HealthCounter : std::uint8_t {
    records_total,
    poll_errors_total,
    push_ok_total,
    push_error_total,
    push_dropped_total,
    push_dead_total,
    queue_gaps_total,
    preprocess_suppressed_total,
    health_reports_sent_total,
    health_report_errors_total,
    bad_quality_total,
};
inline constexpr std::size_t kHealthCounterCount = 11;

// The counter's name as the report's "counters" object writes it.
std::string_view health_counter_name(HealthCounter counter);

class HealthCounters {
public:
    using Clock = std::chrono::steady_clock;

    // Lock-free: one atomic addition.
    void add(HealthCounter counter, std::uint64_t amount = 1) {
        values_[static_cast<std::size_t>(counter)].fetch_add(amount, std::memory_order_relaxed);
    }
    std::uint64_t get(HealthCounter counter) const {
        return values_[static_cast<std::size_t>(counter)].load(std::memory_order_relaxed);
    }

    // Fixes `started` at the current monotonic reading the first time; later
    // calls change nothing. Concurrent first callers wait for the one that
    // sets it.
    void prime();
    std::optional<Clock::time_point> started() const;
    // Whole seconds from `started` to `now`; 0 while `started` is unset.
    std::uint64_t uptime_secs(Clock::time_point now) const;

private:
    std::array<std::atomic<std::uint64_t>, kHealthCounterCount> values_{};
    std::once_flag started_once_;
    std::atomic<bool> has_started_{false};
    Clock::time_point started_{};
};

// The process-wide counters, created on the first call (all 0, `started`
// unset). Later calls cost one acquire read.
HealthCounters& health_counters();

// Start-up calls this just before it starts the health reporter; the
// reporter and the served health report do the same before their work.
void prime_health_counters();

}  // namespace kelm::core

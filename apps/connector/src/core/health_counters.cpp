/*
 * Names the counters for the report and keeps the instant that uptime is measured from, in one
 * process-wide object. Priming stores the instant and then raises a flag; readers test the flag
 * before they touch the instant.
 */
#include "core/health_counters.hpp"

namespace kelm::core {

std::string_view health_counter_name(HealthCounter counter) {
    static constexpr std::array<std::string_view, kHealthCounterCount> kNames = {
        "records_total",
        "poll_errors_total",
        "push_ok_total",
        "push_error_total",
        "push_dropped_total",
        "push_dead_total",
        "queue_gaps_total",
        "preprocess_suppressed_total",
        "health_reports_sent_total",
        "health_report_errors_total",
        "bad_quality_total",
    };
    // Indexed by the enumerator's value, so the table must keep the enum's order; a name left out
    // would compile and read as empty text.
    return kNames[static_cast<std::size_t>(counter)];
}

void HealthCounters::prime() {
    std::call_once(started_once_, [this] {
        started_ = Clock::now();
        // Set after `started_` and with release, so a thread that sees the flag also sees the
        // instant.
        has_started_.store(true, std::memory_order_release);
    });
}

std::optional<HealthCounters::Clock::time_point> HealthCounters::started() const {
    if (!has_started_.load(std::memory_order_acquire)) return std::nullopt;
    return started_;
}

std::uint64_t HealthCounters::uptime_secs(Clock::time_point now) const {
    const auto from = started();
    // Without this check a `now` before the start would turn a negative count into a huge unsigned
    // one.
    if (!from || now <= *from) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - *from).count());
}

HealthCounters& health_counters() {
    // Never destroyed: counting tasks may still run while the process exits.
    static HealthCounters* const counters = new HealthCounters();
    return *counters;
}

void prime_health_counters() {
    health_counters().prime();
}

}  // namespace kelm::core

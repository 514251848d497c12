// Fill watch of one bounded queue (the push queue, a database sink's
// backlog): the level ok/high/full from each fill report, and the alerts a
// change of level raises.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kelm::sinks {

enum class CapacityLevel : std::uint8_t { ok, high, full };

std::string_view capacity_level_as_str(CapacityLevel level);

struct FillReport {
    std::string unit;  // "bytes", "rows"
    std::uint64_t used = 0;
    std::uint64_t quota = 0;
    // Records evicted or refused since the previous report.
    std::uint64_t lost_or_refused = 0;
    // Whether the queue makes producers wait when full instead of evicting.
    bool blocking = false;
};

struct QueueAlert {
    std::string kind;      // queue_high, queue_full, queue_recovered
    std::string severity;  // "warning" or "critical"
    std::string title;
    std::string message;
    std::string sink;    // the queue's name
    double value = 0.0;  // fill percentage
};

// Hands a queue alert to the process-wide alert door.
void emit_queue_alert(const QueueAlert& alert);

class QueueCapacity {
public:
    // A full queue is announced again after this long while it stays full.
    static constexpr std::int64_t kFullRepeatMs = 600'000;

    using AlertFn = std::function<void(const QueueAlert&)>;
    QueueCapacity(std::string name, AlertFn alert);

    // Never fails; raises at most one alert.
    void update(const FillReport& report, std::int64_t now_ms);
    CapacityLevel level() const;
    std::optional<double> fill_pct() const;

private:
    std::string name_;
    AlertFn alert_;
    mutable std::mutex mu_;
    CapacityLevel level_ = CapacityLevel::ok;
    std::optional<double> fill_pct_;
    std::int64_t last_full_alert_ms_ = 0;
    // From a full alert until the level is ok again: a queue that falls to
    // high and fills again (one that evicts at its quota does on every other
    // report) is still the same full queue.
    bool full_announced_ = false;
};

}  // namespace kelm::sinks

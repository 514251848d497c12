// Level computation and alert wording of the queue fill watch.
#include "flow/sinks/queue_capacity.hpp"

#include <fmt/format.h>

#include "core/alert.hpp"

namespace kelm::sinks {

std::string_view capacity_level_as_str(CapacityLevel level) {
    switch (level) {
        case CapacityLevel::ok: return "ok";
        case CapacityLevel::high: return "high";
        case CapacityLevel::full: return "full";
    }
    // Only a value outside the enumerators gets here. The switch has no default, so a new level
    // needs its own case or it reads as "ok".
    return "ok";
}

QueueCapacity::QueueCapacity(std::string name, AlertFn alert) : name_(std::move(name)), alert_(std::move(alert)) {}

namespace {

// The kind picks severity and wording. Any kind other than queue_full and queue_high lands in the
// recovered branch, so a new kind needs a branch of its own.
QueueAlert make_alert(std::string_view kind, const std::string& name, const FillReport& r, double pct) {
    QueueAlert a;
    a.kind = std::string(kind);
    a.sink = name;
    a.value = pct;
    const std::string fill = fmt::format("{} of {} {} ({:.1f}%)", r.used, r.quota, r.unit, pct);
    if (kind == "queue_full") {
        a.severity = "critical";
        a.title = fmt::format("Queue '{}' is full", name);
        a.message = r.blocking
                        ? fmt::format("Queue '{}' is full ({}); new records are refused until it drains", name, fill)
                        : fmt::format("Queue '{}' is full ({}); the oldest records are being dropped ({} so far)", name,
                                      fill, r.lost_or_refused);
    } else if (kind == "queue_high") {
        a.severity = "warning";
        a.title = fmt::format("Queue '{}' is filling up", name);
        a.message = r.blocking
                        ? fmt::format("Queue '{}' is at {}; when full, new records will be refused", name, fill)
                        : fmt::format("Queue '{}' is at {}; when full, the oldest records will be dropped", name, fill);
    } else {
        a.severity = "warning";
        a.title = fmt::format("Queue '{}' recovered", name);
        a.message = fmt::format("Queue '{}' is back to normal ({})", name, fill);
    }
    return a;
}

}  // namespace

void QueueCapacity::update(const FillReport& report, std::int64_t now_ms) {
    // A quota of 0 means no bound: the percentage is 0.0 instead of a division by zero, and the
    // level below stays ok. The value isn't capped, so 120 used of 100 gives 120.0.
    const double pct =
        report.quota == 0 ? 0.0 : static_cast<double>(report.used) * 100.0 / static_cast<double>(report.quota);
    CapacityLevel next = CapacityLevel::ok;
    if (report.quota != 0) {
        // A loss counts as full whatever the fill: 10 of 100 with 3 lost is full, since an
        // evicting queue can be below its quota again when it reports.
        if (pct >= 100.0 || report.lost_or_refused > 0)
            next = CapacityLevel::full;
        else if (pct >= 80.0)
            next = CapacityLevel::high;
    }
    std::optional<QueueAlert> alert;
    {
        // Comparing with the previous level and storing the new one happen under one lock, so
        // concurrent reports can't both announce the same change.
        std::lock_guard lock(mu_);
        fill_pct_ = report.quota == 0 ? std::nullopt : std::optional<double>(pct);
        const CapacityLevel prev = level_;
        level_ = next;
        if (next == CapacityLevel::full) {
            // The flag lets the first full alert out even when now_ms is smaller than the repeat
            // time. After an alert at 4 ms, a report at 600,003 is silent and one at 600,004
            // alerts again.
            if (!full_announced_ || now_ms - last_full_alert_ms_ >= kFullRepeatMs) {
                last_full_alert_ms_ = now_ms;
                full_announced_ = true;
                alert = make_alert("queue_full", name_, report, pct);
            }
        } else if (next != prev) {
            if (next == CapacityLevel::ok) full_announced_ = false;
            // Falling from full to high is still a queue under pressure:
            // no alert until it is ok again.
            if (next == CapacityLevel::high && prev == CapacityLevel::ok)
                alert = make_alert("queue_high", name_, report, pct);
            else if (next == CapacityLevel::ok)
                alert = make_alert("queue_recovered", name_, report, pct);
        }
    }
    // Called after the lock is released, so the callback may read level() or fill_pct() without
    // deadlocking on mu_. An empty callback is skipped, with the state already updated.
    if (alert && alert_) alert_(*alert);
}

void emit_queue_alert(const QueueAlert& alert) {
    auto out = core::Alert::make(alert.severity, alert.kind, alert.title, alert.message);
    out.sink = alert.sink;
    out.value = alert.value;
    core::emit_alert(std::move(out));
}

CapacityLevel QueueCapacity::level() const {
    std::lock_guard lock(mu_);
    return level_;
}

// Empty before the first report and after one without a quota, which tells an unbounded queue from
// an empty one at 0.0.
std::optional<double> QueueCapacity::fill_pct() const {
    std::lock_guard lock(mu_);
    return fill_pct_;
}

}  // namespace kelm::sinks

/*
 * Builds alerts, renders them as text and routes each to the one process-wide sink, or to the log
 * while none is installed. Both doors copy the sink pointer under a shared lock and call the sink
 * after releasing it, so a slow sink does not hold up its own replacement.
 */
#include "core/alert.hpp"

#include <mutex>
#include <shared_mutex>

#include <spdlog/spdlog.h>

#include "core/module_logger.hpp"

namespace kelm::core {

namespace {

struct AlertSinkSlot {
    std::shared_mutex mutex;
    std::shared_ptr<AlertSink> sink;
};

AlertSinkSlot& alert_sink_slot() {
    static AlertSinkSlot slot;
    return slot;
}

}  // namespace

Alert Alert::make(std::string severity, std::string kind, std::string title, std::string message) {
    Alert alert;
    alert.severity = std::move(severity);
    alert.kind = std::move(kind);
    alert.title = std::move(title);
    alert.message = std::move(message);
    alert.time = Instant::now();
    return alert;
}

std::string Alert::to_text() const {
    std::string out = title + "\n\n" + message;
    if (!details.empty()) {
        // This line feed and the one that opens the first entry together make the blank line
        // before the details.
        out += '\n';
        for (const auto& [key, value] : details) out += "\n" + key + ": " + value;
    }
    return out + "\n\ntime: " + format_rfc3339_seconds(time);
}

void install_alert_sink(std::shared_ptr<AlertSink> sink) {
    auto& slot = alert_sink_slot();
    std::unique_lock lock(slot.mutex);
    // The parameter now owns the previous sink, whose destructor may then use the slot without
    // deadlock.
    slot.sink.swap(sink);
    // The previous sink is let go outside the lock.
    lock.unlock();
}

namespace {

std::shared_ptr<AlertSink> installed_alert_sink() {
    auto& slot = alert_sink_slot();
    std::shared_lock lock(slot.mutex);
    // The returned copy keeps the sink alive through the caller's call, even if it is replaced
    // meanwhile.
    return slot.sink;
}

void log_alert(const Alert& alert) {
    module_logger("kelm_loom::alerts")
        ->warn("alert {} ({}): {}: {}", alert.kind, alert.severity, alert.title, alert.message);
}

}  // namespace

void emit_alert(Alert alert) {
    if (auto sink = installed_alert_sink()) return sink->take(std::move(alert));
    log_alert(alert);
}

void send_alert_detached(Alert alert) {
    if (auto sink = installed_alert_sink()) return sink->send(std::move(alert));
    log_alert(alert);
}

}  // namespace kelm::core

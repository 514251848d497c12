// Operator alerts: the record any part of the service builds when operators
// must learn of something (records being lost, a failing node, a full
// queue), and the one door it is handed through. The alert service installs
// itself behind that door; until one is installed, alerts are only logged.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/instant.hpp"

namespace kelm::core {

struct Alert {
    // "critical" or "warning"; only "critical" is treated specially.
    std::string severity;
    // snake_case ("record_loss", "pipeline_failure", ...).
    std::string kind;
    std::string title;
    std::string message;
    // Extra facts, listed in insertion order everywhere.
    std::vector<std::pair<std::string, std::string>> details;
    // The component the alert is about.
    std::optional<std::string> sink;
    std::optional<std::string> error;
    // A measured quantity (a count, a fill percentage).
    double value = 0.0;
    Instant time;

    // Stamped with the current time; no details, sink or error, value 0.
    static Alert make(std::string severity, std::string kind, std::string title, std::string message);

    // Title, a blank line, the message; a blank line and "key: value" lines
    // when there are details; a blank line and "time: " with the time in
    // whole seconds. No final line feed.
    std::string to_text() const;
};

// Where raised alerts go.
class AlertSink {
public:
    virtual ~AlertSink() = default;
    // Takes the alert over; must not block on delivery.
    virtual void take(Alert alert) = 0;
};

// Replaces the process-wide sink; null goes back to logging only.
void install_alert_sink(std::shared_ptr<AlertSink> sink);

// Hands the alert to the installed sink, or logs it at warning level
// (target "kelm_loom::alerts") while none is installed. Never fails.
void emit_alert(Alert alert);

}  // namespace kelm::core

// Operator alerts: the record any part of the service builds when operators
// must learn of something (records being lost, a failing node, a full
// queue), and the two doors it is handed through. The alert service installs
// itself behind them; until one is installed, alerts are only logged.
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

// Where alerts go. Raised alerts (`take`) are also logged and exported;
// direct sends (`send`) only reach the channels.
class AlertSink {
public:
    virtual ~AlertSink() = default;
    // Takes the alert over; must not block on delivery.
    virtual void take(Alert alert) = 0;
    // Same contract; a sink without channels of its own takes it as raised.
    virtual void send(Alert alert) { take(std::move(alert)); }
};

// Replaces the process-wide sink; null goes back to logging only.
void install_alert_sink(std::shared_ptr<AlertSink> sink);

// Hands the alert to the installed sink, or logs it at warning level
// (target "kelm_loom::alerts") while none is installed. Never fails.
void emit_alert(Alert alert);

// The direct road for code that cannot reach the alert service (flow
// nodes): the channels only, detached, the outcome unseen. Logged like
// `emit_alert` while no sink is installed.
void send_alert_detached(Alert alert);

}  // namespace kelm::core

// The two roads to the alert channels. Raised alerts (`core::emit_alert`,
// failure and SLA alerts) each run one alert task: a SIEM event when a SIEM
// sink takes alerts, an alert-log row, then delivery. Direct sends
// (`send_alert`) only deliver, and give the caller the channels' results.
#pragma once

#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "alerts/alerts_registry.hpp"
#include "core/alert.hpp"
#include "insight/alert_record.hpp"
#include "siem/siem_event.hpp"

namespace kelm::alerts {

// Delivers `alerts` to every channel of the installed Alerter, each failed
// channel logged "alert delivery failed on {channel}: {detail}"; the
// results in channel order. Without an installed Alerter: empty, nothing
// logged. Never throws.
boost::asio::awaitable<std::vector<insight::ChannelResult>> send_alert(std::vector<core::Alert> alerts);
boost::asio::awaitable<std::vector<insight::ChannelResult>> send_alert(AlertsRegistry& registry,
                                                                       std::vector<core::Alert> alerts);
// The same delivery and log lines for a caller already on a pool thread
// (the case digest); blocks on the channels' HTTP and SMTP calls.
std::vector<insight::ChannelResult> deliver_alerts_blocking(AlertsRegistry& registry, std::vector<core::Alert> alerts);

// SIEM event, alert log (awaited on the pool for blocking work), delivery.
boost::asio::awaitable<void> run_alert_task(AlertsRegistry& registry, core::Alert alert);
// Starts `run_alert_task` detached on the registry's runtime, which must be set.
void start_alert_task(AlertsRegistry& registry, core::Alert alert);

// The alert's event on the alerts stream: severity 2 for "critical", else
// 4; message, title and error masked.
siem::SiemEvent siem_alert_event(const core::Alert& alert);

// Behind `core::emit_alert` and `core::send_alert_detached`.
class RegistryAlertSink final : public core::AlertSink {
public:
    explicit RegistryAlertSink(AlertsRegistry& registry) : registry_(registry) {}
    // Dropped without an Alerter with a destination; else dispatched.
    void take(core::Alert alert) override;
    // `send_alert` detached, its results unseen.
    void send(core::Alert alert) override;

private:
    AlertsRegistry& registry_;
};

// Start-up's one reading of `telemetry.alerts`: the runtime set, the
// Alerter installed with its line "alerts: channels [...], pipeline
// failures on|off (window Ns)", the sink behind the core doors and the
// engine's failure reporter.
void start_alerts(const std::optional<Alerter>& config, AlertRuntime runtime,
                  AlertsRegistry& registry = alerts_registry());
// Back to logging only and no failure reports: before the runtime stops.
void stop_alerts();

}  // namespace kelm::alerts

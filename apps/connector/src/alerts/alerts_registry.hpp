// The process's alert state: the alert settings installed once at start-up
// (`Alerter`), the runtime raised alerts are delivered on, the node index
// failure alerts name their flow and node from, and the failure-rate state
// of pipeline-failure alerts. Created on first use, never dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "alerts/failure_alerts.hpp"
#include "core/alert.hpp"
#include "core/blocking_pool.hpp"
#include "insight/alert_delivery.hpp"
#include "telemetry/telemetry_settings.hpp"

namespace kelm::alerts {

using Alerter = telemetry::AlertConfig;

// Where raised alerts run: delivery tasks on `runtime`, the alert log on
// `blocking`, and the channels' HTTP and SMTP calls on `peers`, so that a
// channel that is slow to answer holds none of the threads SQLite work
// shares. Without `peers` (none given, or ended at shutdown) the channels
// are called on `blocking` too.
struct AlertRuntime {
    boost::asio::any_io_executor runtime;
    boost::asio::any_io_executor blocking;
    insight::AlertHosts hosts;
    std::weak_ptr<core::BlockingPool> peers;
};

// "webhook" (when `webhook_url` is set), "telegram", "email", "teams",
// "whatsapp", each when configured, in that order.
std::vector<std::string_view> configured_alert_channels(const Alerter& config);

class AlertsRegistry {
public:
    AlertsRegistry();
    AlertsRegistry(const AlertsRegistry&) = delete;
    AlertsRegistry& operator=(const AlertsRegistry&) = delete;

    // Both set once; a later call changes nothing and returns false.
    bool install_alerter(Alerter config);
    bool set_runtime(AlertRuntime runtime);

    // Null until installed.
    std::shared_ptr<const Alerter> installed_alerter() const;
    const AlertRuntime* runtime() const;
    // The installed Alerter; else the default one (no channel, window 300 s,
    // failures on) while a SIEM sink takes alerts or the insight store is
    // open; else null.
    std::shared_ptr<const Alerter> alerts_handle() const;
    bool has_alert_destination(const Alerter& config) const;

    void replace_node_index(NodeIndex index);
    std::optional<NodeInfo> flow_info_for_node(std::string_view node_id) const;

    FailureAlerts& failures() { return failures_; }

    // Hands a raised alert to its delivery task; without a runtime it is
    // logged "alert not sent (no async runtime): {title}" and dropped.
    void dispatch_alert(core::Alert alert);

    // What the registry reads of the rest of the process; tests replace them.
    std::function<bool()> siem_alerts_on;
    std::function<bool()> insight_store_open;
    std::function<std::int64_t()> now_ms;
    // Null: `dispatch_alert` starts `run_alert_task` on the runtime.
    std::function<void(core::Alert)> dispatch_override;

private:
    mutable std::mutex install_mutex_;
    std::shared_ptr<const Alerter> alerter_;
    std::atomic<const std::shared_ptr<const Alerter>*> alerter_set_{nullptr};
    std::optional<AlertRuntime> runtime_;
    std::atomic<const AlertRuntime*> runtime_set_{nullptr};
    std::shared_ptr<const Alerter> default_alerter_;

    mutable std::shared_mutex index_mutex_;
    NodeIndex index_;

    FailureAlerts failures_;
};

AlertsRegistry& alerts_registry();

// Milliseconds since the Unix epoch, 0 before 1970.
std::int64_t wall_clock_ms();

}  // namespace kelm::alerts

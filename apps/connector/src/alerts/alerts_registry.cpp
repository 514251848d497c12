/*
 * Keeps what the alert roads look up: the Alerter, the runtime and the node index. The Alerter and
 * the runtime are set once, under a mutex, and published through atomic pointers, so readers take
 * no lock; the index can be replaced and has a reader-writer lock. A raised alert asks here for an
 * Alerter and a destination, then comes back through dispatch_alert to have its task started.
 */
#include "alerts/alerts_registry.hpp"

#include <chrono>

#include "alerts/alert_dispatch.hpp"
#include "core/module_logger.hpp"
#include "insight/store/installed_store.hpp"
#include "siem/siem_export.hpp"

namespace kelm::alerts {

// The order here is the order of the names in the start-up line.
std::vector<std::string_view> configured_alert_channels(const Alerter& config) {
    std::vector<std::string_view> out;
    if (config.webhook_url) out.push_back("webhook");
    if (config.telegram) out.push_back("telegram");
    if (config.email) out.push_back("email");
    if (config.teams) out.push_back("teams");
    if (config.whatsapp) out.push_back("whatsapp");
    return out;
}

std::int64_t wall_clock_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A clock set before 1970 gives 0 and not a negative time.
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// The two checks are functions asked at each use, so a store installed later counts from then on.
AlertsRegistry::AlertsRegistry()
    : siem_alerts_on([] { return siem::siem_alerts_on(); }),
      insight_store_open([] { return insight::installed_insight_store() != nullptr; }),
      now_ms(wall_clock_ms),
      default_alerter_(std::make_shared<const Alerter>()),
      failures_(*this) {}

bool AlertsRegistry::install_alerter(Alerter config) {
    std::lock_guard lock(install_mutex_);
    // Relaxed is enough, because the mutex already orders the writers.
    if (alerter_set_.load(std::memory_order_relaxed) != nullptr) return false;
    alerter_ = std::make_shared<const Alerter>(std::move(config));
    // Pairs with the acquire load in installed_alerter: whoever sees the pointer sees the finished
    // Alerter. alerter_ must not be written again after this, as readers copy it without a lock.
    alerter_set_.store(&alerter_, std::memory_order_release);
    return true;
}

bool AlertsRegistry::set_runtime(AlertRuntime runtime) {
    std::lock_guard lock(install_mutex_);
    if (runtime_set_.load(std::memory_order_relaxed) != nullptr) return false;
    runtime_ = std::move(runtime);
    // Points into runtime_, which therefore has to stay unchanged from here on.
    runtime_set_.store(&*runtime_, std::memory_order_release);
    return true;
}

std::shared_ptr<const Alerter> AlertsRegistry::installed_alerter() const {
    const auto* set = alerter_set_.load(std::memory_order_acquire);
    return set != nullptr ? *set : nullptr;
}

const AlertRuntime* AlertsRegistry::runtime() const {
    return runtime_set_.load(std::memory_order_acquire);
}

std::shared_ptr<const Alerter> AlertsRegistry::alerts_handle() const {
    if (auto installed = installed_alerter()) return installed;
    if (siem_alerts_on() || insight_store_open()) return default_alerter_;
    return nullptr;
}

bool AlertsRegistry::has_alert_destination(const Alerter& config) const {
    return !configured_alert_channels(config).empty() || siem_alerts_on() || insight_store_open();
}

void AlertsRegistry::replace_node_index(NodeIndex index) {
    std::unique_lock lock(index_mutex_);
    // The old index is now in the parameter and is freed after the lock is released, so readers
    // don't wait for that.
    index_.swap(index);
    lock.unlock();
}

std::optional<NodeInfo> AlertsRegistry::flow_info_for_node(std::string_view node_id) const {
    std::shared_lock lock(index_mutex_);
    const auto it = index_.find(node_id);
    if (it == index_.end()) return std::nullopt;
    // Returned as a copy, since the index may be replaced once the lock is gone.
    return it->second;
}

void AlertsRegistry::dispatch_alert(core::Alert alert) {
    // When set, it takes the alert in place of the task, with or without a runtime.
    if (dispatch_override) return dispatch_override(std::move(alert));
    if (runtime() == nullptr) {
        core::module_logger("kelm_loom::alerts")->warn("alert not sent (no async runtime): {}", alert.title);
        return;
    }
    start_alert_task(*this, std::move(alert));
}

AlertsRegistry& alerts_registry() {
    // Never deleted, so code still running at exit can go on using it.
    static AlertsRegistry* registry = new AlertsRegistry();
    return *registry;
}

}  // namespace kelm::alerts

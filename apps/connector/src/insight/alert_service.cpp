/*
 * Holds the process's alert configuration and hands each raised alert to a delivery task. take()
 * only spawns a coroutine on the runtime executor; that coroutine passes the blocking delivery to
 * the other executor, then logs the channels that failed. The sink works from the configuration
 * given to its constructor and does not read the process-wide slot.
 */
#include "insight/alert_service.hpp"

#include <atomic>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/blocking_call.hpp"
#include "core/module_logger.hpp"

namespace kelm::insight {
namespace {

// `set` is null until `config` is filled, then points into it. `config` is not assigned again
// after that, so readers may use the pointer without the mutex.
struct AlertConfigSlot {
    std::mutex mutex;
    std::optional<telemetry::AlertConfig> config;
    std::atomic<const telemetry::AlertConfig*> set{nullptr};
};

AlertConfigSlot& alert_config_slot() {
    static AlertConfigSlot slot;
    return slot;
}

// The parameters are taken by value so that the coroutine frame owns them; a task may outlive the
// sink that started it.
boost::asio::awaitable<void> deliver_task(std::shared_ptr<const telemetry::AlertConfig> config,
                                          std::shared_ptr<const AlertHosts> hosts,
                                          boost::asio::any_io_executor blocking, core::Alert alert) {
    std::vector<core::Alert> alerts{std::move(alert)};
    // The lambda can refer to the frame's variables because the coroutine waits here for the
    // results.
    const auto results = co_await core::call_blocking(
        std::move(blocking), [&config, &hosts, &alerts] { return deliver_alert(*config, alerts, *hosts); });
    for (const auto& r : results)
        if (!r.ok)
            core::module_logger("kelm_loom::alerts")->warn("alert delivery failed on {}: {}", r.channel, r.detail);
}

}  // namespace

std::vector<std::string_view> configured_channels(const telemetry::AlertConfig& config) {
    std::vector<std::string_view> out;
    if (config.webhook_url) out.push_back("webhook");
    if (config.telegram) out.push_back("telegram");
    if (config.email) out.push_back("email");
    if (config.teams) out.push_back("teams");
    if (config.whatsapp) out.push_back("whatsapp");
    return out;
}

bool set_alert_config(telemetry::AlertConfig config) {
    auto& slot = alert_config_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.set.load(std::memory_order_relaxed) != nullptr) return false;
    slot.config = std::move(config);
    // Stored last, with release to pair with the acquire in alert_config(): a reader that sees the
    // pointer also sees the filled configuration.
    slot.set.store(&*slot.config, std::memory_order_release);
    return true;
}

const telemetry::AlertConfig* alert_config() {
    return alert_config_slot().set.load(std::memory_order_acquire);
}

AlertDeliverySink::AlertDeliverySink(telemetry::AlertConfig config, boost::asio::any_io_executor runtime,
                                     boost::asio::any_io_executor blocking, AlertHosts hosts)
    : config_(std::make_shared<const telemetry::AlertConfig>(std::move(config))),
      runtime_(std::move(runtime)),
      blocking_(std::move(blocking)),
      hosts_(std::make_shared<const AlertHosts>(std::move(hosts))) {}

void AlertDeliverySink::take(core::Alert alert) {
    boost::asio::co_spawn(runtime_, deliver_task(config_, hosts_, blocking_, std::move(alert)), boost::asio::detached);
}

}  // namespace kelm::insight

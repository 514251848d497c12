/*
 * Carries alerts from their producers to the channels. A raised alert passes from the sink's take
 * through the registry to run_alert_task, which emits the SIEM event, waits for the alert-log row
 * and then delivers; a direct send skips the first two steps. Both roads end in
 * deliver_alerts_blocking, which runs on a pool thread when a runtime is set and on the caller's
 * own thread when none is. Deliveries whose results nobody reads must first get a place from a
 * count that the whole process shares.
 */
#include "alerts/alert_dispatch.hpp"

#include <atomic>
#include <cmath>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/blocking_call.hpp"
#include "core/module_logger.hpp"
#include "insight/alert_delivery.hpp"
#include "insight/store/alert_log.hpp"
#include "privacy/masking.hpp"
#include "siem/siem_export.hpp"

namespace kelm::alerts {
namespace asio = boost::asio;

namespace {

const std::shared_ptr<spdlog::logger>& alerts_log() {
    static const auto log = core::module_logger("kelm_loom::alerts");
    return log;
}

nlohmann::json siem_alert_data(const core::Alert& alert) {
    nlohmann::json details = nlohmann::json::object();
    // A repeated key keeps its last value: node=a followed by node=b gives {"node": "b"}.
    for (const auto& [key, value] : alert.details) details[key] = value;
    // JSON has no NaN or infinity, so such a value goes out as null. A missing sink is null as
    // well, while a missing error leaves its key out.
    nlohmann::json data = {
        {"kind", alert.kind},
        {"alert_severity", alert.severity},
        {"title", privacy::redact_text(alert.title)},
        {"sink", alert.sink ? nlohmann::json(*alert.sink) : nlohmann::json(nullptr)},
        {"value", std::isfinite(alert.value) ? nlohmann::json(alert.value) : nlohmann::json(nullptr)},
        {"details", std::move(details)},
    };
    if (alert.error) data["error"] = privacy::redact_text(*alert.error);
    return data;
}

// Raised alerts waiting for their channels or being delivered. Each holds a
// thread of the pool for calls to peers for as long as a channel takes (up
// to its time-out): past this many, a flood of alerts at a channel that does
// not answer would queue on that pool ahead of sign-ins and every other call.
constexpr std::size_t kMaxPendingDeliveries = 8;
// Shared by every registry in the process, so the limit holds for all of them together.
std::atomic<std::size_t> pending_deliveries{0};
std::atomic<std::uint64_t> unsent_alerts{0};

// One place among the pending deliveries, held as long as the object lives. As a local of a
// coroutine it spans the co_await and is given back when the coroutine ends, by an exception too.
class PendingDelivery {
public:
    // Adds first and tests the count from before: with 7 places held the add returns 7 and this is
    // the eighth; with 8 held it returns 8 and the add is undone. Testing before adding would let
    // two threads both take the last place.
    PendingDelivery() : taken_(pending_deliveries.fetch_add(1) < kMaxPendingDeliveries) {
        if (taken_) return;
        pending_deliveries.fetch_sub(1);
        const auto n = unsent_alerts.fetch_add(1) + 1;
        // Logs refusals 1, 100, 200 and so on, so that a flood of alerts does not become a flood
        // of log lines.
        if (n == 1 || n % 100 == 0)
            alerts_log()->warn(
                "alert not sent: {} deliveries are still waiting for their channels ({} not sent so far)",
                kMaxPendingDeliveries, n);
    }
    ~PendingDelivery() {
        if (taken_) pending_deliveries.fetch_sub(1);
    }
    // A copy would give the same place back twice.
    PendingDelivery(const PendingDelivery&) = delete;
    PendingDelivery& operator=(const PendingDelivery&) = delete;
    bool taken() const { return taken_; }

private:
    bool taken_;
};

// The coroutine owns the alerts but only refers to the registry, which must outlive it. Without a
// place the alerts are dropped here.
asio::awaitable<void> send_unseen(AlertsRegistry& registry, std::vector<core::Alert> alerts) {
    const PendingDelivery place;
    if (place.taken()) (void)co_await send_alert(registry, std::move(alerts));
}

}  // namespace

siem::SiemEvent siem_alert_event(const core::Alert& alert) {
    // The match is exact, so "Critical" gets 4.
    const std::uint8_t severity = alert.severity == "critical" ? 2 : 4;
    return siem::SiemEvent::create(siem::SiemStream::alerts, severity, privacy::redact_text(alert.message),
                                   siem_alert_data(alert));
}

asio::awaitable<std::vector<insight::ChannelResult>> send_alert(std::vector<core::Alert> alerts) {
    co_return co_await send_alert(alerts_registry(), std::move(alerts));
}

std::vector<insight::ChannelResult> deliver_alerts_blocking(AlertsRegistry& registry, std::vector<core::Alert> alerts) {
    // The shared pointer keeps the configuration alive until the last channel has answered.
    const auto config = registry.installed_alerter();
    if (!config) return {};
    const AlertRuntime* runtime = registry.runtime();
    const insight::AlertHosts hosts = runtime != nullptr ? runtime->hosts : insight::AlertHosts{};
    std::vector<insight::ChannelResult> results;
    try {
        results = insight::deliver_alert(*config, alerts, hosts);
    } catch (const std::exception& e) {
        alerts_log()->warn("alert delivery failed: {}", e.what());
        // Still empty here, since a throw comes before the assignment; the caller sees the same as
        // without an Alerter.
        return results;
    }
    for (const auto& r : results)
        if (!r.ok) alerts_log()->warn("alert delivery failed on {}", fmt::format("{}: {}", r.channel, r.detail));
    return results;
}

asio::awaitable<std::vector<insight::ChannelResult>> send_alert(AlertsRegistry& registry,
                                                                std::vector<core::Alert> alerts) {
    // Asked before any pool is involved, so that a send with nowhere to go costs no thread.
    if (!registry.installed_alerter()) co_return std::vector<insight::ChannelResult>{};
    const AlertRuntime* runtime = registry.runtime();
    // With no pool to move to, the channels are called right here and block the thread that runs
    // this coroutine.
    if (runtime == nullptr) co_return deliver_alerts_blocking(registry, std::move(alerts));
    // Named, not written inside the co_await (GCC 12).
    auto deliver = [&registry, alerts = std::move(alerts)]() mutable {
        return deliver_alerts_blocking(registry, std::move(alerts));
    };
    try {
        // Held only while the channels are called, so that the pool's end at
        // shutdown waits for this delivery and none starts on it after.
        if (const auto peers = runtime->peers.lock())
            co_return co_await core::call_blocking_cancellable(*peers, std::move(deliver));
        // Reached when no pool for calls to peers was given or it is already gone.
        co_return co_await core::call_blocking(runtime->blocking, std::move(deliver));
    } catch (const std::exception& e) {
        alerts_log()->warn("alert delivery failed: {}", e.what());
    }
    co_return std::vector<insight::ChannelResult>{};
}

asio::awaitable<void> run_alert_task(AlertsRegistry& registry, core::Alert alert) {
    if (registry.siem_alerts_on()) siem::emit_siem_event(siem_alert_event(alert));
    if (const AlertRuntime* runtime = registry.runtime()) {
        try {
            // Works on a copy because the delivery below still needs the alert. Being awaited, the
            // write has ended or failed before the delivery starts.
            co_await core::call_blocking(runtime->blocking,
                                         [copy = alert]() mutable { insight::write_alert_log(std::move(copy)); });
        } catch (...) {
            // The alert is delivered whatever became of its log row.
        }
    }
    // Asked for only now, so an alert refused a place has already had its SIEM event and its log
    // row.
    const PendingDelivery place;
    if (!place.taken()) co_return;
    std::vector<core::Alert> one;
    one.push_back(std::move(alert));
    (void)co_await send_alert(registry, std::move(one));
}

void start_alert_task(AlertsRegistry& registry, core::Alert alert) {
    // The runtime is used unchecked; dispatch_alert tests for it before calling.
    asio::co_spawn(registry.runtime()->runtime, run_alert_task(registry, std::move(alert)), asio::detached);
}

void RegistryAlertSink::take(core::Alert alert) {
    const auto alerter = registry_.alerts_handle();
    // The handle may be the default Alerter, which names no channel; the SIEM stream or the
    // insight store is then the destination.
    if (!alerter || !registry_.has_alert_destination(*alerter)) return;
    registry_.dispatch_alert(std::move(alert));
}

void RegistryAlertSink::send(core::Alert alert) {
    const AlertRuntime* runtime = registry_.runtime();
    if (runtime == nullptr) {
        alerts_log()->warn("alert not sent (no async runtime): {}", alert.title);
        return;
    }
    std::vector<core::Alert> one;
    one.push_back(std::move(alert));
    asio::co_spawn(runtime->runtime, send_unseen(registry_, std::move(one)), asio::detached);
}

void start_alerts(const std::optional<Alerter>& config, AlertRuntime runtime, AlertsRegistry& registry) {
    // Comes before the sink, whose tasks need the runtime. The registry keeps the first runtime
    // and the first Alerter it is given, so a second call changes neither and announces nothing.
    registry.set_runtime(std::move(runtime));
    if (config && registry.install_alerter(*config)) {
        // A block naming no channel is installed for its window and switch, but
        // announcing it would tell the operator alerts go somewhere.
        const auto names = configured_alert_channels(*config);
        if (!names.empty())
            alerts_log()->info("alerts: channels [{}], pipeline failures {} (window {}s)", fmt::join(names, ", "),
                               config->on_failure ? "on" : "off", failure_window_secs(config->window_secs));
    }
    // Installed without a configuration too, since the SIEM stream and the alert log can take
    // alerts on their own.
    core::install_alert_sink(std::make_shared<RegistryAlertSink>(registry));
    // A plain function pointer carries no registry, so only the process's own registry is wired to
    // the executor.
    if (&registry == &alerts_registry()) pipeline::executor::install_failure_reporter(&report_to_registry);
}

void stop_alerts() {
    // Only the two entry points are closed; the registry keeps its Alerter and its runtime.
    pipeline::executor::install_failure_reporter(nullptr);
    core::install_alert_sink(nullptr);
}

}  // namespace kelm::alerts

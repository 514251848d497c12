/*
 * Decides once whether summaries can be sent, then runs a summary pass for each true tick. The
 * window is computed before the loop, so a running task keeps its first value.
 */
#include "alerts/failure_summary_task.hpp"

#include <chrono>
#include <memory>

#include <boost/asio/this_coro.hpp>

#include "insight/sla/sla_maintenance_task.hpp"

namespace kelm::alerts {
namespace asio = boost::asio;

asio::awaitable<void> run_failure_summaries(AlertsRegistry& registry,
                                            std::function<asio::awaitable<bool>()> next_tick) {
    const auto alerter = registry.alerts_handle();
    if (!alerter || !alerter->on_failure || !registry.has_alert_destination(*alerter)) co_return;
    const std::uint64_t window = failure_window_secs(alerter->window_secs);
    if (!next_tick) {
        // The maintenance task's ticker: a late tick is not made up.
        auto ticker = std::make_shared<insight::SlaTicker>(
            co_await asio::this_coro::executor, std::chrono::seconds(failure_summary_period_secs(window)));
        // The lambda shares ownership of the ticker, which therefore lives as long as next_tick
        // does.
        next_tick = [ticker] { return ticker->wait(); };
    }
    while (co_await next_tick()) registry.failures().summary_tick(window);
}

}  // namespace kelm::alerts

#include "ha/lease_loop.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/logger.h>

#include "core/alert.hpp"
#include "core/module_logger.hpp"

namespace kelm::ha {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr auto kReleaseLimit = 5s;

std::shared_ptr<spdlog::logger> ha_log() { return core::module_logger("kelm_loom::ha"); }

// The call's result, or none when `deadline` came first (the call is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> within(LeaseClock& clock, LeaseClock::time_point deadline, asio::awaitable<T> call) {
    auto raced = co_await (std::move(call) || clock.sleep_until(deadline));
    if (raced.index() == 0) co_return std::get<0>(std::move(raced));
    co_return std::nullopt;
}

void promote(LeaseCoordinator& c, LeaseClock::time_point deadline) {
    c.fence_deadline = deadline;
    const bool took_over = c.handle->promote();
    const auto& id = c.handle->node_id();
    ha_log()->info("ha: '{}' is now ACTIVE ({}){}", id, c.handle->backend(),
                   took_over ? ", took over from another node" : "");
    if (took_over)
        raise_ha_alert("warning", "HA takeover: " + id + " is now active",
                       "The previous leader stopped renewing its lease; this node took over processing.", id);
}

void demote(LeaseCoordinator& c, const std::string& reason) {
    c.fence_deadline.reset();
    c.handle->step_down(reason);
    const auto& id = c.handle->node_id();
    ha_log()->error("ha: '{}' DEMOTED: {}", id, reason);
    raise_ha_alert("critical", "HA demotion: " + id + " stopped being active",
                   reason + ". The process drains and exits so the supervisor restarts it as a standby.", id);
}

asio::awaitable<void> standby_turn(LeaseCoordinator& c, LeaseClock::time_point start, std::chrono::milliseconds window) {
    auto& h = *c.handle;
    auto got = co_await within(*c.clock, start + c.lease_ttl, c.store->acquire());
    if (!got) {
        h.set_last_error("lease store timed out");
    } else if (!got->has_value()) {
        const auto text = got->error().chain();
        ha_log()->warn("ha: lease store unavailable: {}", text);
        h.set_last_error(text);
    } else if (!**got) {
        // Within the same limit: a lookup that hung would hold the loop, and
        // with it the next acquire and a stop.
        auto holder = co_await within(*c.clock, start + c.lease_ttl, c.store->holder());
        if (holder) {
            h.note_holder(std::move(*holder));
            h.set_last_error(std::nullopt);
        } else {
            h.set_last_error("lease store timed out");
        }
    } else if (c.clock->now() >= start + window) {
        // An answer slower than the fencing window: acting now would start the
        // active instance past its own fence and demote at the next turn. The
        // next turn takes the lease again, which its holder does at once.
        h.set_last_error("lease acquired after its fencing window");
    } else {
        promote(c, start + window);
    }
}

asio::awaitable<void> leader_turn(LeaseCoordinator& c, LeaseClock::time_point start, std::chrono::milliseconds window) {
    if (!c.fence_deadline || start >= *c.fence_deadline) {
        demote(c, kReasonNotRenewed);
        co_return;
    }
    auto renewed = co_await within(*c.clock, *c.fence_deadline, c.store->renew());
    if (!renewed) {
        demote(c, kReasonRenewHung);
    } else if (!renewed->has_value()) {
        const auto text = renewed->error().chain();
        ha_log()->warn("ha: lease renewal failed: {}", text);
        // A lock that went with its session is free for the other node now:
        // waiting out the window would leave two active nodes.
        if (c.store->session_lost()) {
            demote(c, kReasonSessionLost);
        } else {
            c.handle->set_last_error(text);
        }
    } else if (!**renewed) {
        demote(c, kReasonOtherHolder);
    } else {
        c.fence_deadline = start + window;
        c.handle->note_renewed();
    }
}

asio::awaitable<void> give_up(LeaseCoordinator& c) {
    if (!c.handle->is_leader()) co_return;
    // Whatever the outcome, the lease is this node's no longer.
    (void)co_await within(*c.clock, c.clock->now() + kReleaseLimit, c.store->release());
    c.fence_deadline.reset();
    c.handle->step_down(std::nullopt);
    ha_log()->info("ha: lease released");
}

}  // namespace

LeaseStop::LeaseStop(const asio::any_io_executor& executor) : channel_(executor) {}

void LeaseStop::fire() { channel_.close(); }

asio::awaitable<void> LeaseStop::wait() {
    // Nothing is ever sent: the wait ends when the channel is closed.
    (void)co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
}

std::chrono::milliseconds fencing_window(std::chrono::milliseconds lease_ttl) {
    const auto margin = std::max<std::chrono::milliseconds>(lease_ttl / 4, 50ms);
    return std::max<std::chrono::milliseconds>(lease_ttl - margin, 0ms);
}

asio::awaitable<void> lease_loop(LeaseCoordinator c, std::shared_ptr<LeaseStop> stop) {
    const auto window = fencing_window(c.lease_ttl);
    for (;;) {
        const auto start = c.clock->now();
        const auto fence_before = c.fence_deadline;
        if (c.handle->is_leader()) {
            co_await leader_turn(c, start, window);
        } else {
            co_await standby_turn(c, start, window);
        }
        const auto now = c.clock->now();
        auto next = now + c.renew;
        if (c.handle->is_leader() && c.fence_deadline) {
            next = std::min(next, *c.fence_deadline);
            // A lease taken or renewed by a slow answer, still in time, has
            // less than a renewal interval left of its new window: waking at
            // the fence would demote a holder that never tried again.
            const bool fresh = c.fence_deadline != fence_before;
            if (fresh && c.renew < window && *c.fence_deadline - now < c.renew) next = now;
        }
        auto woke = co_await (c.clock->sleep_until(next) || stop->wait());
        if (woke.index() == 1) break;
    }
    co_await give_up(c);
}

void raise_ha_alert(std::string severity, std::string title, std::string message, const std::string& node_id) {
    auto alert = core::Alert::make(std::move(severity), "ha", std::move(title), std::move(message));
    alert.details.emplace_back("node", node_id);
    core::emit_alert(std::move(alert));
}

}  // namespace kelm::ha

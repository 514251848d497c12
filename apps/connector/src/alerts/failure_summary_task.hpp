// The background task that sends each node's summary of the failures its
// window held back, started once at start-up after the insight store.
#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "alerts/alerts_registry.hpp"

namespace kelm::alerts {

// Ends at once when the Alerter (installed or default) is missing, its
// `on_failure` is off or no alert has a destination; else runs a summary
// pass every clamp(W / 4, 5, 30) seconds, the first at once, until
// `next_tick` (default: that timer) returns false.
boost::asio::awaitable<void> run_failure_summaries(AlertsRegistry& registry,
                                                   std::function<boost::asio::awaitable<bool>()> next_tick = {});

}  // namespace kelm::alerts

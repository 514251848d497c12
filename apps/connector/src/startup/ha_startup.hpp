// High availability in the service: the lease store and the shared handle
// built at start-up, and the two tasks started once the listener is bound:
// the lease loop, and the standby loop that starts the active instance on
// promotion and asks the process to stop when the lease is lost.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/any_io_executor.hpp>

#include "config/app_config.hpp"
#include "core/error.hpp"
#include "ha/ha_handle.hpp"
#include "ha/lease_loop.hpp"

namespace kelm::startup {

inline constexpr const char* kLeadershipLost = "HA: leadership lost, restarting as standby";

// Kept from set-up until the tasks start.
struct HaSetup {
    ha::LeaseCoordinator coordinator;
    std::shared_ptr<ha::HaHandle> handle;
};

// None when `ha` is absent or off. Builds the store (for NATS a connection
// of its own, waited for; its calls on a thread of its own), the handle,
// publishes it and announces the standby start; an error stops the start-up.
Result<std::optional<HaSetup>> set_up_high_availability(const config::AppConfig& cfg);

// The running pair. Stopping ends the standby loop and then the lease loop,
// which releases the lease when this node holds it.
class HaTasks {
public:
    // `promote` starts the active instance; `request_stop` is called once
    // with kLeadershipLost when the lease is lost after promotion.
    HaTasks(HaSetup setup, const boost::asio::any_io_executor& runtime, std::function<void()> promote,
            std::function<void(std::string)> request_stop);
    HaTasks(const HaTasks&) = delete;
    HaTasks& operator=(const HaTasks&) = delete;
    ~HaTasks();
    // Ends the standby loop, so nothing is promoted once shutdown has begun.
    void stop_standby();
    // The standby loop, then the lease loop; without a time limit of its
    // own: the release is bounded by the loop.
    void stop();

private:
    std::shared_ptr<ha::HaHandle> handle_;
    std::jthread standby_;
    std::unique_ptr<ha::LeaseStopSender> stop_;
    std::future<void> lease_done_;
};

}  // namespace kelm::startup

// The lease loop: the one task per process that acquires the lease as a
// standby, renews it as the leader, fences the node before the lease can
// expire for anybody else, and gives the lease up at stop. It only flips
// the handle's `is_leader`; the standby loop starts and stops the stack.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "ha/ha_handle.hpp"
#include "ha/lease_clock.hpp"
#include "ha/lease_store.hpp"

namespace kelm::ha {

inline constexpr const char* kReasonNotRenewed = "lease not renewed within the fencing window";
inline constexpr const char* kReasonRenewHung = "lease renewal did not complete within the fencing window";
inline constexpr const char* kReasonOtherHolder = "another node holds the lease";
// The PostgreSQL backend's: the server freed the lock with the session.
inline constexpr const char* kReasonSessionLost = "lease session lost";

// A one-shot stop that may be fired from any thread; firing twice is fine.
class LeaseStop {
public:
    explicit LeaseStop(const boost::asio::any_io_executor& executor);
    void fire();
    // Ends once the stop has fired (at once when it already has).
    boost::asio::awaitable<void> wait();

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

// Fires the stop when dropped, so an owner that goes away stops the loop.
class LeaseStopSender {
public:
    explicit LeaseStopSender(std::shared_ptr<LeaseStop> stop) : stop_(std::move(stop)) {}
    LeaseStopSender(const LeaseStopSender&) = delete;
    LeaseStopSender& operator=(const LeaseStopSender&) = delete;
    ~LeaseStopSender() { stop_->fire(); }
    void fire() { stop_->fire(); }

private:
    std::shared_ptr<LeaseStop> stop_;
};

// margin = max(TTL / 4, 50 ms); window = TTL - margin, never negative.
std::chrono::milliseconds fencing_window(std::chrono::milliseconds lease_ttl);

struct LeaseCoordinator {
    std::unique_ptr<LeaseStore> store;
    std::shared_ptr<HaHandle> handle;
    std::chrono::milliseconds lease_ttl{15000};
    std::chrono::milliseconds renew{5000};
    std::shared_ptr<LeaseClock> clock = boot_time_lease_clock();
    std::optional<LeaseClock::time_point> fence_deadline;  // absent while standby
};

// Runs until `stop` fires. Store calls of one loop never overlap; the stop
// is looked at only between iterations. Run it on a strand.
boost::asio::awaitable<void> lease_loop(LeaseCoordinator coordinator, std::shared_ptr<LeaseStop> stop);

// Fire-and-forget: a failing alert channel never holds the loop up.
void raise_ha_alert(std::string severity, std::string title, std::string message, const std::string& node_id);

}  // namespace kelm::ha

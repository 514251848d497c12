// Time as the lease loop sees it: a monotonic clock that runs on while the
// system is suspended, with waits for its deadlines, and the wall clock of the status fields. Tests drive a clock
// of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace kelm::ha {

class LeaseClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~LeaseClock() = default;
    virtual time_point now() = 0;
    virtual std::int64_t unix_ms() = 0;
    // Suspends the caller until `due`; cancellable.
    virtual boost::asio::awaitable<void> sleep_until(time_point due) = 0;
};

// The boot-time clock with the runtime's timers.
std::shared_ptr<LeaseClock> boot_time_lease_clock();

}  // namespace kelm::ha

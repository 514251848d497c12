#include "ha/lease_clock.hpp"

#include <time.h>

#include <algorithm>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kelm::ha {
namespace {

namespace asio = boost::asio;

// The monotonic clock stops while the system is suspended (a laptop lid, a
// paused virtual machine); the boot-time clock runs on. A leader suspended
// past its lease must see on waking that its fence has passed and stand
// down without asking the store, which meanwhile gave the lease to another.
LeaseClock::time_point boot_time_now() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return LeaseClock::time_point(std::chrono::duration_cast<LeaseClock::time_point::duration>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// How long one timer wait lasts at most: the runtime's timers follow the
// monotonic clock, so a wait is cut into slices and the boot-time clock
// looked at after each.
constexpr std::chrono::milliseconds kWaitSlice{250};

class BootTimeLeaseClock final : public LeaseClock {
public:
    time_point now() override { return boot_time_now(); }
    std::int64_t unix_ms() override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    asio::awaitable<void> sleep_until(time_point due) override {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (auto left = due - boot_time_now(); left > left.zero(); left = due - boot_time_now()) {
            timer.expires_after(std::min<std::chrono::steady_clock::duration>(left, kWaitSlice));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
};

}  // namespace

std::shared_ptr<LeaseClock> boot_time_lease_clock() {
    return std::make_shared<BootTimeLeaseClock>();
}

}  // namespace kelm::ha

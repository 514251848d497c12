// Time as the flow's timed sources see it (schedule loops, poller timers):
// the wall clock and a sleep that suspends the calling coroutine. Tests
// drive a manual clock instead of sleeping. Also the shared way such
// runners follow deploys and abort the loops they started.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "core/broadcast_channel.hpp"

namespace kelm::pipeline::schedule {

class RunnerClock {
public:
    virtual ~RunnerClock() = default;
    virtual std::chrono::system_clock::time_point now() const = 0;
    // Suspends the caller for `duration`; an aborted task ends here.
    virtual boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) = 0;
};

// The system clock with the runtime's timers.
std::shared_ptr<RunnerClock> system_runner_clock();

// The longest single sleep towards a wall-clock instant.
inline constexpr std::chrono::seconds kWallClockStep{20};

// Sleeps until the wall clock reads `target`, looking again at least every
// `kWallClockStep`: a timer counts steady time, so one long sleep would end
// off the instant after the clock was stepped or the host was suspended.
// With `sooner`, each look may bring the instant forward to what it names
// as seen from the clock's time then (a fire time after a clock stepped back).
boost::asio::awaitable<void> sleep_until(
    RunnerClock& clock, std::chrono::system_clock::time_point target,
    const std::function<std::chrono::system_clock::time_point(std::chrono::system_clock::time_point)>& sooner = {});

// A task started so that its owner can abort it; the abort takes effect at
// the task's next suspension point. Start it on a strand: the abort may come
// from any thread and is carried to that strand, since a signal must only be
// emitted where the task it cancels runs.
class LoopHandle {
public:
    static LoopHandle spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> work);
    void abort();

private:
    std::shared_ptr<boost::asio::cancellation_signal> signal_;
    boost::asio::any_io_executor executor_;
};

// Subscribes to the deploy notifications first, then runs `sync` at once and
// again after every notification or lag report, until the channel closes.
boost::asio::awaitable<void> follow_deploys(core::BroadcastChannel<std::uint64_t>& notifications,
                                            const std::function<void()>& sync);

}  // namespace kelm::pipeline::schedule

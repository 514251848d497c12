/*
 * Computes the doubling, capped wait between connection attempts and supplies the shared real
 * clock.
 */
#include "sources/reconnect_backoff.hpp"

#include <algorithm>
#include <limits>

namespace kelm::sources {

namespace {
class SteadyMonotonicClock final : public MonotonicClock {
public:
    MonoTime now() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

const MonotonicClock& steady_monotonic_clock() {
    static const SteadyMonotonicClock clock;
    return clock;
}

std::chrono::milliseconds reconnect_delay(std::uint32_t failures) {
    // Failure 3 shifts by 2 for 4000 ms; failure 6 shifts by 5 for 32000, cut to 30000 below.
    // Limiting the shift keeps huge counts from overflowing.
    const std::uint32_t shift = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 5);
    return std::min(std::chrono::milliseconds(1000LL << shift), std::chrono::milliseconds(30'000));
}

void ReconnectBackoff::failed(MonoTime now) {
    if (failures_ < std::numeric_limits<std::uint32_t>::max()) ++failures_;
    retry_at_ = now + reconnect_delay(failures_);
}

}  // namespace kelm::sources

/*
 * Drives the back-off with a clock stepped by hand, so waits of up to 30 s are checked without
 * sleeping. The tests cover the sequence of delays, the reset after a successful connection and
 * the delay at very large failure counts.
 */
#include "sources/reconnect_backoff.hpp"

#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace kelm::sources {
namespace {

using std::chrono::milliseconds;

TEST(ReconnectBackoff, DelaysDoubleFromOneSecondAndStopAtThirty) {
    FakeMonotonicClock clock;
    ReconnectBackoff backoff;
    std::vector<long long> waits;
    for (int attempt = 0; attempt < 7; ++attempt) {
        backoff.failed(clock.now());
        const auto start = clock.now();
        // Step one millisecond short of the end: still waiting; then it ends.
        while (backoff.waiting(clock.now())) clock.advance(milliseconds(1));
        // Steps of 1 ms make the measured wait exact, because waiting() turns false at the retry
        // time itself and not one step later.
        waits.push_back(std::chrono::duration_cast<milliseconds>(clock.now() - start).count());
    }
    EXPECT_EQ(waits, (std::vector<long long>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));
    EXPECT_EQ(backoff.failures(), 7u);
}

TEST(ReconnectBackoff, SuccessEndsTheWaitAndRestartsAtOneSecond) {
    FakeMonotonicClock clock;
    ReconnectBackoff backoff;
    EXPECT_FALSE(backoff.waiting(clock.now()));
    backoff.failed(clock.now());
    backoff.failed(clock.now());
    EXPECT_TRUE(backoff.waiting(clock.now()));
    backoff.succeeded();
    EXPECT_FALSE(backoff.waiting(clock.now()));
    EXPECT_EQ(backoff.failures(), 0u);
    EXPECT_FALSE(backoff.retry_at().has_value());
    backoff.failed(clock.now());
    // Two failures came before the success; without the reset this third one would wait 4000 ms.
    EXPECT_EQ(*backoff.retry_at() - clock.now(), milliseconds(1000));
}

TEST(ReconnectBackoff, DelayTableAndSaturatedCount) {
    struct Case {
        std::uint32_t failures;
        long long ms;
    };
    // Five failures give the last uncapped delay; the largest count shows that the shift stays
    // limited.
    for (const Case& c : {Case{1, 1000}, Case{5, 16000}, Case{6, 30000}, Case{40, 30000},
                          Case{std::numeric_limits<std::uint32_t>::max(), 30000}}) {
        EXPECT_EQ(reconnect_delay(c.failures).count(), c.ms) << c.failures;
    }
}

}  // namespace
}  // namespace kelm::sources

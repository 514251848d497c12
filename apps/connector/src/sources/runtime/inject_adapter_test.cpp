#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/instant.hpp"
#include "sources/runtime/inject_adapter.hpp"

namespace kelm::connector {
namespace {

// A timed inject repeats on the loop clock and stamps its records and its
// status with the wall clock: a wall step moves the stamps, never the
// repeat, and a period meant as "no limit" never comes round.
TEST(InjectAdapterTest, RepeatsOnTheLoopClockAndStampsTheWallClock) {
    constexpr std::int64_t kHourMs = 3'600'000;
    const struct {
        std::uint64_t interval_ms;
        std::int64_t wall_step_ms, advance_ms;
        bool repeats;
    } cases[] = {
        {1000, -kHourMs, 1000, true},
        {1000, kHourMs, 999, false},
        {std::numeric_limits<std::uint64_t>::max(), 0, 24 * kHourMs, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.interval_ms) + " / " + std::to_string(c.wall_step_ms));
        auto clock = std::make_shared<ManualClock>();
        sources::kinds::InjectSource source;
        source.id = "p7";
        source.payload = {{"status", {{"state", "running"}}}};
        source.interval_ms = c.interval_ms;
        InjectAdapter adapter(source, clock);

        const auto first = adapter.poll();
        ASSERT_TRUE(first);
        ASSERT_EQ(first->size(), 1u);
        std::int64_t fired_at = clock->wall_ms();
        EXPECT_EQ((*first)[0].timestamp, core::Instant::from_unix_millis(fired_at));

        clock->step_wall(c.wall_step_ms);
        clock->advance(c.advance_ms);
        const auto second = adapter.poll();
        ASSERT_TRUE(second);
        ASSERT_EQ(second->size(), c.repeats ? 1u : 0u);
        if (c.repeats) {
            fired_at = clock->wall_ms();
            EXPECT_EQ((*second)[0].timestamp, core::Instant::from_unix_millis(fired_at));
        }
        EXPECT_EQ(adapter.descriptor().last_read, core::format_rfc3339(core::Instant::from_unix_millis(fired_at)));
    }
}

// A scheduled inject built long before it starts (a standby's, promoted
// after a fire time passed) fires at the schedule's next time, not at once:
// the leader emitted the fire that passed.
TEST(InjectAdapterTest, AScheduleCountsFromTheStartNotFromTheBuild) {
    constexpr std::int64_t kHourMs = 3'600'000;
    auto clock = std::make_shared<ManualClock>();  // 2023-11-14 22:13:20 UTC
    sources::kinds::InjectSource source;
    source.id = "nightly";
    source.payload = {{"status", {{"state", "running"}}}};
    source.schedule = "0 0 * * *";
    InjectAdapter adapter(source, clock);
    clock->step_wall(2 * kHourMs);
    ASSERT_TRUE(adapter.start());
    const auto at_start = adapter.poll();
    ASSERT_TRUE(at_start);
    EXPECT_EQ(at_start->size(), 0u);
    clock->step_wall(24 * kHourMs);
    const auto next_midnight = adapter.poll();
    ASSERT_TRUE(next_midnight);
    EXPECT_EQ(next_midnight->size(), 1u);
}

}  // namespace
}  // namespace kelm::connector

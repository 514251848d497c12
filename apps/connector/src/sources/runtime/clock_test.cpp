#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "sources/runtime/clock.hpp"

namespace kelm::connector {
namespace {

// The loop time comes from the steady clock, which a step of the wall clock
// does not move; the wall time is the Unix time.
TEST(SystemClockTest, LoopTimeIsSteadyAndWallTimeIsUnix) {
    using namespace std::chrono;
    SystemClock clock;
    const auto ms_of = [](auto t) { return duration_cast<milliseconds>(t.time_since_epoch()).count(); };
    const struct {
        const char* name;
        std::function<std::int64_t()> reading, reference;
    } cases[] = {
        {"loop", [&] { return clock.now_ms(); }, [&] { return ms_of(steady_clock::now()); }},
        {"wall", [&] { return clock.wall_ms(); }, [&] { return ms_of(system_clock::now()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t before = c.reference();
        const std::int64_t got = c.reading();
        const std::int64_t after = c.reference();
        EXPECT_LE(before, got);
        EXPECT_LE(got, after);
    }
}

}  // namespace
}  // namespace kelm::connector

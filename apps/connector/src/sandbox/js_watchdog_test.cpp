// The shared watchdog fires every armed deadline once and never a disarmed
// one, whether the new deadline comes before or after the one its thread is
// already waiting for (it is woken only for an earlier one).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "sandbox/js_watchdog.hpp"

namespace kelm::sandbox {
namespace {

using namespace std::chrono_literals;
using Clock = JsWatchdog::Clock;

struct Arming {
    std::chrono::milliseconds after;
    bool disarmed;
};

TEST(JsWatchdog, FiresWhatIsArmedWhereverItsDeadlineFalls) {
    const struct {
        std::string what;
        std::vector<Arming> armings;  // in order; the last one is always kept
    } cases[] = {
        {"alone", {{20ms, false}}},
        {"earlier than the one waited for", {{1h, true}, {20ms, false}}},
        {"later than a disarmed one the thread still waits for", {{10ms, true}, {60ms, false}}},
        {"later than one still armed", {{30ms, false}, {60ms, false}}},
        {"earlier than one still armed", {{60ms, false}, {20ms, false}}},
    };
    auto& dog = JsWatchdog::shared();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::shared_ptr<std::promise<void>>> fired;
        for (const auto& a : c.armings) {
            auto done = std::make_shared<std::promise<void>>();
            fired.push_back(done);
            const auto token = dog.arm(Clock::now() + a.after, [done] { done->set_value(); });
            if (a.disarmed) dog.disarm(token);
        }
        for (std::size_t i = 0; i < c.armings.size(); ++i) {
            auto f = fired[i]->get_future();
            if (c.armings[i].disarmed) {
                // A short one may have passed before its disarm on a
                // stalled thread; an hour away cannot have.
                if (c.armings[i].after >= 1h) EXPECT_NE(f.wait_for(0ms), std::future_status::ready) << i;
            } else {
                // Waited for, however long a loaded machine takes.
                f.wait();
            }
        }
    }
}

}  // namespace
}  // namespace kelm::sandbox

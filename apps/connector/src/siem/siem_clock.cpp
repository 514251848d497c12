/*
 * Supplies the real clocks behind SiemClock: deadlines run on the steady clock, so a change of the
 * system time does not move them, and only unix_millis() gives calendar time.
 */
#include "siem/siem_clock.hpp"

#include <thread>

#include "core/instant.hpp"

namespace kelm::siem {
namespace {

class SystemClock final : public SiemClock {
public:
    Instant now() override { return std::chrono::steady_clock::now(); }
    std::int64_t unix_millis() override { return core::Instant::now().unix_millis(); }
    void sleep_for(std::chrono::milliseconds delay) override { std::this_thread::sleep_for(delay); }
    void wait(SiemDoorbell& bell, std::uint32_t seen, std::optional<Instant> deadline) override {
        if (!deadline) return bell.wait(seen, std::nullopt);
        auto left = *deadline - now();
        // A deadline already reached returns at once, without waiting on the bell.
        if (left > std::chrono::nanoseconds::zero()) bell.wait(seen, left);
    }
};

}  // namespace

SiemClock& system_siem_clock() {
    static SystemClock clock;
    return clock;
}

}  // namespace kelm::siem

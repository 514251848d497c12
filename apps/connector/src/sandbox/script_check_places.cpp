#include "sandbox/script_check_places.hpp"

#include <atomic>

namespace kelm::sandbox {

std::shared_ptr<const void> take_script_check_place() {
    static std::atomic<std::size_t> running{0};
    std::size_t now = running.load();
    do {
        if (now >= kMaxScriptChecks) return nullptr;
    } while (!running.compare_exchange_weak(now, now + 1));
    return std::shared_ptr<const void>(&running, [](const void*) { running.fetch_sub(1); });
}

}  // namespace kelm::sandbox

#include "core/ha_status_slot.hpp"

#include <atomic>
#include <mutex>

namespace kelm::core {
namespace {

// Written once under the mutex, then only read: after `filled` is seen set
// (acquire), `held` never changes, so readers copy it without a lock.
struct Slot {
    std::mutex publish;
    std::atomic<bool> filled{false};
    std::shared_ptr<ha::HaHandle> held;
};

Slot& slot() {
    static Slot* const s = new Slot();
    return *s;
}

}  // namespace

void publish_ha_status(std::shared_ptr<ha::HaHandle> status) {
    Slot& s = slot();
    if (s.filled.load(std::memory_order_acquire)) return;
    std::lock_guard lock(s.publish);
    if (s.filled.load(std::memory_order_relaxed)) return;
    s.held = std::move(status);
    s.filled.store(true, std::memory_order_release);
}

std::shared_ptr<ha::HaHandle> shared_ha_status() {
    Slot& s = slot();
    if (!s.filled.load(std::memory_order_acquire)) return nullptr;
    return s.held;
}

}  // namespace kelm::core

/*
 * Keeps one shared pointer under a mutex: the first non-null store installed stays, and each
 * reader takes its own copy, which remains usable after the lock is released.
 */
#include "insight/store/installed_store.hpp"

#include <mutex>

namespace kelm::insight {
namespace {

std::mutex slot_mu;
std::shared_ptr<InsightStore>& slot() {
    static std::shared_ptr<InsightStore> store;
    return store;
}

}  // namespace

bool install_insight_store(std::shared_ptr<InsightStore> store) {
    const std::lock_guard lock(slot_mu);
    if (slot() || !store) return false;
    slot() = std::move(store);
    return true;
}

std::shared_ptr<InsightStore> installed_insight_store() {
    const std::lock_guard lock(slot_mu);
    return slot();
}

}  // namespace kelm::insight

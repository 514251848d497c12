/*
 * Counts active watches so that is_watched can answer cheaply, and ties a watch to the life of its
 * subscriber. DebugWatch holds two atomic counters and a per-node map under nodes_mutex_;
 * DebugSubscriber adds its selection there and takes the same selection out again when it is
 * replaced, assigned over or destroyed. Every add needs one remove with an equal selection, or the
 * counts drift.
 */
#include "flow/debug/debug_watch.hpp"

#include <mutex>
#include <utility>

namespace kelm::pipeline::debug {

void DebugWatch::add(const WatchSelection& selection) {
    switch (selection.kind) {
        case WatchSelection::Kind::none: return;
        case WatchSelection::Kind::all_nodes:
            watchers_.fetch_add(1, std::memory_order_acq_rel);
            watch_all_.fetch_add(1, std::memory_order_acq_rel);
            return;
        case WatchSelection::Kind::node_set: {
            watchers_.fetch_add(1, std::memory_order_acq_rel);
            std::unique_lock lock(nodes_mutex_);
            for (const auto& id : selection.nodes) ++watched_nodes_[id];
            return;
        }
    }
}

void DebugWatch::remove(const WatchSelection& selection) {
    switch (selection.kind) {
        case WatchSelection::Kind::none: return;
        case WatchSelection::Kind::all_nodes:
            watchers_.fetch_sub(1, std::memory_order_acq_rel);
            watch_all_.fetch_sub(1, std::memory_order_acq_rel);
            return;
        case WatchSelection::Kind::node_set: {
            watchers_.fetch_sub(1, std::memory_order_acq_rel);
            std::unique_lock lock(nodes_mutex_);
            for (const auto& id : selection.nodes) {
                auto it = watched_nodes_.find(id);
                if (it == watched_nodes_.end()) continue;
                // An entry exists only while its count is above zero, which lets is_watched test
                // with contains() alone. With two watches on one node the first remove leaves 1
                // and the second erases the entry.
                if (--it->second == 0) watched_nodes_.erase(it);
            }
            return;
        }
    }
}

bool DebugWatch::is_watched(std::string_view node_id) const {
    if (!has_watchers()) return false;
    if (watch_all_.load(std::memory_order_acquire) != 0) return true;
    std::shared_lock lock(nodes_mutex_);
    return watched_nodes_.contains(node_id);
}

std::uint64_t DebugWatch::node_watches(std::string_view node_id) const {
    std::shared_lock lock(nodes_mutex_);
    auto it = watched_nodes_.find(node_id);
    return it == watched_nodes_.end() ? 0 : it->second;
}

DebugSubscriber::DebugSubscriber(std::shared_ptr<DebugWatch> registry)
    : registry_(std::move(registry)), events_(registry_->subscribe()) {}

DebugSubscriber::~DebugSubscriber() {
    release();
}

DebugSubscriber::DebugSubscriber(DebugSubscriber&& other) noexcept
    : registry_(std::move(other.registry_)),
      events_(std::move(other.events_)),
      selection_(std::exchange(other.selection_, WatchSelection{})) {}

DebugSubscriber& DebugSubscriber::operator=(DebugSubscriber&& other) noexcept {
    if (this != &other) {
        // The old watch has to go while registry_ still points at the registry that counted it.
        release();
        registry_ = std::move(other.registry_);
        events_ = std::move(other.events_);
        selection_ = std::exchange(other.selection_, WatchSelection{});
    }
    return *this;
}

void DebugSubscriber::watch(WatchSelection selection) {
    release();
    registry_->add(selection);
    selection_ = std::move(selection);
}

void DebugSubscriber::release() {
    // A moved-from subscriber has a null registry_, so its destructor takes nothing out.
    if (registry_) registry_->remove(selection_);
    // Back to none, so a second release removes nothing.
    selection_ = WatchSelection{};
}

}  // namespace kelm::pipeline::debug

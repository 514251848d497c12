// Who watches which nodes of the running flow, and the channel that carries
// debug events to every subscriber. The engine asks the registry before it
// builds anything, so with nobody watching a step costs two atomic loads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/broadcast_channel.hpp"
#include "flow/debug/debug_event.hpp"

namespace kelm::pipeline::debug {

// What one watch selects: nothing, every node, or a set of node ids.
struct WatchSelection {
    enum class Kind : std::uint8_t { none, all_nodes, node_set };
    Kind kind = Kind::none;
    // Only for `node_set`.
    std::set<std::string, std::less<>> nodes;

    static WatchSelection all() { return {Kind::all_nodes, {}}; }
    static WatchSelection of(std::set<std::string, std::less<>> ids) { return {Kind::node_set, std::move(ids)}; }
    bool operator==(const WatchSelection&) const = default;
};

using DebugReceiver = core::BroadcastReceiver<DebugEventPtr>;

// Shared by the engine and every subscriber. Counts change outside the lock;
// the per-node map changes only under the write lock.
class DebugWatch {
public:
    static constexpr std::size_t kDefaultEventCapacity = 256;

    // `event_capacity`: how many events a slow subscriber may fall behind
    // before it loses the oldest.
    explicit DebugWatch(std::size_t event_capacity = kDefaultEventCapacity) : events_(event_capacity) {}
    DebugWatch(const DebugWatch&) = delete;
    DebugWatch& operator=(const DebugWatch&) = delete;

    // Registers one watch; `remove` with the same selection undoes exactly
    // that. A selection of none counts nothing.
    void add(const WatchSelection& selection);
    void remove(const WatchSelection& selection);

    bool has_watchers() const { return watchers_.load(std::memory_order_acquire) != 0; }
    // At least one watch, and it selects every node or names this one.
    bool is_watched(std::string_view node_id) const;

    std::uint64_t watchers() const { return watchers_.load(std::memory_order_acquire); }
    std::uint64_t watch_all() const { return watch_all_.load(std::memory_order_acquire); }
    // How many active watches name the node; 0 means it has no entry.
    std::uint64_t node_watches(std::string_view node_id) const;

    // A receiving end that sees every event sent after this call.
    DebugReceiver subscribe() { return events_.subscribe(); }
    // Never blocks on a slow receiver.
    void send(DebugEventPtr event) { events_.publish(std::move(event)); }

private:
    core::BroadcastChannel<DebugEventPtr> events_;
    std::atomic<std::uint64_t> watchers_{0};
    std::atomic<std::uint64_t> watch_all_{0};
    mutable std::shared_mutex nodes_mutex_;
    std::map<std::string, std::uint64_t, std::less<>> watched_nodes_;
};

// One client of the debug stream (a WebSocket connection, an MCP call): its
// receiving end and at most one watch, released when the client goes.
class DebugSubscriber {
public:
    explicit DebugSubscriber(std::shared_ptr<DebugWatch> registry);
    ~DebugSubscriber();
    DebugSubscriber(DebugSubscriber&& other) noexcept;
    DebugSubscriber& operator=(DebugSubscriber&& other) noexcept;
    DebugSubscriber(const DebugSubscriber&) = delete;
    DebugSubscriber& operator=(const DebugSubscriber&) = delete;

    // Replaces the current watch: the old selection is released first, so
    // setting the same selection again leaves every count as it was.
    void watch(WatchSelection selection);
    const WatchSelection& selection() const { return selection_; }
    DebugReceiver& events() { return events_; }

private:
    void release();

    std::shared_ptr<DebugWatch> registry_;
    DebugReceiver events_;
    WatchSelection selection_;
};

}  // namespace kelm::pipeline::debug

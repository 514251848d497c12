/*
 * Tracks one node's move between standby and leader and wakes the threads waiting for it. The
 * status fields sit behind fields_mutex_ and the leader flag changes under leader_mutex_; the two
 * locks are taken one after the other, never nested. promote() and step_down() update the fields
 * first and then pass through set_leader_flag(), the one place that stores the flag and notifies
 * waiters.
 */
#include "ha/ha_handle.hpp"

#include <utility>

namespace kelm::ha {
namespace {

std::int64_t system_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

HaHandle::HaHandle(std::string node_id, std::string backend, std::chrono::seconds lease_ttl, std::chrono::seconds renew,
                   WallClock wall_ms)
    : node_id_(std::move(node_id)),
      backend_(std::move(backend)),
      lease_ttl_(lease_ttl),
      renew_(renew),
      wall_ms_(wall_ms ? std::move(wall_ms) : WallClock(system_ms)) {
    fields_.since_ms = wall_ms_();
}

std::string_view HaHandle::state_word() const {
    if (!is_leader()) return "standby";
    // Promoting covers the time between promote() and set_serving(true).
    return serving() ? "active" : "promoting";
}

HaFields HaHandle::fields() const {
    std::lock_guard lock(fields_mutex_);
    return fields_;
}

bool HaHandle::wait_leader_change(bool seen, std::chrono::milliseconds limit) const {
    std::unique_lock lock(leader_mutex_);
    // Returns at once if the flag already differs; after a timeout the result can still equal
    // seen.
    leader_changed_.wait_for(lock, limit, [&] { return is_leader() != seen; });
    return is_leader();
}

void HaHandle::set_leader_flag(bool on) {
    {
        std::lock_guard lock(leader_mutex_);
        is_leader_.store(on, std::memory_order_release);
    }
    leader_changed_.notify_all();
}

bool HaHandle::promote() {
    bool took_over = false;
    {
        const auto now = wall_ms_();
        std::lock_guard lock(fields_mutex_);
        fields_.leader = node_id_;
        fields_.since_ms = now;
        fields_.last_renew_ms = now;
        fields_.last_error.reset();
        // Read and cleared together, so one sighting counts for one takeover: a second promote()
        // without a new foreign holder returns false.
        took_over = std::exchange(fields_.saw_other_leader, false);
    }
    if (took_over) takeovers_.fetch_add(1, std::memory_order_relaxed);
    set_leader_flag(true);
    return took_over;
}

void HaHandle::note_holder(std::optional<std::string> holder) {
    std::lock_guard lock(fields_mutex_);
    // A later empty answer does not clear this, so a lease that lapsed before this node won it
    // still counts as a takeover.
    if (holder && *holder != node_id_) fields_.saw_other_leader = true;
    fields_.leader = std::move(holder);
}

void HaHandle::note_renewed() {
    const auto now = wall_ms_();
    std::lock_guard lock(fields_mutex_);
    fields_.last_renew_ms = now;
    fields_.last_error.reset();
}

void HaHandle::set_last_error(std::optional<std::string> text) {
    std::lock_guard lock(fields_mutex_);
    fields_.last_error = std::move(text);
}

void HaHandle::step_down(std::optional<std::string> reason) {
    serving_.store(false, std::memory_order_release);
    const bool counted = reason.has_value();
    {
        const auto now = wall_ms_();
        std::lock_guard lock(fields_mutex_);
        fields_.leader.reset();
        fields_.since_ms = now;
        // Without a reason the previous error stays.
        if (reason) fields_.last_error = std::move(reason);
    }
    if (counted) demotions_.fetch_add(1, std::memory_order_relaxed);
    set_leader_flag(false);
}

}  // namespace kelm::ha

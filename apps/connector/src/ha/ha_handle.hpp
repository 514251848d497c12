// The shared high-availability state of one node: who holds the lease as
// far as this node knows, whether its processing stack is up, and the
// figures the status answer shows. The lease loop is its only writer of
// `is_leader`; the standby loop, the standby gate and the status answers
// read it from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kelm::ha {

// The fields kept together under the handle's lock.
struct HaFields {
    std::optional<std::int64_t> last_renew_ms;  // Unix ms; never cleared once set
    std::optional<std::string> leader;          // who this node believes holds the lease
    std::optional<std::string> last_error;
    std::int64_t since_ms = 0;  // Unix ms of the last change of role
    bool saw_other_leader = false;
};

class HaHandle {
public:
    using WallClock = std::function<std::int64_t()>;  // Unix milliseconds

    HaHandle(std::string node_id, std::string backend, std::chrono::seconds lease_ttl, std::chrono::seconds renew,
             WallClock wall_ms = {});
    HaHandle(const HaHandle&) = delete;
    HaHandle& operator=(const HaHandle&) = delete;

    const std::string& node_id() const { return node_id_; }
    const std::string& backend() const { return backend_; }
    std::uint64_t lease_ttl_secs() const { return static_cast<std::uint64_t>(lease_ttl_.count()); }
    std::uint64_t renew_secs() const { return static_cast<std::uint64_t>(renew_.count()); }

    bool is_leader() const { return is_leader_.load(std::memory_order_acquire); }
    bool serving() const { return serving_.load(std::memory_order_acquire); }
    // Set by the standby loop once the active instance has started.
    void set_serving(bool on) { serving_.store(on, std::memory_order_release); }
    std::uint64_t takeovers() const { return takeovers_.load(std::memory_order_relaxed); }
    std::uint64_t demotions() const { return demotions_.load(std::memory_order_relaxed); }

    // "active", "promoting" or "standby".
    std::string_view state_word() const;
    HaFields fields() const;
    std::int64_t now_ms() const { return wall_ms_(); }

    // Blocks until `is_leader` differs from `seen` or `limit` passes; the
    // value it then holds.
    bool wait_leader_change(bool seen, std::chrono::milliseconds limit) const;

    // The lease was won: the locked fields first, then `is_leader`, so a
    // reader that sees the flag also sees the leader. True when a holder
    // lookup had named another node since the last promotion.
    bool promote();
    // A holder lookup's answer while standby.
    void note_holder(std::optional<std::string> holder);
    void note_renewed();
    void set_last_error(std::optional<std::string> text);
    // Leaves the leader role: `serving` falls first and `is_leader` last, so
    // the gate refuses writes before anyone sees the lease as given up. A
    // reason counts as a demotion and becomes `last_error`.
    void step_down(std::optional<std::string> reason);

private:
    void set_leader_flag(bool on);

    const std::string node_id_;
    const std::string backend_;
    const std::chrono::seconds lease_ttl_;
    const std::chrono::seconds renew_;
    const WallClock wall_ms_;

    mutable std::mutex fields_mutex_;
    HaFields fields_;
    std::atomic<bool> serving_{false};
    std::atomic<std::uint64_t> takeovers_{0};
    std::atomic<std::uint64_t> demotions_{0};

    // The watched flag: written under its own mutex so waiters never miss a change.
    mutable std::mutex leader_mutex_;
    mutable std::condition_variable leader_changed_;
    std::atomic<bool> is_leader_{false};
};

}  // namespace kelm::ha

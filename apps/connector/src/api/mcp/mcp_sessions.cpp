/*
 * Keeps live sessions in one map behind a mutex, so they last no longer than the object itself.
 * Opening inserts an entry, `use` finds it and refreshes its time, and `close` goes through `use`
 * so that idleness and ownership are judged in one place. No timer runs: an idle entry leaves when
 * `open` or `size` sweeps, or when its own id is presented.
 */
#include "api/mcp/mcp_sessions.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "core/hash.hpp"
#include "core/system_random.hpp"

namespace kelm::api::mcp {
namespace {

// Session ids are bearer-like within one caller: from the system source,
// never a per-thread generator.
std::string new_session_id() {
    return core::hex_encode(core::system_random_bytes(16));
}

}  // namespace

std::string McpSessionKey::text() const {
    // The account's length stands before it, so a colon in the account cannot shift the boundary:
    // account a:b with session s ends in 3:a:b:s.
    return fmt::format("{}:{}:{}:{}", iam::Identity::kind_word(owner.kind), owner.account.size(), owner.account,
                       session);
}

McpSessions::McpSessions(std::chrono::seconds idle, Clock clock) : idle_(idle), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point McpSessions::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void McpSessions::sweep(std::chrono::steady_clock::time_point now) {
    std::erase_if(sessions_, [&](const auto& item) { return now - item.second.last_used >= idle_; });
}

McpSession McpSessions::open(McpOwner owner, std::string protocol_version) {
    // Read before the lock, so a supplied clock never runs under the mutex.
    const auto t = now();
    std::lock_guard lock(mu_);
    sweep(t);
    std::size_t held = 0;
    auto least_recent = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if (!(it->second.session.owner == owner)) continue;
        ++held;
        if (least_recent == sessions_.end() || it->second.last_used < least_recent->second.last_used) least_recent = it;
    }
    // The sweep came first, so only live sessions count; an owner holding 64 drops to 63 and ends
    // at 64 again.
    if (held >= kMaxPerOwner) sessions_.erase(least_recent);
    McpSession session{new_session_id(), std::move(owner), std::move(protocol_version)};
    sessions_[session.id] = Entry{session, t};
    return session;
}

std::optional<McpSession> McpSessions::use(std::string_view id, const McpOwner& owner) {
    const auto t = now();
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    if (t - it->second.last_used >= idle_) {
        sessions_.erase(it);
        return std::nullopt;
    }
    // Returns before the time is refreshed, so a foreign caller cannot keep a session alive.
    if (!(it->second.session.owner == owner)) return std::nullopt;
    it->second.last_used = t;
    return it->second.session;
}

bool McpSessions::close(std::string_view id, const McpOwner& owner) {
    if (!use(id, owner)) return false;
    // `use` has released the mutex by now; holding it across that call would deadlock, as
    // std::mutex is not recursive. If another thread removed the session in between, the erase
    // counts 0 and the answer is false.
    std::lock_guard lock(mu_);
    return sessions_.erase(std::string(id)) > 0;
}

std::size_t McpSessions::size() {
    const auto t = now();
    std::lock_guard lock(mu_);
    sweep(t);
    return sessions_.size();
}

}  // namespace kelm::api::mcp

/*
 * Holds one connection's sessions in a map keyed by the text of their token, and keeps the session
 * count that all connections share. A place is first taken with `reserve`, then either filled by
 * `add` or returned by `release`; `close` removes the session and returns its place. Adding and
 * closing also write the new count to the address space.
 */
#include "server/server_sessions.hpp"

#include <vector>

#include "opcua/status.hpp"
#include "server/server_service_support.hpp"

namespace kelm::opcua {

SessionTable::SessionTable(std::atomic<std::uint32_t>& server_count, AddressSpace& space, const ServerLimits& limits)
    : server_count_(server_count), space_(space), limits_(limits) {}

// Ends only because each key is the text of its session's token, so every `close` removes an
// entry.
SessionTable::~SessionTable() {
    while (!sessions_.empty()) close(sessions_.begin()->second.token);
}

Session* SessionTable::find(const RequestHeader& header, StatusCode& error, bool need_active) {
    auto it = sessions_.find(node_id_text(header.authentication_token));
    if (header.authentication_token.is_null() || it == sessions_.end()) {
        error = status::BadSessionIdInvalid;
        return nullptr;
    }
    if (need_active && !it->second.activated) {
        error = status::BadSessionNotActivated;
        return nullptr;
    }
    it->second.last_used = Clock::now();
    return &it->second;
}

bool SessionTable::reserve() {
    std::uint32_t count = server_count_.load();
    // A failed exchange reloads `count`, so the limit is tested again. With a limit of 2 and a
    // count of 1, two connections may both read 1; one stores 2, the other then sees 2 and is
    // refused.
    do {
        if (count >= limits_.max_sessions) return false;
    } while (!server_count_.compare_exchange_weak(count, count + 1));
    return true;
}

void SessionTable::release() {
    server_count_.fetch_sub(1);
}

void SessionTable::add(Session session) {
    // The key is built before the session is moved from. The count is not raised here, as
    // `reserve` did that.
    sessions_.emplace(node_id_text(session.token), std::move(session));
    publish_count();
}

void SessionTable::close(const NodeId& token) {
    // `token` may lie inside the session erased here, so it must not be read afterwards.
    if (sessions_.erase(node_id_text(token)) > 0) {
        server_count_.fetch_sub(1);
        publish_count();
    }
}

bool SessionTable::timed_out(const Session& session, Clock::time_point now) const {
    // Counted from its creation: failed logins would keep it in use.
    if (!session.activated &&
        now - session.created > std::chrono::duration<double, std::milli>(limits_.handshake_timeout_ms))
        return true;
    // A waiting Publish keeps an activated session alive however long it is silent.
    return now - session.last_used > std::chrono::duration<double, std::milli>(session.timeout_ms) &&
           session.publishes.empty();
}

bool SessionTable::any_activated() const {
    for (const auto& [key, session] : sessions_)
        if (session.activated) return true;
    return false;
}

void SessionTable::close_unactivated() {
    // Tokens are copied first, as `close` erases from the map the loop walks.
    std::vector<NodeId> idle;
    for (const auto& [key, session] : sessions_)
        if (!session.activated) idle.push_back(session.token);
    for (const auto& token : idle) close(token);
}

void SessionTable::publish_count() {
    // The count is read under the address space's lock: two connections that
    // change it at once then write in the order they read, and the last
    // write holds the newest count.
    space_.update([this](AddressSpace& space) {
        DataValue v;
        v.value = Variant::scalar(server_count_.load());
        v.status = StatusCode{};
        v.source_timestamp = DateTime::now();
        v.server_timestamp = v.source_timestamp;
        space.write_value(n0(ns0::CurrentSessionCount), std::move(v));
    });
}

}  // namespace kelm::opcua

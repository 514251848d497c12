// The sessions of one connection by authentication token, and their share
// of the server's session count, which the address space shows.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "server/server_session.hpp"

namespace kelm::opcua {

// Refused logins a connection may make before it is closed: each costs the
// server a private-key decryption, and a session's nonce stays the same
// across refusals, so without a bound one connection could guess passwords
// by the thousand per second.
inline constexpr std::uint32_t kMaxFailedLogins = 5;

class SessionTable {
public:
    SessionTable(std::atomic<std::uint32_t>& server_count, AddressSpace& space, const ServerLimits& limits);
    ~SessionTable();
    SessionTable(const SessionTable&) = delete;
    SessionTable& operator=(const SessionTable&) = delete;

    // The session a request names, marked as used; null with `error` set
    // when there is none or, with `need_active`, it is not activated.
    Session* find(const RequestHeader& header, StatusCode& error, bool need_active = true);
    // Takes one place of the server's session count; false when the server is full.
    bool reserve();
    // Gives back a place taken by `reserve` that no session filled.
    void release();
    // Adds a session into a place taken by `reserve`.
    void add(Session session);
    void close(const NodeId& token);
    // Whether the session's timeout ran out with no Publish waiting; one not
    // activated has the handshake's time at most, as it holds a place of the
    // server's sessions without a login.
    bool timed_out(const Session& session, Clock::time_point now) const;
    // Closes this connection's sessions that were never activated: a client
    // creating another has given up on them.
    void close_unactivated();

    // Whether a client logged in to one of them.
    bool any_activated() const;
    // Counts a refused ActivateSession login on this connection.
    void note_failed_login() { ++failed_logins_; }
    std::uint32_t failed_logins() const { return failed_logins_; }

    std::map<std::string, Session>& all() { return sessions_; }

private:
    void publish_count();

    std::atomic<std::uint32_t>& server_count_;
    AddressSpace& space_;
    const ServerLimits& limits_;
    std::map<std::string, Session> sessions_;
    std::uint32_t failed_logins_ = 0;
};

}  // namespace kelm::opcua

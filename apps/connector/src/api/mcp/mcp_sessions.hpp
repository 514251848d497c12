// The MCP sessions of the endpoint: made by initialize, each bound to the
// caller that made it and to the protocol version it settled on, dropped
// when a client ends it or after it idles out.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "iam/identity.hpp"

namespace kelm::api::mcp {

// Who a session belongs to: the caller's kind and account, as the access
// checks established them; never the display name, which two callers may
// share.
struct McpOwner {
    iam::Identity::Kind kind = iam::Identity::Kind::Legacy;
    std::string account;

    static McpOwner of(const iam::Identity& identity) { return McpOwner{identity.kind, identity.account}; }
    bool operator==(const McpOwner&) const = default;
};

// What per-session state of the tools (their drafts) is keyed by: the owner
// and the session id, or "stateless" for calls outside a session, so that
// sessionless calls share their state only with the same caller.
struct McpSessionKey {
    McpOwner owner;
    std::string session;  // the session id, or "stateless"

    // One text per key, unambiguous whatever the name holds.
    std::string text() const;
    bool operator==(const McpSessionKey&) const = default;
};

inline constexpr std::string_view kStatelessSession = "stateless";

struct McpSession {
    std::string id;
    McpOwner owner;
    std::string protocol_version;
};

// The key of a call: its live session's, or the caller's sessionless one.
inline McpSessionKey session_key_for(const McpOwner& owner, const McpSession* session) {
    return McpSessionKey{owner, session != nullptr ? session->id : std::string(kStatelessSession)};
}

class McpSessions {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Sessions unused for `idle` are gone; `clock` unset: the steady clock.
    explicit McpSessions(std::chrono::seconds idle, Clock clock = {});

    // The most live sessions one owner holds: a client that initializes over
    // and over without ending its sessions would otherwise keep every one
    // for the idle time. Past it the owner's least recently used one goes.
    static constexpr std::size_t kMaxPerOwner = 64;

    // A new session with an id of 128 bits from the system random source.
    McpSession open(McpOwner owner, std::string protocol_version);
    // The session of that id when it lives and belongs to `owner`; using it
    // counts as activity. Another owner's session is as unknown as a
    // missing one.
    std::optional<McpSession> use(std::string_view id, const McpOwner& owner);
    // Ends the session; false when `use` would not have found it.
    bool close(std::string_view id, const McpOwner& owner);
    std::size_t size();

private:
    struct Entry {
        McpSession session;
        std::chrono::steady_clock::time_point last_used;
    };
    std::chrono::steady_clock::time_point now() const;
    // Drops every idle session; under the lock.
    void sweep(std::chrono::steady_clock::time_point now);

    std::chrono::seconds idle_;
    Clock clock_;
    std::mutex mu_;
    std::map<std::string, Entry, std::less<>> sessions_;
};

}  // namespace kelm::api::mcp

// What every service set of a connection is handed: the server's settings
// and nodes, the secure channel's security, the connection's sessions and
// the outbox for answers given later than their request. Internal to the
// server's sources; everything here runs on the connection's own thread.
#pragma once

#include "opcua/security.hpp"
#include "opcua/server.hpp"
#include "opcua/tcp.hpp"
#include "server/server_session.hpp"
#include "server/server_sessions.hpp"

namespace kelm::opcua {

// The secure channel's policy, mode and keys; null policy for None.
struct ChannelSecurity {
    const SecurityPolicy* policy = nullptr;
    MessageSecurityMode mode = MessageSecurityMode::none;
    AsymmetricSecurity asymmetric;
    SymmetricSecurity symmetric;
};

struct ServiceContext {
    const ServerConfig& config;
    AddressSpace& space;
    const ChannelSecurity& channel;
    SessionTable& sessions;
    Outbox& outbox;
    // What the client's Hello said it takes.
    const TransportLimits& peer;
};

}  // namespace kelm::opcua

// A socket that sends nothing more to its caller once the caller's access
// has ended (a named token revoked, a session signed out or past its end, a
// user disabled): the send that finds it so closes the socket with
// kAccessEndedClose "signed out" instead. A stream that only pushes (live
// records, events, flow statistics, the room's broadcasts) would otherwise
// go on serving someone the access guard would now refuse. The check runs
// before each text or binary message; pings carry nothing and pass.
#pragma once

#include <memory>
#include <optional>

#include "api/routes/socket_caller.hpp"
#include "http/http_message.hpp"

namespace kelm::api::routes {

// `session` with its connection's sends checked against `caller`; `session`
// itself when there is no caller to check (the configured token).
std::shared_ptr<http::WebSocketSession> admitted_session(std::shared_ptr<http::WebSocketSession> session,
                                                         std::optional<SocketCaller> caller);

}  // namespace kelm::api::routes

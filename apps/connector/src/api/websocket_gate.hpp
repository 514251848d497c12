// The refusals of a request to a WebSocket route that the server could not
// upgrade, decided from the header before the route's handler runs: the
// handler's own answers (no engine yet, a bad query) are for upgrades only.
#pragma once

#include <optional>

#include "api/router.hpp"
#include "http/http_message.hpp"

namespace kelm::api {

// None for an upgrade the server accepts. Otherwise the server's own answer:
// 400 "expected a WebSocket upgrade" for any other request (HEAD included),
// 400 for a missing or malformed Sec-WebSocket-Key or a missing
// Sec-WebSocket-Version, 426 with `Sec-WebSocket-Version: 13` for another
// version.
std::optional<http::Response> websocket_upgrade_refusal(const http::Request& request);

// The gate of every WebSocket route.
RouteGate websocket_upgrade_gate();

}  // namespace kelm::api

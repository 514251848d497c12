#include "api/websocket_gate.hpp"

#include "api/http_util.hpp"
#include "core/strict_base64.hpp"

namespace kelm::api {

std::optional<http::Response> websocket_upgrade_refusal(const http::Request& request) {
    // The same text as the server's own refusal of a reply that is not an
    // upgrade; the handshake texts below are the WebSocket library's.
    if (!request.websocket_upgrade) return text_response(400, "expected a WebSocket upgrade");
    const auto key = request.header("Sec-WebSocket-Key");
    if (!key) return text_response(400, "The WebSocket handshake Sec-WebSocket-Key field is missing");
    // The key is 16 random bytes in base64.
    if (auto bytes = core::decode_strict_base64(*key); !bytes || bytes->size() != 16)
        return text_response(400, "The WebSocket handshake Sec-WebSocket-Key field is invalid");
    const auto version = request.header("Sec-WebSocket-Version");
    if (!version) return text_response(400, "The WebSocket handshake Sec-WebSocket-Version field is missing");
    if (*version != "13") {
        // 426 names the one version this server speaks.
        http::Response refused = text_response(426, "The WebSocket handshake Sec-WebSocket-Version field is invalid");
        refused.set_header("Sec-WebSocket-Version", "13");
        return refused;
    }
    return std::nullopt;
}

RouteGate websocket_upgrade_gate() {
    return RouteGate{.admit = [](RouteCall& call) -> std::expected<BodyTerms, http::Response> {
        if (auto refused = websocket_upgrade_refusal(call.request)) return std::unexpected(std::move(*refused));
        return BodyTerms{.limit = call.route.body_limit};
    }};
}

}  // namespace kelm::api

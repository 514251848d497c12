// What a node that is not active (standby, or still starting its stack
// after winning the lease) refuses: webhooks, ingest, the MCP endpoint, the
// shared draft's editing socket and every API write but a few that change
// nothing shared. A refusal is a 503 with `Retry-After`, so a load balancer
// or a retrying sender moves to the active node.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "api/health_source.hpp"
#include "http/http_message.hpp"

namespace kelm::ha {
class HaHandle;
}

namespace kelm::api {

// The API writes a non-active node still accepts (exact path comparisons).
bool standby_allows(std::string_view path);

// None: let the request through. The router's slot calls it after the
// access checks.
std::optional<http::Response> standby_gate(const ha::HaHandle& handle, const http::Request& request);

// The handle as the health, readiness and status answers read it.
std::shared_ptr<const HaView> ha_view(std::shared_ptr<const ha::HaHandle> handle);

}  // namespace kelm::api

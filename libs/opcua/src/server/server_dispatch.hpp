// Hands one decoded service request to the service set that answers it.
#pragma once

#include <cstdint>
#include <span>

#include "server/server_service_context.hpp"

namespace kelm::opcua {

// The answer goes to the context's outbox, now or, for Publish, from a later tick.
void dispatch_request(ServiceContext& context, std::uint32_t request_id, std::span<const std::uint8_t> message);

}  // namespace kelm::opcua

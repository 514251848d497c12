// The Publish and Republish services. A Publish request waits in its
// session until the publishing tick has a notification or keep-alive for it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "server/server_service_context.hpp"

namespace kelm::opcua::publish_services {

// The answer now (a fault), or none when the request waits for the tick.
std::optional<std::vector<std::uint8_t>> publish(ServiceContext& context, std::uint32_t request_id, Decoder& d);
std::vector<std::uint8_t> republish(ServiceContext& context, Decoder& d);

}  // namespace kelm::opcua::publish_services

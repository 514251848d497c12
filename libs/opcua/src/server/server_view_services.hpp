// The view services: Browse, BrowseNext with the session's continuation
// points, and TranslateBrowsePathsToNodeIds.
#pragma once

#include <cstdint>
#include <vector>

#include "server/server_service_context.hpp"

namespace kelm::opcua::view_services {

std::vector<std::uint8_t> browse(ServiceContext& context, Decoder& d);
std::vector<std::uint8_t> browse_next(ServiceContext& context, Decoder& d);
std::vector<std::uint8_t> translate(ServiceContext& context, Decoder& d);

}  // namespace kelm::opcua::view_services

// The discovery services: GetEndpoints and FindServers, and the
// descriptions of this server that CreateSession answers with too.
#pragma once

#include <cstdint>
#include <vector>

#include "server/server_service_context.hpp"

namespace kelm::opcua::discovery {

ApplicationDescription application(const ServerConfig& config);
std::vector<EndpointDescription> endpoints(const ServerConfig& config);

std::vector<std::uint8_t> get_endpoints(ServiceContext& context, Decoder& d);
std::vector<std::uint8_t> find_servers(ServiceContext& context, Decoder& d);

}  // namespace kelm::opcua::discovery

// The attribute services: Read, and Write, which this read-only server
// refuses. Monitored items sample through `read_item` too.
#pragma once

#include <cstdint>
#include <vector>

#include "server/server_service_context.hpp"

namespace kelm::opcua::attribute_services {

DataValue read_item(const ServiceContext& context, const ReadValueId& item, TimestampsToReturn timestamps);

std::vector<std::uint8_t> read(ServiceContext& context, Decoder& d);
std::vector<std::uint8_t> write(ServiceContext& context, Decoder& d);

}  // namespace kelm::opcua::attribute_services

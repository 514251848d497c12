// The monitored item services: CreateMonitoredItems, ModifyMonitoredItems,
// SetMonitoringMode and DeleteMonitoredItems.
#pragma once

#include <cstdint>
#include <vector>

#include "server/server_service_context.hpp"

namespace kelm::opcua::monitored_item_services {

// Each handler takes the request still encoded in d and returns the encoded answer. The answer is
// ready at once, unlike a Publish, so none of them needs a request id.
std::vector<std::uint8_t> create_monitored_items(ServiceContext& context, Decoder& d);
std::vector<std::uint8_t> modify_monitored_items(ServiceContext& context, Decoder& d);
std::vector<std::uint8_t> set_monitoring_mode(ServiceContext& context, Decoder& d);
std::vector<std::uint8_t> delete_monitored_items(ServiceContext& context, Decoder& d);

}  // namespace kelm::opcua::monitored_item_services

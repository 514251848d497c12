// The subscription services: CreateSubscription, ModifySubscription,
// SetPublishingMode and DeleteSubscriptions.
#pragma once

#include <cstdint>
#include <vector>

#include "server/server_service_context.hpp"

namespace kelm::opcua::subscription_services {

// Like the three below, reads its request from `d` and returns the encoded answer or a fault. All
// four need an activated session and count as a use of it.
std::vector<std::uint8_t> create_subscription(ServiceContext& context, Decoder& d);
std::vector<std::uint8_t> modify_subscription(ServiceContext& context, Decoder& d);
std::vector<std::uint8_t> set_publishing_mode(ServiceContext& context, Decoder& d);
std::vector<std::uint8_t> delete_subscriptions(ServiceContext& context, Decoder& d);

}  // namespace kelm::opcua::subscription_services

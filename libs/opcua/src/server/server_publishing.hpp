// The publishing tick of a connection: sessions whose timeout ran out
// close, waiting Publish requests past their timeout hint get BadTimeout,
// monitored items are sampled into their subscription's queue and each
// subscription due answers a waiting Publish with its notifications or a
// keep-alive.
#pragma once

#include "server/server_service_context.hpp"

namespace kelm::opcua::publishing {

void tick(ServiceContext& context);

}  // namespace kelm::opcua::publishing

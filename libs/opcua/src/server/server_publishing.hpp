// The publishing tick of a connection: sessions whose timeout ran out
// close, waiting Publish requests past their timeout hint get BadTimeout,
// monitored items are sampled into their subscription's queue and each
// subscription due answers a waiting Publish with its notifications or a
// keep-alive.
#pragma once

#include "server/server_service_context.hpp"

namespace kelm::opcua::publishing {

void tick(ServiceContext& context);

// After a Modify: the item's queued changes take its client handle and are
// cut to its queue size.
void item_modified(Subscription& s, const MonitoredItem& item);
// After a Delete: the item's queued changes go with it.
void item_deleted(Subscription& s, std::uint32_t item_id);
// When an interval shortened by a Modify comes round: at once, if the new
// interval ends before the time set by the old one.
Clock::time_point due_by(Clock::time_point due, double interval_ms);

}  // namespace kelm::opcua::publishing

// The replay of stored history hands its chunks to the push client here,
// and keeps its checkpoint in the queue's own database.
#pragma once

#include <memory>

#include "sinks/push_client/push_client.hpp"
#include "telemetry/backfill.hpp"

namespace kelm::sinks::push_client {

std::shared_ptr<telemetry::BackfillQueue> backfill_queue_over(std::shared_ptr<PushClient> client);

}  // namespace kelm::sinks::push_client

// The engine's back-pressure read from the running sinks: the push queue's
// fullness under `on_full: block` and the database sinks' row backlogs.
#pragma once

#include <memory>

#include "engine/executor/route_sinks.hpp"
#include "sinks/sink_set.hpp"

namespace kelm::pipeline::executor {

std::shared_ptr<const SinkGauges> sink_gauges_over(std::shared_ptr<const sinks::SinkSet> sinks);

}  // namespace kelm::pipeline::executor

// One node's live counters as JSON, as the flow socket's stats messages and
// the node statistics tool show them.
#pragma once

#include <nlohmann/json.hpp>

#include "flow/model/node_step.hpp"

namespace kelm::api::routes {

// {in, out, err, dup (only when not 0), avg_us (0 before the first frame),
// last_ts (null before the first frame), last_error (null when none)}.
nlohmann::json node_counters_json(const pipeline::model::NodeStats& stats);

}  // namespace kelm::api::routes

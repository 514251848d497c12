// The SLA evaluation of the maintenance task's due steps: each flow of the
// route table with a target is judged over its window of minute buckets;
// a breach opens an incident and prepares an "sla_breach" alert, a met
// metric closes its incident without one. The open incidents are published
// for the metrics page.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/alert.hpp"
#include "insight/sla/sla_maintenance_task.hpp"
#include "insight/store/insight_store.hpp"

namespace kelm::insight {

inline constexpr std::string_view kLatencyMetric = "latency_p95";
inline constexpr std::string_view kSuccessMetric = "success_rate";

// Loads the open incidents into `state` on its first run; stops at the
// first store error, keeping what it opened, closed and prepared. The open
// incidents are republished after an error too.
SlaEvaluation evaluate_sla(InsightStore& store, std::int64_t now_ms, SlaTaskState& state);

struct OpenBreach {
    std::string flow;
    std::string metric;
    bool operator==(const OpenBreach&) const = default;
};
// One entry per open incident, by flow id then metric (byte order); empty
// until the first evaluation.
std::vector<OpenBreach> open_breaches();

}  // namespace kelm::insight

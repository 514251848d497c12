// The JSON forms of the SLA views: a flow's target, and one flow's or
// system's figures over a range with its sparkline series.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "flow/model/sla_target.hpp"
#include "insight/store/insight_store.hpp"

namespace kelm::insight {

// round(x * 100) / 100, halves away from zero.
double round2(double x);

// Null without a target; otherwise only the keys the target sets, in the
// order latency_p95_ms, success_rate, window_minutes, min_requests.
nlohmann::ordered_json sla_target_to_json(const std::optional<pipeline::model::SlaTarget>& target);

struct SlaFiguresContext {
    const InsightStore& store;
    Resolution res = Resolution::Minute;
    std::int64_t from = 0;
    std::int64_t to = 0;  // exclusive
    std::int64_t step = 0;
    // The scope's rows over [from, to) when the caller read them already for
    // several keys; null: read here.
    const std::vector<Bucket>* rows = nullptr;
};

// The figures of `total` (keys in byte order) with the series of its key's
// stored rows on a grid of max(step, row width). Reads insight.db; the
// caller flushes first.
Result<nlohmann::json> sla_figures_json(const SlaFiguresContext& ctx, BucketScope scope, const KeyTotal& total);

}  // namespace kelm::insight

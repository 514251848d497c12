// The JSON forms of the SLA views: a flow's target, and one flow's or
// system's figures over a range with its sparkline series.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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
    Resolution res = Resolution::Minute;
    std::int64_t from = 0;
    std::int64_t to = 0;  // exclusive
    std::int64_t step = 0;
};

// One point of a key's sparkline.
struct SlaPoint {
    std::uint64_t requests = 0;
    std::uint64_t errors = 0;
    std::uint64_t max_us = 0;
    LatencyHistogram hist;
};

// The series of every key of one scope on a grid of max(step, row width),
// folded row by row as the store hands them over.
class SlaSeries {
public:
    explicit SlaSeries(const SlaFiguresContext& ctx);
    void add(const Bucket& row);
    // None for a key no row was added for.
    const std::vector<SlaPoint>* of(std::string_view key) const;
    std::int64_t start() const { return start_; }
    std::size_t points() const { return static_cast<std::size_t>(points_); }

private:
    std::int64_t start_ = 0;
    std::int64_t grid_ = 0;
    std::int64_t points_ = 0;
    std::map<std::string, std::vector<SlaPoint>, std::less<>> by_key_;
};

// The figures of `total` (keys in byte order) with its key's series.
nlohmann::json sla_figures_json(const SlaFiguresContext& ctx, const SlaSeries& series, const KeyTotal& total);

}  // namespace kelm::insight

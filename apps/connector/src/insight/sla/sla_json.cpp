/*
 * Turns targets, totals and bucket rows into the JSON figures of the SLA views. SlaSeries fixes
 * its grid on construction and folds rows into points per key; all rows must be added before
 * sla_figures_json reads a key's points beside its total. Durations come in as microseconds and
 * leave as milliseconds rounded to two places.
 */
#include "insight/sla/sla_json.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kelm::insight {
namespace {

// JSON has no form for NaN or infinity, so such a value becomes an explicit null.
nlohmann::json figure(double v) {
    if (!std::isfinite(v)) return nullptr;
    return v;
}

// C++ division truncates towards zero: -1 / 60000 is 0, where the grid cell before zero needs -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if (a % b != 0 && (a < 0) != (b < 0)) --q;
    return q;
}

}  // namespace

double round2(double x) {
    return std::round(x * 100.0) / 100.0;
}

nlohmann::ordered_json sla_target_to_json(const std::optional<pipeline::model::SlaTarget>& target) {
    if (!target) return nullptr;
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (target->latency_p95_ms) out["latency_p95_ms"] = figure(*target->latency_p95_ms);
    if (target->success_rate) out["success_rate"] = figure(*target->success_rate);
    if (target->window_minutes) out["window_minutes"] = *target->window_minutes;
    if (target->min_requests) out["min_requests"] = *target->min_requests;
    return out;
}

SlaSeries::SlaSeries(const SlaFiguresContext& ctx) {
    const std::int64_t width = ctx.res == Resolution::Hour ? 3'600'000 : 60'000;
    grid_ = std::max(ctx.step, width);
    // The grid starts at a multiple of its width at or before `from`. With 5 minute cells, a range
    // from 12:07 to 13:08 starts at 12:05, spans 63 minutes and rounds up to 13 points.
    start_ = floor_div(ctx.from, grid_) * grid_;
    const std::int64_t span = ctx.to - start_;
    points_ = std::max<std::int64_t>(1, span <= 0 ? 1 : (span + grid_ - 1) / grid_);
}

void SlaSeries::add(const Bucket& row) {
    const std::int64_t k = (row.ts - start_) / grid_;
    if (k < 0 || k >= points_) return;
    auto& points = by_key_[row.key];
    // Points are allocated with a key's first row on the grid, so a key has either no entry or the
    // full number of points.
    if (points.empty()) points.resize(static_cast<std::size_t>(points_));
    auto& p = points[static_cast<std::size_t>(k)];
    p.requests += row.requests;
    p.errors += row.errors;
    p.max_us = std::max(p.max_us, row.max_us);
    // Histograms are merged because the p95 of a wider cell can't be worked out from the p95
    // values of its rows.
    p.hist.merge(row.hist);
}

// The pointer refers into this object and is valid only as long as it lives.
const std::vector<SlaPoint>* SlaSeries::of(std::string_view key) const {
    const auto it = by_key_.find(key);
    return it == by_key_.end() ? nullptr : &it->second;
}

nlohmann::json sla_figures_json(const SlaFiguresContext& ctx, const SlaSeries& sparklines, const KeyTotal& total) {
    const double r = static_cast<double>(total.requests);
    // Without requests nothing has failed, so availability stays at 100 and the divisions by zero
    // are skipped.
    double availability = 100.0;
    double avg_ms = 0.0;
    if (total.requests > 0) {
        // The counts are unsigned: more errors than requests would wrap to a huge number, so that
        // case counts as nothing delivered.
        const double delivered = total.errors > total.requests ? 0.0 : static_cast<double>(total.requests - total.errors);
        availability = round2(delivered * 100.0 / r);
        avg_ms = round2(static_cast<double>(total.sum_us) / r / 1000.0);
    }
    nlohmann::json out = nlohmann::json::object();
    out["availability"] = figure(availability);
    out["avg_ms"] = figure(avg_ms);
    out["errors"] = total.errors;
    out["key"] = total.key;
    out["max_ms"] = figure(round2(static_cast<double>(total.max_us) / 1000.0));
    out["p50_ms"] = figure(round2(total.hist.percentile(0.5, total.max_us) / 1000.0));
    out["p95_ms"] = figure(round2(total.hist.percentile(0.95, total.max_us) / 1000.0));
    out["p99_ms"] = figure(round2(total.hist.percentile(0.99, total.max_us) / 1000.0));
    out["requests"] = total.requests;
    out["retries"] = total.retries;

    const std::vector<SlaPoint>* found = sparklines.of(total.key);
    // A key none of whose rows falls on the grid has its points all zero.
    const std::vector<SlaPoint> zeros(found == nullptr ? sparklines.points() : 0);
    const auto& points = found != nullptr ? *found : zeros;
    const std::int64_t start = sparklines.start();
    nlohmann::json series = nlohmann::json::object();
    nlohmann::json requests = nlohmann::json::array();
    nlohmann::json errors = nlohmann::json::array();
    nlohmann::json p95 = nlohmann::json::array();
    for (const auto& p : points) {
        requests.push_back(p.requests);
        errors.push_back(p.errors);
        p95.push_back(figure(round2(p.hist.percentile(0.95, p.max_us) / 1000.0)));
    }
    series["errors"] = std::move(errors);
    series["p95_ms"] = std::move(p95);
    series["requests"] = std::move(requests);
    series["start"] = start;
    series["step_ms"] = ctx.step;
    out["series"] = std::move(series);
    return out;
}

}  // namespace kelm::insight

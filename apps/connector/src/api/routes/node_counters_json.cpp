/*
 * Loads a node's counters one by one and shapes them into a JSON object, with null or 0 where
 * nothing has been counted yet.
 */
#include "api/routes/node_counters_json.hpp"

#include <cstdint>
#include <string>

namespace kelm::api::routes {

nlohmann::json node_counters_json(const pipeline::model::NodeStats& stats) {
    // Loaded once, so the zero test and the divisor of `avg_us` are the same number. The division
    // drops the remainder: 1000 us over 3 frames gives 333.
    const std::uint64_t in = stats.in.load(std::memory_order_relaxed);
    const std::uint64_t dup = stats.dup.load(std::memory_order_relaxed);
    const std::int64_t last_ts = stats.last_ts.load(std::memory_order_relaxed);
    std::string last_error = stats.last_error();
    nlohmann::json out{
        {"in", in},
        {"out", stats.out.load(std::memory_order_relaxed)},
        {"err", stats.err.load(std::memory_order_relaxed)},
        {"avg_us", in == 0 ? 0 : stats.total_us.load(std::memory_order_relaxed) / in},
        {"last_ts", last_ts == 0 ? nlohmann::json(nullptr) : nlohmann::json(last_ts)},
        {"last_error", last_error.empty() ? nlohmann::json(nullptr) : nlohmann::json(std::move(last_error))},
    };
    if (dup != 0) out["dup"] = dup;
    return out;
}

}  // namespace kelm::api::routes

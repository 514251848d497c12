// The SLA health view: every flow and external system over one of six
// fixed ranges, each flow's target and state, and the open incidents.
// Blocking: it flushes the store and reads insight.db.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "insight/store/insight_store.hpp"

namespace kelm::insight {

inline constexpr std::string_view kUnknownRange = "range must be 1h, 6h, 24h, 7d, 30d or 90d";

struct InsightRange {
    std::uint32_t window_minutes = 0;
    std::uint32_t bucket_minutes = 0;
    bool operator==(const InsightRange&) const = default;
};

// "1h", "6h", "24h", "7d", "30d" or "90d", byte for byte; none otherwise.
std::optional<InsightRange> parse_insight_range(std::string_view range);

// Keys of every object in byte order; a flow's `sla` keeps the target's own
// field order.
Result<nlohmann::ordered_json> compute_sla_health(InsightStore& store, std::string_view range, std::int64_t now_ms);

}  // namespace kelm::insight

// The batching of the sinks that insert telemetry rows (ClickHouse and
// PostgreSQL): how many rows or how long before a batch is written, and what
// a full backlog does. Each of those sections holds one under `sink_batch`.
#pragma once

#include <cstdint>
#include <optional>

#include "core/record.hpp"
#include "flow/sinks/overflow_policy.hpp"

namespace kelm::sinks {

struct SinkBatchConfig {
    std::uint64_t sink_batch_rows = 1000;
    std::uint64_t sink_batch_interval_ms = 5000;
    // Not set: the sink derives its cap from `sink_batch_rows`.
    std::optional<std::uint64_t> max_backlog_rows;
    OverflowPolicy on_full = OverflowPolicy::EvictOldest;
    bool operator==(const SinkBatchConfig&) const = default;
};

}  // namespace kelm::sinks

namespace kelm::core {

template <>
struct RecordInfo<sinks::SinkBatchConfig> {
    using R = sinks::SinkBatchConfig;
    static constexpr std::string_view name = "SinkBatchConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{
        field("sink_batch_rows", &R::sink_batch_rows), field("sink_batch_interval_ms", &R::sink_batch_interval_ms),
        field("max_backlog_rows", &R::max_backlog_rows), field("on_full", &R::on_full)};
};

}  // namespace kelm::core

// Pipeline-failure alerts: one alert per failing node per window, at most
// 30 immediate alerts a minute across all nodes, and the failures held
// back reported by each node's summary once its window has passed.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/alert.hpp"
#include "core/text.hpp"
#include "engine/executor/pipeline_failure.hpp"

namespace kelm::alerts {

class AlertsRegistry;

using pipeline::executor::PipelineFailure;
using pipeline::executor::PipelineFailureEvent;

// How an alert names a node: the display name of its flow and its label.
struct NodeInfo {
    std::string flow;
    std::optional<std::string> label;
    bool operator==(const NodeInfo&) const = default;
};
using NodeIndex = core::TextMap<NodeInfo>;

inline constexpr std::uint64_t kMinWindowSecs = 10;
inline constexpr std::size_t kGlobalCap = 30;
inline constexpr std::int64_t kGlobalCapSpanMs = 60'000;

// max(window_secs, 10).
std::uint64_t failure_window_secs(std::uint64_t window_secs);
// clamp(W / 4, 5, 30) seconds of the window W (already at least 10).
std::uint64_t failure_summary_period_secs(std::uint64_t window_secs);

// The "pipeline_failure" alert of one failure, or with `summary` of the
// `count` failures a node had since its last alert. The error is masked
// before it leaves for the channels.
core::Alert build_failure_alert(const PipelineFailure& failure, const std::optional<NodeInfo>& info,
                                std::uint64_t count, bool summary, std::uint64_t window_secs);

struct FailureRateEntry {
    PipelineFailure failure;
    std::int64_t last_sent_ms = 0;
    std::uint64_t suppressed = 0;
};

class FailureAlerts {
public:
    explicit FailureAlerts(AlertsRegistry& registry) : registry_(registry) {}

    // Alerts now, counts or drops, as the registry's Alerter says.
    void report(const PipelineFailureEvent& failure);
    // One summary pass of window W: every node with failures pending whose
    // window has passed gets its summary; quiet nodes are dropped after 2 W.
    void summary_tick(std::uint64_t window_secs);

    std::size_t tracked_nodes() const;
    // Failures of the node counted and not yet reported; none when untracked.
    std::optional<std::uint64_t> suppressed(std::string_view node_id) const;

private:
    AlertsRegistry& registry_;
    mutable std::mutex mutex_;
    std::deque<std::int64_t> sent_;
    // Looked up by the reporter's view: no key built for a counted failure.
    core::TextMap<FailureRateEntry> nodes_;
};

// What start-up installs as the engine's failure reporter: the process
// registry's `FailureAlerts::report`.
void report_to_registry(const PipelineFailureEvent& failure);

}  // namespace kelm::alerts

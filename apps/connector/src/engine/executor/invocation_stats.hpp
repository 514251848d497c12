// What invocation runs count and whom they report to: the engine's counters
// of kills, time-outs, failures and routing losses (held by the executor
// handle, bumped from every lane at once), the per-kind step latency, and
// the optional recorder of flow runs and node calls.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelm::pipeline::executor {

// The node kinds whose steps are timed, in bucket order.
inline constexpr std::array<std::string_view, 7> kLatencyKinds = {"transform", "http", "map",    "filter",
                                                                  "branch",    "sink", "printer"};

// The bucket of a timed kind; none for the others.
std::optional<std::size_t> latency_kind_index(std::string_view kind);

struct KindLatency {
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::uint64_t> total_us{0};
    std::atomic<std::uint64_t> max_us{0};
};

struct InvocationStats {
    std::atomic<std::uint64_t> step_limit_kills{0};
    std::atomic<std::uint64_t> deadline_kills{0};
    std::atomic<std::uint64_t> node_timeouts{0};
    std::atomic<std::uint64_t> node_failures{0};
    std::atomic<std::uint64_t> unwired_drops{0};
    // A frame that left a node whose "out" has no wires: not a loss.
    std::atomic<std::uint64_t> terminal_unrouted{0};
    std::atomic<std::uint64_t> error_routed{0};
    std::atomic<std::uint64_t> compensations{0};
    // Permanent failures the dead-letter queue refused (full or failing):
    // those records settle retry instead of being parked.
    std::atomic<std::uint64_t> dead_letters_refused{0};
    // Failed records parked in the dead-letter queue: counted in `drops`
    // with their failure, yet kept for a replay.
    std::atomic<std::uint64_t> dead_lettered{0};
    // Records the engine lost since the process started.
    std::atomic<std::uint64_t> drops{0};
    std::array<KindLatency, kLatencyKinds.size()> latency{};

    // Bumps one of the loss counters and `drops` with it.
    void count_loss(std::atomic<std::uint64_t>& counter);
    // Adds one timed step of `kind`; other kinds are not timed.
    void note_latency(std::string_view kind, std::uint64_t micros);
};

// How a step or a run ended, as the insight recorder files it.
enum class CallOutcome : std::uint8_t { Ok = 0, Fail = 1, Retry = 2 };

// Where runs and node calls are filed for service levels; which flows and
// nodes it tracks is its own business. A run is filed by the route's entry
// node; a call by the node that made it, for every step.
class InsightRecorder {
public:
    virtual ~InsightRecorder() = default;
    virtual void record_flow_run(std::string_view entry_node, std::uint64_t duration_us, CallOutcome outcome,
                                 std::uint32_t retries) = 0;
    virtual void record_node_call(std::string_view node_id, std::uint64_t duration_us, CallOutcome outcome) = 0;
};

}  // namespace kelm::pipeline::executor

// What GET /metrics reads: the cumulative run and external-call series
// with their log-binned latency histograms, the open SLA breaches and the
// SIEM sink counters, copied from the process-wide sources start-up
// provides.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelm::api {

enum class SeriesKind { run, system_call };

// Bin 0 holds latencies below 2 µs; bin k >= 1 holds 2^(k/8) <= d < 2^((k+1)/8).
using LatencyBins = std::array<std::uint32_t, 256>;

struct SeriesTotal {
    SeriesKind kind = SeriesKind::run;
    std::string name;    // flow id or system
    std::string detail;  // kind of system, for system calls
    LatencyBins histogram{};
    std::uint64_t count = 0;
    std::uint64_t errors = 0;
    std::uint64_t retries = 0;
    std::uint64_t sum_us = 0;
};

struct SlaBreach {
    std::string flow_id;
    std::string metric;  // "latency_p95" or "success_rate"
};

struct SiemSinkCounters {
    std::string name;
    std::string kind;
    std::uint64_t sent = 0;
    std::uint64_t failed = 0;
    std::uint64_t retried = 0;
    std::uint64_t dropped = 0;
};

// One request's copy of every source, each taken under its own lock.
struct MetricsSnapshot {
    std::vector<SlaBreach> breaches;                    // sorted by flow id, metric
    std::optional<std::vector<SiemSinkCounters>> siem;  // none: SIEM export not set up
    std::optional<std::vector<SeriesTotal>> series;     // none: no insight store
    std::map<std::string, std::string> flow_names;      // flow id -> display name
};

// The process-wide sources; start-up implements it.
class MetricsSource {
public:
    virtual ~MetricsSource() = default;
    // insight.metrics.enabled, fixed at start-up.
    virtual bool enabled() const = 0;
    virtual MetricsSnapshot snapshot() const = 0;
};

}  // namespace kelm::api

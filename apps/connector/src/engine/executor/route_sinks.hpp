// Back-pressure before a record is accepted: whether a sink the record can
// reach is full under the `block` policy, and how long its sender should
// wait. What a route reaches is known once the route is compiled (sub-flows
// and links inlined, disabled nodes left out), so it is worked out once per
// install; each record then costs one route look-up and the fullness tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/executor/compiled_pipeline.hpp"
#include "flow/sinks/sink_kinds.hpp"

namespace kelm::pipeline::executor {

struct RouteTable;

// The sink families the sink nodes of a compiled route name.
sinks::SinkKinds reachable_sink_kinds(const CompiledPipeline& pipeline);

// What the sinks that can fill up report, read as they stand (no locks):
// the push queue and the ClickHouse and PostgreSQL sinks fill it in; an
// unconfigured sink, one not in `block` mode or without a quota is never
// full here.
class SinkGauges {
public:
    virtual ~SinkGauges() = default;
    // How long until the push queue retries, when it is full now (stored
    // plus reserved bytes at its quota, or found full in the last 5 s).
    virtual std::optional<std::chrono::milliseconds> push_full_retry_in() const = 0;
    virtual bool clickhouse_full() const = 0;
    virtual bool postgres_full() const = 0;
};

struct SinkRefusal {
    std::string sink;  // "push", "clickhouse" or "postgres"
    std::uint32_t retry_after_secs = 0;
    bool operator==(const SinkRefusal&) const = default;
};

// The push queue's retry delay in whole seconds, kept between 5 and 60.
std::uint32_t push_retry_after_secs(std::chrono::milliseconds until_retry);

// The first full sink (push, then ClickHouse, then PostgreSQL) that a record
// of (source, machine id) can reach, or none. `exact_only` leaves the
// catch-all route out: webhooks, ingest and apps are never refused for it.
std::optional<SinkRefusal> resolve_routes(const RouteTable& table, const SinkGauges& gauges, std::string_view source,
                                          std::string_view machine_id, bool exact_only);

}  // namespace kelm::pipeline::executor

/*
 * Works out which sink kinds a route can reach and, for each record, whether one of them is full.
 * `RouteTable::build` calls `reachable_sink_kinds` once per route; `resolve_routes` then only
 * looks up the stored set and asks the gauges.
 */
#include "engine/executor/route_sinks.hpp"

#include <algorithm>
#include <variant>

#include "engine/executor/route_table.hpp"

namespace kelm::pipeline::executor {

sinks::SinkKinds reachable_sink_kinds(const CompiledPipeline& pipeline) {
    sinks::SinkKinds kinds;
    for (const auto& spec : pipeline.input.nodes) {
        const auto* sink = std::get_if<nodes::SinkNodeSpec>(&spec);
        if (sink == nullptr) continue;
        // A name that maps to no sink kind adds nothing, so it can never cause a refusal.
        for (const auto& name : sink->sinks)
            if (auto kind = sinks::sink_kind_of(name)) kinds.set(*kind);
    }
    return kinds;
}

std::uint32_t push_retry_after_secs(std::chrono::milliseconds until_retry) {
    // A time already past counts as 0, and part seconds are dropped: 5999 ms gives 5, 60999 ms
    // gives 60.
    const auto secs = std::max<std::int64_t>(until_retry.count(), 0) / 1000;
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(secs, 5, 60));
}

std::optional<SinkRefusal> resolve_routes(const RouteTable& table, const SinkGauges& gauges, std::string_view source,
                                          std::string_view machine_id, bool exact_only) {
    const auto key = exact_only ? table.lookup(source, machine_id) : table.lookup_or_default(source, machine_id);
    if (!key) return std::nullopt;
    // A route installed with a null pipeline has no entry here and refuses nothing.
    const auto reach = table.sink_kinds.find(*key);
    if (reach == table.sink_kinds.end()) return std::nullopt;
    const auto& kinds = reach->second;
    if (kinds.has(sinks::SinkKind::push))
        if (auto wait = gauges.push_full_retry_in()) return SinkRefusal{"push", push_retry_after_secs(*wait)};
    // These gauges tell only full or not, so the wait is a fixed 10 s.
    if (kinds.has(sinks::SinkKind::clickhouse) && gauges.clickhouse_full()) return SinkRefusal{"clickhouse", 10};
    if (kinds.has(sinks::SinkKind::postgres) && gauges.postgres_full()) return SinkRefusal{"postgres", 10};
    return std::nullopt;
}

}  // namespace kelm::pipeline::executor

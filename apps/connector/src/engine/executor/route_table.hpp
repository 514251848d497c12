// Where a record goes: the installed pipelines by route key (the `match` of
// their source node) and the index that turns a record's source and machine
// id into one of those keys. Built whole by each install and swapped in at
// once, so a reader sees either the old table or the new one.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/text.hpp"
#include "engine/executor/compiled_pipeline.hpp"
#include "flow/sinks/sink_kinds.hpp"

namespace kelm::pipeline::executor {

// A route key held by every lane and trace that names it, without copies.
using RouteKey = std::shared_ptr<const std::string>;

// Ordered by key bytes, which is the order a replay into a node picks from.
using PipelineMap = std::map<std::string, std::shared_ptr<const CompiledPipeline>, std::less<>>;

struct RouteTable {
    PipelineMap pipelines;
    // "{source}:{machine id}" keys, split at their first ':'.
    core::TextMap<core::TextMap<RouteKey>> by_machine;
    // "{source}:*" keys.
    core::TextMap<RouteKey> by_source;
    // The catch-all "*", when installed; only some callers take it.
    RouteKey default_route;
    // The sink families each installed route can reach, worked out once here
    // so that back-pressure tests only the fullness of those sinks.
    core::TextMap<sinks::SinkKinds> sink_kinds;

    // Indexes every key of `pipelines`. A key without ':' (other than "*")
    // stays installed but no record reaches it.
    static RouteTable build(PipelineMap pipelines);

    // The one-machine key, else the source-wide key; never the catch-all.
    RouteKey lookup(std::string_view source, std::string_view machine_id) const;
    // `lookup`, else the catch-all.
    RouteKey lookup_or_default(std::string_view source, std::string_view machine_id) const;

    // The installed pipeline of a key, or null.
    std::shared_ptr<const CompiledPipeline> pipeline(std::string_view key) const;
};

}  // namespace kelm::pipeline::executor

/*
 * Sorts the installed pipelines by the shape of their key into machine routes, source-wide routes
 * and one default, so that a record finds its route by hash or map look-ups instead of pattern
 * matching. Look-ups return a shared key, which `pipeline` and `sink_kinds` then resolve.
 */
#include "engine/executor/route_table.hpp"

#include "engine/executor/route_sinks.hpp"

namespace kelm::pipeline::executor {

RouteTable RouteTable::build(PipelineMap pipelines) {
    RouteTable table;
    for (const auto& [text, pipeline] : pipelines) {
        if (pipeline) table.sink_kinds.insert_or_assign(text, reachable_sink_kinds(*pipeline));
        auto key = std::make_shared<const std::string>(text);
        if (text == "*") {
            table.default_route = std::move(key);
            continue;
        }
        // The first colon splits, so "a:b:c" is source "a" with machine "b:c".
        const auto colon = text.find(':');
        // A key without a colon stays in `pipelines`, but no record look-up leads to it.
        if (colon == std::string::npos) continue;
        const std::string_view view(text);
        const auto source = view.substr(0, colon);
        const auto machine = view.substr(colon + 1);
        if (machine == "*") {
            table.by_source.insert_or_assign(std::string(source), std::move(key));
        } else {
            table.by_machine[std::string(source)].insert_or_assign(std::string(machine), std::move(key));
        }
    }
    // Moved only after the loop, which still reads the map's keys and pipelines.
    table.pipelines = std::move(pipelines);
    return table;
}

RouteKey RouteTable::lookup(std::string_view source, std::string_view machine_id) const {
    if (auto src = by_machine.find(source); src != by_machine.end()) {
        if (auto hit = src->second.find(machine_id); hit != src->second.end()) return hit->second;
    }
    // Also reached when the source has machine routes but none for this id: with "plc:m1" and
    // "plc:*", m2 gets the latter.
    if (auto hit = by_source.find(source); hit != by_source.end()) return hit->second;
    return nullptr;
}

RouteKey RouteTable::lookup_or_default(std::string_view source, std::string_view machine_id) const {
    if (auto key = lookup(source, machine_id)) return key;
    return default_route;
}

std::shared_ptr<const CompiledPipeline> RouteTable::pipeline(std::string_view key) const {
    auto it = pipelines.find(key);
    return it == pipelines.end() ? nullptr : it->second;
}

}  // namespace kelm::pipeline::executor

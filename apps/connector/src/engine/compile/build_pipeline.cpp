// The steps of a route's compile, in the order their errors are reported.
#include "engine/compile/build_pipeline.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "core/instant.hpp"
#include "core/text.hpp"
#include "engine/compile/node_ports.hpp"
#include "engine/pipelines/flow_shape.hpp"
#include "engine/pipelines/graph_order.hpp"
#include "engine/pipelines/graph_reach.hpp"
#include "nodes/map/map_node_spec.hpp"
#include "nodes/output_nodes.hpp"

namespace kelm::pipeline::compile {

namespace {

using model::PipelineGraphError;

std::unexpected<PipelineGraphError> refused(PipelineGraphError error) {
    return std::unexpected(std::move(error));
}

// Multiplies without wrapping: a > kMax / b holds exactly when a * b would pass kMax. With b =
// 100000 the quotient is about 1.8 * 10^14, so a = 10^15 gives kMax instead of a wrapped product.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Has to come before the division below, which would divide by zero when b is 0.
    if (a == 0 || b == 0) return 0;
    return a > kMax / b ? kMax : a * b;
}

// Every edge leaves a known node by a port it has ("error" always), and a
// sink only by "error".
std::optional<PipelineGraphError> edge_error(const Edge& edge, const core::TextMap<const nodes::NodeSpec*>& by_id,
                                             const core::TextMap<core::TextSet>& ports) {
    const auto from = by_id.find(edge.from);
    if (from == by_id.end()) return PipelineGraphError::unknown_edge_node(edge.from, edge.from);
    if (!by_id.contains(edge.to)) return PipelineGraphError::unknown_edge_node(edge.from, edge.to);
    // "error" is accepted before the port set and the sink rule are consulted, which is what lets
    // a sink have an error wire.
    if (edge.from_port == "error") return std::nullopt;
    // find() is dereferenced unchecked, so ports must hold an entry for each id in by_id;
    // build_pipeline fills both from the same node list. As this test precedes the sink rule, a
    // sink left by "Out" is reported as an unknown port, not as a sink with an outgoing edge.
    if (!ports.find(edge.from)->second.contains(edge.from_port))
        return PipelineGraphError::unknown_edge_port(edge.from, edge.from_port);
    if (std::holds_alternative<nodes::SinkNodeSpec>(*from->second))
        return PipelineGraphError::sink_outgoing_edge(edge.from);
    return std::nullopt;
}

// Nodes with no path to an output node (or one warning when there is none),
// nodes the entry never reaches, then nodes fed a reshaped record.
std::vector<executor::PipelineWarning> pipeline_warnings(const PipelineInput& input,
                                                         const std::vector<std::string>& ids,
                                                         const std::vector<std::string>& order) {
    std::vector<executor::PipelineWarning> warnings;
    std::vector<std::string> outputs;
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (nodes::is_output_node(input.nodes[i])) outputs.push_back(ids[i]);
    if (outputs.empty()) {
        warnings.push_back({std::nullopt, "pipeline has no sink node — events are consumed but not persisted"});
    } else {
        // Output nodes are skipped below, so an output with nothing after it draws no warning,
        // while a plain node after it does unless it leads on to another output.
        const auto feeding = can_reach_any(input.edges, outputs);
        for (std::size_t i = 0; i < ids.size(); ++i)
            if (!nodes::is_output_node(input.nodes[i]) && !feeding.contains(ids[i]))
                warnings.push_back({ids[i], "node has no path to any sink (its output goes nowhere)"});
    }
    const auto reached = reachable_from_entry(input);
    for (const auto& id : ids)
        if (!reached.contains(id))
            warnings.push_back({id, "node is unreachable from the entry node and will never run"});
    std::vector<model::FlowWarning> shape;
    flow_shape_warnings(input, order, shape);
    for (auto& w : shape) warnings.push_back({std::move(w.node_id), std::move(w.message)});
    return warnings;
}

}  // namespace

PipelineBuilt build_pipeline(PipelineSpec input, const CompileLimits& limits, const NodeBuilders& builders) {
    if (input.nodes.empty()) return refused(PipelineGraphError::no_nodes());

    std::vector<std::string> ids;
    ids.reserve(input.nodes.size());
    // The pointers lead into input.nodes, so that vector must not grow or be replaced while by_id
    // is in use; input is moved away at the very end.
    core::TextMap<const nodes::NodeSpec*> by_id;
    for (const auto& node : input.nodes) {
        ids.push_back(node_spec_id(node));
        if (!by_id.try_emplace(ids.back(), &node).second)
            return refused(PipelineGraphError::duplicate_node(ids.back()));
    }
    if (!by_id.contains(input.entry)) return refused(PipelineGraphError::unknown_entry(input.entry));

    // Looked up, not scanned, per edge: a branch of thousands of ports is
    // one wire each.
    core::TextMap<std::vector<std::string>> ports;
    core::TextMap<core::TextSet> port_sets;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto& own = ports.try_emplace(ids[i], node_output_ports(input.nodes[i])).first->second;
        port_sets.try_emplace(ids[i], own.begin(), own.end());
    }
    for (const auto& edge : input.edges)
        if (auto error = edge_error(edge, by_id, port_sets)) return refused(std::move(*error));

    const auto graph = PipelineInput::of(input);
    // A cycle is reported before unwired ports, and the step count and the warnings further down
    // both need this order.
    auto order = topological_order(graph);
    if (!order) return refused(std::move(order.error()));

    const auto wired = edge_port_pairs(input.edges);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Other kinds may leave ports open; a branch may not. One with the rule "hot" and a wire
        // only from "hot" is refused for "else".
        if (!std::holds_alternative<nodes::BranchNodeSpec>(input.nodes[i])) continue;
        for (const auto& port : ports.find(ids[i])->second)
            if (!wired.contains({ids[i], port})) return refused(PipelineGraphError::unwired_port(ids[i], port));
    }

    for (const auto& node : input.nodes)
        if (const auto* sink = std::get_if<nodes::SinkNodeSpec>(&node))
            if (auto why = sink_names_error(*sink)) return refused(PipelineGraphError::sink_node(sink->id, *why));

    for (const auto& node : input.nodes) {
        const auto* http = std::get_if<nodes::HttpNodeSpec>(&node);
        if (http == nullptr || !http->openapi) continue;
        const std::string_view ref = *http->openapi;
        // Splits at the first '#': "pets#getPet" asks for "pets" and "getPet", untrimmed, and a
        // later '#' stays in the operation. Without a '#' or a resolver, the || stops before npos
        // reaches substr or an empty function is called.
        const auto hash = ref.find('#');
        if (hash == std::string_view::npos || !builders.openapi_operation ||
            !builders.openapi_operation(ref.substr(0, hash), ref.substr(hash + 1)))
            return refused(PipelineGraphError::unresolved_openapi(http->id, *http->openapi));
    }

    auto pipeline = std::make_unique<CompiledPipeline>();
    for (const auto& node : input.nodes) {
        const auto* map = std::get_if<nodes::MapNodeSpec>(&node);
        if (map == nullptr) continue;
        auto max = nodes::map::checked_map_max(*map, limits.map_max_iterations);
        if (!max) return refused(PipelineGraphError::map_max(map->id));
        // Multiplies the maps of the whole route, whether or not one feeds another: max 3 and max
        // 4 give 12.
        pipeline->map_fanout = saturating_product(pipeline->map_fanout, *max);
    }

    pipeline->depth = pipeline_depth(graph);
    pipeline->max_steps = pipeline_steps(graph, *order);
    // Tested before the nodes are built, so an oversized route costs no script load. A count equal
    // to the cap passes.
    if (pipeline->max_steps > limits.max_node_steps)
        return refused(PipelineGraphError::too_many_steps(pipeline->max_steps, limits.max_node_steps));

    pipeline->warnings = pipeline_warnings(graph, ids, *order);

    // Slots first, so that each node's wires land in its own slot in edge
    // order; a port gets its place when one of the node's wires first uses it.
    for (const auto& id : ids) pipeline->nodes.try_emplace(id);
    // Node, then port -> the port's place in the node's slot (ids and port
    // names may hold any character, so no joined key).
    core::TextMap<core::TextMap<std::size_t>> port_places;
    for (const auto& edge : input.edges) {
        auto& slot = pipeline->nodes.find(edge.from)->second;
        // slot.edges.size() is the place a new port's group will take, and is ignored if the port
        // has one already. Wires from cold, hot, cold put cold at 0 and hot at 1, and the third
        // joins group 0. An index survives the vector's growth, where a reference would not.
        const auto [place, added] = port_places[edge.from].try_emplace(edge.from_port, slot.edges.size());
        if (added) slot.edges.push_back({edge.from_port, {}});
        slot.edges[place->second].targets.push_back(edge.to);
    }

    // Held to a century while still unsigned: a "no limit" figure such as
    // 2^64-1 would turn negative as milliseconds and then be raised to 1 ms.
    const ScriptLimits js{limits.js_heap_mb,
                          std::chrono::milliseconds(std::min(limits.js_timeout_ms, core::kCenturyMs))};
    // Follows input.nodes, not the topological order, so of several nodes that fail to build the
    // first listed gives the error. The half-filled pipeline is then freed by its unique_ptr.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto* sink = std::get_if<nodes::SinkNodeSpec>(&input.nodes[i]);
        auto built = sink ? build_sink_node(*sink, builders) : build_node(input.nodes[i], js, builders);
        if (!built) return refused(std::move(built.error()));
        pipeline->nodes.find(ids[i])->second.node = std::move(*built);
    }

    // The order can be moved out now that the step count and the warnings have read it.
    pipeline->order = std::move(*order);
    pipeline->has_join = std::any_of(pipeline->nodes.begin(), pipeline->nodes.end(),
                                     [](const auto& entry) { return entry.second.node->as_join() != nullptr; });
    pipeline->node_count = input.nodes.size();
    pipeline->edge_count = input.edges.size();
    pipeline->input = std::move(input);
    return pipeline;
}

// Both flags are overwritten together, so an entry without a compensation target clears one set
// before.
void carry_node_state(CompiledPipeline& pipeline, const std::map<std::string, check::RunFlags, std::less<>>& flags) {
    for (const auto& [id, run] : flags) {
        auto slot = pipeline.nodes.find(id);
        if (slot == pipeline.nodes.end()) continue;
        slot->second.compensate = run.compensate;
        slot->second.error_on_fail = run.error_on_fail;
    }
}

}  // namespace kelm::pipeline::compile

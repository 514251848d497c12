// Phase 8: one input per source route (the nodes whose settings passed, the
// wires and run flags of what the route reaches), and the active nodes that
// came through without an issue.
#include <algorithm>

#include "engine/check/validator.hpp"

namespace kelm::pipeline::check {

void build_route_inputs(ValidatorState& s) {
    // Wires by the node they leave, as positions in `active_edges`, so that a
    // route collects its own wires without walking every wire of the flow.
    ById<std::vector<std::size_t>> leaving;
    for (std::size_t i = 0; i < s.active_edges.size(); ++i) leaving[s.active_edges[i].from].push_back(i);

    for (std::size_t r = 0; r < s.source_routes.size(); ++r) {
        const auto& route = s.source_routes[r];
        auto& reach = s.reaches[r];
        RouteInput input;
        input.source_id = route.node->id;
        input.match_key = route.match;
        input.pipeline.id = route.match;
        input.pipeline.entry = route.node->id;
        input.pipeline.nodes.emplace_back(nodes::PassNodeSpec{route.node->id});

        std::vector<std::size_t> positions;
        std::vector<std::size_t> wires;
        for (const auto& id : reach.reached) {
            if (auto at = s.doc_index.find(id); at != s.doc_index.end() && id != route.node->id)
                positions.push_back(at->second);
            if (auto out = leaving.find(id); out != leaving.end())
                wires.insert(wires.end(), out->second.begin(), out->second.end());
            if (auto flags = s.run_flags.find(id); flags != s.run_flags.end())
                input.run_flags.emplace(id, flags->second);
        }
        std::sort(positions.begin(), positions.end());
        for (auto at : positions) {
            auto spec = s.node_settings.find(s.doc.nodes[at].id);
            if (spec != s.node_settings.end()) input.pipeline.nodes.push_back(spec->second);
        }
        std::sort(wires.begin(), wires.end());
        for (auto i : wires) {
            const auto& e = s.active_edges[i];
            input.pipeline.edges.push_back(Edge{e.from, e.from_port, e.to});
        }
        input.compensation_only = std::move(reach.compensation_only);
        input.reached = std::move(reach.reached);
        s.out.route_inputs.push_back(std::move(input));
    }

    for (const auto& node : s.doc.nodes)
        if (s.active(node.id) == &node && !s.out.failed_nodes.contains(node.id))
            s.out.nodes_without_issues.push_back(node.id);
}

FlowCheckResult validate_and_compile_flow(const FlowDoc& doc, const FlowCheckEnv& env) {
    ValidatorState s(doc, env);
    check_flows(s);
    check_nodes(s);
    check_edges(s);
    check_node_settings(s);
    check_ports_and_links(s);
    check_run_flags(s);
    check_graph(s);
    build_route_inputs(s);
    s.out.issues = std::move(s.issues.list());
    s.out.warnings = std::move(s.warnings.list());
    return std::move(s.out);
}

}  // namespace kelm::pipeline::check

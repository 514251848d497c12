// Node selection over flow documents.
#include "flow/model/flow_nodes.hpp"

#include <nlohmann/json.hpp>

namespace kelm::pipeline::model {

// The result is a view into the node's own member or of `default_flow`, so it must not outlive
// either. A `flow` of null or a number falls back to the default.
std::string_view node_flow(const FlowNode& node, std::string_view default_flow) {
    auto it = node.extra.find("flow");
    if (it != node.extra.end() && it->second.is_string()) return it->second.get_ref<const std::string&>();
    return default_flow;
}

bool node_disabled(const FlowNode& node) {
    auto it = node.extra.find("disabled");
    return it != node.extra.end() && it->second.is_boolean() && it->second.get<bool>();
}

bool is_active(const FlowNode& node, const std::set<std::string, std::less<>>& disabled_flows,
               std::string_view default_flow) {
    if (node.type == "comment" || node_disabled(node)) return false;
    return !disabled_flows.contains(node_flow(node, default_flow));
}

std::vector<const FlowNode*> active_nodes(const std::vector<FlowNode>& nodes,
                                          const std::set<std::string, std::less<>>& disabled_flows,
                                          std::string_view default_flow) {
    // These pointers refer into `nodes`, so they dangle once the caller changes or drops that
    // vector.
    std::vector<const FlowNode*> out;
    for (const auto& node : nodes) {
        if (is_active(node, disabled_flows, default_flow)) out.push_back(&node);
    }
    return out;
}

std::optional<std::string> qualified_name(const std::vector<FlowNode>& nodes, std::string_view qualified_id) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    for (;;) {
        auto pos = qualified_id.find("::", start);
        // For "a::b" the first cut is "a", the search goes on at 3, and the last cut runs to the
        // end with "b". An empty id gives one empty segment.
        segments.push_back(qualified_id.substr(start, pos == std::string_view::npos ? pos : pos - start));
        if (pos == std::string_view::npos) break;
        start = pos + 2;
    }
    // The outer loop is over segments, so a later segment wins wherever its node stands in the
    // list.
    for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
        for (const auto& node : nodes) {
            if (node.id == *it) return std::string(*it);
        }
    }
    return std::nullopt;
}

}  // namespace kelm::pipeline::model

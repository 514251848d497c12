/*
 * Builds an edge from two node ids, and searches a node list for app sources one call at a time,
 * with the caller's cursor as the only state between calls.
 */
#include "flow/model/flow_helpers.hpp"

#include <nlohmann/json.hpp>

namespace kelm::pipeline::model {

FlowEdge make_flow_edge(std::string_view from, std::string_view to) {
    FlowEdge edge;
    edge.id = std::string(from) + "->" + std::string(to);
    edge.from = std::string(from);
    edge.from_port = "out";
    edge.to = std::string(to);
    return edge;
}

std::optional<std::string> next_app_source_match(FlowNodeCursor& cursor) {
    for (; cursor.at != cursor.end; ++cursor.at) {
        const FlowNode& node = *cursor.at;
        if (node.type != "source") continue;
        if (const auto disabled = node.extra.find("disabled");
            disabled != node.extra.end() && disabled->second.is_boolean() && disabled->second.get<bool>())
            continue;
        const auto match = node.extra.find("match");
        if (match == node.extra.end() || !match->second.is_string()) continue;
        const auto& text = match->second.get_ref<const std::string&>();
        if (!text.starts_with("app:")) continue;
        // Returning leaves the loop without its own increment, so the cursor is moved here;
        // otherwise the next call would find the same node again.
        ++cursor.at;
        return text;
    }
    return std::nullopt;
}

}  // namespace kelm::pipeline::model

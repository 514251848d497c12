/*
 * Builds a compact JSON summary of a flow document and joins tab ids into text, leaving its input
 * untouched. Nodes are copied through an allow list, edges become strings, and tabs pass through
 * the document's own serialiser.
 */
#include "api/mcp/drafts/flow_describe.hpp"

#include <array>
#include <string_view>

namespace kelm::api::mcp::drafts {
namespace {

// An extra field not named here is dropped from the view. The array size must grow with the list:
// too small fails to compile, too large leaves empty names to look up.
constexpr std::array<std::string_view, 12> kKeptFields{"flow", "label",     "match", "sink",    "sinks",   "printer",
                                                       "line", "jobs_from", "key",   "webhook", "backend", "disabled"};

}  // namespace

nlohmann::json describe_flow(const pipeline::model::FlowDoc& doc) {
    nlohmann::json nodes = nlohmann::json::array();
    for (const auto& node : doc.nodes) {
        nlohmann::json entry{{"id", node.id}, {"type", node.type}};
        for (const std::string_view name : kKeptFields) {
            auto found = node.extra.find(std::string(name));
            // Copied whatever the value, so `disabled: false` stays visible; an absent field gets
            // no null.
            if (found != node.extra.end()) entry[std::string(name)] = found->second;
        }
        nodes.push_back(std::move(entry));
    }
    nlohmann::json edges = nlohmann::json::array();
    for (const auto& edge : doc.edges) {
        // The default-looking port is left unwritten, so brackets mark a branch such as `f[true] >
        // ok`.
        if (edge.from_port == "out")
            edges.push_back(edge.from + " > " + edge.to);
        else
            edges.push_back(edge.from + "[" + edge.from_port + "] > " + edge.to);
    }
    // The tabs in their own JSON form, without writing the whole document.
    pipeline::model::FlowDoc tabs_only;
    tabs_only.flows = doc.flows;
    nlohmann::json flows = tabs_only.to_json_value().value("flows", nlohmann::json::array());
    return nlohmann::json{{"edges", std::move(edges)}, {"flows", std::move(flows)}, {"nodes", std::move(nodes)}};
}

std::string tab_ids_text(const std::vector<pipeline::model::FlowMeta>& tabs) {
    std::string out;
    for (const auto& tab : tabs) {
        if (!out.empty()) out += ", ";
        out += tab.id;
    }
    return out;
}

}  // namespace kelm::api::mcp::drafts

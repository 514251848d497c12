#include "alerts/node_index.hpp"

#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace kelm::alerts {
namespace {

const std::string* string_setting(const pipeline::model::JsonMembers& settings, const char* name) {
    const auto it = settings.find(name);
    if (it == settings.end() || !it->second.is_string()) return nullptr;
    return it->second.get_ptr<const std::string*>();
}

}  // namespace

NodeIndex build_node_index(const pipeline::model::FlowDoc& doc) {
    const std::string default_flow = doc.flows.empty() ? std::string("main") : doc.flows.front().id;
    // Display names by tab id, the first tab of an id naming it: looked up
    // once per node, so a document of many tabs and nodes stays linear.
    std::unordered_map<std::string_view, const std::string*> tab_names;
    for (const auto& tab : doc.flows) tab_names.emplace(tab.id, tab.name.empty() ? &tab.id : &tab.name);
    NodeIndex index;
    for (const auto& node : doc.nodes) {
        const std::string* flow_setting = string_setting(node.extra, "flow");
        const std::string& flow_id = flow_setting != nullptr ? *flow_setting : default_flow;
        NodeInfo info;
        const auto tab = tab_names.find(flow_id);
        info.flow = tab != tab_names.end() ? *tab->second : flow_id;
        if (const std::string* label = string_setting(node.extra, "label"); label && !core::is_blank(*label))
            info.label = *label;
        index.insert_or_assign(node.id, std::move(info));
    }
    return index;
}

}  // namespace kelm::alerts

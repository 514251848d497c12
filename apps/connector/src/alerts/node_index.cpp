#include "alerts/node_index.hpp"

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
    NodeIndex index;
    for (const auto& node : doc.nodes) {
        const std::string* flow_setting = string_setting(node.extra, "flow");
        const std::string& flow_id = flow_setting != nullptr ? *flow_setting : default_flow;
        NodeInfo info;
        info.flow = flow_id;
        for (const auto& tab : doc.flows)
            if (tab.id == flow_id) {
                info.flow = tab.name.empty() ? tab.id : tab.name;
                break;
            }
        if (const std::string* label = string_setting(node.extra, "label"); label && !core::is_blank(*label))
            info.label = *label;
        index.insert_or_assign(node.id, std::move(info));
    }
    return index;
}

}  // namespace kelm::alerts

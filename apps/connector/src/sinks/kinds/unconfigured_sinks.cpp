// The warnings for sink nodes whose family is not configured.
#include "sinks/kinds/unconfigured_sinks.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "flow/sinks/sink_kinds.hpp"

namespace kelm::sinks::kinds {

std::vector<pipeline::model::FlowWarning> unconfigured_sink_warnings(const std::vector<pipeline::model::FlowNode>& nodes,
                                                              std::span<const std::string> available) {
    std::vector<pipeline::model::FlowWarning> out;
    for (const auto& node : nodes) {
        if (node.type != "sink") continue;
        if (auto d = node.extra.find("disabled");
            d != node.extra.end() && d->second.is_boolean() && d->second.get<bool>())
            continue;
        auto s = node.extra.find("sink");
        if (s == node.extra.end() || !s->second.is_string()) continue;
        const std::string sink = s->second.get<std::string>();
        auto first = sink_kind_flags(std::span<const std::string>(&sink, 1)).first();
        if (!first) continue;
        const auto word = sink_kind_word(*first);
        if (std::find(available.begin(), available.end(), word) != available.end()) continue;
        out.push_back(pipeline::model::FlowWarning::on_node(
            node.id,
            fmt::format("sink '{}' is not configured on this connector: records reaching this node are skipped",
                        sink)));
    }
    return out;
}

}  // namespace kelm::sinks::kinds

// Tracking which nodes may receive a frame that is no longer a machine
// record.
#include "engine/pipelines/flow_shape.hpp"

#include <map>
#include <set>

#include <fmt/format.h>

#include "core/text.hpp"

namespace kelm::pipeline {

namespace {

// The two blank runs are part of the message as users have always seen it.
constexpr const char* kShapeWarning =
    "{} node needs a canonical machine record but is fed by a map/http node that                      changes the "
    "frame shape; it will fail at runtime unless a JS transform                      restores the shape first";

bool word_is(const std::optional<std::string>& text, std::string_view word) {
    return text && core::ascii_lower(core::trim_unicode(*text)) == word;
}

bool is_dsl_transform(const NodeSpec& node) {
    const auto* t = std::get_if<nodes::TransformNodeSpec>(&node);
    return t && nodes::transform::transform_backend(*t) == nodes::transform::TransformBackend::dsl;
}

// A call node replaces the frame with the answer unless it merges it in.
bool replaces_frame(const std::optional<std::string>& merge) {
    return !word_is(merge, "merge");
}

}  // namespace

void flow_shape_warnings(const PipelineInput& input, const std::vector<std::string>& order,
                         std::vector<model::FlowWarning>& warnings) {
    std::map<std::string, const NodeSpec*, std::less<>> by_id;
    for (const auto& n : input.nodes) by_id.try_emplace(node_spec_id(n), &n);
    std::multimap<std::string_view, std::string_view> targets;
    for (const auto& e : input.edges) targets.emplace(e.from, e.to);

    std::set<std::string, std::less<>> marked;
    for (const auto& id : order) {
        auto found = by_id.find(id);
        if (found == by_id.end()) continue;
        const NodeSpec& node = *found->second;
        const bool is_marked = marked.contains(id);
        const nodes::NodeKind kind = nodes::node_kind(node);
        if (is_marked &&
            (kind == nodes::NodeKind::filter || kind == nodes::NodeKind::branch || is_dsl_transform(node))) {
            warnings.push_back(
                model::FlowWarning::on_node(id, fmt::format(fmt::runtime(kShapeWarning), nodes::node_kind_name(kind))));
        }
        bool reshapes = false;
        if (kind == nodes::NodeKind::map) {
            reshapes = true;
        } else if (const auto* http = std::get_if<nodes::HttpNodeSpec>(&node)) {
            reshapes = replaces_frame(http->merge);
        } else if (const auto* soap = std::get_if<nodes::SoapNodeSpec>(&node)) {
            reshapes = replaces_frame(soap->merge);
        } else if (is_marked) {
            // A JavaScript transform restores the shape; everything else
            // passes the reshaped frame on.
            reshapes = !(kind == nodes::NodeKind::transform && !is_dsl_transform(node));
        }
        if (!reshapes) continue;
        auto [lo, hi] = targets.equal_range(id);
        for (auto it = lo; it != hi; ++it) marked.emplace(it->second);
    }
}

}  // namespace kelm::pipeline

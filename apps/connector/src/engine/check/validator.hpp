// The validator's working state, shared by its phases. Each phase walks the
// document once and reads what the earlier phases recorded; phases 1 to 4
// raise only issues, the later ones warnings too.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/text.hpp"
#include "engine/check/flow_check.hpp"
#include "nodes/node_spec.hpp"

namespace kelm::pipeline::check {

using model::FindingList;

// Node ids to what the phases know of them. Hashed: a large flow is looked
// up many times per node.
template <class V>
using ById = core::TextMap<V>;
using IdHashSet = core::TextSet;

struct SourceRoute {
    const model::FlowNode* node;
    std::string match;
};

struct RouteReach {
    IdSet reached;
    IdSet compensation_only;
};

struct ValidatorState {
    const FlowDoc& doc;
    const FlowCheckEnv& env;

    FindingList<FlowIssue> issues;
    FindingList<FlowWarning> warnings;
    FlowCheckResult out;  // the result's other fields, filled as the phases go

    // The flows, or the single default flow of a document without any.
    std::vector<model::FlowMeta> default_flows;
    const std::vector<model::FlowMeta>* flows = nullptr;
    std::string default_flow_id;
    ById<const model::FlowMeta*> flows_by_id;

    IdSet seen_node_ids;
    ById<std::string> node_flows;
    ById<const model::FlowNode*> active_nodes;
    ById<std::size_t> doc_index;  // first node of each id, by document position
    std::vector<model::FlowEdge> active_edges;

    ById<nodes::NodeSpec> node_settings;
    ById<std::string> match_owners;
    std::vector<SourceRoute> source_routes;
    ById<RunFlags> run_flags;
    std::vector<RouteReach> reaches;

    ValidatorState(const FlowDoc& d, const FlowCheckEnv& e) : doc(d), env(e) {}

    void issue(FlowIssue finding) { issues.add(std::move(finding)); }
    // An issue on a node: the node has failed.
    void node_issue(std::string_view node_id, std::string message) {
        out.failed_nodes.emplace(node_id);
        if (!issues.full()) issues.add(FlowIssue::on_node(std::string(node_id), std::move(message)));
    }
    void warning(FlowWarning finding) { warnings.add(std::move(finding)); }

    bool is_active(std::string_view id) const { return active_nodes.find(id) != active_nodes.end(); }
    // The active node of that id, or null.
    const model::FlowNode* active(std::string_view id) const;
    // The name of the flow a node belongs to, for messages, cut to 80
    // characters; empty on any miss.
    std::string flow_name_of(std::string_view node_id) const;
};

// An inlined copy of a called node: "<call id>::<node id>".
inline bool is_qualified(std::string_view id) {
    return id.find("::") != std::string_view::npos;
}
// The tabs called as sub-flows: those with a `subflow_in` of their own. The
// copies a call inlines sit on the caller's tab, which they do not make one.
IdSet called_tabs(const ValidatorState& s);

// The phases, in the order they run.
void check_flows(ValidatorState& s);            // 1
void check_nodes(ValidatorState& s);            // 2
void check_edges(ValidatorState& s);            // 3
void check_node_settings(ValidatorState& s);    // 4
void check_ports_and_links(ValidatorState& s);  // 5
void check_run_flags(ValidatorState& s);        // 6
void check_graph(ValidatorState& s);            // 7
void build_route_inputs(ValidatorState& s);     // 8

// The validator: every phase over a document whose sub-flow calls are
// already expanded.
FlowCheckResult validate_and_compile_flow(const FlowDoc& doc, const FlowCheckEnv& env);

// The message of a flow's `sla` setting that does not hold a target; none
// when the flow has no such setting or it holds one.
std::optional<std::string> sla_error(const model::FlowMeta& flow);

// The message of the first rule a node's typed settings break, per kind;
// none for kinds without checks of their own.
std::optional<std::string> kind_check_error(const nodes::NodeSpec& spec);

// The message of a source's first failed check for its `match` (schedule
// and polling sources); none when it passes.
std::optional<std::string> source_kind_error(const model::FlowNode& node, std::string_view match);

// The value of a node setting, or null when the node does not have it.
const nlohmann::json* node_setting(const model::FlowNode& node, std::string_view key);

}  // namespace kelm::pipeline::check

#include "engine/check/flow_check.hpp"

#include <iterator>

#include <fmt/format.h>

#include "engine/check/validator.hpp"
#include "flow/control/subflow_check.hpp"
#include "flow/model/flow_nodes.hpp"

namespace kelm::pipeline::check {

namespace {

constexpr std::string_view kJoint = "::";

// Qualified ids (sub-flow copies, "call::node") point back into the caller's
// document: a node finding lands on the last segment that is one of its
// nodes, an edge finding on its edge of the last segment.
template <class Finding>
Finding map_finding_ids(const FlowDoc& doc, const IdSet& edge_ids, Finding finding) {
    if (finding.node_id && finding.node_id->find(kJoint) != std::string::npos)
        finding.node_id = model::qualified_name(doc.nodes, *finding.node_id);
    if (finding.edge_id && finding.edge_id->find(kJoint) != std::string::npos) {
        auto last = finding.edge_id->substr(finding.edge_id->rfind(kJoint) + kJoint.size());
        if (edge_ids.contains(last))
            finding.edge_id = std::move(last);
        else
            finding.edge_id.reset();
    }
    return finding;
}

template <class Finding>
std::vector<Finding> merged(const FlowDoc& doc, const IdSet& edge_ids, std::vector<Finding> first,
                            std::vector<Finding> second) {
    FindingList<Finding> out;
    for (auto& f : first) out.add(map_finding_ids(doc, edge_ids, std::move(f)));
    for (auto& f : second) out.add(map_finding_ids(doc, edge_ids, std::move(f)));
    return std::move(out.list());
}

// Copies of a called flow's nodes are named "<call>::<node>", so a node of
// the document named with the joint is taken for a copy (a `link_out` named
// "a::b" silently links nothing); the document format reserves "#" with it.
std::vector<FlowIssue> reserved_id_issues(const FlowDoc& doc) {
    std::vector<FlowIssue> out;
    for (const auto& node : doc.nodes) {
        if (node.id.find(kJoint) != std::string::npos || node.id.find('#') != std::string::npos)
            out.push_back(
                FlowIssue::on_node(node.id, fmt::format("node id '{}' must not contain `::` or `#`", node.id)));
    }
    return out;
}

}  // namespace

FlowCheckResult check_flow(const FlowDoc& doc, const FlowCheckEnv& env) {
    auto expanded = control::check_subflows(doc, env.packages.get());
    auto result = validate_and_compile_flow(expanded.doc, env);
    IdSet edge_ids;
    for (const auto& e : doc.edges) edge_ids.insert(e.id);
    auto issues = merged(doc, edge_ids, std::move(expanded.issues), std::move(result.issues));
    result.issues = reserved_id_issues(doc);
    result.issues.insert(result.issues.end(), std::make_move_iterator(issues.begin()),
                         std::make_move_iterator(issues.end()));
    result.warnings = merged(doc, edge_ids, std::move(expanded.warnings), std::move(result.warnings));
    result.with_packages = std::move(expanded.with_packages);
    return result;
}

}  // namespace kelm::pipeline::check

// The sub-flow pass: call expansion, callers of each sub-flow, sink targets.
#include "flow/control/subflow_check.hpp"

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/text.hpp"
#include "flow/control/control_nodes.hpp"
#include "flow/model/flow_nodes.hpp"

namespace kelm::pipeline::control {

namespace {

// A `calls` or `compensate` text, trimmed; empty when absent or not a text.
std::string_view reference_text(const model::FlowNode& node, const char* key) {
    // The view returned points into the string held in `node.extra`, so it is good only while that
    // node stands unchanged.
    auto it = node.extra.find(key);
    if (it == node.extra.end() || !it->second.is_string()) return {};
    return core::trim_unicode(it->second.get_ref<const std::string&>());
}

// Looks at disabled nodes too, unlike the search for callers further down. `calls` counts only on
// a `subflow` node, `compensate` on a node of any type.
bool references_package(const FlowDoc& doc) {
    for (const auto& node : doc.nodes) {
        if (node.type == "subflow" && reference_text(node, "calls").starts_with("pkg:")) return true;
        if (reference_text(node, "compensate").starts_with("pkg:")) return true;
    }
    return false;
}

// The text is not trimmed here: `' '` counts as a target, while `''`, `5` and `[hub]` do not.
bool has_sink_target(const model::FlowNode& node) {
    auto it = node.extra.find("sink");
    return it != node.extra.end() && it->second.is_string() && !it->second.get_ref<const std::string&>().empty();
}

}  // namespace

SubflowCheck check_subflows(const FlowDoc& given, const PackageSubflows* packages) {
    std::shared_ptr<const FlowDoc> inlined;
    const FlowDoc* doc = &given;
    // The document is copied only when it names a package. From here on `doc` points at `given` or
    // at the copy, which `inlined` keeps alive.
    if (packages && references_package(given)) {
        inlined = std::make_shared<const FlowDoc>(packages->inline_into(given));
        doc = inlined.get();
    }

    Expansion exp(*doc);
    for (const auto& edge : doc->edges) exp.add_wire(edge);
    std::vector<const model::FlowNode*> top;
    top.reserve(doc->nodes.size());
    for (const auto& node : doc->nodes) top.push_back(&node);
    check_control_nodes(exp, top, "", {});

    SubflowCheck out;
    // Moving the pointer leaves the document where it is, so `doc` stays usable below.
    out.with_packages = std::move(inlined);
    out.doc.flows = doc->flows;
    out.doc.extra = doc->extra;
    // Only the results leave `exp` here; it is still asked below which nodes are enabled and what
    // the default flow is.
    out.doc.nodes = std::move(exp.nodes);
    out.doc.edges = std::move(exp.wires);
    out.issues = std::move(exp.issues);

    // Targets of enabled nodes only. A `compensate` that names a node goes in as well, since just
    // flow ids are looked up here.
    std::set<std::string, std::less<>> called;
    for (const auto& node : doc->nodes) {
        if (!exp.enabled(node)) continue;
        if (node.type == "subflow") {
            if (auto calls = reference_text(node, "calls"); !calls.empty()) called.emplace(calls);
        }
        if (auto target = reference_text(node, "compensate"); !target.empty()) called.emplace(target);
    }
    // Walks `doc`, not the expanded nodes: the copy of a `subflow_in` sits in its caller's flow,
    // and would be reported as an entry of that flow.
    for (const auto& node : doc->nodes) {
        if (node.type != "subflow_in" || !exp.enabled(node)) continue;
        const auto flow = model::node_flow(node, exp.default_flow());
        if (called.contains(flow)) continue;
        out.warnings.push_back(model::FlowWarning::on_node(
            node.id,
            fmt::format("sub-flow '{}' is never called: add a `subflow` node (or a `compensate`) that names it",
                        flow)));
    }
    // Reading `doc` again, this loop reports a sink inside a sub-flow once, not once per call, and
    // after the issues of the expansion.
    for (const auto& node : doc->nodes) {
        if (node.type != "sink" || !exp.enabled(node) || has_sink_target(node)) continue;
        out.issues.push_back(FlowIssue::on_node(node.id, "sink node needs a target (`sink`)"));
    }
    return out;
}

}  // namespace kelm::pipeline::control

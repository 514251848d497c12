// Package sub-flow references ("pkg:<package>/<sub-flow>"): the expander
// that inlines them as flow tabs, and the collection of the nodes that use
// given sub-flows, OpenAPI documents or event types.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "flow/model/flow_doc.hpp"
#include "packages/package_error.hpp"
#include "packages/package_index.hpp"

namespace kelm::packages {

using pipeline::model::FlowDoc;

// Adds the trimmed text when it starts with "pkg:" and is not listed yet.
void add_package_ref(std::vector<std::string>& refs, std::optional<std::string_view> text);

// A document without references comes back as it was (no copy); otherwise a
// copy with each resolving reference inlined once as a tab of its own. A
// reference that does not resolve stays for the flow checks to name.
FlowDoc expand_package_subflows(const FlowDoc& doc, const PackageMap& packages);

// The deployed flow as the in-use checks of a package see it: its enabled
// nodes, with the sub-flows of `others` (every package but the one being
// removed or replaced) that they call inlined, so that what another
// package's called sub-flow uses counts too.
FlowDoc flow_as_used(const FlowDoc& deployed, const PackageMap& others);

struct RefTargets {
    std::set<std::string, std::less<>> subflows;
    std::set<std::string, std::less<>> openapi;
    std::set<std::string, std::less<>> events;
};

// What the collection walk holds while it looks at one node.
struct FlowRefContext {
    std::vector<FlowRef>& refs;
    std::string_view flow;
    std::string_view node;
};

void push_flow_ref(FlowRefContext& context, std::string_view kind, std::string_view target);

// In node order; for one node subflow, compensate, openapi, event. Looks
// only at the nodes given, without expanding.
std::vector<FlowRef> collect_flow_refs(const FlowDoc& doc, const RefTargets& targets);

}  // namespace kelm::packages

// The flow checker: turns a flow document into findings (issues that block a
// deploy, warnings that do not) and, for each source route, what compiling
// that route needs. It never fails and never changes the document; nothing
// it does writes a file or opens a connection.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "flow/control/subflow_check.hpp"
#include "flow/model/flow_doc.hpp"
#include "flow/model/flow_issue.hpp"
#include "engine/pipelines/pipeline_spec.hpp"
#include "secrets/ref_resolver.hpp"
#include "sources/webhook/webhook_check.hpp"

namespace kelm::pipeline::check {

using model::FlowDoc;
using model::FlowIssue;
using model::FlowWarning;
using IdSet = std::set<std::string, std::less<>>;

// What a node does when it fails: the node that undoes its work, and whether
// only failures (not every error) go down its `error` wire.
struct RunFlags {
    std::optional<std::string> compensate;
    bool error_on_fail = false;
    bool operator==(const RunFlags&) const = default;
};

// One source route's share of a checked flow.
struct RouteInput {
    std::string source_id;
    std::string match_key;
    // id = the `match` text, entry = the source; first node a `pass` standing
    // for the source, then the reached nodes whose settings passed.
    PipelineSpec pipeline;
    std::map<std::string, RunFlags, std::less<>> run_flags;
    IdSet compensation_only;
    IdSet reached;
};

struct FlowCheckResult {
    std::vector<RouteInput> route_inputs;
    std::vector<std::string> nodes_without_issues;
    IdSet failed_nodes;
    std::map<std::string, sources::webhook::WebhookRoute, std::less<>> webhook_sources;
    std::vector<FlowIssue> issues;
    std::vector<FlowWarning> warnings;
    // The document as compiled before its own sub-flows were expanded: with
    // the package sub-flows it calls, as they stood; null when it calls none.
    std::shared_ptr<const FlowDoc> with_packages;
};

// What checking reaches outside the document for.
struct FlowCheckEnv {
    // Looks up webhook signature secrets; unset resolves nothing.
    secrets::RefResolver resolve_ref;
    // Resolves `pkg:` calls; null: no package is installed.
    std::shared_ptr<const control::PackageSubflows> packages;
};

// Both passes (sub-flow expansion, then the validator), findings merged
// once each and mapped back onto the ids of `doc`.
FlowCheckResult check_flow(const FlowDoc& doc, const FlowCheckEnv& env = {});

}  // namespace kelm::pipeline::check

// The sub-flow pass of the flow checks: inlines every call, checks calls and
// compensation, and hands the validator the flat document it reads, whose
// inlined nodes and wires carry qualified ids ("call::node").
#pragma once

#include <vector>

#include "flow/model/flow_doc.hpp"
#include "flow/model/flow_issue.hpp"

namespace kelm::pipeline::control {

using model::FlowDoc;
using model::FlowIssue;
using model::FlowWarning;

// The sub-flows of installed packages. Inlining adds a flow tab for each
// package sub-flow the document references, under the reference itself
// ("pkg:<package>/<sub-flow>") as its id; a reference that does not resolve
// is left as it is, for the checks to report.
class PackageSubflows {
public:
    virtual ~PackageSubflows() = default;
    virtual FlowDoc inline_into(const FlowDoc& doc) const = 0;
};

struct SubflowCheck {
    FlowDoc doc;
    // The document with the package sub-flows it calls put in, as read from
    // the installed packages now; null when it calls none.
    std::shared_ptr<const FlowDoc> with_packages;
    std::vector<FlowIssue> issues;
    std::vector<FlowWarning> warnings;
};

// Never fails. Every node of the document stays under its own id, in order,
// each call followed by its callee's copy; an accepted `compensate` names a
// node of the returned document (a flow is run by a call added for it).
// Without `packages` no package is installed.
SubflowCheck check_subflows(const FlowDoc& doc, const PackageSubflows* packages = nullptr);

}  // namespace kelm::pipeline::control

// The instance-variable references (`${var:NAME}`) of a flow document, found
// in its nodes' settings, and the flow check that each is well formed and
// defined in this instance.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pipeline/model/flow_doc.hpp"
#include "pipeline/model/flow_issue.hpp"
#include "pipeline/model/setting_refs.hpp"

namespace kelm::pipeline::model {

// One reference: the text between "${" and "}" ("var:NAME"), and NAME when
// it obeys the id rule (nothing is trimmed).
struct VarRef {
    std::string node_id;
    std::string text;
    std::optional<std::string> name;
    bool operator==(const VarRef&) const = default;
};

// Every "${var:...}" (up to the first "}") in the settings of the nodes, in
// node order and, within a node, in the byte order of the settings' names,
// repeats kept. Comment nodes and nodes whose `disabled` is true are not
// searched, nor texts under a `script`, `script_inline` or `pipeline_inline`
// key (their own `${...}` are not references).
std::vector<VarRef> find_var_refs(const FlowDoc& doc);

// One issue on the node per malformed reference ("'${<text>}' is not a valid
// variable reference (use ${var:NAME})") and per variable `vars` does not
// define, all of them without `vars` ("variable ${var:NAME} is not defined in
// this environment"); equal issues once.
std::vector<FlowIssue> check_flow_var_refs(const FlowDoc& doc, const VarsLookup& vars);

}  // namespace kelm::pipeline::model

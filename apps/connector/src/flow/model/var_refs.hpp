// The instance-variable references (`${var:NAME}`) of a flow document, found
// in its nodes' settings, and the flow check that each is well formed and
// defined in this instance.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "flow/model/flow_doc.hpp"
#include "flow/model/flow_issue.hpp"
#include "flow/model/setting_refs.hpp"

namespace kelm::pipeline::model {

// One reference: the text between "${" and "}" ("var:NAME"), and NAME when
// it obeys the id rule (nothing is trimmed).
struct VarRef {
    // The node's own id, not a copy: a node may hold many references.
    std::string_view node_id;
    std::string text;
    std::optional<std::string> name;
    bool operator==(const VarRef&) const = default;
};

// The text between "${" and "}" of every "${var:...}" in `text` (up to the
// first "}"), trimmed, left to right, repeats kept: what the settings'
// renderer reads as a variable ("${ var:X}" too). "${var:" without a closing
// brace and "${VAR:" are not references.
std::vector<std::string> var_refs_in(std::string_view text);

// Appends the references of every text in `value`, which stands under `key`.
// Texts under a `script`, `script_inline` or `pipeline_inline` key are
// skipped (their own `${...}` are not references); array elements are judged
// by the array's key, object members by their own.
void collect_value_refs(const nlohmann::json& value, std::string_view key, std::vector<std::string>& out);

// Every reference in the settings of the nodes, in node order and, within a
// node, in the byte order of the settings' names. Comment nodes and nodes
// whose `disabled` is true are not searched.
std::vector<VarRef> var_refs_by_node(std::span<const FlowNode> nodes);

// The valid names the nodes refer to, in byte order, each once.
std::vector<std::string> collect_var_refs(std::span<const FlowNode> nodes);

// One issue on the node per malformed reference ("'${<text>}' is not a valid
// variable reference (use ${var:NAME})") and per variable `vars` does not
// define, all of them without `vars` ("variable ${var:NAME} is not defined in
// this environment"); equal issues once.
std::vector<FlowIssue> check_flow_var_refs(const FlowDoc& doc, const VarsLookup& vars);

}  // namespace kelm::pipeline::model

// The nodes of a flow that post to outside systems (`http` and `soap`), the
// rendering of their `mode`, and the question the go-live sign-off rests on:
// which of them a change of one instance variable would switch to live.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "flow/model/flow_doc.hpp"

namespace kelm::release::vars {
class VarsStore;
}

namespace kelm::finance {

// Which node a sign-off is about: its id, label and tab.
struct NodeRef {
    std::string id;
    std::optional<std::string> label;
    std::optional<std::string> flow;
    bool operator==(const NodeRef&) const = default;
};

struct PostingNode {
    std::string id;
    std::optional<std::string> label;
    std::optional<std::string> flow;
    std::string kind;  // "http" or "soap"
    // Trimmed; none when missing, not a string or blank (the node posts live).
    std::optional<std::string> mode;
    // The valid `${var:NAME}` names of the mode, sorted, each once.
    std::vector<std::string> vars;
    bool operator==(const PostingNode&) const = default;

    NodeRef ref() const { return NodeRef{id, label, flow}; }
};

// A variable's value, none when it has none.
using VarLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The enabled `http` and `soap` nodes on enabled tabs, in document order.
std::vector<PostingNode> posting_nodes(const pipeline::model::FlowDoc& flow);

// `text` with each "${var:NAME}" replaced by the lookup's value and each
// other "${NAME}" by the process environment's (nothing when unset); an
// unclosed "${" stays as written, and values are not expanded again.
std::string expand_mode_refs(std::string_view text, const VarLookup& lookup);

// Trimmed, "live" in any ASCII case.
bool renders_live(std::string_view text);

// The posting nodes whose mode reads `name` and would turn live when the
// variable became `proposed` (none: vars.json lets go of it, leaving the
// configured value), every other variable keeping its current value. A
// null store knows no values.
std::vector<NodeRef> golive_changes_needed(const pipeline::model::FlowDoc& flow, release::vars::VarsStore* vars,
                                           std::string_view name, const std::optional<std::string>& proposed);

// [{id, label, flow}], label and flow null when absent.
nlohmann::json node_refs_to_json(const std::vector<NodeRef>& refs);

}  // namespace kelm::finance

/*
 * Sorts node specs into outputs and the rest, and gathers the ids of the outputs. The kind alone
 * decides except for sql, whose mode setting is looked up as well. Specs come in two shapes, typed
 * fields or a raw members map, and the templates here pick the matching lookup at compile time.
 */
#include "nodes/output_nodes.hpp"

#include <string_view>

namespace kelm::pipeline::nodes {
namespace {

// A member of settings kept as written, when it is a string.
template <NodeKind K>
const std::string* kept_text(const KeptNodeSettings<K>& spec, std::string_view key) {
    // The pointer aims into the spec's own map, so it is good only while that spec lives
    // unchanged.
    const auto it = spec.members.find(std::string(key));
    return it != spec.members.end() && it->second.is_string() ? &it->second.template get_ref<const std::string&>()
                                                              : nullptr;
}

// The node's own `id` setting, wherever its kind keeps it.
template <class S>
std::string spec_id(const S& spec) {
    // A kept spec without a string id yields an empty text, which output_node_ids still inserts.
    if constexpr (requires { spec.members; }) {
        const std::string* id = kept_text(spec, "id");
        return id ? *id : std::string();
    } else {
        return spec.id;
    }
}

template <class S>
bool sql_executes(const S& spec) {
    if constexpr (requires { spec.members; }) {
        const std::string* mode = kept_text(spec, "mode");
        return mode && *mode == "execute";
    } else {
        return spec.mode == "execute";
    }
}

}  // namespace

bool is_output_node(const NodeSpec& spec) {
    // There is no default label, so compiler switch warnings can point out a kind not placed here.
    switch (node_kind(spec)) {
        case NodeKind::http:
        case NodeKind::sink:
        case NodeKind::printer:
        case NodeKind::ledger:
        case NodeKind::reconcile:
        case NodeKind::soap:
        case NodeKind::email:
        case NodeKind::sftp:
        case NodeKind::verify: return true;
        // std::get throws on another alternative, so the sql kind must go with SqlNodeSpec.
        case NodeKind::sql: return sql_executes(std::get<SqlNodeSpec>(spec));
        case NodeKind::transform:
        case NodeKind::map:
        case NodeKind::filter:
        case NodeKind::branch:
        case NodeKind::pass:
        case NodeKind::dedupe:
        case NodeKind::join:
        case NodeKind::event:
        case NodeKind::validate:
        case NodeKind::lookup:
        case NodeKind::approve: return false;
    }
    return false;
}

std::unordered_set<std::string> output_node_ids(const std::vector<NodeSpec>& specs) {
    std::unordered_set<std::string> ids;
    for (const NodeSpec& spec : specs) {
        if (!is_output_node(spec)) continue;
        ids.insert(std::visit([](const auto& s) { return spec_id(s); }, spec));
    }
    return ids;
}

}  // namespace kelm::pipeline::nodes

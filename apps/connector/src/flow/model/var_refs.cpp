#include "flow/model/var_refs.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "flow/model/flow_nodes.hpp"
#include "flow/model/id_rule.hpp"

namespace kelm::pipeline::model {
namespace {

bool is_script_key(std::string_view key) {
    return key == "script" || key == "script_inline" || key == "pipeline_inline";
}

}  // namespace

// Placeholders found as the settings' renderer finds them, from "${" to the
// first "}", and read as it reads them, blanks around trimmed: a reference
// it resolves is one the checks and the go-live gate see.
std::vector<std::string> var_refs_in(std::string_view text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while ((at = text.find("${", at)) != std::string_view::npos) {
        const std::size_t close = text.find('}', at + 2);
        if (close == std::string_view::npos) break;
        const std::string_view inner = core::trim_unicode(text.substr(at + 2, close - at - 2));
        if (inner.starts_with("var:")) out.emplace_back(inner);
        at = close + 1;
    }
    return out;
}

void collect_value_refs(const nlohmann::json& value, std::string_view key, std::vector<std::string>& out) {
    if (value.is_string()) {
        if (is_script_key(key)) return;
        for (auto& text : var_refs_in(value.get_ref<const std::string&>())) out.push_back(std::move(text));
    } else if (value.is_array()) {
        for (const auto& element : value) collect_value_refs(element, key, out);
    } else if (value.is_object()) {
        for (const auto& [member, inner] : value.items()) collect_value_refs(inner, member, out);
    }
}

std::vector<VarRef> var_refs_by_node(std::span<const FlowNode> nodes) {
    std::vector<VarRef> out;
    std::vector<std::string> texts;
    for (const auto& node : nodes) {
        if (node.type == "comment" || node_disabled(node)) continue;
        texts.clear();
        for (const auto& [key, value] : node.extra) collect_value_refs(value, key, texts);
        for (auto& text : texts) {
            VarRef ref{node.id, std::move(text), std::nullopt};
            if (const std::string_view name = core::trim_unicode(std::string_view(ref.text).substr(4));
                is_valid_id(name))
                ref.name = std::string(name);
            out.push_back(std::move(ref));
        }
    }
    return out;
}

std::vector<std::string> collect_var_refs(std::span<const FlowNode> nodes) {
    std::vector<std::string> names;
    for (auto& ref : var_refs_by_node(nodes))
        if (ref.name) names.push_back(std::move(*ref.name));
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

std::vector<FlowIssue> check_flow_var_refs(const FlowDoc& doc, const VarsLookup& vars) {
    FindingList<FlowIssue> issues;
    const auto refs = var_refs_by_node(doc.nodes);
    // A node's repeated finding (one name however it is spelled) is dropped
    // by the list: it is skipped before its copy of the node's id is made,
    // as is everything past the list's bound. A node is told apart from the
    // next by where its id lies, not by comparing ids.
    std::unordered_set<std::string> node_messages;
    const char* node = nullptr;
    for (const auto& ref : refs) {
        if (issues.full()) break;
        if (ref.node_id.data() != node) {
            node = ref.node_id.data();
            node_messages.clear();
        }
        std::string message;
        if (!ref.name) {
            message = fmt::format("'${{{}}}' is not a valid variable reference (use ${{var:NAME}})", ref.text);
        } else if (!vars || !vars(*ref.name)) {
            message = fmt::format("variable ${{var:{}}} is not defined in this environment", *ref.name);
        } else {
            continue;
        }
        if (!node_messages.insert(message).second) continue;
        issues.add(FlowIssue::on_node(std::string(ref.node_id), std::move(message)));
    }
    return std::move(issues.list());
}

}  // namespace kelm::pipeline::model

/*
 * Collects the `${var:...}` references in node settings and reports those that are malformed or
 * undefined. Each setting is walked recursively down to its strings, which are scanned for
 * references; the check then judges each reference found. A malformed one is kept with no name, so
 * that the check can still report its text.
 */
#include "pipeline/model/var_refs.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pipeline/model/flow_nodes.hpp"
#include "pipeline/model/id_rule.hpp"

namespace kelm::pipeline::model {
namespace {

bool is_script_key(std::string_view key) {
    return key == "script" || key == "script_inline" || key == "pipeline_inline";
}

// The pattern \$\{(var:[^}]*)\} by hand: from "${var:" to the first "}".
void var_refs_in(const std::string& node_id, std::string_view text, std::vector<VarRef>& out) {
    constexpr std::string_view kOpen = "${var:";
    std::size_t at = 0;
    while ((at = text.find(kOpen, at)) != std::string_view::npos) {
        // Skips only "${", so the text keeps "var:". In "x ${var:A}" `at` is 2, `start` 4 and
        // `close` 9: the text is "var:A", the name "A", and the search goes on at 10.
        const std::size_t start = at + 2;
        const std::size_t close = text.find('}', start);
        // With no "}" left, no later opening could be closed either.
        if (close == std::string_view::npos) return;
        VarRef ref{node_id, std::string(text.substr(start, close - start)), std::nullopt};
        // The opening matched, so the text has at least the 4 bytes of "var:". "${var:}" gives an
        // empty name, which breaks the id rule and leaves `name` unset.
        if (const std::string_view name = std::string_view(ref.text).substr(4); is_valid_id(name))
            ref.name = std::string(name);
        out.push_back(std::move(ref));
        at = close + 1;
    }
}

// Elements of an array are judged by the array's key, so a script given as
// a list of lines is skipped as a whole.
void walk_setting(const std::string& node_id, std::string_view key, const nlohmann::json& value,
                  std::vector<VarRef>& out) {
    if (value.is_string()) {
        if (!is_script_key(key)) var_refs_in(node_id, value.get_ref<const std::string&>(), out);
    } else if (value.is_array()) {
        for (const auto& element : value) walk_setting(node_id, key, element, out);
    } else if (value.is_object()) {
        // Members are judged by their own key, not the outer one: a nested `script` text is
        // skipped, while an object under `script` is still searched in its other members. Numbers,
        // booleans and null hold no references.
        for (const auto& [member, inner] : value.items()) walk_setting(node_id, member, inner, out);
    }
}

}  // namespace

std::vector<VarRef> find_var_refs(const FlowDoc& doc) {
    std::vector<VarRef> out;
    for (const auto& node : doc.nodes) {
        if (node.type == "comment" || node_disabled(node)) continue;
        for (const auto& [key, value] : node.extra) walk_setting(node.id, key, value, out);
    }
    return out;
}

std::vector<FlowIssue> check_flow_var_refs(const FlowDoc& doc, const VarsLookup& vars) {
    std::vector<FlowIssue> issues;
    for (const auto& ref : find_var_refs(doc)) {
        std::string message;
        if (!ref.name) {
            message = fmt::format("'${{{}}}' is not a valid variable reference (use ${{var:NAME}})", ref.text);
        } else if (!vars || !vars(*ref.name)) {
            message = fmt::format("variable ${{var:{}}} is not defined in this environment", *ref.name);
        } else {
            continue;
        }
        add_finding(issues, FlowIssue::on_node(ref.node_id, std::move(message)));
    }
    return issues;
}

}  // namespace kelm::pipeline::model

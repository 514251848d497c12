/*
 * Finds the posting nodes of a flow, renders their modes and works out which of them a variable
 * change would turn live. posting_nodes filters the document and records the variable names each
 * mode reads; expand_mode_refs turns a mode into its final text through a lookup, and renders_live
 * judges that text. golive_changes_needed combines them, rendering a mode once with the current
 * values and once with the proposed one. Nothing here changes the flow or the variables.
 */
#include "finance/posting_nodes.hpp"

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "flow/model/id_rule.hpp"
#include "flow/model/var_refs.hpp"
#include "flow/vars/vars_store.hpp"

namespace kelm::finance {
namespace {

using pipeline::model::FlowDoc;
using pipeline::model::FlowNode;

// A member of another type counts as missing, not as an error.
std::optional<std::string> string_member(const FlowNode& node, const std::string& key) {
    const auto it = node.extra.find(key);
    if (it == node.extra.end() || !it->second.is_string()) return std::nullopt;
    return it->second.get<std::string>();
}

// Only the boolean true counts; the string "true" does not disable a node.
bool is_true(const FlowNode& node, const std::string& key) {
    const auto it = node.extra.find(key);
    return it != node.extra.end() && it->second.is_boolean() && it->second.get<bool>();
}

// A node without a string `flow` sits on the first tab.
bool on_disabled_tab(const FlowDoc& flow, const std::optional<std::string>& tab) {
    // Stays null for an unknown tab id or a flow without tabs, and the node then counts as
    // enabled.
    const pipeline::model::FlowMeta* meta = nullptr;
    if (tab) {
        const auto it = std::find_if(flow.flows.begin(), flow.flows.end(), [&](const auto& m) { return m.id == *tab; });
        if (it != flow.flows.end()) meta = &*it;
    } else if (!flow.flows.empty()) {
        meta = &flow.flows.front();
    }
    return meta && meta->disabled.value_or(false);
}

std::vector<std::string> mode_vars(const std::string& mode) {
    std::vector<std::string> names;
    for (const std::string& text : pipeline::model::var_refs_in(mode)) {
        // Cuts the four characters of "var:" and trims the rest, as expand_mode_refs does.
        std::string name(core::trim_unicode(std::string_view(text).substr(4)));
        // expand_mode_refs applies the same rule, so a name left out here is not looked up as a
        // variable there either.
        if (pipeline::model::is_valid_id(name)) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    // unique() drops only neighbouring duplicates, hence the sort before it:
    // "${var:B}${var:A}${var:B}" gives A, B.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// A value that is not valid UTF-8 counts as unset. The text is copied, because a later change of
// the environment may invalidate the pointer from getenv.
std::optional<std::string> environment_value(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (!value || !core::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::vector<PostingNode> posting_nodes(const FlowDoc& flow) {
    std::vector<PostingNode> out;
    for (const FlowNode& node : flow.nodes) {
        if (node.type != "http" && node.type != "soap") continue;
        if (is_true(node, "disabled")) continue;
        PostingNode posting;
        posting.flow = string_member(node, "flow");
        if (on_disabled_tab(flow, posting.flow)) continue;
        posting.id = node.id;
        posting.label = string_member(node, "label");
        posting.kind = node.type;
        if (auto mode = string_member(node, "mode")) {
            std::string trimmed(core::trim_unicode(*mode));
            // A blank mode stays none, so "  " is treated like a missing mode and not as an empty
            // rendering.
            if (!trimmed.empty()) posting.mode = std::move(trimmed);
        }
        if (posting.mode) posting.vars = mode_vars(*posting.mode);
        out.push_back(std::move(posting));
    }
    return out;
}

std::string expand_mode_refs(std::string_view text, const VarLookup& lookup) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        // With X set to "ve", "li${var:X}" has open at 2 and close at 9: "li" is copied, "var:X"
        // is looked up, and scanning resumes at 10 with "live" in out.
        const std::size_t open = text.find("${", at);
        if (open == std::string_view::npos) break;
        out.append(text.substr(at, open - at));
        const std::size_t close = text.find('}', open + 2);
        if (close == std::string_view::npos) {
            // Leaves the rest, including the "${", to the append after the loop: "a${b" comes out
            // unchanged.
            at = open;
            break;
        }
        const std::string_view inner = core::trim_unicode(text.substr(open + 2, close - open - 2));
        std::optional<std::string> value;
        if (inner.starts_with("var:") && pipeline::model::is_valid_id(core::trim_unicode(inner.substr(4)))) {
            value = lookup(core::trim_unicode(inner.substr(4)));
        } else {
            // Also takes a "var:" reference with an invalid name, using the whole inner text as
            // the environment name.
            value = environment_value(std::string(inner));
        }
        if (value) out.append(*value);
        // Moves on in the source text, so a "${" inside an inserted value is not scanned.
        at = close + 1;
    }
    if (at < text.size()) out.append(text.substr(at));
    return out;
}

bool renders_live(std::string_view text) {
    return core::ascii_lower(core::trim_unicode(text)) == "live";
}

std::vector<NodeRef> golive_changes_needed(const FlowDoc& flow, release::vars::VarsStore* vars, std::string_view name,
                                           const std::optional<std::string>& proposed) {
    const VarLookup current = [vars](std::string_view var) -> std::optional<std::string> {
        return vars ? vars->get(var) : std::nullopt;
    };
    // Differs from `current` for `name` alone, so a difference between the two renderings comes
    // from this change.
    const VarLookup after = [&](std::string_view var) -> std::optional<std::string> {
        if (var != name) return current(var);
        if (proposed) return proposed;
        return vars ? vars->configured(var) : std::nullopt;
    };
    std::vector<NodeRef> needed;
    for (const PostingNode& node : posting_nodes(flow)) {
        if (!node.mode) continue;
        if (std::find(node.vars.begin(), node.vars.end(), name) == node.vars.end()) continue;
        // A node that is already live needs no new sign-off: going from "live" to "LIVE" adds
        // nothing. With mode "${var:A}${var:B}" and A "li", setting an empty B to "ve" turns "li"
        // into "live" and adds the node.
        if (renders_live(expand_mode_refs(*node.mode, current))) continue;
        if (renders_live(expand_mode_refs(*node.mode, after))) needed.push_back(node.ref());
    }
    return needed;
}

nlohmann::json node_refs_to_json(const std::vector<NodeRef>& refs) {
    nlohmann::json out = nlohmann::json::array();
    for (const NodeRef& ref : refs) {
        out.push_back({{"flow", ref.flow ? nlohmann::json(*ref.flow) : nlohmann::json(nullptr)},
                       {"id", ref.id},
                       {"label", ref.label ? nlohmann::json(*ref.label) : nlohmann::json(nullptr)}});
    }
    return out;
}

}  // namespace kelm::finance

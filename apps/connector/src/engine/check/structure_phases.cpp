// Phases 1 to 3: the flows, the identity, kind and flow of every node, and
// the two ends of every edge; they decide which nodes and edges take part.
#include <fmt/format.h>

#include <unordered_set>

#include "core/text.hpp"
#include "engine/check/validator.hpp"
#include "nodes/node_kinds.hpp"

namespace kelm::pipeline::check {

namespace {

struct KindWord {
    std::string_view word;
    std::string_view group;  // empty: made by the engine, never in a document
};
// The kind list calls one macro for kinds with typed settings and another for kinds without, and
// their arguments differ: the first has `spec` before the label. Each picks out the word and the
// group and ends in a comma, so that the expansions form the array's elements.
#define KELM_RUN_KIND_WORD(word, spec, label, group, ...) KindWord{#word, group},
#define KELM_DOC_KIND_WORD(word, label, group, ...) KindWord{#word, group},
constexpr KindWord kNodeKinds[] = {KELM_NODE_KINDS(KELM_RUN_KIND_WORD, KELM_DOC_KIND_WORD)};
#undef KELM_RUN_KIND_WORD
#undef KELM_DOC_KIND_WORD

// Letter case counts, so "Filter" is unknown. "pass" is in the list but has an empty group, and is
// refused as a document kind.
bool is_node_kind(std::string_view type) {
    for (const KindWord& kind : kNodeKinds)
        if (kind.word == type && !kind.group.empty()) return true;
    return false;
}

// The text "true" and the number 1 do not count, so a node with `"disabled":"true"` stays active.
bool is_true(const nlohmann::json* value) {
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

}  // namespace

// Null means the key is absent; a key holding JSON null gives a pointer to that null, so callers
// test for both where it matters. The pointer leads into the node and lasts only as long as its
// settings are unchanged.
const nlohmann::json* node_setting(const model::FlowNode& node, std::string_view key) {
    auto it = node.extra.find(std::string(key));
    return it == node.extra.end() ? nullptr : &it->second;
}

const model::FlowNode* ValidatorState::active(std::string_view id) const {
    auto it = active_nodes.find(id);
    return it == active_nodes.end() ? nullptr : it->second;
}

// Gives an empty text when the node has no recorded flow or the flow has no name, and messages
// then show ''. Disabled nodes do have a name here, since check_nodes records the flow before it
// sorts them out.
std::string ValidatorState::flow_name_of(std::string_view node_id) const {
    auto flow = node_flows.find(node_id);
    if (flow == node_flows.end()) return {};
    auto meta = flows_by_id.find(flow->second);
    // Cut: a message may name it once per edge or source.
    return meta == flows_by_id.end() ? std::string() : core::first_chars_or_ellipsis(meta->second->name, 80);
}

void check_flows(ValidatorState& s) {
    if (s.doc.flows.empty()) {
        model::FlowMeta main;
        main.id = "main";
        main.name = "Main";
        // Held in the state rather than as a local, because flows_by_id keeps pointers to the
        // flows for the later phases.
        s.default_flows.push_back(std::move(main));
        s.flows = &s.default_flows;
    } else {
        s.flows = &s.doc.flows;
    }
    // The first flow is the default even when its id is empty. That id is not registered below, so
    // nodes without a `flow` are then reported with "unknown flow ''".
    s.default_flow_id = s.flows->front().id;
    for (const auto& flow : *s.flows) {
        if (flow.id.empty()) {
            s.issue(FlowIssue::on_flow("a flow has no id"));
        } else {
            auto [it, fresh] = s.flows_by_id.try_emplace(flow.id, &flow);
            if (!fresh) {
                // The last flow of an id wins, for its name and for `disabled`: if the second "f"
                // is disabled, the nodes of "f" are inactive although the first was not.
                it->second = &flow;
                s.issue(FlowIssue::on_flow(fmt::format("duplicate flow id '{}'", flow.id)));
            }
        }
        if (auto err = sla_error(flow)) s.issue(FlowIssue::on_flow(fmt::format("flow '{}': {}", flow.id, *err)));
    }
}

void check_nodes(ValidatorState& s) {
    for (std::size_t i = 0; i < s.doc.nodes.size(); ++i) {
        const auto& node = s.doc.nodes[i];
        if (node.id.empty()) {
            s.issue(FlowIssue::on_flow("a node has no id"));
            continue;
        }
        // The id is recorded before kind and flow are judged, so an edge to a node refused for
        // those reasons is not reported a second time as leading to an unknown node.
        if (!s.seen_node_ids.emplace(node.id).second) {
            s.node_issue(node.id, fmt::format("duplicate node id '{}'", node.id));
            continue;
        }
        s.doc_index.emplace(node.id, i);
        if (!is_node_kind(node.type)) {
            s.node_issue(node.id, fmt::format("unknown node type '{}'", node.type));
            continue;
        }
        const auto* flow_value = node_setting(node, "flow");
        // A `flow` that is not text falls back to the default flow without an issue.
        std::string flow_id =
            flow_value != nullptr && flow_value->is_string() ? flow_value->get<std::string>() : s.default_flow_id;
        auto flow = s.flows_by_id.find(flow_id);
        if (flow == s.flows_by_id.end()) {
            s.node_issue(node.id, fmt::format("unknown flow '{}'", flow_id));
            continue;
        }
        const bool flow_disabled = flow->second->disabled.value_or(false);
        // Recorded before the inactive nodes are skipped, so that an edge crossing flows is still
        // reported when one of its ends is disabled.
        s.node_flows.emplace(node.id, std::move(flow_id));
        if (node.type == "comment" || is_true(node_setting(node, "disabled")) || flow_disabled) continue;
        s.active_nodes.emplace(node.id, &node);
    }
}

void check_edges(ValidatorState& s) {
    // Ends and port of each wire taken, NUL-separated: a second wire of the
    // same ends and port would hand its node every record twice.
    std::unordered_set<std::string> wired;
    for (const auto& edge : s.doc.edges) {
        // An edge without an id cannot be pointed at, so its finding goes to the flow as a whole;
        // the messages therefore name the ends themselves.
        auto on_edge = [&](std::string message) {
            s.issue(edge.id.empty() ? FlowIssue::on_flow(std::move(message))
                                    : FlowIssue::on_edge(edge.id, std::move(message)));
        };
        if (!s.seen_node_ids.contains(edge.from)) {
            on_edge(fmt::format("edge references unknown node '{}'", edge.from));
            continue;
        }
        if (!s.seen_node_ids.contains(edge.to)) {
            on_edge(fmt::format("edge references unknown node '{}'", edge.to));
            continue;
        }
        auto from_flow = s.node_flows.find(edge.from);
        auto to_flow = s.node_flows.find(edge.to);
        // Compared only when both flows are known. A node of unknown kind has none recorded, so
        // its edge gets no extra message.
        if (from_flow != s.node_flows.end() && to_flow != s.node_flows.end() && from_flow->second != to_flow->second) {
            on_edge(fmt::format("edge crosses flows ('{}' \u2192 '{}'): wire nodes of one flow only",
                                s.flow_name_of(edge.from), s.flow_name_of(edge.to)));
            continue;
        }
        // No issue here: an inactive end was switched off on purpose or has been reported by
        // check_nodes already.
        if (!s.is_active(edge.from) || !s.is_active(edge.to)) continue;
        std::string key = edge.from;
        // An empty port means "out", so both spellings give one key. The NULs keep pairs such as
        // "a","bc" and "ab","c" apart, and the counted append is needed because the text "\0"
        // would append nothing.
        key.append(1, '\0').append(edge.from_port.empty() ? "out" : edge.from_port).append(1, '\0').append(edge.to);
        if (!wired.insert(std::move(key)).second) {
            std::string message = fmt::format("'{}' is wired to '{}' by an earlier edge already: this one is left out",
                                              edge.from, edge.to);
            s.warning(edge.id.empty() ? FlowWarning::on_flow(std::move(message))
                                      : FlowWarning::on_edge(edge.id, std::move(message)));
            continue;
        }
        // Kept in document order, which build_route_inputs restores by sorting positions in this
        // list. The port stays as written; "out" is filled in for the key alone.
        s.active_edges.push_back(edge);
    }
}

}  // namespace kelm::pipeline::check

// Phases 5 and 6: which wires may leave or enter a node, the link edges that
// `link_out` nodes make to their `link_in` targets, and the `compensate` and
// `error_on` settings that steer what happens when a node fails.
#include <fmt/format.h>

#include "core/text.hpp"
#include "engine/check/validator.hpp"

namespace kelm::pipeline::check {

// Needs `active_nodes` and `node_flows` filled, with a flow recorded for every active node, since
// the lookup by `at` has no fallback.
IdSet called_tabs(const ValidatorState& s) {
    IdSet tabs;
    for (const auto& [id, node] : s.active_nodes)
        if (node->type == "subflow_in" && !is_qualified(id)) tabs.insert(s.node_flows.at(id));
    return tabs;
}

namespace {

// Looks up both ends without a null test, so `active_edges` may hold only wires whose two ends are
// active. It has to run before resolve_links: the link edges added there go from a `link_out` to a
// `link_in`, and both of those rules would report them.
void check_ports(ValidatorState& s) {
    for (const auto& edge : s.active_edges) {
        const auto& from = *s.active(edge.from);
        const auto& to = *s.active(edge.to);
        // `failed` is the node to blame, which is the end whose rule the wire breaks. A wire
        // without an id cannot be pointed at, so its issue goes on the flow instead.
        auto on_edge = [&](std::string_view failed, std::string message) {
            s.out.failed_nodes.emplace(failed);
            s.issue(edge.id.empty() ? FlowIssue::on_flow(std::move(message))
                                    : FlowIssue::on_edge(edge.id, std::move(message)));
        };
        // The two ends are judged apart, so one wire can raise two issues: sink `k` to link_in
        // `li` breaks the sink rule and the link_in rule. The sender's rules form one else-if
        // chain and raise one at most.
        if (to.type == "source") on_edge(to.id, fmt::format("source '{}' cannot have an input", to.id));
        if (from.type == "sink" && edge.from_port != "error")
            on_edge(from.id, fmt::format("sink '{}' is terminal and cannot have an output", from.id));
        else if (from.type == "source" && edge.from_port != "out")
            on_edge(from.id, "a source only has the `out` port");
        else if (from.type == "link_out")
            on_edge(from.id,
                    fmt::format("`link_out` '{}' has no output wire: list its targets in `links` instead", from.id));
        if (to.type == "link_in")
            on_edge(to.id, fmt::format("`link_in` '{}' has no input wire: a `link_out` feeds it", to.id));
    }
}

// The targets a `link_out` lists, or none when `links` is not a list of texts.
std::optional<std::vector<std::string>> link_targets(const model::FlowNode& node) {
    const auto* links = node_setting(node, "links");
    // No `links`, or null, is an empty list and earns the caller's warning; nullopt is kept for a
    // wrong shape, which is an error.
    if (links == nullptr || links->is_null()) return std::vector<std::string>{};
    if (!links->is_array()) return std::nullopt;
    std::vector<std::string> targets;
    for (const auto& t : *links) {
        // One entry that is not text discards the whole list: ["a", 3] links nothing, not even
        // `a`.
        if (!t.is_string()) return std::nullopt;
        targets.push_back(t.get<std::string>());
    }
    return targets;
}

void resolve_links(ValidatorState& s) {
    const IdSet subflow_tabs = called_tabs(s);

    std::vector<FlowIssue> errors;
    std::vector<FlowWarning> cautions;
    std::vector<model::FlowEdge> link_edges;
    for (const auto& node : s.doc.nodes) {
        if (node.type != "link_in" && node.type != "link_out") continue;
        // Compares addresses, not ids: when an id is repeated, only the node registered as active
        // goes on, and a disabled node finds null or another node and is skipped.
        if (s.active(node.id) != &node || is_qualified(node.id)) continue;
        // Comes before `links` is read, so a link node on a called tab gets this one error
        // whatever its `links` hold.
        if (subflow_tabs.contains(s.node_flows.at(node.id))) {
            errors.push_back(FlowIssue::on_node(
                node.id,
                "a sub-flow cannot contain link nodes: link across tabs with `link_out` / `link_in` outside "
                "the sub-flow, or call the sub-flow with a `subflow` node"));
            continue;
        }
        if (node.type == "link_in") continue;
        auto targets = link_targets(node);
        if (!targets) {
            errors.push_back(FlowIssue::on_node(node.id, "`links` must be a list of `link_in` node ids"));
            continue;
        }
        if (targets->empty())
            cautions.push_back(FlowWarning::on_node(
                node.id, "this `link_out` has no target: records reaching it are dropped. Link it to a `link_in`"));
        IdSet handled;
        for (const auto& target : *targets) {
            // Keeps one edge per target: ["a", "a"] would otherwise make two edges with the same
            // id. Targets are compared as written, so " a" is not `a`.
            if (!handled.insert(target).second) continue;
            auto at = s.doc_index.find(target);
            if (at == s.doc_index.end()) {
                errors.push_back(FlowIssue::on_node(
                    node.id, fmt::format("link target '{}' does not exist: pick another `link_in`", target)));
                continue;
            }
            // The type is judged before the activity, so a disabled filter is an error for its
            // kind, while a disabled `link_in` is only a warning.
            const auto& target_node = s.doc.nodes[at->second];
            if (target_node.type != "link_in") {
                errors.push_back(FlowIssue::on_node(
                    node.id, fmt::format("link target '{}' is a `{}`, not a `link_in`", target, target_node.type)));
            } else if (!s.is_active(target)) {
                cautions.push_back(FlowWarning::on_node(
                    node.id,
                    fmt::format("link target '{}' is disabled (or on a disabled flow): this link carries nothing",
                                target)));
            } else {
                model::FlowEdge link;
                link.id = fmt::format("link|{}|{}", node.id, target);
                link.from = node.id;
                link.from_port = "out";
                link.to = target;
                link_edges.push_back(std::move(link));
            }
        }
    }
    // Going through node_issue also marks the nodes as failed; the warnings below leave them
    // unmarked.
    for (auto& e : errors) s.node_issue(*e.node_id, std::move(e.message));
    for (auto& w : cautions) s.warning(std::move(w));
    // Appended, so link edges follow the document's own wires.
    for (auto& e : link_edges) s.active_edges.push_back(std::move(e));
}

}  // namespace

void check_ports_and_links(ValidatorState& s) {
    check_ports(s);
    resolve_links(s);
}

// Only nodes that end up with a flag get an entry in `run_flags`. Sources are passed over,
// whatever their two settings say.
void check_run_flags(ValidatorState& s) {
    for (const auto& node : s.doc.nodes) {
        if (s.active(node.id) != &node || node.type == "source") continue;
        RunFlags flags;
        if (const auto* value = node_setting(node, "compensate"); value != nullptr && value->is_string()) {
            // " rev " names `rev`, and a blank text counts as not set. A value that is not text,
            // such as 7, is passed over here, whereas `error_on` reports one.
            auto target = core::trim_unicode(value->get_ref<const std::string&>());
            if (!target.empty()) {
                const auto* other = s.active(target);
                const bool on_this_flow = other != nullptr && other->type != "source" &&
                                          s.node_flows.at(other->id) == s.node_flows.at(node.id);
                // Has to be asked first: a node is on its own flow and is no source here, so the
                // flow test alone would accept it.
                if (target == node.id)
                    s.node_issue(node.id, "a node cannot compensate itself");
                else if (!on_this_flow)
                    s.node_issue(node.id, fmt::format("`compensate` '{}' is not a node of this flow", target));
                else
                    flags.compensate = std::string(target);
            }
        }
        if (const auto* value = node_setting(node, "error_on"); value != nullptr && !value->is_null()) {
            std::optional<std::string_view> mode;
            if (value->is_string()) mode = core::trim_unicode(value->get_ref<const std::string&>());
            // The match is exact after trimming: " fail " sets the flag, "FAIL" is an issue. Blank
            // and `all` both mean the default and set nothing.
            if (mode == "fail")
                flags.error_on_fail = true;
            else if (!mode || (!mode->empty() && *mode != "all"))
                s.node_issue(node.id, "`error_on` must be `all` or `fail`");
        }
        // The settings are kept independently: a bad `error_on` does not cost the node a valid
        // `compensate`.
        if (flags.compensate || flags.error_on_fail) s.run_flags.insert_or_assign(node.id, std::move(flags));
    }
}

}  // namespace kelm::pipeline::check

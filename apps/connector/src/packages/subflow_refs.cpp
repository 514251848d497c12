/*
 * Expands "pkg:" references in a flow document and lists which nodes use given targets. Expansion
 * is a worklist: the references of the document's own nodes fill a queue, each one that resolves
 * is copied in as a tab with its nodes and edges, and sibling references met on the way join the
 * queue. A set of known flow ids ends the loop even when sub-flows call each other. Collection
 * only reads the nodes it is given, so uses inside called sub-flows show up only in a document
 * that was expanded first.
 */
#include "packages/subflow_refs.hpp"

#include <deque>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/record.hpp"
#include "core/text.hpp"

namespace kelm::packages {

namespace {

using pipeline::model::FlowEdge;
using pipeline::model::FlowMeta;
using pipeline::model::FlowNode;

// A member that is not a string counts as absent. The view points into the node's own JSON value,
// so it must not be used after that member is overwritten.
std::optional<std::string_view> text_member(const FlowNode& node, const char* key) {
    auto it = node.extra.find(key);
    if (it == node.extra.end() || !it->second.is_string()) return std::nullopt;
    return std::string_view(it->second.get_ref<const std::string&>());
}

// Absent and blank text both give an empty view, so callers cannot tell them apart.
std::string_view trimmed_member(const FlowNode& node, const char* key) {
    auto text = text_member(node, key);
    return text ? core::trim_unicode(*text) : std::string_view{};
}

const Subflow* find_subflow(const Payload& payload, std::string_view id) {
    for (const auto& subflow : payload.contents.subflows) {
        if (subflow.id == id) return &subflow;
    }
    return nullptr;
}

// The state of one expansion run. `known` starts with the document's flow ids and gains each
// reference that is inlined; `out` and `packages` are borrowed and must outlive the run.
struct Inliner {
    FlowDoc& out;
    const PackageMap& packages;
    std::set<std::string, std::less<>> known;
    std::deque<std::string> queue;

    // Expects text that starts with "pkg:", since it cuts four characters unchecked. Each failed
    // lookup returns before `out` is touched, so an unresolved reference leaves no half-built tab.
    void inline_one(const std::string& ref) {
        if (known.contains(ref)) return;
        const std::string_view rest = std::string_view(ref).substr(4);
        // The first slash splits: "pkg:com.example.pack/enrich" gives package com.example.pack and
        // sub-flow enrich, and a later slash would belong to the sub-flow id.
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos) return;
        const std::string name(rest.substr(0, slash));
        const std::string_view sub_id = rest.substr(slash + 1);
        auto it = packages.find(name);
        if (it == packages.end() || !it->second || it->second->inactive || !it->second->payload) return;
        const Payload& payload = *it->second->payload;
        const Subflow* subflow = find_subflow(payload, sub_id);
        if (!subflow) return;

        // Recorded once the reference has resolved. If a sibling calls back to this sub-flow, the
        // reference is queued again but dropped by the check at the top.
        known.insert(ref);
        FlowMeta tab;
        tab.id = ref;
        tab.name = subflow->title;
        tab.extra["package"] = name;
        out.flows.push_back(std::move(tab));

        // Node m of enrich becomes "pkg:com.example.pack/enrich#m", which keeps equal node ids
        // from different tabs apart.
        const std::string prefix = ref + "#";
        std::vector<FlowNode> nodes;
        // The bare ids are gathered before any is rewritten, because a node's compensate may name
        // a node that comes later in the list.
        std::set<std::string, std::less<>> local;
        for (const auto& value : subflow->nodes) {
            auto node = core::read_json_value<FlowNode>(value);
            if (!node) continue;
            local.insert(node->id);
            nodes.push_back(std::move(*node));
        }
        // Turns a bare sub-flow id of this package into a full reference. Anything else gives none
        // and the member keeps its text, which is why references to other packages are not
        // followed in this run.
        auto sibling = [&](std::string_view id) -> std::optional<std::string> {
            if (!find_subflow(payload, id)) return std::nullopt;
            return "pkg:" + name + "/" + std::string(id);
        };
        for (auto& node : nodes) {
            node.id = prefix + node.id;
            node.extra["flow"] = ref;
            if (node.type == "subflow") {
                if (auto full = sibling(trimmed_member(node, "calls"))) {
                    node.extra["calls"] = *full;
                    queue.push_back(*full);
                }
            }
            if (auto compensate = text_member(node, "compensate")) {
                const std::string_view target = core::trim_unicode(*compensate);
                // A node of the same sub-flow wins over a sibling sub-flow with the same id. The
                // new text is built in full before the assignment replaces the string that
                // `target` points into.
                if (local.contains(target)) {
                    node.extra["compensate"] = prefix + std::string(target);
                } else if (auto full = sibling(target)) {
                    node.extra["compensate"] = *full;
                    queue.push_back(*full);
                }
            }
            out.nodes.push_back(std::move(node));
        }
        for (const auto& value : subflow->edges) {
            auto edge = core::read_json_value<FlowEdge>(value);
            if (!edge) continue;
            // Must run before the ends get their prefix, as the made-up id uses the bare ones: in,
            // port out, to m gives "<ref>#in.out->m".
            edge->id = edge->id.empty() ? prefix + edge->from + "." + edge->from_port + "->" + edge->to
                                        : prefix + edge->id;
            edge->from = prefix + edge->from;
            edge->to = prefix + edge->to;
            out.edges.push_back(std::move(*edge));
        }
    }
};

}  // namespace

void add_package_ref(std::vector<std::string>& refs, std::optional<std::string_view> text) {
    if (!text) return;
    const std::string_view trimmed = core::trim_unicode(*text);
    if (!trimmed.starts_with("pkg:")) return;
    // A linear scan instead of a set keeps the references in the order they were first seen, which
    // later decides the order of the tabs.
    for (const auto& ref : refs) {
        if (ref == trimmed) return;
    }
    refs.emplace_back(trimmed);
}

FlowDoc expand_package_subflows(const FlowDoc& doc, const PackageMap& packages) {
    std::vector<std::string> start;
    for (const auto& node : doc.nodes) {
        if (node.type == "subflow") add_package_ref(start, text_member(node, "calls"));
        add_package_ref(start, text_member(node, "compensate"));
    }
    if (start.empty()) return doc;

    FlowDoc out = doc;
    Inliner inliner{out, packages, {}, {}};
    // A tab that already bears a reference's name blocks inlining, so expanding an expanded
    // document does not add the same tab twice.
    for (const auto& flow : doc.flows) inliner.known.insert(flow.id);
    // The implicit main flow has to be made real before package tabs are appended; otherwise the
    // first package tab would become the default flow of nodes that name none.
    if (out.flows.empty()) {
        FlowMeta main;
        main.id = "main";
        main.name = "Main";
        out.flows.push_back(std::move(main));
    }
    inliner.queue.assign(start.begin(), start.end());
    while (!inliner.queue.empty()) {
        // Taken out by value, because inline_one still uses the text while it appends to the
        // queue.
        const std::string ref = std::move(inliner.queue.front());
        inliner.queue.pop_front();
        inliner.inline_one(ref);
    }
    return out;
}

// Copies the views into strings of its own, so a record can outlive the document it came from.
void push_flow_ref(FlowRefContext& context, std::string_view kind, std::string_view target) {
    context.refs.push_back(
        FlowRef{std::string(context.node), std::string(context.flow), std::string(target), std::string(kind)});
}

FlowDoc flow_as_used(const FlowDoc& deployed, const PackageMap& others) {
    FlowDoc enabled = deployed;
    std::set<std::string, std::less<>> disabled_flows;
    for (const auto& flow : enabled.flows)
        if (flow.disabled == true) disabled_flows.insert(flow.id);
    const std::string default_flow = enabled.flows.empty() ? std::string("main") : enabled.flows.front().id;
    // Disabled nodes go before the expansion, so their references never start one. Only the
    // boolean true disables; a string such as 'yes' does not.
    std::erase_if(enabled.nodes, [&](const pipeline::model::FlowNode& node) {
        if (auto it = node.extra.find("disabled");
            it != node.extra.end() && it->second.is_boolean() && it->second.get<bool>())
            return true;
        return disabled_flows.contains(text_member(node, "flow").value_or(default_flow));
    });
    return expand_package_subflows(enabled, others);
}

std::vector<FlowRef> collect_flow_refs(const FlowDoc& doc, const RefTargets& targets) {
    const std::string default_flow = doc.flows.empty() ? std::string("main") : doc.flows.front().id;
    std::set<std::string, std::less<>> disabled_flows;
    for (const auto& flow : doc.flows) {
        if (flow.disabled == true) disabled_flows.insert(flow.id);
    }
    std::vector<FlowRef> refs;
    for (const auto& node : doc.nodes) {
        if (node.type == "comment") continue;
        if (auto it = node.extra.find("disabled"); it != node.extra.end() && it->second.is_boolean() &&
                                                   it->second.get<bool>()) {
            continue;
        }
        // A node without a flow belongs to the first one, and so is skipped when that flow is
        // disabled.
        const std::string_view flow = text_member(node, "flow").value_or(default_flow);
        if (disabled_flows.contains(flow)) continue;
        FlowRefContext context{refs, flow, node.id};
        if (node.type == "subflow") {
            if (auto calls = trimmed_member(node, "calls"); targets.subflows.contains(calls)) {
                push_flow_ref(context, "subflow", calls);
            }
        }
        if (auto compensate = trimmed_member(node, "compensate"); targets.subflows.contains(compensate)) {
            push_flow_ref(context, "compensate", compensate);
        }
        if (node.type == "http" || node.type == "soap") {
            if (auto openapi = text_member(node, "openapi")) {
                // "p.q.spec#getOrder" is looked up as "p.q.spec"; without a '#', find gives npos
                // and the whole text is kept.
                const std::string_view name = openapi->substr(0, openapi->find('#'));
                if (targets.openapi.contains(name)) push_flow_ref(context, "openapi", name);
            }
        }
        // The member that names the event type depends on the node type; for other types the null
        // key skips the lookup.
        const char* event_key = node.type == "event" ? "event_type" : node.type == "validate" ? "schema" : nullptr;
        if (event_key) {
            if (auto name = text_member(node, event_key); name && targets.events.contains(*name)) {
                push_flow_ref(context, "event", *name);
            }
        }
    }
    return refs;
}

}  // namespace kelm::packages

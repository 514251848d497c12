// The call and compensation walk over a flow document.
#include "flow/control/control_nodes.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/machine_record_weight.hpp"
#include "core/text.hpp"
#include "flow/model/flow_nodes.hpp"

namespace kelm::pipeline::control {

using IdSet = std::set<std::string, std::less<>>;

// What calling one flow brings in; the same for every call site.
struct CalleeShape {
    // Why the flow cannot be called; empty when it can.
    std::string failure;
    const FlowNode* input = nullptr;
    const FlowNode* output = nullptr;
    // Reached from the input, plus the nodes their `compensate` names, in
    // document order.
    std::vector<const FlowNode*> part;
    IdSet part_ids;
    // The flow's wires between nodes of the part.
    std::vector<const FlowEdge*> part_wires;
    // Nodes of the part with an `error` wire of their own.
    IdSet error_wired;
    // The same for every call, so weighed once: what a copy's ids and
    // settings weigh (`core::json_value_weight`), and its nodes that take a
    // call's `error` wires.
    std::size_t copied_bytes = 0;
    std::size_t error_takers = 0;
};

namespace {

constexpr std::string_view kSeparator = "::";
constexpr std::string_view kPackagePrefix = "pkg:";

// A text setting, trimmed; none when absent, not a text or blank.
std::optional<std::string> control_text(const FlowNode& node, std::string_view key) {
    auto it = node.extra.find(std::string(key));
    if (it == node.extra.end() || !it->second.is_string()) return std::nullopt;
    auto text = core::trim_unicode(it->second.get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

std::string cycle_chain(std::span<const std::string> stack, const std::string& callee) {
    auto first = std::find(stack.begin(), stack.end(), callee);
    std::string chain;
    for (auto it = first; it != stack.end(); ++it) {
        chain += *it;
        chain += " \u2192 ";
    }
    chain += callee;
    return chain;
}

}  // namespace

struct Expansion::FlowIndex {
    std::map<std::string, std::vector<const FlowNode*>, std::less<>> members;
    std::map<std::string, std::vector<const FlowEdge*>, std::less<>> wires;
    // Ids any wire of the document leaves.
    std::set<std::string_view, std::less<>> wired_from;
};

const Expansion::FlowIndex& Expansion::flow_index() {
    if (flow_index_) return *flow_index_;
    auto index = std::make_unique<FlowIndex>();
    // Enabled node id -> its flow, the first node of an id deciding: the
    // validator refuses a repeated id, and reading every copy would cost
    // each wire the number of copies.
    std::unordered_map<std::string_view, std::string_view> flow_of;
    for (const auto& node : doc_.nodes) {
        if (!enabled(node)) continue;
        const auto flow = model::node_flow(node, default_flow_);
        index->members[std::string(flow)].push_back(&node);
        flow_of.emplace(node.id, flow);
    }
    for (const auto& edge : doc_.edges) {
        index->wired_from.insert(edge.from);
        const auto from = flow_of.find(edge.from);
        const auto to = flow_of.find(edge.to);
        if (from != flow_of.end() && to != flow_of.end() && from->second == to->second)
            index->wires[std::string(from->second)].push_back(&edge);
    }
    flow_index_ = std::move(index);
    return *flow_index_;
}

namespace {

template <class T>
const std::vector<T>& entries_of(const std::map<std::string, std::vector<T>, std::less<>>& map, std::string_view key) {
    static const std::vector<T> none;
    const auto it = map.find(key);
    return it == map.end() ? none : it->second;
}

// Kinds that never take the call's error wire: they cannot fail (inputs and
// outputs pass records on), or no wire may leave them on that port.
bool takes_call_error_wire(const FlowNode& node) {
    return node.type != "subflow_in" && node.type != "subflow_out" && node.type != "source" && node.type != "link_out";
}

std::unique_ptr<CalleeShape> shape_callee(Expansion& exp, const std::string& flow) {
    auto shape = std::make_unique<CalleeShape>();
    const auto& index = exp.flow_index();
    const std::vector<const FlowNode*>& members = entries_of(index.members, flow);
    IdSet member_ids;
    std::size_t inputs = 0;
    std::size_t outputs = 0;
    for (const auto* node : members) {
        member_ids.insert(node->id);
        if (node->type == "subflow_in") {
            ++inputs;
            shape->input = node;
        } else if (node->type == "subflow_out") {
            ++outputs;
            shape->output = node;
        }
    }
    auto count_failure = [&](std::string_view kind, std::size_t found) {
        return fmt::format("flow '{}' needs exactly one `{}` node to be called (it has {})", flow, kind, found);
    };
    if (inputs != 1) {
        shape->failure = count_failure("subflow_in", inputs);
        return shape;
    }
    if (outputs != 1) {
        shape->failure = count_failure("subflow_out", outputs);
        return shape;
    }

    const std::vector<const FlowEdge*>& flow_wires = entries_of(index.wires, flow);
    std::unordered_map<std::string_view, std::vector<std::string_view>> next;
    for (const auto* edge : flow_wires) next[edge->from].push_back(edge->to);
    IdSet reached = {shape->input->id};
    std::deque<std::string_view> queue = {shape->input->id};
    while (!queue.empty()) {
        auto at = queue.front();
        queue.pop_front();
        auto it = next.find(at);
        if (it == next.end()) continue;
        for (auto to : it->second) {
            if (reached.emplace(to).second) queue.push_back(to);
        }
    }
    if (!reached.contains(shape->output->id)) {
        shape->failure =
            fmt::format("`subflow_out` of flow '{}' is not reachable from its `subflow_in`: wire them", flow);
        return shape;
    }
    if (index.wired_from.contains(shape->output->id)) {
        shape->failure = fmt::format("`subflow_out` of flow '{}' is terminal: it cannot have an outgoing wire", flow);
        return shape;
    }

    // The nodes the reached ones name to undo them, taken from this flow,
    // and every node those lead on to: an undo chain runs to its end in a
    // copy, as it does at the top level, instead of stopping at its first.
    IdSet named;
    for (const auto* node : members)
        if (reached.contains(node->id))
            if (auto target = control_text(*node, "compensate")) named.insert(std::move(*target));
    shape->part_ids = reached;
    std::deque<std::string_view> undo;
    for (const auto* node : members)
        if (named.contains(node->id) && shape->part_ids.insert(node->id).second) undo.push_back(node->id);
    while (!undo.empty()) {
        const auto at = undo.front();
        undo.pop_front();
        const auto it = next.find(at);
        if (it == next.end()) continue;
        for (const auto to : it->second)
            if (member_ids.contains(to) && shape->part_ids.emplace(to).second) undo.push_back(to);
    }
    for (const auto* node : members) {
        if (shape->part_ids.contains(node->id)) shape->part.push_back(node);
    }
    for (const auto* wire : flow_wires) {
        if (!shape->part_ids.contains(wire->from) || !shape->part_ids.contains(wire->to)) continue;
        shape->part_wires.push_back(wire);
        if (wire->from_port == "error") shape->error_wired.insert(wire->from);
    }
    for (const auto* node : shape->part) {
        shape->copied_bytes += node->id.size();
        for (const auto& [key, value] : node->extra) shape->copied_bytes += key.size() + core::json_value_weight(value);
        if (takes_call_error_wire(*node) && !shape->error_wired.contains(node->id)) ++shape->error_takers;
    }
    return shape;
}

// What a call hands the copies that take its error wire: its `error_on`,
// which decides for that wire, and the callee's nodes wired on their own.
struct CallErrorMode {
    nlohmann::json error_on;
    const IdSet* error_wired = nullptr;
};

void walk(Expansion& exp, std::span<const FlowNode* const> nodes, std::string_view prefix,
          std::span<const std::string> stack, const std::string* host_flow, const IdSet* part_ids,
          const CallErrorMode* call_error = nullptr);

// Inlines the callee of the call node that sits at `call_index` of the
// expanded nodes; the failure message when the call cannot be made.
std::optional<std::string> expand_subflow_call(Expansion& exp, std::size_t call_index, const std::string& callee,
                                               std::span<const std::string> stack, const std::string& host_flow) {
    const std::string call_id = exp.nodes[call_index].id;
    if (std::find(stack.begin(), stack.end(), callee) != stack.end()) {
        return fmt::format("sub-flow cycle: {}", cycle_chain(stack, callee));
    }
    if (stack.size() > kMaxCallDepth - 1) return fmt::format("sub-flows nest deeper than {} levels", kMaxCallDepth);
    if (exp.nodes.size() > kMaxExpandedNodes) {
        return fmt::format("the flow expands to more than {} nodes once sub-flows are inlined", kMaxExpandedNodes);
    }
    if (!exp.has_flow(callee)) {
        if (callee.starts_with(kPackagePrefix)) {
            auto rest = std::string_view(callee).substr(kPackagePrefix.size());
            if (auto slash = rest.find('/'); slash != std::string_view::npos) {
                return fmt::format(
                    "package sub-flow '{}' is not available: package '{}' is not installed (or has no such "
                    "sub-flow, or is inactive)",
                    callee, rest.substr(0, slash));
            }
        }
        return fmt::format("there is no flow '{}'", callee);
    }
    if (exp.flow_disabled(callee)) return fmt::format("flow '{}' is disabled", callee);
    const auto& shape = exp.callee_shape(callee);
    if (!shape.failure.empty()) return shape.failure;

    const std::string inner = call_id + std::string(kSeparator);
    std::vector<std::string> error_targets;
    for (auto i : exp.wires_from(call_id))
        if (exp.wires[i].from_port == "error") error_targets.push_back(exp.wires[i].to);
    const std::size_t error_takers = error_targets.empty() ? 0 : shape.error_takers;
    // Counted before any is added, so that a refused call costs nothing.
    const std::size_t adding = 1 + shape.part_wires.size() + error_takers * error_targets.size();
    if (adding > kMaxInlinedWires - std::min(exp.inlined_wires, kMaxInlinedWires)) {
        return fmt::format("the flow expands to more than {} wires once sub-flows are inlined", kMaxInlinedWires);
    }
    const std::size_t copied_bytes = shape.copied_bytes;
    if (copied_bytes > kMaxInlinedSettingsBytes - std::min(exp.inlined_settings_bytes, kMaxInlinedSettingsBytes)) {
        return fmt::format(
            "the flow's settings grow past {} MiB once sub-flows are inlined (each call copies its "
            "flow's nodes)",
            kMaxInlinedSettingsBytes >> 20);
    }
    exp.inlined_wires += adding;
    exp.inlined_settings_bytes += copied_bytes;

    // The callee's output takes over the call's own outgoing wires; its
    // `error` wires stay and catch what fails inside.
    {
        auto& from_call = exp.wires_from(call_id);
        std::vector<std::size_t> kept;
        std::vector<std::size_t> moved;
        for (auto i : from_call) {
            if (exp.wires[i].from_port == "error") {
                kept.push_back(i);
            } else {
                exp.wires[i].from = inner + shape.output->id;
                moved.push_back(i);
            }
        }
        from_call = std::move(kept);
        auto& from_output = exp.wires_from(inner + shape.output->id);
        from_output.insert(from_output.end(), moved.begin(), moved.end());
    }
    FlowEdge call_wire;
    call_wire.id = call_id + "::call";
    call_wire.from = call_id;
    call_wire.from_port = "out";
    call_wire.to = inner + shape.input->id;
    exp.add_wire(std::move(call_wire));
    for (const auto* wire : shape.part_wires) {
        FlowEdge copy = *wire;
        copy.id = inner + wire->id;
        copy.from = inner + wire->from;
        copy.to = inner + wire->to;
        exp.add_wire(std::move(copy));
    }
    // Added before the callee is walked, so that calls nested inside carry
    // the error wire on to their own copies.
    std::size_t error_count = 0;
    for (const auto* node : shape.part) {
        if (error_targets.empty()) break;
        if (!takes_call_error_wire(*node) || shape.error_wired.contains(node->id)) continue;
        for (const auto& target : error_targets) {
            FlowEdge wire;
            wire.id = fmt::format("{}::error::{}", call_id, ++error_count);
            wire.from = inner + node->id;
            wire.from_port = "error";
            wire.to = target;
            exp.add_wire(std::move(wire));
        }
    }

    std::vector<std::string> inner_stack(stack.begin(), stack.end());
    inner_stack.push_back(callee);
    // The call's `error_on` is its wire's: a copy routing its failures there
    // leaves transient ones to redelivery when the call says so, as the call
    // node itself never fails.
    std::optional<CallErrorMode> call_error;
    if (!error_targets.empty()) {
        const auto& call_extra = exp.nodes[call_index].extra;
        if (const auto it = call_extra.find("error_on"); it != call_extra.end() && !it->second.is_null())
            call_error = CallErrorMode{it->second, &shape.error_wired};
    }
    walk(exp, shape.part, inner, inner_stack, &host_flow, &shape.part_ids, call_error ? &*call_error : nullptr);
    return std::nullopt;
}

// Whether the flow a `subflow` node calls has a node `id` (among those a
// call copies).
bool called_flow_has_node(Expansion& exp, const FlowNode& call, std::string_view id) {
    const auto callee = control_text(call, "calls");
    if (!callee || !exp.has_flow(*callee)) return false;
    const auto& shape = exp.callee_shape(*callee);
    return shape.failure.empty() && shape.part_ids.contains(id);
}

void walk(Expansion& exp, std::span<const FlowNode* const> nodes, std::string_view prefix,
          std::span<const std::string> stack, const std::string* host_flow, const IdSet* part_ids,
          const CallErrorMode* call_error) {
    for (const auto* node : nodes) {
        const std::string own_flow(model::node_flow(*node, exp.default_flow()));
        const std::string& host = host_flow ? *host_flow : own_flow;
        const std::string expanded_id = std::string(prefix) + node->id;
        const std::size_t index = exp.nodes.size();
        {
            FlowNode copy = *node;
            copy.id = expanded_id;
            // Copies run on the tab of the call that made them.
            if (!prefix.empty()) copy.extra["flow"] = host;
            if (call_error != nullptr && takes_call_error_wire(*node) && !call_error->error_wired->contains(node->id))
                copy.extra["error_on"] = call_error->error_on;
            exp.nodes.push_back(std::move(copy));
        }
        if (!exp.enabled(*node)) continue;
        auto issue = [&](std::string message) {
            exp.issues.push_back(FlowIssue::on_node(expanded_id, std::move(message)));
        };

        if (auto target = control_text(*node, "compensate")) {
            const bool names_node = exp.names_compensation_node(*target, own_flow);
            const bool names_flow = exp.has_flow(*target);
            if (names_node && names_flow) {
                issue(fmt::format("`compensate` '{}' is both a node of flow '{}' and a flow: rename one", *target,
                                  own_flow));
            } else if (names_flow && node->type == "subflow" && called_flow_has_node(exp, *node, "comp")) {
                // The call's own copy of that node would take the id of the
                // compensation call: two nodes under one id.
                issue(
                    fmt::format("`compensate` names flow '{}', and the flow this node calls has a node 'comp': both "
                                "would be '{}{}comp' once sub-flows are inlined; rename that node",
                                *target, expanded_id, kSeparator));
            } else if (names_flow) {
                // A flow undoes the node through a call of its own, which the
                // node's `compensate` then names.
                const std::string comp_id = fmt::format("{}{}comp", expanded_id, kSeparator);
                exp.nodes[index].extra["compensate"] = comp_id;
                FlowNode call;
                call.id = comp_id;
                call.type = "subflow";
                call.extra["calls"] = *target;
                call.extra["flow"] = host;
                const std::size_t call_index = exp.nodes.size();
                exp.nodes.push_back(std::move(call));
                if (auto failure = expand_subflow_call(exp, call_index, *target, stack, host)) issue(*failure);
            } else if (names_node) {
                if (*target == node->id) {
                    issue("a node cannot compensate itself");
                } else if (!prefix.empty() && part_ids && part_ids->contains(*target)) {
                    exp.nodes[index].extra["compensate"] = std::string(prefix) + *target;
                }
            } else {
                issue(fmt::format("`compensate` '{}' is neither a node of flow '{}' (not a source) nor a flow", *target,
                                  own_flow));
            }
        }

        if (node->type == "subflow") {
            if (auto callee = control_text(*node, "calls")) {
                if (auto failure = expand_subflow_call(exp, index, *callee, stack, host)) issue(*failure);
            } else {
                issue("a `subflow` node needs `calls`: the id of the flow it runs");
            }
        }
    }
}

}  // namespace

Expansion::Expansion(const FlowDoc& doc)
    : doc_(doc), default_flow_(doc.flows.empty() ? std::string("main") : doc.flows.front().id) {
    for (const auto& flow : doc.flows) {
        const bool disabled = flow.disabled.value_or(false);
        // A repeated id: the later tab decides, as in the validator.
        flows_[flow.id] = disabled;
    }
    for (const auto& node : doc.nodes)
        if (node.type != "source") compensation_targets_.emplace(node.id, model::node_flow(node, default_flow_));
}

Expansion::~Expansion() = default;

void Expansion::add_wire(FlowEdge wire) {
    wires_from_[wire.from].push_back(wires.size());
    wires.push_back(std::move(wire));
}

bool Expansion::has_flow(std::string_view id) const {
    return flows_.contains(id);
}

bool Expansion::flow_disabled(std::string_view id) const {
    auto it = flows_.find(id);
    return it != flows_.end() && it->second;
}

bool Expansion::enabled(const FlowNode& node) const {
    return node.type != "comment" && !model::node_disabled(node) &&
           !flow_disabled(model::node_flow(node, default_flow_));
}

bool Expansion::names_compensation_node(std::string_view id, std::string_view flow) const {
    return compensation_targets_.contains({id, flow});
}

const CalleeShape& Expansion::callee_shape(const std::string& flow) {
    auto it = callees_.find(flow);
    if (it == callees_.end()) it = callees_.emplace(flow, shape_callee(*this, flow)).first;
    return *it->second;
}

void check_control_nodes(Expansion& expansion, std::span<const FlowNode* const> nodes, std::string_view call_prefix,
                         std::span<const std::string> call_stack) {
    walk(expansion, nodes, call_prefix, call_stack, nullptr, nullptr);
}

}  // namespace kelm::pipeline::control

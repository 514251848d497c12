// Flow warnings about what this connector does not have yet.
#include "engine/check/flow_environment.hpp"

#include <deque>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "flow/model/flow_nodes.hpp"
#include "sinks/kinds/unconfigured_sinks.hpp"
#include "flow/sinks/sink_kinds.hpp"

namespace kelm::pipeline::check {

namespace {

using model::FlowNode;
using model::FlowWarning;

// Hub and push are added whatever the outputs say, on a copy of the set. The words follow the
// fixed order of the loop, so outputs with only mqtt open give hub, push, mqtt.
std::vector<std::string> available_sink_words(const OpenOutputs& outputs) {
    sinks::SinkKinds kinds = outputs.sinks;
    kinds.set(sinks::SinkKind::hub);
    kinds.set(sinks::SinkKind::push);
    std::vector<std::string> words;
    for (auto kind : {sinks::SinkKind::hub, sinks::SinkKind::push, sinks::SinkKind::nats, sinks::SinkKind::mqtt,
                      sinks::SinkKind::storage, sinks::SinkKind::clickhouse, sinks::SinkKind::postgres}) {
        if (kinds.has(kind)) words.emplace_back(sinks::sink_kind_word(kind));
    }
    return words;
}

// Returns null when the key is absent; a key holding a JSON null gives a non-null pointer, so
// callers still check the type. The pointer refers into `node.extra` and is valid only while that
// entry lives.
const nlohmann::json* env_setting(const FlowNode& node, const char* key) {
    auto it = node.extra.find(key);
    return it == node.extra.end() ? nullptr : &it->second;
}

// A text naming something that exists now: not blank and not an environment
// placeholder, which only resolves later.
const std::string* env_usable_text(const FlowNode& node, const char* key) {
    // A `${` anywhere rules out the whole text: `line-${N}` yields null and the caller stays
    // quiet, since the final name is not known yet.
    const auto* value = env_setting(node, key);
    if (!value || !value->is_string()) return nullptr;
    const auto& text = value->get_ref<const std::string&>();
    if (core::is_blank(text) || text.find("${") != std::string::npos) return nullptr;
    return &text;
}

// The two settings are checked independently, so one node can get a warning for its printer and
// another for its line.
void printer_warnings(const model::FlowDoc& doc, const PrinterDirectory& printers, std::vector<FlowWarning>& out) {
    for (const auto& node : doc.nodes) {
        if (node.type != "printer" || model::node_disabled(node)) continue;
        if (const auto* name = env_usable_text(node, "printer"); name && !printers.has_printer(*name)) {
            out.push_back(FlowWarning::on_node(
                node.id,
                fmt::format("printer '{}' is not configured on this connector: the node fails until it is added",
                            *name)));
        }
        // A printer on the line is not enough here; it must also be enabled.
        if (const auto* line = env_usable_text(node, "line"); line && !printers.has_enabled_printer_on_line(*line)) {
            out.push_back(FlowWarning::on_node(
                node.id,
                fmt::format("no enabled printer is on line '{}' yet: the node fails until one is added", *line)));
        }
    }
}

void lookup_warnings(const std::vector<const FlowNode*>& active, const LookupTables& lookups,
                     std::vector<FlowWarning>& out) {
    for (const auto* node : active) {
        if (node->type != "lookup") continue;
        const auto* table = env_setting(*node, "table");
        if (!table || !table->is_string() || table->get_ref<const std::string&>().empty()) continue;
        const auto& name = table->get_ref<const std::string&>();
        // The answer has two levels: an empty outer value means nothing can be said about the
        // table, so no warning is given, while an empty inner value means that the table does not
        // exist.
        auto columns = lookups.table_columns(name);
        if (!columns) continue;
        if (!*columns) {
            out.push_back(FlowWarning::on_node(
                node->id,
                fmt::format("lookup table '{}' does not exist yet: the node fails every record until it is created "
                            "(Lookup tables)",
                            name)));
            continue;
        }
        // These views point into `columns`, which outlives the set within this iteration.
        const std::set<std::string_view> have((*columns)->begin(), (*columns)->end());
        std::vector<std::string_view> missing;
        // Only string values in `set` are compared. With columns `sku` and `name`, a `set` of
        // {"a": "sku", "b": "qty"} leaves `qty` as missing.
        if (const auto* set = env_setting(*node, "set"); set && set->is_object()) {
            for (const auto& [key, column] : set->items()) {
                if (column.is_string() && !have.contains(column.get_ref<const std::string&>())) {
                    missing.push_back(column.get_ref<const std::string&>());
                }
            }
        }
        if (missing.empty()) continue;
        out.push_back(FlowWarning::on_node(
            node->id, fmt::format("lookup table '{}' has no column {}: records fail or fall back to `on_missing` until "
                                  "it does",
                                  name, fmt::join(missing, ", "))));
    }
}

// Walks breadth-first from each event node along the wires between active nodes and warns about
// each sink it reaches that cannot take an event envelope.
void event_sink_warnings(const model::FlowDoc& doc, const std::vector<const FlowNode*>& active,
                         std::vector<FlowWarning>& out) {
    std::unordered_map<std::string_view, const FlowNode*> by_id;
    for (const auto* node : active) by_id.emplace(node->id, node);
    std::unordered_map<std::string_view, std::vector<std::string_view>> successors;
    for (const auto& edge : doc.edges) {
        // A wire with an inactive end is dropped, so a path through a disabled node does not
        // count. It also ensures that the `by_id.at` lookup below finds each queued id.
        if (by_id.contains(edge.from) && by_id.contains(edge.to)) successors[edge.from].push_back(edge.to);
    }
    std::unordered_set<std::string_view> warned;
    // Shared by the events: what an earlier event reached leads only to
    // sinks it has already warned about, so each node is walked once and a
    // chain of events costs its length, not its square. Each sink still
    // names the first event that reaches it.
    std::unordered_set<std::string_view> visited;
    for (const auto* event : active) {
        // An event that an earlier event already reached is skipped, because that walk covers
        // everything downstream of it.
        if (event->type != "event" || !visited.insert(event->id).second) continue;
        std::deque<std::string_view> queue = {event->id};
        while (!queue.empty()) {
            const auto at = queue.front();
            queue.pop_front();
            const auto& node = *by_id.at(at);
            if (const auto* sink = env_setting(node, "sink"); node.type == "sink" && sink && sink->is_string()) {
                const auto& text = sink->get_ref<const std::string&>();
                auto kind = sinks::sink_kind_of(text);
                // A sink text of no known kind is left alone here. The insert comes last in the
                // condition, so a node is marked as warned only when a warning is really added.
                if (kind && *kind != sinks::SinkKind::storage && *kind != sinks::SinkKind::hub &&
                    warned.insert(node.id).second) {
                    out.push_back(FlowWarning::on_node(
                        node.id, fmt::format("sink '{}' carries machine telemetry only, but event node '{}' feeds "
                                             "it: the envelope is rejected at run time. Use `storage` (event "
                                             "history) or `hub` (live feed), or an http node for another system",
                                             text, event->id)));
                }
            }
            if (auto it = successors.find(at); it != successors.end()) {
                for (auto next : it->second) {
                    // Queueing a node only on its first visit also ends the walk when the wires
                    // form a loop. If events A and then B both feed one mqtt sink, A's walk claims
                    // it and the warning names A.
                    if (visited.insert(next).second) queue.push_back(next);
                }
            }
        }
    }
}

// A webhook that reads the caller's address from a header refuses every
// call when no proxy is trusted to set that header.
void webhook_proxy_warnings(const std::vector<const FlowNode*>& active, const OpenOutputs& outputs,
                            std::vector<FlowWarning>& out) {
    // The check concerns only an empty proxy setting, so with one in place there is nothing to
    // report.
    if (outputs.trusted_proxies) return;
    constexpr std::string_view kPrefix = "webhook:";
    for (const auto* node : active) {
        const auto* match = env_setting(*node, "match");
        const auto* hook = env_setting(*node, "webhook");
        if (!match || !match->is_string() || !hook || !hook->is_object()) continue;
        const auto& key = match->get_ref<const std::string&>();
        const auto header = hook->find("client_ip_header");
        // A `client_ip_header` of null counts as not set. Nodes whose `match` lacks the `webhook:`
        // prefix are passed over; for `webhook:orders` the message shows `orders`.
        if (!key.starts_with(kPrefix) || header == hook->end() || header->is_null()) continue;
        out.push_back(FlowWarning::on_node(
            node->id, fmt::format("webhook '{}': client_ip_header is set but auth.trusted_proxies is empty: every "
                                  "call will be refused",
                                  key.substr(kPrefix.size()))));
    }
}

}  // namespace

// Warnings come out in a fixed order: unconfigured sinks, printers, lookup tables, event sinks,
// webhooks. A null `printers` or `lookups` skips that check and leaves the others unaffected.
std::vector<FlowWarning> flow_environment_warnings(const OpenOutputs& outputs, const model::FlowDoc& doc,
                                                   const PrinterDirectory* printers, const LookupTables* lookups) {
    const auto available = available_sink_words(outputs);
    auto out = sinks::kinds::unconfigured_sink_warnings(doc.nodes, available);
    if (printers) printer_warnings(doc, *printers, out);

    std::set<std::string, std::less<>> disabled_flows;
    for (const auto& flow : doc.flows) {
        // A flow that does not state `disabled` counts as enabled.
        if (flow.disabled.value_or(false)) disabled_flows.insert(flow.id);
    }
    // A document without flows has no first entry to index, so `main` is passed in its place.
    const auto active =
        model::active_nodes(doc.nodes, disabled_flows, doc.flows.empty() ? std::string_view("main") : doc.flows[0].id);
    if (lookups) lookup_warnings(active, *lookups, out);
    event_sink_warnings(doc, active, out);
    webhook_proxy_warnings(active, outputs, out);
    return out;
}

}  // namespace kelm::pipeline::check

#include "collab/draft.hpp"

#include <unordered_map>
#include <unordered_set>

#include "core/json_value.hpp"
#include "core/json_writer.hpp"

namespace kelm::collab {
namespace {

void write_entries(core::JsonWriter& w, std::string_view name, const Draft::Table& entries) {
    w.key(name);
    w.begin_object();
    for (const auto& [id, entry] : entries) {
        w.key(id);
        w.begin_object();
        w.key("order");
        w.u64(entry.order);
        w.key("fields");
        w.value(entry.fields);
        w.end_object();
    }
    w.end_object();
}

const std::string* string_member(const nlohmann::json& fields, const char* name) {
    if (!fields.is_object()) return nullptr;
    auto it = fields.find(name);
    if (it == fields.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

}  // namespace

bool Entity::operator==(const Entity& other) const {
    return order == other.order && core::json_equal(fields, other.fields);
}

Draft::Table& Draft::table(EntityKind kind) {
    return kind == EntityKind::nodes ? nodes : kind == EntityKind::edges ? edges : flows;
}

const Draft::Table& Draft::table(EntityKind kind) const {
    return kind == EntityKind::nodes ? nodes : kind == EntityKind::edges ? edges : flows;
}

namespace {

std::size_t entity_weight(const std::string& id, const nlohmann::json& fields) {
    return id.size() + core::to_json_text(fields).size();
}

}  // namespace

std::size_t Draft::weight() const {
    if (!weight_counted.bytes) {
        std::size_t total = 0;
        for (const Table* t : {&nodes, &edges, &flows})
            for (const auto& [id, entity] : *t) total += entity_weight(id, entity.fields);
        weight_counted.bytes = total;
    }
    return *weight_counted.bytes;
}

std::size_t Draft::weight_with(EntityKind kind, const std::string& id, const nlohmann::json& fields) const {
    std::size_t total = weight();
    const Table& t = table(kind);
    if (auto it = t.find(id); it != t.end()) total -= entity_weight(id, it->second.fields);
    return total + entity_weight(id, fields);
}

void Draft::put(EntityKind kind, const std::string& id, nlohmann::json fields) {
    Table& t = table(kind);
    if (weight_counted.bytes) *weight_counted.bytes = weight_with(kind, id, fields);
    if (auto it = t.find(id); it != t.end()) {
        it->second.fields = std::move(fields);
        if (kind == EntityKind::edges) outgoing.by_node.reset();  // its ends may have changed
        return;
    }
    const auto placed = t.emplace(id, Entity{next_order, std::move(fields)}).first;
    ++next_order;
    if (kind == EntityKind::edges && outgoing.by_node) {
        if (const std::string* from = string_member(placed->second.fields, "from"))
            (*outgoing.by_node)[*from].push_back(&*placed);
    }
}

bool Draft::remove_node(std::string_view id) {
    const bool existed = nodes.contains(std::string(id));
    remove_nodes({std::string(id)});
    return existed;
}

void Draft::remove_nodes(const std::vector<std::string>& ids) {
    const std::unordered_set<std::string_view> gone(ids.begin(), ids.end());
    const auto forget = [&](const std::string& id, const Entity& entity) {
        if (weight_counted.bytes) *weight_counted.bytes -= entity_weight(id, entity.fields);
    };
    for (const auto& id : ids) {
        if (auto it = nodes.find(id); it != nodes.end()) {
            forget(id, it->second);
            nodes.erase(it);
        }
    }
    const auto erased = std::erase_if(edges, [&](const auto& entry) {
        const std::string* from = string_member(entry.second.fields, "from");
        const std::string* to = string_member(entry.second.fields, "to");
        const bool drop = (from != nullptr && gone.contains(*from)) || (to != nullptr && gone.contains(*to));
        if (drop) forget(entry.first, entry.second);
        return drop;
    });
    if (erased > 0) outgoing.by_node.reset();
}

bool Draft::remove_edge(const std::string& id) {
    auto it = edges.find(id);
    if (it == edges.end()) return false;
    if (weight_counted.bytes) *weight_counted.bytes -= entity_weight(id, it->second.fields);
    edges.erase(it);
    outgoing.by_node.reset();
    return true;
}

bool Draft::remove_flow(const std::string& id) {
    auto it = flows.find(id);
    if (it == flows.end()) return false;
    if (weight_counted.bytes) *weight_counted.bytes -= entity_weight(id, it->second.fields);
    flows.erase(it);
    return true;
}

const std::vector<OutgoingEdges::EdgeEntry>& Draft::edges_from(const std::string& node) const {
    static const std::vector<OutgoingEdges::EdgeEntry> kNone;
    if (!outgoing.by_node) {
        auto& built = outgoing.by_node.emplace();
        for (const auto& entry : edges)
            if (const std::string* from = string_member(entry.second.fields, "from")) built[*from].push_back(&entry);
    }
    const auto it = outgoing.by_node->find(node);
    return it == outgoing.by_node->end() ? kNone : it->second;
}

bool Draft::would_cycle(std::string_view from, std::string_view to) const {
    if (from == to) return true;
    std::vector<std::string> stack{std::string(to)};
    std::unordered_set<std::string> visited;
    while (!stack.empty()) {
        std::string at = std::move(stack.back());
        stack.pop_back();
        if (at == from) return true;
        if (!visited.insert(at).second) continue;
        for (const auto* edge : edges_from(at))
            if (const std::string* next = string_member(edge->second.fields, "to")) stack.push_back(*next);
    }
    return false;
}

std::vector<std::string> Draft::nodes_in_flow(std::string_view flow) const {
    std::vector<std::string> out;
    for (const auto& [id, node] : nodes) {
        const std::string* f = string_member(node.fields, "flow");
        if (f != nullptr && *f == flow) out.push_back(id);
    }
    return out;
}

std::optional<std::string> Draft::first_flow() const {
    const std::pair<const std::string, Entity>* best = nullptr;
    // Map order is id order, so the first of equal orders wins the tie.
    for (const auto& entry : flows)
        if (best == nullptr || entry.second.order < best->second.order) best = &entry;
    if (best == nullptr) return std::nullopt;
    return best->first;
}

void write_draft_member(core::JsonWriter& w, const Draft& draft) {
    w.key("draft");
    w.begin_object();
    write_entries(w, "nodes", draft.nodes);
    write_entries(w, "edges", draft.edges);
    write_entries(w, "flows", draft.flows);
    w.key("next_order");
    w.u64(draft.next_order);
    w.end_object();
}

}  // namespace kelm::collab

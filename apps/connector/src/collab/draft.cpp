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

// A text as the draft's file writes it: quoted and escaped.
std::size_t written_size(const std::string& text) {
    return core::to_json_text(nlohmann::json(text)).size();
}

}  // namespace

std::size_t Draft::field_weight(const std::string& name, const nlohmann::json& value) {
    return written_size(name) + core::to_json_text(value).size() + 2;  // a colon and a comma
}

std::size_t Draft::weight_of(const std::string& id, const nlohmann::json& fields) {
    std::size_t total = written_size(id);
    for (const auto& [name, value] : fields.items()) total += field_weight(name, value);
    return total;
}

std::size_t Draft::weight_of(EntityKind kind, const std::string& id) const {
    const Table& t = table(kind);
    auto it = t.find(id);
    if (it == t.end()) return 0;
    if (!it->second.weight) it->second.weight = weight_of(id, it->second.fields);
    return *it->second.weight;
}

std::size_t Draft::weight() const {
    if (!weight_counted.bytes) {
        std::size_t total = 0;
        for (const EntityKind kind : {EntityKind::nodes, EntityKind::edges, EntityKind::flows})
            for (const auto& [id, entity] : table(kind)) total += weight_of(kind, id);
        weight_counted.bytes = total;
    }
    return *weight_counted.bytes;
}

void Draft::put(EntityKind kind, const std::string& id, nlohmann::json fields) {
    const std::size_t weight = weight_of(id, fields);
    put_weighed(kind, id, std::move(fields), weight);
}

void Draft::put_weighed(EntityKind kind, const std::string& id, nlohmann::json fields, std::size_t weight) {
    Table& t = table(kind);
    if (weight_counted.bytes) *weight_counted.bytes = *weight_counted.bytes - weight_of(kind, id) + weight;
    if (auto it = t.find(id); it != t.end()) {
        // The entry stays where it is; the index follows its ends.
        if (kind == EntityKind::edges) edge_index.remove(&*it);
        it->second.fields = std::move(fields);
        it->second.weight = weight;
        if (kind == EntityKind::edges) edge_index.add(&*it);
        return;
    }
    const auto placed = t.emplace(id, Entity{next_order, std::move(fields), weight}).first;
    ++next_order;
    if (kind == EntityKind::edges) edge_index.add(&*placed);
}

void Draft::set_fields_weighed(EntityKind kind, const std::string& id, const nlohmann::json& set,
                               const std::vector<std::string>& unset, std::size_t weight) {
    Table& t = table(kind);
    auto it = t.find(id);
    if (it == t.end()) return;
    if (weight_counted.bytes) *weight_counted.bytes = *weight_counted.bytes - weight_of(kind, id) + weight;
    if (kind == EntityKind::edges) edge_index.remove(&*it);
    nlohmann::json& fields = it->second.fields;
    for (const auto& [name, value] : set.items()) fields[name] = value;
    for (const auto& name : unset)
        if (!set.contains(name)) fields.erase(name);
    it->second.weight = weight;
    if (kind == EntityKind::edges) edge_index.add(&*it);
}

bool Draft::remove_node(std::string_view id) {
    const bool existed = nodes.contains(std::string(id));
    remove_nodes({std::string(id)});
    return existed;
}

void Draft::remove_nodes(const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    for (const auto& id : ids) {
        if (auto it = nodes.find(id); it != nodes.end()) {
            if (weight_counted.bytes) *weight_counted.bytes -= weight_of(EntityKind::nodes, id);
            nodes.erase(it);
        }
    }
    // Edges to or from a node that was never there go too. The nodes' own
    // lists leave the index whole; every other end's list is then walked
    // once, however many of its edges go (a hub's fan-in included).
    EdgeIndex::Maps& maps = edge_maps();
    std::unordered_set<EdgeIndex::EdgeEntry> doomed;
    for (const auto& id : ids) {
        for (auto* by : {&maps.by_from, &maps.by_to})
            if (auto list = by->extract(id)) doomed.insert(list.mapped().begin(), list.mapped().end());
    }
    if (doomed.empty()) return;
    const auto prune = [&doomed](EdgeIndex::ByNode& by, const char* end_name) {
        std::unordered_set<std::string_view> ends;
        for (const auto* edge : doomed)
            if (const std::string* end = string_member(edge->second.fields, end_name)) ends.insert(*end);
        for (const auto end : ends) {
            auto list = by.find(std::string(end));
            if (list == by.end()) continue;
            std::erase_if(list->second, [&doomed](EdgeIndex::EdgeEntry edge) { return doomed.contains(edge); });
            if (list->second.empty()) by.erase(list);
        }
    };
    prune(maps.by_from, "from");
    prune(maps.by_to, "to");
    std::vector<std::string> gone;
    gone.reserve(doomed.size());
    for (const auto* edge : doomed) gone.push_back(edge->first);
    for (const auto& id : gone) {
        if (weight_counted.bytes) *weight_counted.bytes -= weight_of(EntityKind::edges, id);
        edges.erase(id);
    }
}

bool Draft::remove_edge(const std::string& id) {
    auto it = edges.find(id);
    if (it == edges.end()) return false;
    if (weight_counted.bytes) *weight_counted.bytes -= weight_of(EntityKind::edges, id);
    edge_index.remove(&*it);
    edges.erase(it);
    return true;
}

bool Draft::remove_flow(const std::string& id) {
    auto it = flows.find(id);
    if (it == flows.end()) return false;
    if (weight_counted.bytes) *weight_counted.bytes -= weight_of(EntityKind::flows, id);
    flows.erase(it);
    return true;
}

void EdgeIndex::add(EdgeEntry edge) {
    if (!maps) return;
    if (const std::string* from = string_member(edge->second.fields, "from")) maps->by_from[*from].push_back(edge);
    if (const std::string* to = string_member(edge->second.fields, "to")) maps->by_to[*to].push_back(edge);
}

void EdgeIndex::remove(EdgeEntry edge) {
    if (!maps) return;
    const auto drop = [edge](ByNode& by, const std::string* end) {
        if (end == nullptr) return;
        auto list = by.find(*end);
        if (list == by.end()) return;
        std::erase(list->second, edge);
        if (list->second.empty()) by.erase(list);
    };
    drop(maps->by_from, string_member(edge->second.fields, "from"));
    drop(maps->by_to, string_member(edge->second.fields, "to"));
}

EdgeIndex::Maps& Draft::edge_maps() const {
    if (!edge_index.maps) {
        edge_index.maps.emplace();
        for (const auto& entry : edges) edge_index.add(&entry);
    }
    return *edge_index.maps;
}

const std::vector<EdgeIndex::EdgeEntry>& Draft::edges_from(const std::string& node) const {
    static const std::vector<EdgeIndex::EdgeEntry> kNone;
    const auto& by_from = edge_maps().by_from;
    const auto it = by_from.find(node);
    return it == by_from.end() ? kNone : it->second;
}

bool Draft::would_cycle(std::string_view from, std::string_view to) const {
    if (from == to) return true;
    // The names point into the draft's own edges, unchanged during the walk.
    const std::string start(to);
    std::vector<const std::string*> stack{&start};
    std::unordered_set<std::string_view> visited;
    while (!stack.empty()) {
        const std::string& at = *stack.back();
        stack.pop_back();
        if (at == from) return true;
        if (!visited.insert(at).second) continue;
        for (const auto* edge : edges_from(at))
            if (const std::string* next = string_member(edge->second.fields, "to")) stack.push_back(next);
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

// The merge rules: how one edit changes the draft. Every default and cascade
// is derived from the draft and the edit alone, so a client applying the
// broadcast edit gets the same draft as the room.
#include <set>
#include <string>
#include <string_view>

#include "collab/draft.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"

namespace kelm::collab {
namespace {

// The limit counts bytes, not characters, so an id of 64 two-byte characters already fills it.
bool valid_entity_id(std::string_view id) {
    if (id.empty() || id.size() > kMaxEntityIdBytes) return false;
    return !core::first_control_code(id);
}

// The first `n` characters, counted by UTF-8 lead bytes.
std::string first_chars(std::string_view text, std::size_t n) {
    // The cut falls only where a new character begins, so a multi-byte character is never split.
    // With n = 1, "a" followed by the bytes C2 85 gives "a": C2 is a lead byte and one character
    // has been counted by then. A text of n characters or fewer runs to the end and comes back
    // whole.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (chars == n) return std::string(text.substr(0, i));
            ++chars;
        }
    }
    return std::string(text);
}

// Used by the edits that name an entity by id alone. Nothing returned means the id is well formed,
// not that the entity exists. The quoted part is cut to 40 characters so that a huge id does not
// end up in the message.
std::optional<ApplyOutcome> check_op_id(std::string_view id) {
    if (valid_entity_id(id)) return std::nullopt;
    return ApplyOutcome::invalid("bad id '" + first_chars(id, 40) + "'");
}

// The id of an added object, or the refusal naming what it is.
std::variant<std::string, ApplyOutcome> entity_id_of(const nlohmann::json& object, std::string_view what) {
    // A value that is not an object has no "id" to find, so it ends in the same refusal as a
    // missing, non-string or malformed id.
    auto it = object.find("id");
    if (it != object.end() && it->is_string()) {
        const auto& id = it->get_ref<const std::string&>();
        if (valid_entity_id(id)) return id;
    }
    return ApplyOutcome::invalid(std::string(what) + " needs an id of 1-" + std::to_string(kMaxEntityIdBytes) +
                                 " characters");
}

// Measures the object as it was sent: for an add the id counts too, while defaults filled in later
// do not. Exactly 524288 bytes still pass.
std::optional<ApplyOutcome> check_fields_size(const nlohmann::json& object) {
    if (core::to_json_text(object).size() <= kMaxOpFieldsBytes) return std::nullopt;
    return ApplyOutcome::invalid("an op may carry at most " + std::to_string(kMaxOpFieldsBytes) + " bytes of fields");
}

// An edit that would make the draft weigh more than its bound is refused;
// one that makes it lighter, or no heavier, is taken even past the bound (a
// deployed flow that large was reset into it).
std::optional<ApplyOutcome> check_draft_weight(const Draft& d, EntityKind kind, const std::string& id,
                                               std::size_t new_weight) {
    // The old weight of this entity is already part of the total, so the subtraction cannot go
    // below zero; for a new id it is 0. Replacing a 500-byte entity by one of 400 bytes in a draft
    // of 1000 gives 900.
    const std::size_t after = d.weight() - d.weight_of(kind, id) + new_weight;
    // The second test matters only for a draft already past the bound: at 17000000 bytes an edit
    // that saves 100 is taken, one that adds 100 is refused.
    if (after <= kMaxDraftBytes || after <= d.weight()) return std::nullopt;
    return ApplyOutcome::conflict("the shared draft is full: at most " +
                                  std::to_string(kMaxDraftBytes / (1024 * 1024)) + " MiB of nodes, edges and flows");
}

// The entity's weight once `set` and `unset` are applied, from the fields
// they touch only: a small set on a large node costs what it touches.
std::size_t weight_after_set(const Draft& d, EntityKind kind, const std::string& id, const nlohmann::json& fields,
                             const nlohmann::json& set, const std::vector<std::string>& unset) {
    // Must be worked out before the fields change, since it subtracts what the old values weigh.
    // The entity has to exist, and the result must match what set_fields_weighed then leaves
    // behind, because that call takes the number as given.
    std::size_t weight = d.weight_of(kind, id);
    for (const auto& [name, value] : set.items()) {
        if (auto it = fields.find(name); it != fields.end()) weight -= Draft::field_weight(name, *it);
        weight += Draft::field_weight(name, value);
    }
    std::set<std::string_view> dropped;
    for (const auto& name : unset) {
        // A name also in `set` was settled by the loop above, as `set` wins. A name listed twice
        // may be subtracted once only: for unset ["note","note"] the second insert fails and is
        // skipped, otherwise the kept weight would come out too low.
        if (set.contains(name) || !dropped.insert(name).second) continue;
        if (auto it = fields.find(name); it != fields.end()) weight -= Draft::field_weight(name, *it);
    }
    return weight;
}

std::optional<ApplyOutcome> check_set_unset(const nlohmann::json& set, const std::vector<std::string>& unset) {
    // The id is tested before the type, so an edit at fault in both gets the message about the id.
    // Flow edits pass through here as well, so the type rule holds for them with the same wording.
    bool touches_id = set.contains("id");
    for (const auto& name : unset) touches_id = touches_id || name == "id";
    if (touches_id) return ApplyOutcome::invalid("the id of an entity cannot change");
    bool drops_type = false;
    for (const auto& name : unset) drops_type = drops_type || name == "type";
    // A set that does not mention the type is fine, as the stored one stays. One that does must
    // give a non-empty string: 3, null and "" count as dropping it.
    if (auto it = set.find("type"); it != set.end() && !(it->is_string() && !it->get_ref<const std::string&>().empty()))
        drops_type = true;
    if (drops_type) return ApplyOutcome::invalid("a node always has a type");
    return std::nullopt;
}

// An absent field and one of another kind both give null, so callers treat {"flow":5} like no flow
// at all. The pointer reaches into the given object and holds only while that field is left alone.
const std::string* string_field(const nlohmann::json& fields, const char* name) {
    auto it = fields.find(name);
    if (it == fields.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

nlohmann::json without_id(const nlohmann::json& object) {
    // Works on a copy because the edit itself must stay as sent; the id is dropped as it becomes
    // the table key.
    nlohmann::json copy = object;
    copy.erase("id");
    return copy;
}

// Checks run in a fixed order, malformed edit first, then missing target, then the draft's bound,
// and the first failure decides the outcome. The only change to the draft is the last step, so a
// refusal leaves nothing half done. An id already in use is not an error: its fields are replaced
// whole.
ApplyOutcome node_add(Draft& d, const NodeAdd& op) {
    auto id = entity_id_of(op.node, "a node");
    if (auto* refused = std::get_if<ApplyOutcome>(&id)) return *refused;
    const std::string* type = string_field(op.node, "type");
    if (type == nullptr || type->empty()) return ApplyOutcome::invalid("a node needs a type");
    if (auto r = check_fields_size(op.node)) return *r;
    nlohmann::json fields = without_id(op.node);
    // A flow that is given must exist. Without one, or with one that is not a string, the node
    // joins the first flow; with no flow in the draft there is nothing to join.
    if (const std::string* flow = string_field(fields, "flow")) {
        if (!d.flows.contains(*flow)) return ApplyOutcome::no_target();
    } else {
        auto first = d.first_flow();
        if (!first) return ApplyOutcome::no_target();
        fields["flow"] = *first;
    }
    // Weighed after the default flow is filled in, because that is the form that gets stored.
    const std::size_t weight = Draft::weight_of(std::get<std::string>(id), fields);
    if (auto r = check_draft_weight(d, EntityKind::nodes, std::get<std::string>(id), weight)) return *r;
    d.put_weighed(EntityKind::nodes, std::get<std::string>(id), std::move(fields), weight);
    return ApplyOutcome::applied();
}

ApplyOutcome node_set(Draft& d, const NodeSet& op) {
    if (auto r = check_op_id(op.id)) return *r;
    if (auto r = check_fields_size(op.set)) return *r;
    if (auto r = check_set_unset(op.set, op.unset)) return *r;
    auto node = d.nodes.find(op.id);
    // Whether the node exists decides between the two outcomes: a missing node is no target even
    // when the flow is missing too, and only an existing node makes the unknown flow a conflict.
    if (const std::string* flow = string_field(op.set, "flow"); flow != nullptr && !d.flows.contains(*flow)) {
        if (node == d.nodes.end()) return ApplyOutcome::no_target();
        return ApplyOutcome::conflict("flow '" + *flow + "' does not exist");
    }
    if (node == d.nodes.end()) return ApplyOutcome::no_target();
    const std::size_t weight = weight_after_set(d, EntityKind::nodes, op.id, node->second.fields, op.set, op.unset);
    if (auto r = check_draft_weight(d, EntityKind::nodes, op.id, weight)) return *r;
    d.set_fields_weighed(EntityKind::nodes, op.id, op.set, op.unset, weight);
    return ApplyOutcome::applied();
}

ApplyOutcome node_del(Draft& d, const NodeDel& op) {
    if (auto r = check_op_id(op.id)) return *r;
    return d.remove_node(op.id) ? ApplyOutcome::applied() : ApplyOutcome::no_target();
}

bool parallel_edge_exists(const Draft& d, std::string_view id, const std::string& from, std::string_view to,
                          std::string_view port) {
    for (const auto* entry : d.edges_from(from)) {
        const auto& [other_id, edge] = *entry;
        // An edge sent again under its own id must not clash with itself, or it could never be
        // replaced.
        if (other_id == id) continue;
        const std::string* f = string_field(edge.fields, "from");
        const std::string* t = string_field(edge.fields, "to");
        if (f == nullptr || t == nullptr || *f != from || *t != to) continue;
        const std::string* p = string_field(edge.fields, "from_port");
        // A port that is absent or not a string reads as "out" here, just as edge_add reads the
        // port of the new edge, so both sides compare alike.
        if ((p == nullptr ? std::string_view("out") : std::string_view(*p)) == port) return true;
    }
    return false;
}

ApplyOutcome edge_add(Draft& d, const EdgeAdd& op) {
    auto id_or = entity_id_of(op.edge, "an edge");
    if (auto* refused = std::get_if<ApplyOutcome>(&id_or)) return *refused;
    const std::string& id = std::get<std::string>(id_or);
    const std::string* from = string_field(op.edge, "from");
    const std::string* to = string_field(op.edge, "to");
    if (from == nullptr || to == nullptr) return ApplyOutcome::invalid("an edge needs from and to");
    const std::string* port_field = string_field(op.edge, "from_port");
    const std::string port = port_field != nullptr ? *port_field : "out";
    auto a = d.nodes.find(*from);
    auto b = d.nodes.find(*to);
    if (a == d.nodes.end() || b == d.nodes.end()) return ApplyOutcome::no_target();
    const std::string* flow_a = string_field(a->second.fields, "flow");
    const std::string* flow_b = string_field(b->second.fields, "flow");
    // Two nodes that both lack a flow count as being in the same one; a node without a flow and a
    // node in "main" do not.
    const bool same_flow =
        (flow_a == nullptr && flow_b == nullptr) || (flow_a != nullptr && flow_b != nullptr && *flow_a == *flow_b);
    if (!same_flow) return ApplyOutcome::conflict("an edge cannot cross flows");
    if (parallel_edge_exists(d, id, *from, *to, port)) return ApplyOutcome::conflict("the nodes are already connected");
    // Replacing an edge by one between the same ends adds no new path, so the walk through the
    // graph is skipped for it.
    bool same_ends = false;
    if (auto existing = d.edges.find(id); existing != d.edges.end()) {
        const std::string* f = string_field(existing->second.fields, "from");
        const std::string* t = string_field(existing->second.fields, "to");
        same_ends = f != nullptr && t != nullptr && *f == *from && *t == *to;
    }
    if (!same_ends && d.would_cycle(*from, *to)) return ApplyOutcome::conflict("the connection would make a cycle");
    nlohmann::json fields = without_id(op.edge);
    // Fills in only an absent port. A port of another kind, such as 3, is stored as sent although
    // the check above compared it as "out".
    if (!fields.contains("from_port")) fields["from_port"] = "out";
    const std::size_t weight = Draft::weight_of(id, fields);
    if (auto r = check_draft_weight(d, EntityKind::edges, id, weight)) return *r;
    d.put_weighed(EntityKind::edges, id, std::move(fields), weight);
    return ApplyOutcome::applied();
}

ApplyOutcome edge_del(Draft& d, const EdgeDel& op) {
    if (auto r = check_op_id(op.id)) return *r;
    return d.remove_edge(op.id) ? ApplyOutcome::applied() : ApplyOutcome::no_target();
}

ApplyOutcome flow_add(Draft& d, const FlowAdd& op) {
    auto id = entity_id_of(op.flow, "a flow");
    if (auto* refused = std::get_if<ApplyOutcome>(&id)) return *refused;
    if (auto r = check_fields_size(op.flow)) return *r;
    nlohmann::json fields = without_id(op.flow);
    // The default goes in before weighing, so the empty name is part of the weight that is checked
    // and stored.
    if (!fields.contains("name")) fields["name"] = "";
    const std::size_t weight = Draft::weight_of(std::get<std::string>(id), fields);
    if (auto r = check_draft_weight(d, EntityKind::flows, std::get<std::string>(id), weight)) return *r;
    d.put_weighed(EntityKind::flows, std::get<std::string>(id), std::move(fields), weight);
    return ApplyOutcome::applied();
}

ApplyOutcome flow_set(Draft& d, const FlowSet& op) {
    if (auto r = check_op_id(op.id)) return *r;
    if (auto r = check_fields_size(op.set)) return *r;
    if (auto r = check_set_unset(op.set, op.unset)) return *r;
    // Unlike a node edit, this has no reference to another entity to check, so existence and
    // weight are all that remain.
    auto flow = d.flows.find(op.id);
    if (flow == d.flows.end()) return ApplyOutcome::no_target();
    const std::size_t weight = weight_after_set(d, EntityKind::flows, op.id, flow->second.fields, op.set, op.unset);
    if (auto r = check_draft_weight(d, EntityKind::flows, op.id, weight)) return *r;
    d.set_fields_weighed(EntityKind::flows, op.id, op.set, op.unset, weight);
    return ApplyOutcome::applied();
}

ApplyOutcome flow_del(Draft& d, const FlowDel& op) {
    if (auto r = check_op_id(op.id)) return *r;
    auto flow = d.flows.find(op.id);
    // Tested before the count of flows, so an unknown id is no target even when a single flow is
    // left.
    if (flow == d.flows.end()) return ApplyOutcome::no_target();
    if (d.flows.size() == 1) return ApplyOutcome::conflict("the last flow cannot be deleted");
    d.remove_flow(op.id);
    // The nodes are found by their own `flow` field, which still names the flow after its removal
    // from the table. Their edges go with them; nodes without a flow stay.
    d.remove_nodes(d.nodes_in_flow(op.id));
    return ApplyOutcome::applied();
}

}  // namespace

// The type of the edit picks its handler at compile time. A new edit type needs a branch here,
// since the lambda would otherwise end without returning an outcome.
ApplyOutcome Draft::apply(const Op& op) {
    return std::visit(
        [&](const auto& o) -> ApplyOutcome {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, NodeAdd>) return node_add(*this, o);
            if constexpr (std::is_same_v<T, NodeSet>) return node_set(*this, o);
            if constexpr (std::is_same_v<T, NodeDel>) return node_del(*this, o);
            if constexpr (std::is_same_v<T, EdgeAdd>) return edge_add(*this, o);
            if constexpr (std::is_same_v<T, EdgeDel>) return edge_del(*this, o);
            if constexpr (std::is_same_v<T, FlowAdd>) return flow_add(*this, o);
            if constexpr (std::is_same_v<T, FlowSet>) return flow_set(*this, o);
            if constexpr (std::is_same_v<T, FlowDel>) return flow_del(*this, o);
        },
        op.v);
}

}  // namespace kelm::collab

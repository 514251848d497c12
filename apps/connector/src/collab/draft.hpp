// The shared draft that live collaboration edits: three id maps of entities
// (nodes, edges, flow tabs) and the next order number, the rules by which
// one edit changes it, and its fixed JSON form as the "draft" member of the
// draft file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "collab/op.hpp"
#include "core/error.hpp"

namespace kelm::core {
class JsonWriter;
}
namespace kelm::pipeline::model {
struct FlowDoc;
}

namespace kelm::collab {

// One node, edge or flow of the draft. Its id is the key it is held under,
// not one of its fields.
struct Entity {
    std::uint64_t order = 0;
    nlohmann::json fields = nlohmann::json::object();
    // What it weighs towards the draft's bound, once counted (not compared).
    mutable std::optional<std::size_t> weight;
    // 1 and 1.0 differ: replicas must agree on the number kinds too.
    bool operator==(const Entity& other) const;
};

enum class EntityKind : std::uint8_t { nodes, edges, flows };

// What applying one edit did.
struct ApplyOutcome {
    enum class Kind : std::uint8_t { applied, no_target, refused };
    Kind kind = Kind::applied;
    std::string code;  // "invalid" or "conflict" when refused
    std::string message;

    static ApplyOutcome applied() { return {}; }
    static ApplyOutcome no_target() { return {Kind::no_target, {}, {}}; }
    static ApplyOutcome invalid(std::string message) { return {Kind::refused, "invalid", std::move(message)}; }
    static ApplyOutcome conflict(std::string message) { return {Kind::refused, "conflict", std::move(message)}; }
    bool operator==(const ApplyOutcome&) const = default;
};

// Ids are 1-128 bytes without control characters (C0, DEL, C1).
inline constexpr std::size_t kMaxEntityIdBytes = 128;
// An add or set carries at most this much compact JSON.
inline constexpr std::size_t kMaxOpFieldsBytes = 524288;

// The edges leaving and entering each node, so that the checks of a new
// connection and the removal of a node cost its neighbourhood and not the
// whole draft: built from the edges table on first use, then kept as edges
// are added, moved and removed. Not part of what a draft is.
struct EdgeIndex {
    using EdgeEntry = const std::pair<const std::string, Entity>*;
    using ByNode = std::unordered_map<std::string, std::vector<EdgeEntry>>;
    struct Maps {
        ByNode by_from;
        ByNode by_to;
    };
    std::optional<Maps> maps;

    // It points into its own draft's edges: a copied or moved draft builds
    // its own.
    EdgeIndex() = default;
    EdgeIndex(const EdgeIndex&) {}
    EdgeIndex(EdgeIndex&&) noexcept {}
    EdgeIndex& operator=(const EdgeIndex&) {
        maps.reset();
        return *this;
    }
    EdgeIndex& operator=(EdgeIndex&&) noexcept {
        maps.reset();
        return *this;
    }
    bool operator==(const EdgeIndex&) const { return true; }

    // Files the edge under its ends as its fields name them now (nothing
    // while the index is not built).
    void add(EdgeEntry edge);
    void remove(EdgeEntry edge);
};

// What the draft's entities weigh as compact JSON text, ids included:
// counted on first use and kept as they change. Not part of what a draft is.
struct DraftWeight {
    std::optional<std::size_t> bytes;
    bool operator==(const DraftWeight&) const { return true; }
};

// The most an edit may make the draft weigh; removals are always taken.
inline constexpr std::size_t kMaxDraftBytes = 16 * 1024 * 1024;

struct Draft {
    using Table = std::map<std::string, Entity>;  // ordered by id, byte by byte
    Table nodes;
    Table edges;
    Table flows;
    std::uint64_t next_order = 0;
    mutable EdgeIndex edge_index;
    mutable DraftWeight weight_counted;

    bool operator==(const Draft&) const = default;

    Table& table(EntityKind kind);
    const Table& table(EntityKind kind) const;

    // Stores the fields under the id: an id already there keeps its order
    // and has its fields replaced whole; a new id takes next_order.
    void put(EntityKind kind, const std::string& id, nlohmann::json fields);
    // Removes the node, then every edge from or to it (also when the node
    // was not there). Tells whether the node existed.
    bool remove_node(std::string_view id);
    // The same for several nodes, their edges dropped in one pass.
    void remove_nodes(const std::vector<std::string>& ids);
    // Removes one edge; whether it was there.
    bool remove_edge(const std::string& id);
    // Removes one flow (not its nodes); whether it was there.
    bool remove_flow(const std::string& id);
    // What the entities weigh now: each its id and, per field, its name and
    // the compact JSON text of its value.
    std::size_t weight() const;
    // The weight of an entity of these fields, and of the one under the id
    // (0 when there is none).
    static std::size_t weight_of(const std::string& id, const nlohmann::json& fields);
    std::size_t weight_of(EntityKind kind, const std::string& id) const;
    // What one field adds to its entity's weight.
    static std::size_t field_weight(const std::string& name, const nlohmann::json& value);
    // Replaces the fields of the entity under the id, whose new weight the
    // caller worked out (put counts the weight itself).
    void put_weighed(EntityKind kind, const std::string& id, nlohmann::json fields, std::size_t weight);
    // Applies `set` and `unset` to the fields of the existing entity under the
    // id in place, with its new weight: `set` wins over `unset` for a name in
    // both, and null is stored, not removed.
    void set_fields_weighed(EntityKind kind, const std::string& id, const nlohmann::json& set,
                            const std::vector<std::string>& unset, std::size_t weight);
    // The edges whose `from` is this node.
    const std::vector<EdgeIndex::EdgeEntry>& edges_from(const std::string& node) const;
    // The index, built when it is not.
    EdgeIndex::Maps& edge_maps() const;
    // Whether an edge from -> to closes a cycle: from is reachable from to.
    bool would_cycle(std::string_view from, std::string_view to) const;
    // Ids of the nodes whose `flow` is this flow id, in id order.
    std::vector<std::string> nodes_in_flow(std::string_view flow) const;
    // The flow with the lowest order (the smaller id on a tie).
    std::optional<std::string> first_flow() const;

    // Applies one edit by the merge rules; refused and no-target edits leave
    // the draft as it was.
    ApplyOutcome apply(const Op& op);

    // The draft as a flow document: each table as a list in ascending order
    // (then id), each element its id followed by its fields. A draft that
    // does not read as a flow document gives an empty one.
    pipeline::model::FlowDoc to_flow_doc() const;
    // The same document, or the reader's error (with the path of the value
    // at fault) when the draft does not read as one: for callers that must
    // not take an empty document for the draft, such as its deploy.
    Result<pipeline::model::FlowDoc> read_flow_doc() const;
};

// Appends `"draft":{...}` to the draft file's top-level object that `w` is
// inside: members "nodes", "edges", "flows", "next_order" in that order,
// entries in id order, each "order" before "fields", the fields in name
// order, compact.
void write_draft_member(core::JsonWriter& w, const Draft& draft);

}  // namespace kelm::collab

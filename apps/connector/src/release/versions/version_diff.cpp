/*
 * Compares two versions of a flow and the definitions recorded with them, and returns the
 * differences as one JSON object. Nodes and flows are indexed by id and definitions by name, then
 * each index is checked against the other for added, removed and changed entries. Edges take a
 * longer path, since two of them may share an id: identical wires are matched first and the
 * leftovers of one key are paired in order. Field comparison is stricter than plain JSON equality,
 * telling 1 from 1.0. The counts are gathered into a summary, from which the overall `identical`
 * flag follows.
 */
#include "release/versions/version_diff.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/json_writer.hpp"

namespace kelm::release::versions {
namespace {

using nlohmann::json;
using Index = std::map<std::string, json>;

// One lasting null, so that `member_of` can return a reference even when there is nothing to refer
// to.
const json kNull = nullptr;

// The result refers into `object`, so it must not outlive it. A missing member and one that is
// null look the same here; callers that care, such as `changed_fields`, test for presence
// themselves.
const json& member_of(const json& object, std::string_view key) {
    if (!object.is_object()) return kNull;
    const auto it = object.find(key);
    return it == object.end() ? kNull : *it;
}

std::string string_or_empty(const json& object, std::string_view key) {
    const json& value = member_of(object, key);
    return value.is_string() ? value.get<std::string>() : std::string();
}

// Elements that are not objects take no part; of two equal keys the later wins.
template <class KeyOf>
Index index_array(const json& doc, std::string_view member, KeyOf key_of) {
    Index index;
    const json& list = member_of(doc, member);
    if (!list.is_array()) return index;
    for (const json& element : list)
        if (element.is_object()) index.insert_or_assign(key_of(element), element);
    return index;
}

// Elements without a string id share the empty key, so the last of them stands for the group.
Index index_by_id(const json& doc, std::string_view member) {
    return index_array(doc, member, [](const json& e) { return string_or_empty(e, "id"); });
}

struct Sides {
    json added = json::array();
    json removed = json::array();
    json changed = json::array();

    json to_json() const { return json{{"added", added}, {"changed", changed}, {"removed", removed}}; }
    // Sums the three lists; the summary uses it where it gives one count for a whole section.
    std::size_t total() const { return added.size() + removed.size() + changed.size(); }
};

// Whether a record changed; event types compare their schema and example as
// canonical JSON does, where 1 and 1.0 differ.
template <class T>
bool same_record(const T& a, const T& b) {
    // Has to be `if constexpr`: `same_event_type` takes event types, so the branch not taken must
    // be dropped for other records.
    if constexpr (std::is_same_v<T, EventType>)
        return same_event_type(a, b);
    else
        return a == b;
}

// Names added, removed and changed between two lists of named records.
template <class T>
Sides diff_named(const std::vector<T>& from, const std::vector<T>& to) {
    // The maps point into the caller's lists, which stay unchanged during the call. Being ordered
    // by name, they make the result independent of the order of the lists; of two equal names the
    // later wins.
    std::map<std::string, const T*> f;
    std::map<std::string, const T*> t;
    for (const T& item : from) f.insert_or_assign(item.name, &item);
    for (const T& item : to) t.insert_or_assign(item.name, &item);
    Sides sides;
    for (const auto& [name, item] : t) {
        const auto old = f.find(name);
        if (old == f.end())
            sides.added.push_back(name);
        else if (!same_record(*old->second, *item))
            sides.changed.push_back(name);
    }
    for (const auto& [name, item] : f)
        if (!t.contains(name)) sides.removed.push_back(name);
    return sides;
}

json document_json(const pipeline::model::FlowDoc& doc) {
    json value = doc.to_json_value();
    // Anything but an object is compared as an empty one, so the code further on can rely on an
    // object.
    return value.is_object() ? value : json::object();
}

}  // namespace

bool json_identical(const json& a, const json& b) {
    // Numbers come before the type check because the library has separate types for signed and
    // unsigned whole numbers: 5 may be stored as either and must still count as equal, while 5 and
    // 5.0 must not.
    if (a.is_number() && b.is_number()) {
        if (a.is_number_float() != b.is_number_float()) return false;
        if (a.is_number_float()) return a.get<double>() == b.get<double>();
        // Whole numbers: a non-negative value is the same read either way.
        const bool a_negative = a.is_number_integer() && !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
        const bool b_negative = b.is_number_integer() && !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
        // The signs are compared before the values. Read as unsigned, -1 would equal
        // 18446744073709551615; here the two differ already by sign.
        if (a_negative != b_negative) return false;
        if (a_negative) return a.get<std::int64_t>() == b.get<std::int64_t>();
        return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        // Goes through the elements itself, since the library's own comparison would treat a
        // nested 1 and 1.0 as equal.
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!json_identical(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        // With equal sizes, finding each key of `a` in `b` is enough: `b` has no room for an extra
        // one.
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            const auto other = b.find(it.key());
            if (other == b.end() || !json_identical(*it, *other)) return false;
        }
        return true;
    }
    // Numbers, arrays and objects have been dealt with, so what is left, such as strings and
    // booleans, can use plain equality.
    return a == b;
}

std::vector<FieldChange> changed_fields(const json& from, const json& to, const std::vector<std::string_view>& skip) {
    std::set<std::string> keys;
    // Collects the keys of both sides in a sorted set, so a key on both sides is visited once and
    // changes come out in name order. A side that is not an object adds no keys.
    for (const json* side : {&from, &to})
        if (side->is_object())
            for (auto it = side->begin(); it != side->end(); ++it) keys.insert(it.key());
    std::vector<FieldChange> changes;
    for (const std::string& key : keys) {
        if (std::find(skip.begin(), skip.end(), key) != skip.end()) continue;
        // Presence is tracked apart from the value, so a field that is absent on one side and null
        // on the other counts as a change, even though both values are then reported as null.
        const bool in_from = from.is_object() && from.contains(key);
        const bool in_to = to.is_object() && to.contains(key);
        const json& a = member_of(from, key);
        const json& b = member_of(to, key);
        if (in_from && in_to && json_identical(a, b)) continue;
        changes.push_back(FieldChange{key, a, b});
    }
    return changes;
}

// Fields that affect how a node is drawn. The match is on the exact name, so a position nested in
// another member does not count as cosmetic.
bool is_cosmetic_field(std::string_view field) {
    static constexpr std::array<std::string_view, 7> kCosmetic = {"x", "y", "w", "h", "width", "height", "color"};
    return std::find(kCosmetic.begin(), kCosmetic.end(), field) != kCosmetic.end();
}

json changes_to_json(const std::vector<FieldChange>& changes, bool with_cosmetic) {
    json out = json::array();
    for (const FieldChange& change : changes) {
        json entry{{"field", change.field}, {"from", change.from}, {"to", change.to}};
        if (with_cosmetic) entry["cosmetic"] = is_cosmetic_field(change.field);
        out.push_back(std::move(entry));
    }
    return out;
}

// The label falls back through `label`, `name`, `title` and then the id, skipping empty and
// non-string values. A node with id `n1`, an empty `label` and the name `Filter` is labelled
// `Filter`.
json node_summary(const json& node) {
    std::string label;
    for (const std::string_view key : {"label", "name", "title"}) {
        label = string_or_empty(node, key);
        if (!label.empty()) break;
    }
    if (label.empty()) label = string_or_empty(node, "id");
    return json{{"flow", string_or_empty(node, "flow")},
                {"id", string_or_empty(node, "id")},
                {"label", std::move(label)},
                {"type", string_or_empty(node, "type")}};
}

namespace {

// Describes a wire by its ends: from `a`, to `b`, without a `from_port`, gives `a[out]>b`. An
// absent port and an explicit `out` therefore give the same text.
std::string edge_ends(const json& edge) {
    const json& port = member_of(edge, "from_port");
    return string_or_empty(edge, "from") + "[" + (port.is_string() ? port.get<std::string>() : std::string("out")) +
           "]>" + string_or_empty(edge, "to");
}

// Every edge takes part: the flow check lets two wires share an id, and both
// carry records. A wire is keyed by its key (its id, or its ends), its ends,
// its whole text and how many such wires came before it, so that the same
// wire on both sides is always matched first.
using WireIndex = std::map<std::tuple<std::string, std::string, std::string, std::size_t>, json>;

WireIndex index_edges(const json& doc) {
    WireIndex index;
    const json& list = member_of(doc, "edges");
    if (!list.is_array()) return index;
    // Counts identical wires: the first copy gets 0, the next 1. Two copies on one side and one on
    // the other then match once and leave one over, instead of collapsing into a single entry.
    std::unordered_map<std::string, std::size_t> seen;
    for (const json& element : list) {
        if (!element.is_object()) continue;
        std::string key = edge_key(element);
        std::string ends = edge_ends(element);
        std::string text = core::to_json_text(element);
        // Must come before the emplace below, which moves the three strings away.
        const std::size_t n = seen[key + '\n' + ends + '\n' + text]++;
        index.emplace(std::tuple{std::move(key), std::move(ends), std::move(text), n}, element);
    }
    return index;
}

}  // namespace

// The id when there is one, otherwise the ends. Moving an end of a wire without an id thus changes
// its key, and the wire shows as one removed and one added, not as changed.
std::string edge_key(const json& edge) {
    std::string id = string_or_empty(edge, "id");
    if (!id.empty()) return id;
    return edge_ends(edge);
}

json diff_versions(const pipeline::model::FlowDoc& from_flow, const Defs& from_defs,
                   const pipeline::model::FlowDoc& to_flow, const Defs& to_defs) {
    const json from = document_json(from_flow);
    const json to = document_json(to_flow);

    Sides nodes;
    {
        const Index f = index_by_id(from, "nodes");
        const Index t = index_by_id(to, "nodes");
        for (const auto& [key, node] : t) {
            const auto old = f.find(key);
            if (old == f.end()) {
                nodes.added.push_back(node_summary(node));
                continue;
            }
            // The id is skipped because it is what paired the two nodes.
            const auto changes = changed_fields(old->second, node, {"id"});
            if (changes.empty()) continue;
            json entry = node_summary(node);
            // True when each changed field is cosmetic; one real change among several moves makes
            // it false. `changes` is not empty here, so the flag does not come out true by
            // default.
            entry["layout_only"] = std::all_of(changes.begin(), changes.end(),
                                               [](const FieldChange& c) { return is_cosmetic_field(c.field); });
            entry["changes"] = changes_to_json(changes, true);
            nodes.changed.push_back(std::move(entry));
        }
        for (const auto& [key, node] : f)
            if (!t.contains(key)) nodes.removed.push_back(node_summary(node));
    }

    Sides edges;
    {
        // Both indexes must outlive the pairing below, which keeps pointers to the edges they
        // hold.
        const WireIndex f = index_edges(from);
        const WireIndex t = index_edges(to);
        // Each list in key order, as the lists of nodes and flows are.
        std::vector<std::pair<std::string, json>> added;
        std::vector<std::pair<std::string, json>> changed;
        std::vector<std::pair<std::string, json>> removed;
        // Records a changed wire, with its ends as they are in the newer version. Called for wires
        // with nothing different, it adds nothing.
        const auto change = [&](const std::string& key, const json& old_edge, const json& edge) {
            const auto changes = changed_fields(old_edge, edge, {});
            if (changes.empty()) return;
            changed.emplace_back(key, json{{"changes", changes_to_json(changes, false)},
                                           {"from", string_or_empty(edge, "from")},
                                           {"id", string_or_empty(edge, "id")},
                                           {"to", string_or_empty(edge, "to")}});
        };
        // The same wire on both sides first; then, of one key, the wires left
        // on each side pair up in order as changed wires: of one id, wires
        // whose ends or other members changed; without an id (keyed by
        // their ends), wires whose other members changed.
        std::map<std::string, std::vector<const json*>> left_from;
        // Example: the id `e` is on a>b and a>c before, on a>b and a>d after. The a>b wires match
        // exactly, a>c and a>d are left under `e`, and they are reported as one wire whose `to`
        // went from c to d.
        std::map<std::string, std::vector<const json*>> left_to;
        for (const auto& [k, edge] : t) {
            if (const auto old = f.find(k); old != f.end())
                change(std::get<0>(k), old->second, edge);
            else
                left_to[std::get<0>(k)].push_back(&edge);
        }
        for (const auto& [k, edge] : f)
            if (!t.contains(k)) left_from[std::get<0>(k)].push_back(&edge);
        for (auto& [key, tos] : left_to) {
            // A key that is new on the `to` side gets an empty list here, so nothing pairs and its
            // wires are added.
            auto& froms = left_from[key];
            const std::size_t paired = std::min(tos.size(), froms.size());
            for (std::size_t i = 0; i < tos.size(); ++i) {
                if (i < paired)
                    change(key, *froms[i], *tos[i]);
                else
                    added.emplace_back(key, *tos[i]);
            }
            // Drops the wires just paired, so that the loop below reports only the unmatched rest
            // as removed.
            froms.erase(froms.begin(), froms.begin() + static_cast<std::ptrdiff_t>(paired));
        }
        for (const auto& [key, froms] : left_from)
            for (const json* edge : froms) removed.emplace_back(key, *edge);
        const auto in_key_order = [](std::vector<std::pair<std::string, json>>& list, json& out) {
            // Needed because the changed list is filled in two rounds and the removed list takes
            // shape separately. The sort is stable, so wires that share a key keep the order they
            // were found in.
            std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            for (auto& entry : list) out.push_back(std::move(entry.second));
        };
        in_key_order(added, edges.added);
        in_key_order(changed, edges.changed);
        in_key_order(removed, edges.removed);
    }

    Sides flows;
    {
        const Index f = index_by_id(from, "flows");
        const Index t = index_by_id(to, "flows");
        for (const auto& [key, tab] : t) {
            const auto old = f.find(key);
            if (old == f.end()) {
                // Added and removed flows are listed by their id alone, while a changed one is an
                // object with its field changes.
                flows.added.push_back(key);
                continue;
            }
            const auto changes = changed_fields(old->second, tab, {"id"});
            if (!changes.empty())
                flows.changed.push_back(json{{"changes", changes_to_json(changes, false)}, {"id", key}});
        }
        for (const auto& [key, tab] : f)
            if (!t.contains(key)) flows.removed.push_back(key);
    }

    // Compares the document's remaining top-level members. The three lists are skipped because
    // they have sections of their own and would otherwise be reported a second time as whole
    // values.
    const json doc = changes_to_json(changed_fields(from, to, {"nodes", "edges", "flows"}), false);
    const Sides catalogue = diff_named(from_defs.catalogue, to_defs.catalogue);
    const Sides lookups = diff_named(from_defs.lookups, to_defs.lookups);

    const json summary{{"catalogue_changed", catalogue.total()}, {"edges_added", edges.added.size()},
                       {"edges_changed", edges.changed.size()},  {"edges_removed", edges.removed.size()},
                       {"flows_changed", flows.total()},         {"lookups_changed", lookups.total()},
                       {"nodes_added", nodes.added.size()},      {"nodes_changed", nodes.changed.size()},
                       {"nodes_removed", nodes.removed.size()}};
    // Document fields have no count in the summary, so they are taken in here separately. Moving a
    // node counts as a changed node, so a layout-only difference also makes this false.
    bool identical = doc.empty();
    for (const auto& [key, count] : summary.items()) identical = identical && count.get<std::uint64_t>() == 0;

    return json{{"catalogue", catalogue.to_json()}, {"doc", doc},
                {"edges", edges.to_json()},         {"flows", flows.to_json()},
                {"identical", identical},           {"lookups", lookups.to_json()},
                {"nodes", nodes.to_json()},         {"summary", summary}};
}

}  // namespace kelm::release::versions

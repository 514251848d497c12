/*
 * Turns a flow document into the shared draft's tables and back, and counts what two documents
 * differ in. On the way in, a normalised copy's items go through Draft::put, their ids becoming
 * table keys; on the way out, the tables are sorted by order, given their ids back and read as a
 * flow document. The comparison matches items by key, and unsaved_against_live adds up its totals.
 * Both the draft and the comparison key edges through FreeEdgeKeys in list order, and must go on
 * doing so: otherwise wires that share an id would show up as changes.
 */
#include "collab/draft_doc.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_map>

#include "core/json_value.hpp"
#include "core/json_value_source.hpp"
#include "flow/model/flow_doc.hpp"

namespace kelm::collab {
namespace {

using nlohmann::json;

// A member of another type counts as missing, so an id of 7 gives the fallback instead of
// throwing.
std::string text_or(const json& object, const char* name, std::string_view otherwise) {
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string(otherwise);
}

// An edge from a to b without a port gives "a[out]>b". Parallel edges with the same ends and port
// get equal keys, which FreeEdgeKeys then tells apart.
std::string edge_key(const json& edge) {
    return text_or(edge, "from", "") + "[" + text_or(edge, "from_port", "out") + "]>" + text_or(edge, "to", "");
}

// The keys edges are kept under: an edge's id, or its ends when it has
// none; one taken already (the flow check lets two wires share an id, and
// both carry records) gets "#2", "#3" and so on, so that no wire is lost.
// The next number of each id is kept, so that thousands of wires of one id
// cost no search each, and a suffixed key stays within the length an op may
// name, its id cut before the suffix where it must be.
class FreeEdgeKeys {
public:
    // Stores nothing in taken: the caller must put the returned key there before the next call, or
    // the same plain key is handed out twice. With "w" taken, the first call gives "w#2" and
    // leaves the counter at 3, where the next one starts.
    template <class Taken>
    std::string take(std::string key, const Taken& taken) {
        if (!taken.contains(key)) return key;
        std::size_t& next = next_[key];
        // The probe is needed even with a counter, since an edge may really carry the id "w#2";
        // the next wire then moves on to "w#3".
        for (next = std::max<std::size_t>(next, 2);; ++next)
            if (std::string candidate = suffixed(key, next); !taken.contains(candidate)) {
                ++next;
                return candidate;
            }
    }

private:
    static std::string suffixed(std::string_view key, std::size_t n) {
        const std::string suffix = "#" + std::to_string(n);
        if (key.size() + suffix.size() > kMaxEntityIdBytes) {
            // The limit is in bytes. The min keeps the unsigned subtraction from wrapping; for
            // "#2" the cut falls two bytes below the limit, or earlier where that would split a
            // UTF-8 character.
            std::size_t keep = kMaxEntityIdBytes - std::min(suffix.size(), kMaxEntityIdBytes);
            // On a character's first byte.
            while (keep > 0 && (static_cast<unsigned char>(key[keep]) & 0xC0) == 0x80) --keep;
            key = key.substr(0, keep);
        }
        return std::string(key) + suffix;
    }
    // Counted by the uncut key. Two long ids that are cut to the same start have separate
    // counters, and the probe in take keeps them apart.
    std::unordered_map<std::string, std::size_t> next_;
};

// The result refers into doc or to a shared empty array, so doc must outlive its use.
const json& array_member(const json& doc, const char* name) {
    static const json empty = json::array();
    if (!doc.is_object()) return empty;
    auto it = doc.find(name);
    return it != doc.end() && it->is_array() ? *it : empty;
}

json entities_to_list(const Draft::Table& table) {
    std::vector<const std::pair<const std::string, Entity>*> ordered;
    for (const auto& entry : table) ordered.push_back(&entry);
    // Map order is id order, so a stable sort by order breaks ties by id.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto* a, const auto* b) { return a->second.order < b->second.order; });
    json list = json::array();
    for (const auto* entry : ordered) {
        // Fields that are no object become an empty one, as setting a member on an array or a
        // string would throw. The id is set last, so the table key wins over an "id" inside the
        // fields.
        json element = entry->second.fields.is_object() ? entry->second.fields : json::object();
        element["id"] = entry->first;
        list.push_back(std::move(element));
    }
    return list;
}

// Keyed entities of one list of a document; non-objects are passed over.
std::map<std::string, json> keyed(const json& list, bool edges) {
    std::map<std::string, json> out;
    FreeEdgeKeys free_keys;
    for (const auto& item : list) {
        if (!item.is_object()) continue;
        std::string key;
        if (edges) {
            key = text_or(item, "id", "");
            if (key.empty()) key = edge_key(item);
            // As the draft keeps it: a second wire of one id is no change.
            if (std::string free = free_keys.take(key, out); free != key) {
                // The new id goes into the item too, because edges are compared with their ids:
                // the draft's document already says "w#2" where the live one still says "w".
                json renamed = item;
                renamed["id"] = free;
                out.emplace(std::move(free), std::move(renamed));
                continue;
            }
        } else {
            key = text_or(item, "id", "");
        }
        // For nodes and flows a later item of the same id replaces the earlier one; those without
        // a text id share the empty key.
        out.insert_or_assign(std::move(key), item);
    }
    return out;
}

bool differs(const json& a, const json& b, bool compare_id) {
    auto visible = [&](const json& o) {
        json copy = o;
        if (!compare_id) copy.erase("id");
        return copy;
    };
    return !core::json_equal(visible(a), visible(b));
}

struct Counts {
    std::uint64_t added = 0;
    std::uint64_t removed = 0;
    std::uint64_t changed = 0;
};

// Going from {a, b} to {b, c} with b altered gives one added, one removed and one changed.
Counts compare(const json& old_list, const json& new_list, bool edges) {
    const auto before = keyed(old_list, edges);
    const auto after = keyed(new_list, edges);
    Counts c;
    for (const auto& [key, item] : after) {
        auto it = before.find(key);
        if (it == before.end())
            ++c.added;
        else if (differs(it->second, item, edges))
            ++c.changed;
    }
    for (const auto& [key, item] : before)
        if (!after.contains(key)) ++c.removed;
    return c;
}

// The counts must be put in the summary as unsigned numbers: a signed integer reads as 0 here.
std::uint64_t count_of(const json& summary, const char* name) {
    if (!summary.is_object()) return 0;
    auto it = summary.find(name);
    return it != summary.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

}  // namespace

Draft draft_flow_value(const pipeline::model::FlowDoc& doc) {
    pipeline::model::FlowDoc copy = doc;
    copy.normalize();
    const json value = copy.to_json_value();
    Draft draft;
    FreeEdgeKeys free_keys;
    auto store = [&](EntityKind kind, const json& item, bool edge) {
        if (!item.is_object()) return;
        auto id = item.find("id");
        std::string key;
        if (id != item.end() && id->is_string()) key = id->get<std::string>();
        if (edge && key.empty()) key = edge_key(item);
        // An id that is an empty string is kept, while a node or flow with no text id is dropped.
        // Edges get past this, since edge_key yields at least "[out]>".
        if (key.empty() && (id == item.end() || !id->is_string())) return;
        // Looks in draft.edges, so the put below has to store this edge before the next one is
        // keyed.
        if (edge) key = free_keys.take(std::move(key), draft.edges);
        json fields = item;
        // The id lives in the table key alone; entities_to_list puts it back.
        fields.erase("id");
        draft.put(kind, key, std::move(fields));
    };
    for (const auto& f : array_member(value, "flows")) store(EntityKind::flows, f, false);
    for (const auto& n : array_member(value, "nodes")) store(EntityKind::nodes, n, false);
    for (const auto& e : array_member(value, "edges")) store(EntityKind::edges, e, true);
    return draft;
}

Result<pipeline::model::FlowDoc> Draft::read_flow_doc() const {
    const json object{
        {"flows", entities_to_list(flows)}, {"nodes", entities_to_list(nodes)}, {"edges", entities_to_list(edges)}};
    core::JsonValueSource source(object);
    return pipeline::model::FlowDoc::read_tracked(source);
}

// The error is dropped here, so a caller cannot tell an unreadable draft from an empty flow; one
// that must know calls read_flow_doc.
pipeline::model::FlowDoc Draft::to_flow_doc() const {
    auto doc = read_flow_doc();
    if (!doc) return pipeline::model::FlowDoc{};
    return std::move(*doc);
}

// An unreadable draft gives the empty document, not null; null is for an exception while the
// document is built or written.
json draft_state_json(const Draft& draft) {
    try {
        return draft.to_flow_doc().to_json_value();
    } catch (const std::exception&) {
        return nullptr;
    }
}

json Unsaved::to_json() const {
    return json{{"count", count()}, {"added", added}, {"removed", removed}, {"changed", changed}, {"summary", summary}};
}

// draft_doc is compared as it stands, so it should come from a draft that was made from a
// normalised document.
Unsaved unsaved_against_live(const pipeline::model::FlowDoc& draft_doc, const pipeline::model::FlowDoc& live) {
    pipeline::model::FlowDoc old_side = live;
    old_side.normalize();
    Unsaved u;
    u.summary = flow_diff_summary(old_side.to_json_value(), draft_doc.to_json_value());
    u.added = count_of(u.summary, "nodes_added") + count_of(u.summary, "edges_added");
    u.removed = count_of(u.summary, "nodes_removed") + count_of(u.summary, "edges_removed");
    u.changed = count_of(u.summary, "nodes_changed") + count_of(u.summary, "edges_changed") +
                count_of(u.summary, "flows_changed");
    return u;
}

json flow_diff_summary(const json& old_doc, const json& new_doc) {
    const Counts n = compare(array_member(old_doc, "nodes"), array_member(new_doc, "nodes"), false);
    const Counts e = compare(array_member(old_doc, "edges"), array_member(new_doc, "edges"), true);
    const Counts f = compare(array_member(old_doc, "flows"), array_member(new_doc, "flows"), false);
    // One new tab makes flows_changed 1, as tabs have no added or removed count of their own. The
    // last two members are constants: nodes, edges and flows are what is compared.
    return json{{"nodes_added", n.added},
                {"nodes_removed", n.removed},
                {"nodes_changed", n.changed},
                {"edges_added", e.added},
                {"edges_removed", e.removed},
                {"edges_changed", e.changed},
                {"flows_changed", f.added + f.removed + f.changed},
                {"catalogue_changed", false},
                {"lookups_changed", false}};
}

}  // namespace kelm::collab

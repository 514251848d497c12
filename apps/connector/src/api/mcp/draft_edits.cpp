/*
 * Applies edits to a flow draft in memory: upserting and removing nodes, adding and removing
 * edges, and creating tabs. Each edit changes the document it is given and returns JSON that lists
 * what changed, or an error text. Ids tie the parts together: edges name their end nodes and nodes
 * name their tab in the extra field "flow". Most edits therefore begin by building hash sets or
 * maps of existing ids, and views held in them stay valid only while the vector they point into is
 * not changed.
 */
#include "api/mcp/draft_edits.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "api/mcp/drafts/flow_describe.hpp"
#include "core/text.hpp"

namespace kelm::api::mcp {
namespace {

using pipeline::model::FlowDoc;
using pipeline::model::FlowEdge;
using pipeline::model::FlowMeta;
using pipeline::model::FlowNode;

// The order is the one shown in error texts. The size is part of the type, so adding a name means
// raising the 27.
constexpr std::array<std::string_view, 27> kNodeTypes{
    "source", "transform", "filter",  "branch", "map",      "http",       "soap",        "sql",      "email",
    "sftp",   "printer",   "dedupe",  "join",   "subflow",  "subflow_in", "subflow_out", "link_out", "link_in",
    "ledger", "reconcile", "approve", "event",  "validate", "lookup",     "verify",      "sink",     "comment"};

// Joined on the first call and kept, since several refusals quote it.
const std::string& node_type_list() {
    static const std::string text = [] {
        std::string out;
        for (const std::string_view t : kNodeTypes) {
            if (!out.empty()) out += ", ";
            out += t;
        }
        return out;
    }();
    return text;
}

bool is_node_type(std::string_view type) {
    return std::ranges::find(kNodeTypes, type) != kNodeTypes.end();
}

// Looked up, not scanned per node or per candidate id: a draft may hold
// tens of thousands of tabs. Views into `doc.flows`, valid while no tab is
// added.
std::unordered_set<std::string_view> tab_ids(const FlowDoc& doc) {
    std::unordered_set<std::string_view> ids;
    for (const FlowMeta& t : doc.flows) ids.insert(t.id);
    return ids;
}

// Takes a decoded code point, not a byte: in UTF-8 the bytes 0x80 to 0xA0 also occur inside
// ordinary letters, such as à (C3 A0).
bool is_space_or_control(char32_t c) {
    if (c <= 0x20 || (c >= 0x7F && c <= 0xA0)) return true;  // controls, space, U+0085, U+00A0
    if (c == 0x1680 || (c >= 0x2000 && c <= 0x200A)) return true;
    return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// A missing port and an empty one both mean "out". The view may point into the argument, so the
// argument has to outlive it.
std::string_view port_of(const std::optional<std::string>& port) {
    return port && !port->empty() ? std::string_view(*port) : std::string_view("out");
}

// An edge's ends (and port), NUL-separated, for looking edges up by them.
std::string ends_key(std::string_view from, std::string_view to) {
    // Without a separator "ab" to "c" and "a" to "bc" would share the key "abc". The count form of
    // append is needed because a "\0" literal would append nothing.
    std::string key(from);
    key.append(1, '\0').append(to);
    return key;
}

std::string ends_key(std::string_view from, std::string_view port, std::string_view to) {
    std::string key(from);
    key.append(1, '\0').append(port).append(1, '\0').append(to);
    return key;
}

}  // namespace

// The limit counts bytes, not characters: 64 two-byte letters already reach 128.
bool is_valid_draft_id(std::string_view id) {
    if (id.empty() || id.size() > 128 || !core::is_valid_utf8(id)) return false;
    for (std::size_t i = 0; i < id.size();) {
        const auto lead = static_cast<unsigned char>(id[i]);
        // The UTF-8 check above makes this decoding sound: the lead byte gives the length, and the
        // continuation bytes are known to be there. For é (C3 A9) the length is 2, C3 & 1F is 3,
        // and (3 << 6) | 29 gives E9.
        const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t c = len == 1 ? lead : len == 2 ? lead & 0x1F : len == 3 ? lead & 0x0F : lead & 0x07;
        for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(id[i + k]) & 0x3F);
        if (is_space_or_control(c)) return false;
        i += len;
    }
    return true;
}

// Nodes are handled in the order given. A known id is merged into the existing node, and an
// unknown one is created and then needs a type.
EditResult upsert_draft_nodes(FlowDoc& doc, const UpsertNodesArgs& args) {
    doc.normalize();
    // front() relies on normalize() leaving at least one tab, so the two lines must stay in this
    // order.
    std::string target = doc.flows.front().id;
    // These views stay valid through the call because only doc.nodes changes from here on.
    const auto tabs = tab_ids(doc);
    if (args.flow) {
        if (!tabs.contains(*args.flow))
            return std::unexpected("no flow tab '" + *args.flow + "' (existing: " + drafts::tab_ids_text(doc.flows) +
                                   "); create it with create_flow_tab");
        target = *args.flow;
    }
    std::unordered_map<std::string, std::size_t> index;  // the first node of each id
    // emplace does not overwrite, so where a draft repeats an id the first node is the one
    // updated.
    for (std::size_t i = 0; i < doc.nodes.size(); ++i) index.emplace(doc.nodes[i].id, i);

    nlohmann::json created = nlohmann::json::array();
    nlohmann::json updated = nlohmann::json::array();
    std::unordered_set<std::string> seen;
    for (std::size_t n = 0; n < args.nodes.size(); ++n) {
        const std::string at = "nodes[" + std::to_string(n) + "]";
        if (!args.nodes[n].is_object())
            return std::unexpected(at + " must be an object like {\"id\":\"n1\",\"type\":\"transform\",\u2026}");
        // A working copy: id and type are taken out of it, and what remains goes into the node's
        // extra fields.
        nlohmann::json fields = args.nodes[n];
        auto id_value = fields.find("id");
        if (id_value == fields.end() || !id_value->is_string() ||
            !is_valid_draft_id(id_value->get_ref<const std::string&>()))
            return std::unexpected(at + " needs a string `id` (no spaces)");
        // Copied before the erase, which invalidates id_value.
        const std::string id = id_value->get<std::string>();
        fields.erase("id");
        // A second entry with the same id would otherwise quietly become an update of the first.
        if (!seen.insert(id).second) return std::unexpected("node id '" + id + "' appears twice in this call");
        if (auto tab = fields.find("flow");
            tab != fields.end() && tab->is_string() && !tabs.contains(tab->get_ref<const std::string&>()))
            return std::unexpected("node '" + id + "': no flow tab '" + tab->get<std::string>() +
                                   "' (existing: " + drafts::tab_ids_text(doc.flows) + ")");
        std::optional<std::string> type;
        if (auto t = fields.find("type"); t != fields.end()) {
            if (!t->is_string() || !is_node_type(t->get_ref<const std::string&>()))
                return std::unexpected("node '" + id + "': unknown type " + t->dump() +
                                       " (one of: " + node_type_list() + ")");
            type = t->get<std::string>();
            // Removed so that the loops below do not store the type a second time among the extra
            // fields.
            fields.erase(t);
        }
        if (auto found = index.find(id); found != index.end()) {
            FlowNode& node = doc.nodes[found->second];
            if (type) node.type = *type;
            // A merge: {"a": 1, "b": null} sets a, erases b and leaves the other extra fields
            // alone. args.flow is not applied here, so an existing node moves to another tab only
            // through its own flow field.
            for (auto& [key, value] : fields.items()) {
                if (value.is_null())
                    node.extra.erase(key);
                else
                    node.extra[key] = value;
            }
            updated.push_back(id);
            continue;
        }
        if (!type)
            return std::unexpected("node '" + id +
                                   "' does not exist yet, so `type` is required (one of: " + node_type_list() + ")");
        FlowNode node;
        node.id = id;
        node.type = *type;
        // A new node has nothing to erase, so null fields are dropped. A null flow thus counts as
        // missing, and the next line fills in the target tab.
        for (auto& [key, value] : fields.items())
            if (!value.is_null()) node.extra.emplace(key, value);
        if (!node.extra.contains("flow")) node.extra.emplace("flow", target);
        // The size has to be read before push_back to be the new node's position.
        index.emplace(id, doc.nodes.size());
        doc.nodes.push_back(std::move(node));
        created.push_back(id);
    }
    return nlohmann::json{{"created", std::move(created)}, {"updated", std::move(updated)}};
}

EditResult remove_draft_nodes(FlowDoc& doc, const RemoveNodesArgs& args) {
    const std::unordered_set<std::string> wanted(args.ids.begin(), args.ids.end());
    std::unordered_set<std::string> removed_ids;
    nlohmann::json removed = nlohmann::json::array();
    // The predicate also records what it removes. Nodes that share an id all go, and each is
    // listed.
    std::erase_if(doc.nodes, [&](const FlowNode& node) {
        if (!wanted.contains(node.id)) return false;
        removed.push_back(node.id);
        removed_ids.insert(node.id);
        return true;
    });
    // Matched against the ids asked for, not those found, so an edge left pointing at a node that
    // no longer exists is removed too.
    const std::size_t edges_removed =
        std::erase_if(doc.edges, [&](const FlowEdge& e) { return wanted.contains(e.from) || wanted.contains(e.to); });
    nlohmann::json not_found = nlohmann::json::array();
    // An id that was not found is listed as often as the caller gave it.
    for (const std::string& id : args.ids)
        if (!removed_ids.contains(id)) not_found.push_back(id);
    return nlohmann::json{
        {"removed", std::move(removed)}, {"edges_removed", edges_removed}, {"not_found", std::move(not_found)}};
}

namespace {

std::vector<EdgeArg> requested_edges(const ConnectArgs& args) {
    std::vector<EdgeArg> out = args.edges;
    // A chain a, b, c adds a to b and b to c, with no port set. Starting at 1 means a chain of
    // none or one adds nothing.
    for (std::size_t i = 1; i < args.chain.size(); ++i) out.push_back(EdgeArg{args.chain[i - 1], args.chain[i], {}});
    return out;
}

}  // namespace

std::optional<std::string> connect_args_problem(const ConnectArgs& args) {
    // A one-id chain passes when edges are given too, and then contributes no edge.
    if (args.edges.empty() && args.chain.size() < 2) return "give `chain` (at least two node ids) or `edges`";
    return std::nullopt;
}

std::optional<std::string> disconnect_args_problem(const DisconnectArgs& args) {
    if (args.edges.empty() && args.edge_ids.empty()) return "give `edges` or `edge_ids`";
    return std::nullopt;
}

// All ends are checked before the first edge is added, so a refused call leaves the draft
// unchanged.
EditResult connect_draft(FlowDoc& doc, const ConnectArgs& args) {
    if (auto problem = connect_args_problem(args)) return std::unexpected(std::move(*problem));
    const std::vector<EdgeArg> wanted = requested_edges(args);
    // Views into doc.nodes, which this function does not change.
    std::unordered_set<std::string_view> node_ids;
    for (const FlowNode& node : doc.nodes) node_ids.insert(node.id);
    for (const EdgeArg& e : wanted) {
        for (const std::string& end : {e.from, e.to})
            if (!node_ids.contains(end))
                return std::unexpected("node '" + end +
                                       "' does not exist in the draft (create it with upsert_nodes first)");
        if (e.from == e.to) return std::unexpected("'" + e.from + "' cannot connect to itself");
    }
    std::unordered_set<std::string> ids;
    // Per id base, the first suffix not yet found taken: edges of one base
    // are numbered in one pass, not each from 2 again.
    std::unordered_map<std::string, std::uint64_t> next_suffix;
    std::unordered_set<std::string> keys;  // ends_key(from, port, to)
    for (const FlowEdge& e : doc.edges) {
        ids.insert(e.id);
        keys.insert(ends_key(e.from, e.from_port, e.to));
    }
    nlohmann::json added = nlohmann::json::array();
    std::size_t already = 0;
    for (const EdgeArg& e : wanted) {
        const std::string port(port_of(e.from_port));
        // The insert both tests and records, so an edge repeated within one call, for instance in
        // edges and again in chain, also counts as already connected.
        if (!keys.insert(ends_key(e.from, port, e.to)).second) {
            ++already;
            continue;
        }
        // From a to b this gives "e-a-b", or "e-a-err-b" on port err. Different edges can share a
        // base: "a-b" to "c" and "a" to "b-c" both give "e-a-b-c", so the second becomes
        // "e-a-b-c-2".
        const std::string base = port == "out" ? "e-" + e.from + "-" + e.to : "e-" + e.from + "-" + port + "-" + e.to;
        std::string id = base;
        if (ids.contains(id)) {
            // try_emplace keeps a counter that is already there, and the reference writes the
            // advance back, so the next clash on this base goes on from that number.
            std::uint64_t& n = next_suffix.try_emplace(base, 2).first->second;
            do id = base + "-" + std::to_string(n++);
            while (ids.contains(id));
        }
        // Recorded at once, so later edges of the same call cannot take this id.
        ids.insert(id);
        FlowEdge edge;
        edge.id = id;
        edge.from = e.from;
        edge.from_port = port;
        edge.to = e.to;
        doc.edges.push_back(std::move(edge));
        added.push_back(std::move(id));
    }
    return nlohmann::json{{"edges_added", std::move(added)}, {"already_connected", already}};
}

EditResult disconnect_draft(FlowDoc& doc, const DisconnectArgs& args) {
    if (auto problem = disconnect_args_problem(args)) return std::unexpected(std::move(*problem));
    const std::unordered_set<std::string> ids(args.edge_ids.begin(), args.edge_ids.end());
    // Looked up, not compared pairwise: a long list against a large draft
    // stays linear.
    std::unordered_set<std::string> any_port;  // ends_key(from, to)
    std::unordered_set<std::string> on_port;   // ends_key(from, port, to)
    for (const EdgeArg& e : args.edges) {
        // An edge given without a port is removed on every port. A port given as an empty string
        // does count as given and means "out" only.
        if (e.from_port)
            on_port.insert(ends_key(e.from, port_of(e.from_port), e.to));
        else
            any_port.insert(ends_key(e.from, e.to));
    }
    nlohmann::json removed = nlohmann::json::array();
    std::erase_if(doc.edges, [&](const FlowEdge& edge) {
        // The empty() checks avoid building keys for each edge when no request needs them. Ids or
        // ends that match nothing are not reported; they are merely absent from the result.
        const bool hit = ids.contains(edge.id) ||
                         (!any_port.empty() && any_port.contains(ends_key(edge.from, edge.to))) ||
                         (!on_port.empty() && on_port.contains(ends_key(edge.from, edge.from_port, edge.to)));
        // The id is copied here because the edge is about to be erased.
        if (hit) removed.push_back(edge.id);
        return hit;
    });
    return nlohmann::json{{"edges_removed", std::move(removed)}};
}

EditResult create_draft_tab(FlowDoc& doc, const CreateTabArgs& args) {
    doc.normalize();
    const std::string name(core::trim_unicode(args.name));
    if (name.empty()) return std::unexpected(std::string("`name` is required"));
    const std::string given = args.id ? std::string(core::trim_unicode(*args.id)) : std::string();
    const auto tabs = tab_ids(doc);
    std::string id;
    // A blank id counts as not given, so one is derived from the name.
    if (given.empty()) {
        std::string derived;
        for (const char c : core::ascii_lower(name)) {
            // Continuation bytes are skipped, so a multi-byte character leaves one dash through
            // its lead byte: "Café 2" becomes "caf--2". Runs of dashes are kept.
            if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;  // one dash per character
            const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
            derived += keep ? c : '-';
        }
        // Only the outer dashes go: "(Test)" becomes "-test-" and then "test". A name with no
        // ASCII letter or digit ends up empty and falls back to "flow".
        derived = std::string(core::trim_char(derived, '-'));
        if (derived.empty()) derived = "flow";
        id = derived;
        // If "flow" is taken, "flow-2" is tried, then "flow-3", until one is free.
        for (std::uint64_t n = 2; tabs.contains(id); ++n) id = derived + "-" + std::to_string(n);
    } else {
        if (!is_valid_draft_id(given)) return std::unexpected("invalid tab id '" + given + "'");
        // A given id that is taken is refused, not suffixed, so the caller never gets a tab under
        // another id than the one asked for.
        if (tabs.contains(given)) return std::unexpected("flow tab '" + given + "' already exists");
        id = given;
    }
    FlowMeta tab;
    tab.id = id;
    tab.name = name;
    // This may move the tabs in memory and so ends the life of the views in tabs, which are not
    // used after it.
    doc.flows.push_back(std::move(tab));
    return nlohmann::json{{"tab_id", id}};
}

}  // namespace kelm::api::mcp

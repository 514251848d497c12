/*
 * Gives coordinates to nodes that lack a numeric pair, changing the document in place. Edges first
 * yield a layer for each node id, then placed nodes yield the occupied cells and the lowest row of
 * each tab, and unplaced nodes are visited last, in layer order. That order matters: a node just
 * written counts as a placed predecessor for those after it, so a chain grows to the right from
 * its first node.
 */
#include "api/mcp/drafts/node_layout.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelm::api::mcp::drafts {
namespace {

// Two positions collide when they round to the same 10-unit cell: y 60 and 64 both give 6, while
// 66 gives 7.
constexpr double kCell = 10;
constexpr double kColumn = 260;
constexpr double kLeft = 40;
constexpr double kTop = 60;
constexpr double kRow = 110;

using Cell = std::pair<std::int64_t, std::int64_t>;

// Half away from zero, saturated; not a number is 0.
std::int64_t cell_coordinate(double v) {
    // The range is tested before the cast because converting an out-of-range double to an integer
    // is undefined. Not a number is tested first, as it would pass both bounds checks.
    const double r = std::round(v / kCell);
    if (std::isnan(r)) return 0;
    if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

Cell cell_of(double x, double y) {
    return {cell_coordinate(x), cell_coordinate(y)};
}

std::string tab_of(const pipeline::model::FlowNode& node) {
    auto found = node.extra.find("flow");
    // A `flow` that is missing or not text puts the node in the tab with the empty name.
    if (found != node.extra.end() && found->second.is_string()) return found->second.get<std::string>();
    return {};
}

}  // namespace

std::optional<std::pair<double, double>> node_position(const pipeline::model::JsonMembers& fields) {
    auto x = fields.find("x");
    auto y = fields.find("y");
    if (x == fields.end() || y == fields.end() || !x->second.is_number() || !y->second.is_number()) return std::nullopt;
    return std::pair{x->second.get<double>(), y->second.get<double>()};
}

void layout_unplaced_nodes(pipeline::model::FlowDoc& doc) {
    auto& nodes = doc.nodes;
    std::vector<std::size_t> unplaced;
    // Half a pair counts as unplaced, and both coordinates are then chosen anew.
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if (!node_position(nodes[i].extra)) unplaced.push_back(i);
    if (unplaced.empty()) return;

    std::unordered_map<std::string, std::uint64_t> layer;
    std::unordered_map<std::string, std::size_t> first_index;  // the first node of each id
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        // Nodes that repeat an id share one layer, and edges naming that id refer to the first of
        // them.
        layer.emplace(nodes[i].id, 0);
        first_index.emplace(nodes[i].id, i);
    }
    const std::uint64_t node_count = nodes.size();
    // Repeated relaxation finds the longest chain: a > b > c gives layers 0, 1, 2, whatever the
    // edge order. A cycle would raise layers forever, so both the passes and the source layer are
    // capped by the node count; a > b > a ends with a at 2 and b at 1.
    for (std::uint64_t pass = 0; pass < node_count; ++pass) {
        bool changed = false;
        for (const auto& edge : doc.edges) {
            auto from = layer.find(edge.from);
            auto to = layer.find(edge.to);
            if (from == layer.end() || to == layer.end()) continue;
            if (to->second < from->second + 1 && from->second < node_count) {
                to->second = from->second + 1;
                changed = true;
            }
        }
        if (!changed) break;
    }

    std::set<Cell> occupied;
    std::map<std::string, double> tab_bottom;
    for (const auto& node : nodes) {
        auto at = node_position(node.extra);
        if (!at) continue;
        // Cells are shared by all tabs, whereas the lowest row is kept for each tab separately.
        occupied.insert(cell_of(at->first, at->second));
        const std::string tab = tab_of(node);
        auto found = tab_bottom.find(tab);
        if (found == tab_bottom.end())
            tab_bottom.emplace(tab, at->second);
        else
            found->second = std::max(found->second, at->second);
    }

    // Stable, so nodes of one layer keep their document order and stack in that order.
    std::ranges::stable_sort(unplaced, {}, [&](std::size_t i) { return layer.at(nodes[i].id); });

    // Edges by their `to`, in edge-list order: the predecessor search reads
    // only the node's own incoming edges.
    std::unordered_map<std::string_view, std::vector<std::size_t>> incoming;
    // The keys are views into the edges' own strings, so the edge list must not change while this
    // map is in use.
    for (std::size_t e = 0; e < doc.edges.size(); ++e) incoming[doc.edges[e].to].push_back(e);

    // The next row to try for each tab and layer, used by nodes without a placed predecessor.
    std::map<std::pair<std::string, std::uint64_t>, double> cursor;
    for (const std::size_t i : unplaced) {
        auto& node = nodes[i];
        std::optional<std::pair<double, double>> best;
        if (auto in = incoming.find(node.id); in != incoming.end()) {
            for (const std::size_t e : in->second) {
                auto from = first_index.find(doc.edges[e].from);
                if (from == first_index.end()) continue;
                // Read from the document afresh, so positions written earlier in this loop count;
                // a predecessor still unplaced, as in a cycle, is passed over.
                auto at = node_position(nodes[from->second].extra);
                if (at && (!best || at->first >= best->first)) best = at;  // the later edge wins a tie
            }
        }
        double x = 0;
        double y = 0;
        if (best) {
            x = best->first + kColumn;
            y = best->second;
        } else {
            const std::uint64_t l = layer.at(node.id);
            const std::string tab = tab_of(node);
            x = static_cast<double>(l) * kColumn + kLeft;
            auto key = std::pair{tab, l};
            // The column's own cursor comes first, then one row below the tab's lowest placed node
            // (500 gives 610), then the top margin.
            if (auto c = cursor.find(key); c != cursor.end()) {
                y = c->second;
            } else if (auto bottom = tab_bottom.find(tab); bottom != tab_bottom.end()) {
                y = bottom->second + kRow;
            } else {
                y = kTop;
            }
            // Stored before the collision steps below, so a later node may start on a taken row
            // and is pushed down by the same check.
            cursor[key] = y + kRow;
        }
        // Far from the origin a row's step no longer changes the number (or
        // its saturated cell): the node then keeps the overlapping place
        // rather than the loop running forever.
        for (std::size_t steps = 0; occupied.contains(cell_of(x, y)) && steps <= occupied.size(); ++steps) {
            if (cell_of(x, y + kRow) == cell_of(x, y)) break;
            y += kRow;
        }
        occupied.insert(cell_of(x, y));
        node.extra["x"] = nlohmann::json(static_cast<double>(x));
        node.extra["y"] = nlohmann::json(static_cast<double>(y));
    }
}

}  // namespace kelm::api::mcp::drafts

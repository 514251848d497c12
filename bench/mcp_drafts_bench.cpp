// The session draft's own work on flows of 1,000 and 10,000 nodes: one
// upsert_nodes edit of the working copy (100 nodes changed, 100 added), the
// draft diff of its reply, and the layout of a draft whose nodes are all
// unplaced, wired as one chain with the edges in flow order and in reverse
// (the worst order for the layer passes: one pass per node). Prints ms per
// run and the 10k/1k ratio.
//
//   kelm_bench_mcp_drafts
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/mcp/draft_edits.hpp"
#include "api/mcp/drafts/draft_diff.hpp"
#include "api/mcp/drafts/node_layout.hpp"

namespace {

using kelm::pipeline::model::FlowDoc;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Makes n0 -> n1 -> ... as one line, with one edge fewer than nodes; for 0 or 1 nodes there are no
// edges. `placed` decides whether nodes carry x and y, `reversed` only the order in which edges
// are listed.
FlowDoc chain(std::size_t nodes, bool placed, bool reversed) {
    FlowDoc doc;
    doc.normalize();
    for (std::size_t i = 0; i < nodes; ++i) {
        kelm::pipeline::model::FlowNode node;
        node.id = "n" + std::to_string(i);
        node.type = "transform";
        node.extra["flow"] = "main";
        node.extra["script"] = "function transform(r) { return r; }";
        if (placed) {
            // A grid of 40 columns: node 85 lands in column 5 of row 2, at x = 1300 and y = 220.
            node.extra["x"] = static_cast<double>(i % 40) * 260.0;
            node.extra["y"] = static_cast<double>(i / 40) * 110.0;
        }
        doc.nodes.push_back(std::move(node));
    }
    for (std::size_t k = 1; k < nodes; ++k) {
        // Reversed, 1,000 nodes list e999 first and e1 last. Each edge keeps its id and its ends,
        // so both variants describe the same graph.
        const std::size_t i = reversed ? nodes - k : k;
        kelm::pipeline::model::FlowEdge edge;
        edge.id = "e" + std::to_string(i);
        edge.from = "n" + std::to_string(i - 1);
        edge.to = "n" + std::to_string(i);
        doc.edges.push_back(std::move(edge));
    }
    return doc;
}

// The first hundred ids run from n0 to n693 in steps of 7, so they exist in the smaller flow as
// well and are changes; new0 to new99 are additions. The batch is the same for both sizes, so the
// ratio shows how the cost grows with the flow and not with the edit.
kelm::api::mcp::UpsertNodesArgs batch() {
    kelm::api::mcp::UpsertNodesArgs args;
    for (int i = 0; i < 100; ++i) args.nodes.push_back({{"id", "n" + std::to_string(i * 7)}, {"label", "changed"}});
    for (int i = 0; i < 100; ++i) args.nodes.push_back({{"id", "new" + std::to_string(i)}, {"type", "map"}});
    return args;
}

// Returns the mean over the rounds, which must be at least 1. Whatever `run` does counts,
// including the copies of the flow made inside it.
double ms_of(const std::function<void()>& run, int rounds) {
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) run();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / rounds;
}

struct Row {
    const char* name;
    std::function<double(std::size_t)> measure;
};

}  // namespace

int main() {
    const auto args = batch();
    const Row rows[] = {
        {"upsert_nodes + diff",
         [&](std::size_t n) {
             // Built once per size, outside the timed rounds.
             const FlowDoc live = chain(n, true, false);
             return ms_of(
                 [&] {
                     // Each round starts from the unedited flow. On a kept copy the second round
                     // would find new0 to new99 already there and measure a different edit.
                     FlowDoc working = live;
                     auto done = kelm::api::mcp::upsert_draft_nodes(working, args);
                     json diff = kelm::api::mcp::drafts::draft_diff_summary(live, working);
                     // Stops the program when the edit fails or the diff comes out empty, so a
                     // round that did nothing cannot pass as a fast one.
                     if (!done || diff.empty()) std::abort();
                 },
                 20);
         }},
        {"draft_diff_summary",
         [](std::size_t n) {
             const FlowDoc live = chain(n, true, false);
             FlowDoc draft = live;
             // Changes nodes 0, 3, 6 and so on: 334 of 1,000 and 3,334 of 10,000. The changed
             // share stays about a third, so the diff grows along with the flow.
             for (std::size_t i = 0; i < n; i += 3) draft.nodes[i].extra["label"] = "x";
             return ms_of([&] { kelm::api::mcp::drafts::draft_diff_summary(live, draft); }, 20);
         }},
        {"layout, edges in order",
         [](std::size_t n) {
             const FlowDoc doc = chain(n, false, false);
             return ms_of(
                 [&] {
                     // The layout writes into the flow it is given, so a reused copy would already
                     // be placed by the second round.
                     FlowDoc copy = doc;
                     kelm::api::mcp::drafts::layout_unplaced_nodes(copy);
                 },
                 5);
         }},
        {"layout, edges reversed",
         [](std::size_t n) {
             const FlowDoc doc = chain(n, false, true);
             // Runs a single round, so this figure is one sample and not a mean like the others.
             return ms_of(
                 [&] {
                     FlowDoc copy = doc;
                     kelm::api::mcp::drafts::layout_unplaced_nodes(copy);
                 },
                 1);
         }},
    };
    std::printf("%-26s %12s %12s %8s\n", "", "1k nodes ms", "10k nodes ms", "10k/1k");
    for (const Row& row : rows) {
        const double small = row.measure(1000);
        const double large = row.measure(10000);
        // With ten times the nodes, a last column near 10 means linear growth and one near 100
        // means quadratic growth.
        std::printf("%-26s %12.3f %12.3f %8.1f\n", row.name, small, large, large / small);
    }
    return 0;
}

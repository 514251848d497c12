// A route's pipeline as the engine runs it: the built node objects by id,
// each with the wires leaving each of its ports, its compensation target
// and error-port mode. Built once per deploy and shared read-only by every
// lane; a running invocation keeps the pipeline it started with.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/text.hpp"
#include "engine/pipelines/pipeline_spec.hpp"
#include "flow/model/node_step.hpp"
#include "flow/records/frame.hpp"
#include "flow/records/pipeline_node.hpp"

namespace kelm::pipeline::executor {

// The wires that leave a node by one port, in edge order, repeats kept.
struct PortEdges {
    std::string port;
    std::vector<std::string> targets;
};

struct NodeSlot {
    // One entry per port with at least one wire, in the order the node's
    // wires first use each port.
    std::vector<PortEdges> edges;
    std::optional<std::string> compensate;
    std::unique_ptr<records::PipelineNode> node;
    std::atomic<std::uint64_t> counter{0};
    bool error_on_fail = false;
    // The node's live counters, shared by every pipeline holding the node
    // and kept across deploys; none where nothing is counted.
    std::shared_ptr<model::NodeStats> stats;

    // The wires of a port; null when the port has none.
    const PortEdges* port(std::string_view name) const {
        for (const auto& p : edges)
            if (p.port == name) return &p;
        return nullptr;
    }
};

struct PipelineWarning {
    std::optional<std::string> node_id;
    std::string message;
};

struct CompiledPipeline {
    // What it was built from: id = the route's match key, entry = its source.
    PipelineSpec input;
    std::vector<std::string> order;
    std::vector<PipelineWarning> warnings;
    std::uint64_t node_count = 0;
    std::uint64_t edge_count = 0;
    std::uint64_t depth = 0;
    std::uint64_t map_fanout = 1;
    std::uint64_t max_steps = 0;
    core::TextMap<NodeSlot> nodes;
    bool has_join = false;

    const std::string& name() const { return input.id; }
    const NodeSlot* slot(std::string_view id) const {
        auto it = nodes.find(id);
        return it == nodes.end() ? nullptr : &it->second;
    }
    // Whether a replayed or resumed record may start at `id`. A decided
    // approval goes back only to an approve node: a node of another kind
    // under the parking node's id (a redeploy reused it) would pass a
    // rejected record on without a look.
    bool may_start_at(std::string_view id, bool resuming_approval) const {
        const auto* start = slot(id);
        return start != nullptr && (!resuming_approval || start->node->kind() == records::kApproveNodeKind);
    }
    // A join that a record started at `id` would reach with no fork of its
    // own open, where a fork lies before `id`: it would close that earlier
    // fork with the record alone, as though it were every branch (started
    // at the join, in a branch, after branches met, among a map's children).
    // None when every join it reaches closes a fork the record itself opens.
    std::optional<std::string> join_reached_in_part(std::string_view id) const;
};

}  // namespace kelm::pipeline::executor

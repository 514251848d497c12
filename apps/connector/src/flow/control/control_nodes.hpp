// Sub-flow calls and compensation, compiled in: every call site gets its own
// copy of the called flow's nodes, named "<call id>::<node id>", so that
// counters, traces and dead letters are per call site. The walk here builds
// that flat graph and checks on the way every rule calls and compensation
// impose; what it finds are issues on nodes, never warnings.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "flow/model/flow_doc.hpp"
#include "flow/model/flow_issue.hpp"

namespace kelm::pipeline::control {

using model::FlowDoc;
using model::FlowEdge;
using model::FlowIssue;
using model::FlowNode;

// Deeper nesting and larger inlined graphs are refused, which bounds the work
// any document can cause.
inline constexpr std::size_t kMaxCallDepth = 8;
inline constexpr std::size_t kMaxExpandedNodes = 5000;
// Wires the inlining adds (call, copied and error wires): every node a call
// copies takes each of the call's error wires, so without this bound a few
// thousand of them into a large callee would make millions.
inline constexpr std::size_t kMaxInlinedWires = 25000;
// And the settings the copies of called nodes take: a call copies every
// node of its callee, settings and all, so a callee holding a large member
// called a thousand times would take gigabytes.
inline constexpr std::size_t kMaxInlinedSettingsBytes = std::size_t{64} << 20;

struct CalleeShape;

// The flat graph one walk builds, and what the walk looks up in the document.
// Refers to the document it was made from, which must outlive it.
class Expansion {
public:
    explicit Expansion(const FlowDoc& doc);
    ~Expansion();
    Expansion(const Expansion&) = delete;
    Expansion& operator=(const Expansion&) = delete;

    // Nodes under their expanded ids, in the order the walk met them.
    std::vector<FlowNode> nodes;
    // Wires of the flat graph: the ones given, the callees' copies and the
    // ones calls add (read only: add through add_wire).
    std::vector<FlowEdge> wires;
    std::vector<FlowIssue> issues;
    // How many of `wires` the inlining added.
    std::size_t inlined_wires = 0;
    // What the copies of called nodes' settings weigh (`core::json_value_weight`).
    std::size_t inlined_settings_bytes = 0;

    void add_wire(FlowEdge wire);

    const FlowDoc& doc() const { return doc_; }
    // The first flow's id, or "main" in a document without flows.
    const std::string& default_flow() const { return default_flow_; }
    bool has_flow(std::string_view id) const;
    bool flow_disabled(std::string_view id) const;
    // Takes part in the flow: not a comment, not disabled, its flow enabled.
    bool enabled(const FlowNode& node) const;
    // Whether a node of the document with this id sits on `flow` and is not
    // a source.
    bool names_compensation_node(std::string_view id, std::string_view flow) const;

    // Internal to the walk: the wire index and the per-callee cache.
    std::vector<std::size_t>& wires_from(const std::string& from) { return wires_from_[from]; }
    const CalleeShape& callee_shape(const std::string& flow);

    // The document by flow, made at the first call, so that shaping each of
    // many callees reads only its own flow: the enabled nodes of a flow in
    // document order, and the document's wires between two of them.
    struct FlowIndex;
    const FlowIndex& flow_index();

private:
    const FlowDoc& doc_;
    std::string default_flow_;
    std::map<std::string, bool, std::less<>> flows_;  // id -> disabled
    // (id, flow) of every node that is not a source: a set rather than the
    // nodes by id, so that a repeated id costs each look-up nothing.
    std::set<std::pair<std::string_view, std::string_view>> compensation_targets_;
    std::unordered_map<std::string, std::vector<std::size_t>> wires_from_;
    std::map<std::string, std::unique_ptr<CalleeShape>, std::less<>> callees_;
    std::unique_ptr<FlowIndex> flow_index_;
};

// Walks `nodes` (node records of one flow, in document order) and adds them,
// and everything their calls and compensations pull in, to the expansion;
// issues go to the expansion. The top of a document is walked with an empty
// prefix and an empty stack. `call_prefix` goes in front of every node id
// ("" or "<call id>::"); `call_stack` holds the flows being expanded,
// outermost first.
void check_control_nodes(Expansion& expansion, std::span<const FlowNode* const> nodes, std::string_view call_prefix,
                         std::span<const std::string> call_stack);

}  // namespace kelm::pipeline::control

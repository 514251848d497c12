// The first flow document of an installation that has never deployed one:
// the routing of the older, configuration-driven form (the `transform`
// routes, pipeline files and the run-time edits file) turned into source,
// transform and sink nodes with the same routing and a readable layout.
// Seeding reads files but writes nothing, and never fails as a whole: what
// cannot be used is logged and left out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "flow/model/flow_doc.hpp"
#include "flow/sinks/sink_kinds.hpp"
#include "engine/pipelines/pipeline_spec.hpp"

namespace kelm::pipeline {
struct TransformConfig;
}

namespace kelm::pipeline::seed {

// A pipeline loaded from `transform.pipelines_dir`, under its route key.
struct PipelineFile {
    std::string key;
    PipelineSpec spec;
};

struct SeededFlow {
    model::FlowDoc flow;
    // pipelines.runtime.json and flows.layout.json when present, for the
    // first deploy to set aside.
    std::vector<std::filesystem::path> legacy_files;
};

// The canonical kind word ("hub", "push", ...) of one sink name, or none
// for a name that is no sink.
std::optional<std::string> seed_sink_node(std::string_view name);

// A configured script: `script_inline` when not blank after trimming (used
// untrimmed), else the whole file at a non-empty `script_path` ("read
// script {path}: {error}" when unreadable), else none.
Result<std::optional<std::string>> load_script_text(const std::optional<std::string>& script_inline,
                                                    const std::optional<std::string>& script_path);

// Builds the seeded nodes and edges: ids "n1", "n2", ... and "e1", "e2", ...
// in creation order, and one shared sink node per sink kind.
class SeedGraph {
public:
    // Adds a node; settings without "x" or "y" get 0 there.
    std::string seed_node(std::string type, nlohmann::json settings);
    const model::FlowEdge& add_edge(std::string from, std::string port, std::string to);
    // The shared sink node of the name's kind, created on first use; none
    // for a name that is no sink.
    std::optional<std::string> seed_sink_by_kind(std::string_view name);
    // The sink nodes a route's names reach, each once, in order of first
    // mention; unknown names are logged and left out.
    std::vector<std::string> resolve_route_sinks(std::span<const std::string> names);
    // Adds a pipeline's nodes and edges and wires its entry behind `from`.
    // A pass node is bridged: whatever leads into it leads to its
    // successors. A failing node ends the call with its message; nodes
    // added before it stay, with none of this pipeline's edges.
    Result<void> seed_pipeline(const std::string& from, const PipelineSpec& spec);

    const std::vector<model::FlowNode>& nodes() const { return nodes_; }
    const std::vector<model::FlowEdge>& edges() const { return edges_; }

    // Places every node on the canvas and gives the document its flow tab.
    model::FlowDoc finish() &&;

private:
    std::vector<model::FlowNode> nodes_;
    std::vector<model::FlowEdge> edges_;
    std::uint64_t counter_ = 0;
    std::map<std::string, std::string> sink_nodes_;  // kind word -> node id
};

// The configuration's routing as a flow document. `pipeline_files` are the
// specifications read from `transform.pipelines_dir`, in the order read;
// a later one replaces an earlier one of the same key. A default route
// without `sinks` delivers to the live hub and push always, and to those
// of the other families in `open`.
SeededFlow seed_flow_from_config(const TransformConfig& transform, const std::filesystem::path& data_dir,
                                 std::span<const PipelineFile> pipeline_files, const sinks::SinkKinds& open);

}  // namespace kelm::pipeline::seed

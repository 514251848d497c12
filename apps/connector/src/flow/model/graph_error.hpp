// The errors of compiling one pipeline graph. The text is the issue message
// of a failed route (and what a flow test reports); errors that concern one
// node also name it, so the issue can point at that node.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelm::pipeline::model {

struct PipelineGraphError {
    enum class Kind : std::uint8_t {
        no_nodes,            // "pipeline has no nodes"
        unknown_entry,       // node = the entry id
        duplicate_node,      // node = the repeated id
        unknown_edge_node,   // node = edge's from, detail = the unknown id
        unknown_edge_port,   // node = edge's from, detail = the port
        cycle,               // "pipeline graph contains a cycle (DAGs only)"
        map_max,             // node = the map node
        script_compile,      // node, detail = compiler message
        unresolved_openapi,  // node, detail = operation
        unwired_port,        // node, detail = port
        sink_node,           // node, detail = message
        sink_outgoing_edge,  // node
        too_many_steps,      // steps, cap
        many,                // list of texts
    };

    Kind kind = Kind::no_nodes;
    std::string node;
    std::string detail;
    std::uint64_t steps = 0;
    std::uint64_t cap = 0;
    std::vector<std::string> list;

    static PipelineGraphError no_nodes() { return {}; }
    static PipelineGraphError unknown_entry(std::string entry) { return with(Kind::unknown_entry, std::move(entry)); }
    static PipelineGraphError duplicate_node(std::string id) { return with(Kind::duplicate_node, std::move(id)); }
    static PipelineGraphError unknown_edge_node(std::string from, std::string to) {
        return with(Kind::unknown_edge_node, std::move(from), std::move(to));
    }
    static PipelineGraphError unknown_edge_port(std::string from, std::string port) {
        return with(Kind::unknown_edge_port, std::move(from), std::move(port));
    }
    static PipelineGraphError cycle() { return with(Kind::cycle, {}); }
    static PipelineGraphError map_max(std::string node) { return with(Kind::map_max, std::move(node)); }
    static PipelineGraphError script_compile(std::string node, std::string message) {
        return with(Kind::script_compile, std::move(node), std::move(message));
    }
    static PipelineGraphError unresolved_openapi(std::string node, std::string op) {
        return with(Kind::unresolved_openapi, std::move(node), std::move(op));
    }
    static PipelineGraphError unwired_port(std::string node, std::string port) {
        return with(Kind::unwired_port, std::move(node), std::move(port));
    }
    static PipelineGraphError sink_node(std::string node, std::string message) {
        return with(Kind::sink_node, std::move(node), std::move(message));
    }
    static PipelineGraphError sink_outgoing_edge(std::string node) {
        return with(Kind::sink_outgoing_edge, std::move(node));
    }
    static PipelineGraphError too_many_steps(std::uint64_t steps, std::uint64_t cap) {
        PipelineGraphError e;
        e.kind = Kind::too_many_steps;
        e.steps = steps;
        e.cap = cap;
        return e;
    }
    static PipelineGraphError many(std::vector<std::string> texts) {
        PipelineGraphError e;
        e.kind = Kind::many;
        e.list = std::move(texts);
        return e;
    }

    // The display text.
    std::string fmt() const;
    // The node the error concerns, for the kinds that name one.
    std::optional<std::string> node_id() const;

    bool operator==(const PipelineGraphError&) const = default;

private:
    static PipelineGraphError with(Kind kind, std::string node, std::string detail = {}) {
        PipelineGraphError e;
        e.kind = kind;
        e.node = std::move(node);
        e.detail = std::move(detail);
        return e;
    }
};

}  // namespace kelm::pipeline::model

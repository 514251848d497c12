// The flow document: the flows (tabs), nodes and edges the flow engine runs,
// as stored in flow.json, sent by the editor and returned to tools. Every
// member the document does not name is kept, at every level, and written
// back after the named ones in byte order of the names.
//
// flow/model/ is the flow model that node kinds read; it needs no node
// kind. Above it sit the kinds (nodes/<kind>/), the kind table
// over them (nodes/) and the engine's level (pipeline/).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/record_field.hpp"

namespace kelm::core {
class JsonWriter;
class ValueSource;
}  // namespace kelm::core

namespace kelm::pipeline::model {

// Members kept as given: name to JSON value, in byte order of the names.
using JsonMembers = std::map<std::string, nlohmann::json>;

// One flow (tab) of the document.
struct FlowMeta {
    std::string id;
    std::string name;
    std::optional<bool> disabled;
    JsonMembers extra;

    // Defined where the JSON value type is complete, so that code holding
    // documents needs only the forward declaration.
    FlowMeta();
    ~FlowMeta();
    FlowMeta(const FlowMeta&);
    FlowMeta(FlowMeta&&) noexcept;
    FlowMeta& operator=(const FlowMeta&);
    FlowMeta& operator=(FlowMeta&&) noexcept;
};

// One node; its settings, including the `flow` member naming its tab, live
// in `extra`.
struct FlowNode {
    std::string id;
    std::string type;
    JsonMembers extra;

    FlowNode();
    ~FlowNode();
    FlowNode(const FlowNode&);
    FlowNode(FlowNode&&) noexcept;
    FlowNode& operator=(const FlowNode&);
    FlowNode& operator=(FlowNode&&) noexcept;
};

// A connection from an output port of one node to another node.
struct FlowEdge {
    std::string id;
    std::string from;
    std::string from_port = "out";
    std::string to;
    JsonMembers extra;

    FlowEdge();
    ~FlowEdge();
    FlowEdge(const FlowEdge&);
    FlowEdge(FlowEdge&&) noexcept;
    FlowEdge& operator=(const FlowEdge&);
    FlowEdge& operator=(FlowEdge&&) noexcept;
};

struct FlowDoc {
    std::vector<FlowMeta> flows;
    std::vector<FlowNode> nodes;
    std::vector<FlowEdge> edges;
    JsonMembers extra;

    FlowDoc();
    ~FlowDoc();
    FlowDoc(const FlowDoc&);
    FlowDoc(FlowDoc&&) noexcept;
    FlowDoc& operator=(const FlowDoc&);
    FlowDoc& operator=(FlowDoc&&) noexcept;

    // Indented text (two spaces a level). `depth` is the indentation depth of
    // an enclosing indented object whose member value the text becomes; its
    // closing brace then lines up with that member's line.
    std::string to_pretty_json(int depth = 0) const;
    // Compact text.
    std::string to_json_text() const;
    // Writes the document as one value into `w`, compact or indented, at the
    // writer's current depth (for the `flow` member of a larger object).
    void write(core::JsonWriter& w) const;
    // The document as an in-memory JSON value.
    nlohmann::json to_json_value() const;

    // Reads a document from JSON text, reporting where the fault lies: the
    // error's `path` holds the steps to the failing value ("nodes[3].id",
    // empty at the root) and its message ends with " at line L column C";
    // `Error::with_path()` gives the text users see.
    static Result<FlowDoc> read_tracked(std::string_view text);
    // The same at the cursor of any front end: a document that is a member
    // of a larger body keeps the body's path in front ("flow.nodes[3].id").
    static Result<FlowDoc> read_tracked(core::ValueSource& src);

    // Readers of the stored file and of in-memory values: the same rules,
    // without a path in the error.
    static Result<FlowDoc> from_json_text(std::string_view text);
    static Result<FlowDoc> from_json_value(const nlohmann::json& value);
    // A document the service stored itself (flow.json, a version's flow):
    // read past the nesting bound of outside input.
    static Result<FlowDoc> from_stored_json_text(std::string_view text);

    // Gives a document without flows the flow "main" named "Main", then
    // every node without a `flow` member the first flow's id.
    void normalize();
};

}  // namespace kelm::pipeline::model

namespace kelm::core {

template <>
struct RecordInfo<pipeline::model::FlowMeta> {
    static constexpr std::string_view name = "FlowMeta";
    static constexpr auto extra = &pipeline::model::FlowMeta::extra;
    static inline const auto fields =
        FieldList{field("id", &pipeline::model::FlowMeta::id).required(), field("name", &pipeline::model::FlowMeta::name),
                   field("disabled", &pipeline::model::FlowMeta::disabled)};
};

template <>
struct RecordInfo<pipeline::model::FlowNode> {
    static constexpr std::string_view name = "FlowNode";
    static constexpr auto extra = &pipeline::model::FlowNode::extra;
    static inline const auto fields = FieldList{field("id", &pipeline::model::FlowNode::id).required(),
                                                 field("type", &pipeline::model::FlowNode::type).required()};
};

template <>
struct RecordInfo<pipeline::model::FlowEdge> {
    static constexpr std::string_view name = "FlowEdge";
    static constexpr auto extra = &pipeline::model::FlowEdge::extra;
    static inline const auto fields =
        FieldList{field("id", &pipeline::model::FlowEdge::id), field("from", &pipeline::model::FlowEdge::from).required(),
                   field("from_port", &pipeline::model::FlowEdge::from_port), field("to", &pipeline::model::FlowEdge::to).required()};
};

template <>
struct RecordInfo<pipeline::model::FlowDoc> {
    static constexpr std::string_view name = "FlowDoc";
    static constexpr auto extra = &pipeline::model::FlowDoc::extra;
    static inline const auto fields =
        FieldList{field("flows", &pipeline::model::FlowDoc::flows).skip_empty(), field("nodes", &pipeline::model::FlowDoc::nodes),
                   field("edges", &pipeline::model::FlowDoc::edges)};
};

}  // namespace kelm::core

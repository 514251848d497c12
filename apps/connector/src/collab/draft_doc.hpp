// Between the shared draft and flow documents: a draft made from a flow
// document, the draft's document in JSON, and how many of the draft's
// changes the live flow lacks.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "collab/draft.hpp"

namespace kelm::pipeline::model {
struct FlowDoc;
}

namespace kelm::collab {

// A draft from a (normalised copy of the) document: flow tabs, then nodes,
// then edges, in document order, numbered from 0. An edge without an id is
// held under its edge key "{from}[{from_port}]>{to}".
Draft draft_flow_value(const pipeline::model::FlowDoc& doc);

// The `state` of the room's messages: the draft's flow document in JSON, or
// null when it cannot be written.
nlohmann::json draft_state_json(const Draft& draft);

// Counts of what the draft document changes against the live one.
struct Unsaved {
    std::uint64_t added = 0;    // nodes and edges
    std::uint64_t removed = 0;  // nodes and edges
    std::uint64_t changed = 0;  // nodes, edges and flows (flows added and removed too)
    nlohmann::json summary;     // the comparison's summary, or null
    std::uint64_t count() const { return added + removed + changed; }
    // {count, added, removed, changed, summary}
    nlohmann::json to_json() const;
};

// Compares the draft's document with a normalised copy of the live flow.
Unsaved unsaved_against_live(const pipeline::model::FlowDoc& draft_doc, const pipeline::model::FlowDoc& live);

// The summary of comparing two flow documents as JSON values: nodes and
// flows matched by id, edges by id or edge key; an entity in both whose
// top-level fields differ (ids of nodes and flows aside) is changed.
nlohmann::json flow_diff_summary(const nlohmann::json& old_doc, const nlohmann::json& new_doc);

}  // namespace kelm::collab

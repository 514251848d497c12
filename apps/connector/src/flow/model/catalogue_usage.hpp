// Which nodes of a flow document use which event types and lookup tables:
// the producers and consumers the events API and the AsyncAPI export show,
// and the users the lookups API shows, each with the source that feeds it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "flow/model/flow_doc.hpp"

namespace kelm::pipeline::model {

// One node that names an event type or a table.
struct NodeUsage {
    std::string flow;
    // The flow's name, else its id.
    std::string flow_name;
    std::string node;
    // The `label` as written when it is not blank, else the node id.
    std::string label;
    // "event", "validate" or "lookup".
    std::string kind;
    // The `match` of the first source, in document order, from which active
    // wires lead to the node.
    std::optional<std::string> source;
    bool operator==(const NodeUsage&) const = default;
};

using UsageMap = std::map<std::string, std::vector<NodeUsage>, std::less<>>;

struct CatalogueUsage {
    // By `event_type` of active `event` nodes: the producers.
    UsageMap events;
    // By `schema` of active `validate` nodes: the consumers.
    UsageMap validations;
    // By `table` of active `lookup` nodes.
    UsageMap lookups;
};

// Reads the document only; a node whose setting is not a string is left out.
CatalogueUsage flow_catalogue_usage(const FlowDoc& doc);

// {flow_id, flow_name, node_id, node_kind, node_label, source_match}, the
// last null when no source feeds the node.
nlohmann::json node_usage_json(const NodeUsage& usage);

}  // namespace kelm::pipeline::model

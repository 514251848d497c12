// What changed between two recorded versions: nodes, edges and flow tabs
// added, removed or changed field by field, the document's other members,
// and the event types and lookup tables of their definitions. A pure
// computation over the two documents' JSON forms; it never fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "flow/model/flow_doc.hpp"
#include "release/versions/defs.hpp"

namespace kelm::release::versions {

// One member that differs; a side without the member holds null.
struct FieldChange {
    std::string field;
    nlohmann::json from;
    nlohmann::json to;
};

// Deep equality that tells numbers apart by kind: 1 and 1.0 differ, while a
// whole number is the same whether it was read signed or unsigned.
bool json_identical(const nlohmann::json& a, const nlohmann::json& b);

// The members of either object whose values differ, in byte order of the
// keys, leaving out the keys of `skip`.
std::vector<FieldChange> changed_fields(const nlohmann::json& from, const nlohmann::json& to,
                                        const std::vector<std::string_view>& skip);

// Position, size and colour: changes that leave the flow's behaviour alone.
bool is_cosmetic_field(std::string_view field);

// {field, from, to}, plus `cosmetic` when asked for (node changes only).
nlohmann::json changes_to_json(const std::vector<FieldChange>& changes, bool with_cosmetic);

// {id, type, flow, label}; the label is the first non-empty `label`, `name`
// or `title`, else the id.
nlohmann::json node_summary(const nlohmann::json& node);

// An edge's `id` when it is a non-empty string, else "from[port]>to".
std::string edge_key(const nlohmann::json& edge);

// The comparison object: `catalogue`, `doc`, `edges`, `flows`, `identical`,
// `lookups`, `nodes` and `summary` (nine counts). App definitions take no part.
nlohmann::json diff_versions(const pipeline::model::FlowDoc& from_flow, const Defs& from_defs,
                             const pipeline::model::FlowDoc& to_flow, const Defs& to_defs);

}  // namespace kelm::release::versions

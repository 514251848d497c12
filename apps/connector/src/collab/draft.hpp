// The shared draft that live collaboration edits, in the fixed JSON form it
// takes as the "draft" member of the draft file: three id maps of entries and
// the next order number.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace kelm::core {
class JsonWriter;
}

namespace kelm::collab {

// One node, edge or flow of the draft. Its id is the key it is held under,
// not one of its fields.
struct DraftEntry {
    std::uint64_t order = 0;
    nlohmann::json fields = nlohmann::json::object();
    bool operator==(const DraftEntry&) const = default;
};

struct Draft {
    // Ordered by id, byte by byte.
    std::map<std::string, DraftEntry> nodes;
    std::map<std::string, DraftEntry> edges;
    std::map<std::string, DraftEntry> flows;
    std::uint64_t next_order = 0;
};

// Appends `"draft":{...}` to the draft file's top-level object that `w` is
// inside: members "nodes", "edges", "flows", "next_order" in that order,
// entries in id order, each "order" before "fields", the fields in name
// order, compact.
void write_draft_member(core::JsonWriter& w, const Draft& draft);

}  // namespace kelm::collab

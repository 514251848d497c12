#include "collab/draft.hpp"

#include "core/json_writer.hpp"

namespace kelm::collab {
namespace {

void write_entries(core::JsonWriter& w, std::string_view name, const std::map<std::string, DraftEntry>& entries) {
    w.key(name);
    w.begin_object();
    for (const auto& [id, entry] : entries) {
        w.key(id);
        w.begin_object();
        w.key("order");
        w.u64(entry.order);
        w.key("fields");
        w.value(entry.fields);
        w.end_object();
    }
    w.end_object();
}

}  // namespace

void write_draft_member(core::JsonWriter& w, const Draft& draft) {
    w.key("draft");
    w.begin_object();
    write_entries(w, "nodes", draft.nodes);
    write_entries(w, "edges", draft.edges);
    write_entries(w, "flows", draft.flows);
    w.key("next_order");
    w.u64(draft.next_order);
    w.end_object();
}

}  // namespace kelm::collab

// The typed-record layer needs the complete JSON type before its headers.
#include <nlohmann/json.hpp>

#include "release/shared_entries.hpp"

namespace kelm::release {

namespace entry_detail {
void put(nlohmann::json& owner, std::string_view key, nlohmann::json value) {
    owner[std::string(key)] = std::move(value);
}
}  // namespace entry_detail

nlohmann::json app_record_object(const nlohmann::json& data, std::string_view key, std::string_view updated_at) {
    nlohmann::json out = data.is_object() ? data : nlohmann::json::object();
    out["key"] = std::string(key);
    out["updated_at"] = std::string(updated_at);
    return out;
}

bool is_duplicate_edge(const nlohmann::json& edges, std::string_view id, std::string_view from, std::string_view to,
                       std::string_view port) {
    if (!edges.is_object()) return false;
    for (const auto& [edge_id, edge] : edges.items()) {
        if (edge_id == id || !edge.is_object()) continue;
        const auto f = edge.find("from");
        const auto t = edge.find("to");
        if (f == edge.end() || !f->is_string() || f->get_ref<const std::string&>() != from) continue;
        if (t == edge.end() || !t->is_string() || t->get_ref<const std::string&>() != to) continue;
        std::string_view edge_port = "out";
        if (const auto p = edge.find("from_port"); p != edge.end() && p->is_string())
            edge_port = p->get_ref<const std::string&>();
        if (edge_port == port) return true;
    }
    return false;
}

}  // namespace kelm::release

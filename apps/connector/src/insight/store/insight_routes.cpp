/*
 * Looks up flows by scanning the vector and nodes by hash map; the returned pointers hold only
 * while the table lives unchanged.
 */
#include "insight/store/insight_routes.hpp"

namespace kelm::insight {

const InsightFlow* InsightRoutes::flow(std::string_view id) const {
    for (const auto& f : flows)
        if (f.id == id) return &f;
    return nullptr;
}

const InsightNode* InsightRoutes::node(std::string_view id) const {
    const auto it = nodes.find(std::string(id));
    return it == nodes.end() ? nullptr : &it->second;
}

}  // namespace kelm::insight

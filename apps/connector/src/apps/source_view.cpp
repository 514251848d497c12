#include "apps/source_view.hpp"

#include <nlohmann/json.hpp>

#include "apps/expr.hpp"

namespace kelm::apps {

std::optional<std::string> component_source_name(const nlohmann::json& component) {
    return object_string_member(component, "source");
}

bool view_is_jobs(const nlohmann::json& source) {
    return object_string_member(source, "view") == "jobs";
}

bool view_is_not_jobs(const nlohmann::json& source) {
    return !view_is_jobs(source);
}

bool view_is_not_board(const nlohmann::json& source) {
    auto view = object_string_member(source, "view");
    return view && *view != "board";
}

}  // namespace kelm::apps

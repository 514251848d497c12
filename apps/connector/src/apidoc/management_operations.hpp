// The management API in the published document: one operation per row of
// the route rules, with the role it needs and the audit action it writes, so
// the document always matches what the access checks enforce.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kelm::apidoc {

// "Health and status" ... "Other", from the path's first segment.
std::string_view management_tag(std::string_view path);

// Adds every route rule (the webhook receiver aside) and then /mcp.
void add_management_operations(nlohmann::json& paths);

// The one-line summary of a route, or none; `method` in upper case.
std::optional<std::string_view> management_summary(std::string_view method, std::string_view path);

}  // namespace kelm::apidoc

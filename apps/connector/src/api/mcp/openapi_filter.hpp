// Narrowing the published OpenAPI document to some paths or one tag, so an
// agent can bring a large document under the tool output limit.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kelm::api::mcp {

// In place, on `paths` only: a path whose key does not begin with
// `path_prefix` (bytes; empty matches all) goes; with `tag`, every member of
// a path item that is not an object whose `tags` list holds `tag` goes
// (path-level `parameters` too), then every emptied path. A document
// without a `paths` object passes unchanged.
void filter_published_openapi(nlohmann::json& document, const std::optional<std::string>& path_prefix,
                              const std::optional<std::string>& tag);

}  // namespace kelm::api::mcp

// The dashboard carried inside the executable: a table of compressed files
// fixed at build time, sorted by path, and the router's fallback that serves
// them, with index.html standing in for every client-side route.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/dashboard_codec.hpp"
#include "api/dashboard_table.hpp"
#include "core/error.hpp"
#include "http/http_message.hpp"

namespace kelm::api {

// The decompressed file whose path equals the given one once backslashes are
// slashes (case-sensitive); none when the table has no such row.
Result<std::optional<std::string>> dashboard_asset(std::string_view path,
                                                   std::span<const DashboardAsset> table = embedded_dashboard());

// The MIME type for a file name by its extension, "application/octet-stream"
// when it has none or an unknown one.
std::string_view mime_type_for(std::string_view name);

// The fallback for every path no route matched. `raw_path` is the request's
// path as received (the query, if present, is ignored).
http::Response serve_dashboard(std::string_view raw_path, std::span<const DashboardAsset> table = embedded_dashboard());

}  // namespace kelm::api

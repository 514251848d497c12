// Table lookup, MIME choice and the dashboard fallback reply.
#include "api/dashboard.hpp"

#include <algorithm>

#include "api/http_util.hpp"

namespace kelm::api {

Result<std::optional<std::string>> dashboard_asset(std::string_view path, std::span<const DashboardAsset> table) {
    std::string key(path);
    // The path is copied first because the caller's view can't be edited in place;
    // "assets\index.js" becomes "assets/index.js" before the search.
    std::replace(key.begin(), key.end(), '\\', '/');
    // The binary search relies on the table's byte order and returns the first row not less than
    // the key, hence the equality test: "index.htm" lands on "index.html" and counts as no match.
    auto it = std::lower_bound(table.begin(), table.end(), key,
                               [](const DashboardAsset& row, const std::string& k) { return row.path < k; });
    if (it == table.end() || it->path != key) return std::optional<std::string>{};
    auto data = decompress_asset(it->bytes, it->method);
    // A row that won't decompress is an error rather than none, so serve_dashboard answers 500
    // instead of falling back to index.html.
    if (!data) return fail(fmt::format("{}: {}", key, data.error().message));
    return std::optional<std::string>(std::move(*data));
}

http::Response serve_dashboard(std::string_view raw_path, std::span<const DashboardAsset> table) {
    std::string_view path = raw_path.substr(0, raw_path.find('?'));
    if (path.empty()) path = "/";
    if (path_under(path, "/api") || path_under(path, "/mcp")) return auth_error(404, "not found");
    const std::size_t start = path.find_first_not_of('/');
    std::string name = start == std::string_view::npos ? "index.html" : std::string(path.substr(start));

    auto file = dashboard_asset(name, table);
    if (file && !*file) {
        // A client-side route: the single page handles it after the reload.
        name = "index.html";
        file = dashboard_asset(name, table);
        if (file && !*file) return text_response(404, "not found");
    }
    if (!file) return text_response(500, file.error().message);
    http::Response r;
    r.status = 200;
    // The type follows the name actually served: after the fallback, "/assets/missing.js" goes out
    // as text/html.
    r.headers.push_back({"content-type", std::string(mime_type_for(name))});
    r.body = std::move(**file);
    return r;
}

}  // namespace kelm::api

/*
 * Checks the dashboard from the packed table row to the HTTP reply. The fixture compresses a few
 * files with compress_asset into a sorted table, and its tests pass that table to serve_dashboard,
 * directly or through a router's fallback hook. Separate tests cover the MIME choice and the table
 * linked into the program. Expected bodies are the uncompressed contents, so each successful case
 * also proves a round trip through the codec.
 */
#include "api/dashboard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "api/api_test_support.hpp"

namespace kelm::api {
namespace {

// A small table like the generated one: index.html in raw deflate, the other
// files mixed between deflate and zstd, sorted by path.
class DashboardTable : public ::testing::Test {
protected:
    // Rows must be added in byte order, because the lookup is a binary search and nothing sorts
    // them afterwards. Upper case comes before lower case, so "INDEX.txt" leads. Other tests use
    // positions: rows[1] is the zstd font, and rows[5], the last, is index.html.
    void SetUp() override {
        add("INDEX.txt", "upper case sorts first", AssetCompression::raw_deflate);
        add("assets/font-ab12cd34.woff2", std::string(20'000, 'f'), AssetCompression::zstd);  // past one 8 KiB step
        add("assets/index-Ab12Cd34.js", "console.log('hi')", AssetCompression::zstd);
        add("assets/index-Ef56Gh78.css", "body{}", AssetCompression::raw_deflate);
        add("favicon.svg", "<svg/>", AssetCompression::raw_deflate);
        add("index.html", "<!doctype html><title>x</title>", AssetCompression::raw_deflate);
        ASSERT_TRUE(std::is_sorted(rows.begin(), rows.end(),
                                   [](const DashboardAsset& a, const DashboardAsset& b) { return a.path < b.path; }));
    }

    // A row holds only views, so path and packed bytes are first moved into the store. Appending
    // to a deque leaves existing elements where they are; in a vector, growth would move short
    // strings and leave earlier rows pointing at freed memory.
    void add(std::string path, const std::string& content, AssetCompression method) {
        auto packed = compress_asset(content, method);
        ASSERT_TRUE(packed);
        store.push_back(std::move(path));
        store.push_back(std::move(*packed));
        rows.push_back({store[store.size() - 2], store.back(), method});
    }

    std::deque<std::string> store;  // stable addresses for the views
    std::vector<DashboardAsset> rows;
};

struct ServeCase {
    std::string path;
    int status;
    std::string content_type;
    std::string body;  // empty: index.html's
};

TEST_F(DashboardTable, ServesFilesAndFallsBackToIndex) {
    const std::string index = "<!doctype html><title>x</title>";
    // The cases cover the spellings of the root, unknown paths that get index.html, exact files in
    // both compressions, and the API prefixes that must not get the page. "/apix" shows that a
    // prefix counts only at a segment boundary.
    const std::vector<ServeCase> cases = {
        {"/", 200, "text/html", ""},
        {"", 200, "text/html", ""},
        {"/index.html", 200, "text/html", ""},
        {"//index.html", 200, "text/html", ""},
        {"/index.html?x=1", 200, "text/html", ""},
        {"/flows/x", 200, "text/html", ""},  // client-side route
        {"/assets/missing.js", 200, "text/html", ""},
        {"/apix", 200, "text/html", ""},
        {"/INDEX.HTML", 200, "text/html", ""},  // case-sensitive: the fallback serves index.html
        {"/favicon.svg", 200, "image/svg+xml", "<svg/>"},
        {"/assets/index-Ab12Cd34.js", 200, "text/javascript", "console.log('hi')"},
        {"/assets\\index-Ab12Cd34.js", 200, "text/javascript", "console.log('hi')"},
        {"/assets/index-Ef56Gh78.css", 200, "text/css", "body{}"},
        {"/assets/font-ab12cd34.woff2", 200, "font/woff2", std::string(20'000, 'f')},
        {"/INDEX.txt", 200, "text/plain", "upper case sorts first"},
        {"/api/nothing", 404, "application/json", R"({"error":"not found"})"},
        {"/api", 404, "application/json", R"({"error":"not found"})"},
        {"/mcp", 404, "application/json", R"({"error":"not found"})"},
        {"/mcp/x?y", 404, "application/json", R"({"error":"not found"})"},
    };
    for (const ServeCase& c : cases) {
        SCOPED_TRACE(c.path);
        const http::Response r = serve_dashboard(c.path, rows);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(testing::header_of(r, "content-type"), c.content_type);
        EXPECT_EQ(r.body, c.body.empty() ? index : c.body);
        // The header count is checked for successful replies only; the 404 cases are built by
        // auth_error, not by the file path.
        if (c.status == 200) {
            EXPECT_EQ(r.headers.size(), 1u);  // content-type alone: no encoding, no caching
        }
    }
}

TEST_F(DashboardTable, MissingIndexAndBrokenData) {
    // index.html sorts last, so dropping the final row removes it; both the lookup of "flows" and
    // the fallback then find nothing, which gives the 404.
    std::vector<DashboardAsset> without_index(rows.begin(), rows.end() - 1);
    const http::Response missing = serve_dashboard("/flows", without_index);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "not found");

    const std::string garbage = "\xff\xfe not compressed";
    // The first two inputs are not compressed data at all. The last two are the beginnings of
    // valid rows, half of the font's frame and three bytes of index.html, so they exercise the
    // checks for input that ends too early.
    const std::vector<std::pair<AssetCompression, std::string_view>> broken = {
        {AssetCompression::raw_deflate, garbage},
        {AssetCompression::zstd, garbage},
        {AssetCompression::zstd, std::string_view(rows[1].bytes).substr(0, rows[1].bytes.size() / 2)},  // cut short
        {AssetCompression::raw_deflate, std::string_view(rows[5].bytes).substr(0, 3)},
    };
    for (const auto& [method, bytes] : broken) {
        // A one-row table is sorted by definition, and "/" maps straight to its row, so the
        // failure comes from decompression and not from the lookup.
        std::vector<DashboardAsset> table = {{"index.html", bytes, method}};
        const http::Response r = serve_dashboard("/", table);
        EXPECT_EQ(r.status, 500);
        // The name and colon are added by dashboard_asset; the rest is the opening words shared by
        // the deflate and zstd messages, so one check fits all four inputs.
        EXPECT_TRUE(r.body.starts_with("index.html: embedded file is not")) << r.body;
    }
}

TEST(DashboardMime, ByExtension) {
    // The extension is what follows the last dot of the last path segment, compared without regard
    // to case: "a/b.JS" is JavaScript and "archive.tar.gz" is gzip. A dot in a directory name, a
    // leading dot or a trailing dot yields no extension.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"index.html", "text/html"},
        {"a/b.JS", "text/javascript"},
        {"x.css", "text/css"},
        {"f.woff2", "font/woff2"},
        {"favicon.svg", "image/svg+xml"},
        {"noext", "application/octet-stream"},
        {".env", "application/octet-stream"},
        {"a/..", "application/octet-stream"},
        {"a.b/c", "application/octet-stream"},
        {"trail.", "application/octet-stream"},
        {"x.unknownext", "application/octet-stream"},
        {"archive.tar.gz", "application/gzip"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(mime_type_for(name), type) << name;
}

// The table built from web/dist: sorted, with index.html and the favicon,
// and every row decompresses.
TEST(EmbeddedDashboard, TheShippedTable) {
    const auto table = embedded_dashboard();
    ASSERT_FALSE(table.empty());
    EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                               [](const DashboardAsset& a, const DashboardAsset& b) { return a.path < b.path; }));
    for (const DashboardAsset& row : table) {
        SCOPED_TRACE(std::string(row.path));
        EXPECT_EQ(row.method, AssetCompression::raw_deflate);
        // Looking each row up by its own path tests the binary search along with decompression; a
        // row out of order could be present and still not be found.
        auto file = dashboard_asset(row.path);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->has_value());
    }
    const http::Response index = serve_dashboard("/");
    EXPECT_EQ(index.status, 200);
    EXPECT_NE(index.body.find("/favicon.svg"), std::string::npos);
    // The content type proves the icon has its own row: if it were missing, the fallback would
    // still answer 200, but with index.html as text/html.
    EXPECT_EQ(testing::header_of(serve_dashboard("/favicon.svg"), "content-type"), "image/svg+xml");
}

// Through the router: the fallback needs no credentials, answers every method,
// and sends the file decompressed whatever encoding the client accepts.
TEST_F(DashboardTable, AsTheRouterFallback) {
    using namespace testing;
    RouterOptions options = router_options();
    // The lambda reads the fixture's rows through `this`, so the router must not be used after the
    // fixture is gone; here it is local to the test.
    options.dashboard = [this](http::Request&, std::string_view raw, ReplyFn done) {
        done(serve_dashboard(raw, rows));
    };
    auto router = routes::build_router(std::move(options));
    // The requested script is stored as a zstd frame, so even a client that accepts zstd must
    // receive plain text and no content-encoding header.
    for (const std::string encoding : {"deflate", "zstd", "identity", "gzip, deflate, br, zstd"}) {
        SCOPED_TRACE(encoding);
        auto request = make_request("GET", "/assets/index-Ab12Cd34.js", {{"Accept-Encoding", encoding}});
        const auto ex = exchange(*router, request);
        EXPECT_EQ(ex.response.status, 200);
        EXPECT_EQ(ex.response.body, "console.log('hi')");
        EXPECT_EQ(header_of(ex.response, "content-encoding"), "<none>");
    }
    auto post = make_request("POST", "/index.html");
    EXPECT_EQ(exchange(*router, post).response.status, 200);
    auto api = make_request("GET", "/api/nothing", {bearer()});
    EXPECT_EQ(exchange(*router, api).response.body, R"({"error":"not found"})");
}

}  // namespace
}  // namespace kelm::api

/*
 * Sends requests for the identity routes through a complete router and checks the replies. The
 * fixture opens real stores in a temporary directory, places them in the router's security
 * settings and only then builds the router, so tests and routes work on the same data. A last test
 * outside the fixture uses a router whose stores were never opened.
 */
#include "api/identity_mounts.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "api/router_test_support.hpp"
#include "iam/request_text.hpp"

namespace kelm::api {
namespace {

using testing::bearer;
using testing::exchange;
using testing::header_of;
using testing::kToken;
using testing::make_request;

class IdentityRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The random suffix gives each test its own directory, so runs at the same time do not
        // meet in one store.
        dir_ = std::filesystem::temp_directory_path() / ("kelm-routes-" + iam::random_token(9));
        std::filesystem::create_directories(dir_);
        auto stores = iam::open_identity_stores(dir_, nullptr);
        // A fatal failure here skips the test body, but TearDown still runs, with `router_` null;
        // resetting it then does nothing.
        ASSERT_TRUE(stores) << stores.error().chain();
        stores_ = *stores;
        RouterOptions options;
        auto security = std::make_shared<ApiSecurity>();
        security->bind_addr = "127.0.0.1";
        security->iam->api_token = kToken;
        // The router gets the same stores the fixture keeps, so an event recorded through
        // `stores_` shows up in what the routes return. The token set above must be the one
        // bearer() sends.
        security->iam->stores = stores_;
        options.security = security;
        options.state = std::make_shared<ApiStateData>();
        router_ = build_router(std::move(options));
    }
    // The order matters: the router and then the fixture let go of the stores before their
    // directory is removed, as some platforms refuse to delete open files. The error code keeps a
    // failed removal from throwing.
    void TearDown() override {
        router_.reset();
        stores_ = {};
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Sends the bearer token with each request, and a JSON content type only when there is a body.
    http::Response call(std::string method, std::string target, std::string body = {}) {
        std::vector<http::Header> headers = {bearer()};
        if (!body.empty()) headers.push_back({"Content-Type", "application/json"});
        auto request = make_request(std::move(method), std::move(target), std::move(headers), std::move(body));
        return exchange(*router_, request).response;
    }

    std::filesystem::path dir_;
    iam::IdentityStores stores_;
    std::shared_ptr<Router> router_;
};

TEST_F(IdentityRoutesTest, TokenLifecycleThroughTheRouter) {
    auto created = call("POST", "/api/auth/tokens", R"({"name": "bot", "role": "operator"})");
    ASSERT_EQ(created.status, 201) << created.body;
    const auto body = nlohmann::json::parse(created.body);
    EXPECT_EQ(body["info"]["created_by"], "api-token");

    auto missing_role = call("POST", "/api/auth/tokens", R"({"name": "bot2"})");
    EXPECT_EQ(missing_role.status, 422);
    auto negative = call("POST", "/api/auth/tokens", R"({"name": "bot2", "role": "viewer", "expires_in_days": -1})");
    EXPECT_EQ(negative.status, 422);

    auto listed = call("GET", "/api/auth/tokens");
    ASSERT_EQ(listed.status, 200);
    // One token, not three: the two requests answered with 422 stored nothing.
    EXPECT_EQ(nlohmann::json::parse(listed.body)["tokens"].size(), 1u);

    // Deletion goes by the id from the creation reply, not by the token's name.
    const std::string id = body["info"]["id"];
    EXPECT_EQ(call("DELETE", "/api/auth/tokens/" + id).status, 200);
    EXPECT_EQ(call("DELETE", "/api/auth/tokens/nope").status, 404);
    EXPECT_EQ(call("PUT", "/api/auth/users/nope", R"({"disabled": true})").status, 404);
    EXPECT_EQ(call("GET", "/api/auth/users").status, 200);
}

TEST_F(IdentityRoutesTest, AuditRoutesReadTheQueryAndExportCsv) {
    stores_.audit->record(iam::AuditEvent{.actor = "ana", .actor_kind = "user", .action = "x", .result = "ok"});
    // Two edge cases in one query: a limit of 0 still returns an entry, and the encoded spaces
    // around `ana` do not stop it matching the recorded actor. The returned entry's id then serves
    // as `next_before`, the cursor to the next page.
    auto page = call("GET", "/api/audit?limit=0&actor=%20ana%20");
    ASSERT_EQ(page.status, 200) << page.body;
    const auto json = nlohmann::json::parse(page.body);
    EXPECT_EQ(json["entries"].size(), 1u);
    EXPECT_EQ(json["next_before"], json["entries"][0]["id"]);

    // A word for a time, a negative limit and a repeated key are each refused with 400 instead of
    // being ignored.
    EXPECT_EQ(call("GET", "/api/audit?since=soon").status, 400);
    EXPECT_EQ(call("GET", "/api/audit?limit=-1").status, 400);
    EXPECT_EQ(call("GET", "/api/audit?actor=a&actor=b").status, 400);

    auto csv = call("GET", "/api/audit/csv");
    ASSERT_EQ(csv.status, 200);
    EXPECT_EQ(header_of(csv, "content-type"), "text/csv; charset=utf-8");
    EXPECT_TRUE(csv.body.starts_with("id,ts,time,"));
}

TEST(IdentityRoutesClosedTest, RoutesAnswer503BeforeTheStoresOpen) {
    auto router = testing::make_router();
    // The request carries the bearer token, so the 503 shows the state of the stores and not a
    // failed access check.
    auto request = make_request("GET", "/api/audit", {bearer()});
    const auto reply = exchange(*router, request).response;
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, R"({"error":"identity stores are not open"})");
}

}  // namespace
}  // namespace kelm::api

// A router whose every route answers 200 "reached", over real identity
// stores, with a named token minted per role: what the access tests drive
// requests through.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/router.hpp"
#include "api/router_test_support.hpp"
#include "iam/store/store_test_support.hpp"

namespace kelm::api::testing {

// Turns a route pattern into a concrete path by replacing each segment that starts with a brace by
// a numbered word: "/a/{x}/b/{y}" becomes "/a/p1/b/p2". The scan starts at 1 because the pattern's
// leading slash is written by the loop.
inline std::string sample_rule_path(std::string_view pattern) {
    std::string out;
    std::size_t start = 1;
    int n = 0;
    // The bound includes the size itself so that an empty last segment is kept: "/a/" gives "/a/"
    // and "/" gives "/", while an empty pattern gives an empty string.
    while (start <= pattern.size()) {
        std::size_t end = pattern.find('/', start);
        if (end == std::string_view::npos) end = pattern.size();
        const std::string_view seg = pattern.substr(start, end - start);
        out += '/';
        out += seg.starts_with("{") ? "p" + std::to_string(++n) : std::string(seg);
        start = end + 1;
    }
    return out;
}

// A test calls router() before send(), because send() uses router_, which is null until then.
class GuardFixture : public iam::testing::StoresFixture {
protected:
    // The base class goes first, since the security record and the token creation below need its
    // stores.
    void SetUp() override {
        StoresFixture::SetUp();
        security_ = std::make_shared<ApiSecurity>();
        security_->bind_addr = "127.0.0.1";
        security_->iam->api_token = kToken;
        security_->iam->stores = stores_;
        // The clock reads now_ on each call, so a test moves time for the guard by assigning now_,
        // without rebuilding the router.
        security_->clock = [this] { return now_; };
        for (const iam::Role role : {iam::Role::Viewer, iam::Role::Operator, iam::Role::Editor, iam::Role::Admin}) {
            auto made = store().create_token(std::string(role.as_str()) + "-bot", role, "test", std::nullopt);
            ASSERT_TRUE(made) << made.error().message;
            // The plain token is kept under its role word, so a test can pick a caller by role and
            // pass the value to bearer_of.
            tokens_[std::string(role.as_str())] = made->plain;
        }
    }
    // The router and the security record share ownership of the stores, so they let go before the
    // base class tears its part down.
    void TearDown() override {
        router_.reset();
        security_.reset();
        StoresFixture::TearDown();
    }

    // Every route of the table answers 200 "reached"; `handler` replaces
    // that where a test needs a particular answer.
    Router& router(Handler handler = {}) {
        RouterOptions options;
        options.security = security_;
        options.state = std::make_shared<ApiStateData>();
        // Each call replaces the previous router, so a reference returned earlier must not be used
        // after the next call or after TearDown.
        router_ = std::make_shared<Router>(std::move(options));
        for (const auto& route : route_table()) {
            // Every route gets its own copy of the handler, which is why `h` can be moved into
            // mount while `handler` stays usable for the next route.
            Handler h =
                handler ? handler : Handler([](RouteCall&, ReplyFn done) { done(text_response(200, "reached")); });
            EXPECT_TRUE(router_->mount(route.method, route.pattern, std::move(h)));
        }
        return *router_;
    }

    http::Response send(std::string method, std::string target, std::vector<http::Header> headers = {}) {
        auto request = make_request(std::move(method), std::move(target), std::move(headers));
        request.peer_address = "192.0.2.10";
        return exchange(*router_, request).response;
    }

    // The newest audit rows, newest first.
    std::vector<nlohmann::json> audit_rows(std::uint64_t limit = 100) {
        iam::AuditFilter filter;
        filter.limit = limit;
        auto rows = audit().query(filter);
        EXPECT_TRUE(rows) << rows.error().message;
        // A failed query marks the test as failed but still returns an empty list, so the caller
        // can go on without checking.
        return rows ? *rows : std::vector<nlohmann::json>{};
    }

    static http::Header bearer_of(const std::string& token) { return {"Authorization", "Bearer " + token}; }

    std::shared_ptr<ApiSecurity> security_;
    std::shared_ptr<Router> router_;
    std::map<std::string, std::string> tokens_;  // role word -> plain token
    std::int64_t now_ = 1'700'000'000'000;
};

}  // namespace kelm::api::testing

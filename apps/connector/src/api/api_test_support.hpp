// The API tests' helpers: the router called as the HTTP server calls it,
// header first and then the body, without sockets; and a router whose every
// route answers 200 "reached", over real identity stores, with a named token
// minted per role, that the access tests drive requests through.
#pragma once

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/http_util.hpp"
#include "api/router.hpp"
#include "api/routes/routes.hpp"
#include "iam/store/store_test_support.hpp"

namespace kelm::api::testing {

inline constexpr const char* kToken = "test-token-0123456789";

inline http::Request make_request(std::string method, std::string target, std::vector<http::Header> headers = {},
                                  std::string body = {}) {
    http::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers = std::move(headers);
    r.body = std::move(body);
    if (!find_header(r.headers, "host")) r.headers.push_back({"Host", "127.0.0.1:8080"});
    return r;
}

inline http::Header bearer() {
    return {"Authorization", std::string("Bearer ") + kToken};
}

struct Exchange {
    http::Response response;
    bool body_read = false;      // on_head let the body through
    std::size_t body_limit = 0;  // what on_head allowed
};

// What a router call answers, from whichever thread: blocking and deferred
// work answers from a pool. None when nothing came within a minute.
template <class T, class Call>
std::optional<T> awaited_answer(Call call) {
    auto answer = std::make_shared<std::promise<T>>();
    auto answered = answer->get_future();
    call([answer](T value) {
        try {
            answer->set_value(std::move(value));
        } catch (const std::future_error&) {
            ADD_FAILURE() << "the router answered twice";
        }
    });
    if (answered.wait_for(std::chrono::minutes(1)) != std::future_status::ready) return std::nullopt;
    return answered.get();
}

// Runs on_head; when it lets the body through, applies the limit as the
// server does (413) and then runs handle.
inline Exchange exchange(Router& router, http::Request& request) {
    Exchange out;
    std::string body = std::move(request.body);
    request.body.clear();
    std::optional<http::HeadDecision> decision = awaited_answer<http::HeadDecision>(
        [&](auto answer) { router.on_head(request, std::move(answer)); });
    EXPECT_TRUE(decision.has_value());
    if (!decision) return out;
    out.body_limit = decision->body_limit;
    if (decision->reply) {
        out.response = std::get<http::Response>(std::move(*decision->reply));
        return out;
    }
    out.body_read = true;
    if (body.size() > decision->body_limit) {
        out.response = text_response(413, "length limit exceeded");
        return out;
    }
    request.body = std::move(body);
    std::optional<http::Reply> reply =
        awaited_answer<http::Reply>([&](auto answer) { router.handle(request, std::move(answer)); });
    EXPECT_TRUE(reply.has_value());
    if (!reply) return out;
    out.response = std::get<http::Response>(std::move(*reply));
    return out;
}

// Router options with the test token configured and an empty state.
inline RouterOptions router_options(std::vector<std::string> cors = {}, std::string bind = "127.0.0.1") {
    RouterOptions options;
    auto security = std::make_shared<ApiSecurity>();
    security->bind_addr = std::move(bind);
    security->cors_origins = std::move(cors);
    security->iam->api_token = kToken;
    options.security = security;
    options.state = std::make_shared<ApiStateData>();
    return options;
}

inline std::shared_ptr<Router> make_router(std::vector<std::string> cors = {}, std::string bind = "127.0.0.1",
                                           bool mcp = false) {
    RouterOptions options = router_options(std::move(cors), std::move(bind));
    options.mcp_enabled = mcp;
    return routes::build_router(std::move(options));
}

inline std::string header_of(const http::Response& r, std::string_view name) {
    auto h = find_header(r.headers, name);
    return h ? std::string(*h) : std::string("<none>");
}

inline std::string sample_rule_path(std::string_view pattern) {
    std::string out;
    std::size_t start = 1;
    int n = 0;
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

class GuardFixture : public iam::testing::StoresFixture {
protected:
    void SetUp() override {
        StoresFixture::SetUp();
        security_ = std::make_shared<ApiSecurity>();
        security_->bind_addr = "127.0.0.1";
        security_->iam->api_token = kToken;
        security_->iam->stores = stores_;
        security_->clock = [this] { return now_; };
        for (const iam::Role role : {iam::Role::Viewer, iam::Role::Operator, iam::Role::Editor, iam::Role::Admin}) {
            auto made = store().create_token(std::string(role.as_str()) + "-bot", role, "test", std::nullopt);
            ASSERT_TRUE(made) << made.error().message;
            tokens_[std::string(role.as_str())] = made->plain;
        }
    }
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
        router_ = std::make_shared<Router>(std::move(options));
        for (const auto& route : route_table()) {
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
        return rows ? *rows : std::vector<nlohmann::json>{};
    }

    static http::Header bearer_of(const std::string& token) { return {"Authorization", "Bearer " + token}; }

    std::shared_ptr<ApiSecurity> security_;
    std::shared_ptr<Router> router_;
    std::map<std::string, std::string> tokens_;  // role word -> plain token
    std::int64_t now_ = 1'700'000'000'000;
};

}  // namespace kelm::api::testing

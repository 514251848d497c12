// Calls the router as the HTTP server does, header first and then the body,
// without sockets.
#pragma once

#include <gtest/gtest.h>

#include "api/http_util.hpp"
#include "api/router.hpp"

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

// Runs on_head; when it lets the body through, applies the limit as the
// server does (413) and then runs handle.
inline Exchange exchange(Router& router, http::Request& request) {
    Exchange out;
    std::string body = std::move(request.body);
    request.body.clear();
    std::optional<http::HeadDecision> decision;
    router.on_head(request, [&](http::HeadDecision d) { decision = std::move(d); });
    EXPECT_TRUE(decision.has_value());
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
    std::optional<http::Reply> reply;
    router.handle(request, [&](http::Reply r) { reply = std::move(r); });
    EXPECT_TRUE(reply.has_value());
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
    return build_router(std::move(options));
}

inline std::string header_of(const http::Response& r, std::string_view name) {
    auto h = find_header(r.headers, name);
    return h ? std::string(*h) : std::string("<none>");
}

}  // namespace kelm::api::testing

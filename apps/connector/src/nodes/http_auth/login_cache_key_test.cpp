/*
 * Pins the cache key to its exact input text and checks which changes to a request alter it. The
 * first test rebuilds the text by hand and hashes it; the second applies one change at a time to
 * the request from base() and compares keys.
 */
#include "nodes/http_auth/login_cache_key.hpp"

#include <gtest/gtest.h>

#include "core/hash.hpp"

namespace kelm::pipeline::http_auth {
namespace {

using nlohmann::json;

LoginRequest base() {
    return LoginRequest{HttpMethod::post, "https://erp.example.com/login", {{"X-Tenant", "a"}}, json{{"user", "u"}}};
}

TEST(LoginCacheKey, DigestOfTheWholeRequest) {
    const std::string url = "https://erp.example.com/login";
    EXPECT_EQ(login_cache_key(LoginRequest{HttpMethod::get, url, {}, std::nullopt}),
              core::sha256_hex("login\nGET\n" + url + "\n"));
    EXPECT_EQ(login_cache_key(base()), core::sha256_hex("login\nPOST\n" + url + "\nx-tenant:a\n{\"user\":\"u\"}"));
    // Covers what serialisation keeps and what it reorders: the spaces around "1" stay, header
    // names are lowered, and the body's keys come out sorted, so "a" precedes "z" although it was
    // given second.
    const LoginRequest nested{HttpMethod::put, url, {{"A", " 1 "}, {"b", "2"}}, json{{"z", {1, 2}}, {"a", nullptr}}};
    EXPECT_EQ(login_cache_key(nested),
              core::sha256_hex("login\nPUT\n" + url + "\na: 1 \nb:2\n{\"a\":null,\"z\":[1,2]}"));
    const std::string key = login_cache_key(base());
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Requests share a key exactly when they differ at most in the letter case
// of header names.
TEST(LoginCacheKey, EqualOnlyForTheSameRequest) {
    struct Case {
        const char* what;
        // A captureless lambda converts to this plain function pointer, which lets the table hold
        // each change next to its expected outcome.
        void (*change)(LoginRequest&);
        bool same;
    };
    const Case cases[] = {
        {"unchanged", [](LoginRequest&) {}, true},
        {"header name case", [](LoginRequest& r) { r.headers[0].first = "x-TENANT"; }, true},
        {"method", [](LoginRequest& r) { r.method = HttpMethod::put; }, false},
        {"url", [](LoginRequest& r) { r.url += "?x"; }, false},
        {"header value", [](LoginRequest& r) { r.headers[0].second = "b"; }, false},
        {"header value case", [](LoginRequest& r) { r.headers[0].second = "A"; }, false},
        {"header added", [](LoginRequest& r) { r.headers.emplace_back("x-more", ""); }, false},
        {"header order",
         [](LoginRequest& r) {
             r.headers.insert(r.headers.begin(), {"a", "1"});
         },
         false},
        {"no body", [](LoginRequest& r) { r.body.reset(); }, false},
        {"body value", [](LoginRequest& r) { (*r.body)["user"] = "v"; }, false},
        {"empty body", [](LoginRequest& r) { r.body = json::object(); }, false},
    };
    const std::string key = login_cache_key(base());
    for (const auto& c : cases) {
        // Every case starts from a fresh request, so one change cannot carry over into the next.
        LoginRequest r = base();
        c.change(r);
        EXPECT_EQ(login_cache_key(r) == key, c.same) << c.what;
    }
}

}  // namespace
}  // namespace kelm::pipeline::http_auth

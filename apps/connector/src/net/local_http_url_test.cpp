// The loopback exception for plain HTTP.
#include "net/local_http_url.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace kelm::net {
namespace {

TEST(LocalHttpUrl, LoopbackOnlyAndAgreedByTheHttpClient) {
    struct Case {
        std::string_view url;
        bool local;
    };
    const Case cases[] = {
        {"http://localhost:8080/x", true},
        {"http://LOCALHOST/", true},
        {"http://localhost", true},
        {"http://127.0.0.1/", true},
        {"http://127.0.0.1:9/realms/a?x=1#f", true},
        {"http://[::1]:9/", true},
        {"http://[::1]/", true},
        // User information in front of a loopback-looking text: the client
        // would connect to evil.example.
        {"http://[::1]@evil.example/", false},
        {"http://localhost@evil.example/", false},
        {"http://user:pw@localhost/", false},
        {"http://localhost.evil.example/", false},
        {"http://localhostx/", false},
        {"http://127.0.0.2/", false},
        {"http://[::2]/", false},
        {"http://localhost:80x/", false},
        {"http://", false},
        {"http:///x", false},
        {"https://localhost/", false},  // not plain HTTP: the https rule decides
        {"HTTP://localhost/", false},
        {"ftp://localhost/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_local_http_url(c.url), c.local) << c.url;
}

}  // namespace
}  // namespace kelm::net

/*
 * Compares response_head byte for byte with Beast's serializer, given the same status, headers,
 * version, keep-alive flag and body. Beast's output is the reference, so the cases list inputs and
 * no expected text. A separate test covers statuses that yield no head.
 */
#include "http/response_head.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include <boost/beast/http.hpp>

namespace kelm::http::detail {
namespace {

namespace beast_http = boost::beast::http;

// What Beast's serializer writes for the same reply, built as the server
// built it before the head was written as one text.
std::string beast_text(int status, const std::vector<Header>& headers, unsigned version, bool keep_alive,
                       const std::string& body) {
    beast_http::response<beast_http::string_body> out{static_cast<beast_http::status>(status), version};
    // insert keeps earlier fields of the same name, where set would replace them, so both cookies
    // survive.
    for (const auto& h : headers)
        if (!server_owned(h.name)) out.insert(h.name, h.value);
    // prepare_payload takes the length from the body, so the body is set before it. keep_alive
    // also comes first, because fields are written in insertion order and response_head puts
    // Connection ahead of Content-Length.
    out.body() = body;
    out.keep_alive(keep_alive);
    out.prepare_payload();
    std::ostringstream text;
    text << out;
    return text.str();
}

TEST(ResponseHead, WritesWhatBeastWritesForTheSameReply) {
    const std::vector<Header> json{{"content-type", "application/json"}, {"x-request-id", "req_1"}};
    // The first three names belong to the server and must vanish, including the false length of
    // 99. The two cookie spellings must both stay, in order.
    const std::vector<Header> owned{{"Content-Length", "99"},
                                    {"connection", "keep-alive"},
                                    {"Transfer-Encoding", "chunked"},
                                    {"retry-after", "5"},
                                    {"Set-Cookie", "a=1"},
                                    {"set-cookie", "b=2"}};
    struct Case {
        const char* label;
        int status;
        const std::vector<Header>* headers;
        unsigned version;
        bool keep_alive;
        std::string body;
    };
    const std::vector<Header> none;
    const Case cases[] = {
        {"1.1 keep-alive", 200, &json, 11, true, R"({"status":"ok"})"},
        {"1.1 closing", 503, &json, 11, false, "{}"},
        {"1.0 keep-alive", 404, &json, 10, true, "missing"},
        {"1.0 closing", 401, &json, 10, false, ""},
        {"empty body, no headers", 202, &none, 11, true, ""},
        {"the server's own headers dropped, repeats kept in order", 429, &owned, 11, true, "slow down"},
        {"a status without a reason of its own", 299, &json, 11, true, "x"},
        {"redirect", 302, &json, 11, true, ""},
    };
    for (const Case& c : cases) {
        const auto head = response_head(c.status, *c.headers, c.version, c.keep_alive, c.body.size());
        // Ends the test on an empty result, which the next line would dereference.
        ASSERT_TRUE(head.has_value()) << c.label;
        EXPECT_EQ(*head + c.body, beast_text(c.status, *c.headers, c.version, c.keep_alive, c.body)) << c.label;
    }
}

TEST(ResponseHead, RepliesWithoutABodyOfTheirOwnStayWithBeast) {
    // 100 and 101 fall below the lower bound of 200, while 204 and 304 lie inside the range and
    // are excluded one by one.
    for (const int status : {100, 101, 204, 304}) EXPECT_FALSE(response_head(status, {}, 11, true, 0)) << status;
}

}  // namespace
}  // namespace kelm::http::detail

// Reading token and login answers: lifetimes in their JSON forms, the margin
// taken off, token types, and token paths.
#include <gtest/gtest.h>

#include "nodes/http_auth/login_bearer.hpp"
#include "nodes/http_auth/token_endpoint.hpp"

namespace kelm::pipeline::http_auth {
namespace {

using Clock = std::chrono::steady_clock;

// Seconds from now until the token counts as expired, rounded.
long long seconds_left(const node_env::CachedToken& token) {
    // Time passes between computing the expiry and reading the clock here, so slightly less than
    // the whole lifetime remains; rounding brings 107.99 back to 108.
    return std::chrono::round<std::chrono::seconds>(token.expires_at - Clock::now()).count();
}

TEST(JsonAsU64, Forms) {
    struct Case {
        nlohmann::json value;
        std::optional<std::uint64_t> expected;
    };
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so that row fails if integers ever
    // pass through floating point. The rows around 2^64 fix a difference between the forms: the
    // number 1e30 is clamped to the maximum, while the text "18446744073709551616" gives none.
    const Case cases[] = {
        {120, 120},
        {std::int64_t{9007199254740993}, 9007199254740993u},
        {std::uint64_t{18446744073709551615u}, std::numeric_limits<std::uint64_t>::max()},
        {-5, std::nullopt},
        {59.9, 59},
        {-0.5, std::nullopt},
        {1e30, std::numeric_limits<std::uint64_t>::max()},
        {" 120 ", 120},
        {"+7", 7},
        {"+", std::nullopt},
        {"-5", std::nullopt},
        {"", std::nullopt},
        {"1 2", std::nullopt},
        {"1.5", std::nullopt},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", std::nullopt},
        {nullptr, std::nullopt},
        {true, std::nullopt},
        {nlohmann::json::array({1}), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(json_as_u64(c.value), c.expected) << c.value.dump();
}

TEST(ParseTokenResponse, LifetimeLessItsMargin) {
    struct Case {
        nlohmann::json reply;
        long long left;
    };
    // Each expected value is the lifetime less a tenth, at most 30. The text "120" gives 120 - 12
    // = 108, and 59.9 is first cut to 59, then loses 5 to leave 54. Unreadable or absent lifetimes
    // fall back on 3600 and leave 3570, whereas 0 stays 0. The last two rows show that a
    // token_type which is not text is ignored.
    const Case cases[] = {
        {{{"access_token", "t"}, {"token_type", "BEARER"}, {"expires_in", "120"}}, 108},
        {{{"access_token", "t"}, {"expires_in", -5}}, 3570},
        {{{"access_token", "t"}, {"expires_in", "-5"}}, 3570},
        {{{"access_token", "t"}, {"expires_in", nullptr}}, 3570},
        {{{"access_token", "t"}}, 3570},
        {{{"access_token", "t"}, {"expires_in", 59.9}}, 54},
        {{{"access_token", "t"}, {"expires_in", 100}}, 90},
        {{{"access_token", "t"}, {"expires_in", 9}}, 9},
        {{{"access_token", "t"}, {"expires_in", 0}}, 0},
        {{{"access_token", "t"}, {"token_type", nullptr}}, 3570},
        {{{"access_token", "t"}, {"token_type", 3}}, 3570},
    };
    for (const auto& c : cases) {
        const auto token = parse_token_response(c.reply, "oauth2 token", "idp.example");
        ASSERT_TRUE(token) << c.reply.dump();
        EXPECT_EQ(token->access_token, "t");
        // An OAuth reply read this way never yields a refresh token.
        EXPECT_FALSE(token->refresh_token);
        EXPECT_EQ(seconds_left(*token), c.left) << c.reply.dump();
    }
    // A huge lifetime must not overflow the clock.
    const auto huge = parse_token_response({{"access_token", "t"}, {"expires_in", "18446744073709551615"}}, "k", "h");
    ASSERT_TRUE(huge);
    // The cap lies near 100 years, so a loose bound of one year is enough: an overflow would put
    // the expiry in the past.
    EXPECT_GT(huge->expires_at, Clock::now() + std::chrono::hours(24 * 365));
}

TEST(ParseTokenResponse, Refusals) {
    struct Case {
        nlohmann::json reply;
        std::string message;
    };
    const std::string none = "oauth2 token endpoint idp.example response has no access_token";
    // The first row wraps a valid reply in an array, which must not be searched for the token. The
    // last shows that the type is compared untrimmed and quoted as it came, leading space
    // included.
    const Case cases[] = {
        {nlohmann::json::array({{{"access_token", "t"}}}), none},
        {{{"token_type", "Bearer"}}, none},
        {{{"access_token", ""}}, none},
        {{{"access_token", 5}}, none},
        {{{"access_token", "t"}, {"token_type", "mac"}},
         "oauth2 token endpoint idp.example issued a 'mac' token; only Bearer is supported"},
        {{{"access_token", "t"}, {"token_type", " Bearer"}},
         "oauth2 token endpoint idp.example issued a ' Bearer' token; only Bearer is supported"},
    };
    for (const auto& c : cases) {
        const auto token = parse_token_response(c.reply, "oauth2 token", "idp.example");
        ASSERT_FALSE(token) << c.reply.dump();
        // Comparing the whole error also fixes the flag: a malformed reply is not worth another
        // try.
        EXPECT_EQ(token.error(), (AuthError{c.message, false})) << c.reply.dump();
    }
}

TEST(JsonPathGet, Paths) {
    // The nested braces build `items` as an array of two objects, which the index segments below
    // step into.
    const nlohmann::json answer = {{"data", {{"token", "T"}, {"items", {{{"token", "I0"}}, {{"token", "I1"}}}}}}};
    // Four spellings of one path: the "$." or "$" prefix is optional, outer blanks are trimmed and
    // an empty segment is skipped. Comparing addresses shows that the result points into the
    // answer and is no copy.
    for (const char* path : {"$.data.token", "$data.token", "data.token", " data..token "})
        EXPECT_EQ(json_path_get(answer, path), &answer["data"]["token"]) << path;
    // An index may carry a plus sign, so "+1" selects the second item.
    EXPECT_EQ(*json_path_get(answer, "data.items.+1.token"), "I1");
    // An empty path selects the whole answer.
    EXPECT_EQ(json_path_get(answer, ""), &answer);
    // Each path misses in its own way: an index just past the two items, a negative index, a step
    // into a text, and an index too large for 64 bits. All give null rather than an exception.
    for (const char* path :
         {"data.items.2.token", "data.items.-1", "data.token.x", "data.items.99999999999999999999999"})
        EXPECT_EQ(json_path_get(answer, path), nullptr) << path;
}

TEST(ReadLoginToken, LifetimeAndRefreshToken) {
    ResolvedLogin login;
    login.token_path = "data.items.0.token";
    login.lifetime_path = "ttl";
    login.refresh_token_path = "refresh";
    // `ttl_secs` is the configured lifetime and `previous` the refresh token held before this
    // answer.
    struct Case {
        nlohmann::json answer;
        std::optional<std::uint64_t> ttl_secs;
        std::optional<std::string> previous;
        long long left;
        std::optional<std::string> refresh;
    };
    const nlohmann::json items = nlohmann::json::array({{{"token", "T"}}});
    // The answer's lifetime comes first, then the configured one, then 3600. A ttl of 0 is
    // readable and kept, while -1 is not, so the configured 100 applies and leaves 90. A new
    // refresh token replaces the previous one, but an empty one does not: "R1" survives.
    const Case cases[] = {
        {{{"data", {{"items", items}}}, {"ttl", 0}}, std::nullopt, std::nullopt, 0, std::nullopt},
        {{{"data", {{"items", items}}}, {"ttl", "120"}}, std::nullopt, std::nullopt, 108, std::nullopt},
        {{{"data", {{"items", items}}}, {"ttl", -1}}, 100, std::nullopt, 90, std::nullopt},
        {{{"data", {{"items", items}}}}, std::nullopt, std::nullopt, 3570, std::nullopt},
        {{{"data", {{"items", items}}}, {"refresh", "R2"}}, std::nullopt, "R1", 3570, "R2"},
        {{{"data", {{"items", items}}}, {"refresh", ""}}, std::nullopt, "R1", 3570, "R1"},
    };
    for (const auto& c : cases) {
        // `login` is shared by all rows, so the lifetime is set anew each time, clearing the one
        // left by the row before.
        login.ttl_secs = c.ttl_secs;
        const auto token = read_login_token(c.answer, login, "api.example", c.previous);
        ASSERT_TRUE(token) << c.answer.dump();
        EXPECT_EQ(token->access_token, "T");
        EXPECT_EQ(seconds_left(*token), c.left) << c.answer.dump();
        EXPECT_EQ(token->refresh_token, c.refresh) << c.answer.dump();
    }
    const auto missing =
        read_login_token({{"data", {{"items", {{{"token", 5}}}}}}}, login, "api.example", std::nullopt);
    // A number where the token should be counts as no token, and the message quotes the configured
    // path so that the setting can be corrected.
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              (AuthError{"login response from api.example has no token at 'data.items.0.token'", false}));
}

TEST(LoginRequests, HeaderValuesWithControlCharactersAreRefused) {
    ResolvedLogin login;
    login.login.url = "https://api.example/login";
    // A tab is the one control character that gets through in a header value here.
    login.login.headers = {{"Content-Type", "text/json"}, {"x-key", "a\tb"}};
    login.login.body = nlohmann::json{{"a", 1}};
    auto request = login_http_request(login);
    ASSERT_TRUE(request) << request.error().message;
    // A configured Content-Type wins over the JSON default.
    EXPECT_EQ(request->headers, (std::vector<std::pair<std::string, std::string>>{
                                    {"Accept", "application/json"}, {"Content-Type", "text/json"}, {"x-key", "a\tb"}}));
    EXPECT_EQ(request->body, R"({"a":1})");
    const std::string refused =
        "a login header value contains characters not allowed in an HTTP header (line break or control character)";
    // Line feed and carriage return could end the header early; 0x7f and 0x01 stand for the other
    // control characters. The message does not repeat the value.
    for (const char* bad : {"a\nb", "a\rb", "a\x7f", "a\x01"}) {
        login.login.headers = {{"x-key", bad}};
        const auto r = login_http_request(login);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, refused);
    }
    login.refresh_url = "https://api.example/refresh";
    // The refresh request reports a refusal in the same words as the login request.
    const auto r = refresh_http_request(login, "r\nx");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, refused);
}

}  // namespace
}  // namespace kelm::pipeline::http_auth

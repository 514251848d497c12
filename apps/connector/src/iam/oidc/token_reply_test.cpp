/*
 * Checks read_token_reply through tables of literal JSON replies, one for the lifetime and one for
 * the two tokens. Each case is parsed first, so the inputs are valid JSON and only the reading of
 * members is tested. The reply text is printed on a mismatch to identify the row.
 */
#include "iam/oidc/token_reply.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kelm::iam {
namespace {

TEST(RefreshedTokenLifetime, ClampedOrAnHour) {
    struct Case {
        const char* reply;
        std::int64_t ms;
    };
    // The two huge values differ by one: the first is the largest int64 and clamps to a day, the
    // next does not fit and counts as absent, giving an hour. 60.0 is parsed as a floating-point
    // number, so it is not taken as whole either.
    const Case cases[] = {
        {R"({"expires_in":10})", 30'000},
        {R"({"expires_in":-5})", 30'000},
        {R"({"expires_in":30})", 30'000},
        {R"({"expires_in":600})", 600'000},
        {R"({"expires_in":86400})", 86'400'000},
        {R"({"expires_in":100000})", 86'400'000},
        {R"({"expires_in":9223372036854775807})", 86'400'000},
        {R"({"expires_in":9223372036854775808})", 3'600'000},
        {R"({"expires_in":3600.5})", 3'600'000},
        {R"({"expires_in":60.0})", 3'600'000},
        {R"({"expires_in":"60"})", 3'600'000},
        {R"({"expires_in":null})", 3'600'000},
        {R"({})", 3'600'000},
        {R"(null)", 3'600'000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_token_reply(nlohmann::json::parse(c.reply)).lifetime_ms, c.ms) << c.reply;
}

TEST(TokenReplyTokens, OnlyStringsCount) {
    struct Case {
        const char* reply;
        std::optional<std::string> id_token, refresh_token;
    };
    // An empty string is still a string and stays present, distinct from the nullopt that other
    // kinds give.
    const Case cases[] = {
        {R"({"id_token":"t","refresh_token":"r","token_type":"Bearer"})", "t", "r"},
        {R"({"id_token":"","refresh_token":""})", "", ""},
        {R"({"id_token":5,"refresh_token":null})", std::nullopt, std::nullopt},
        {R"({"id_token":["t"],"refresh_token":{"r":1}})", std::nullopt, std::nullopt},
        {R"(["t"])", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const TokenReply got = read_token_reply(nlohmann::json::parse(c.reply));
        EXPECT_EQ(got.id_token, c.id_token) << c.reply;
        EXPECT_EQ(got.refresh_token, c.refresh_token) << c.reply;
    }
}

}  // namespace
}  // namespace kelm::iam

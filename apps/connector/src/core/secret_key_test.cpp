/*
 * Runs is_secret_key over a table of names with expected answers, then repeats three checks in a
 * static_assert, which fails the build if the function can't be evaluated at compile time.
 */
#include "core/secret_key.hpp"

#include <gtest/gtest.h>

namespace kelm::core {
namespace {

TEST(IsSecretKey, MarkersExactKeyAndKeySuffix) {
    // Markers match anywhere and in any letter case: "private_key_pem" counts through "private",
    // though it doesn't end in "_key". The near misses guard the narrower key rule: "key_id" has
    // the word at the wrong end, "api-key" has a hyphen.
    const struct {
        const char* name;
        bool secret;
    } cases[] = {
        {"secret", true},
        {"client_secret", true},
        {"SECRET_NAME", true},
        {"password", true},
        {"db_Password", true},
        {"passwd", true},
        {"token", true},
        {"access_token", true},
        {"refreshToken", true},
        {"credentials", true},
        {"Authorization", true},
        {"proxy-authorization", true},
        {"private_key_pem", true},
        {"Cookie", true},
        {"set-cookie", true},
        {"apikey", true},
        {"x-ApiKey", true},
        {"apiKeyName", true},
        {"key", true},
        {"KEY", true},
        {"api_key", true},
        {"signing_KEY", true},
        // Near misses.
        {"", false},
        {"keys", false},
        {"key_id", false},
        {"monkey", false},
        {"api-key", false},
        {"keyName", false},
        {"_keyed", false},
        {"user", false},
        {"host", false},
        {"pass", false},
        {"auth", false},
        {"tok", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_secret_key(c.name), c.secret) << c.name;
}

// Record declarations decide it for every key at compile time.
static_assert(is_secret_key("Client_Secret") && is_secret_key("key") && !is_secret_key("monkey"));

}  // namespace
}  // namespace kelm::core

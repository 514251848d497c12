/*
 * Runs one table of targets through read_raw_target and compares each part of the result, covering
 * plain paths, absolute URLs and refused forms.
 */
#include "api/raw_target.hpp"

#include <gtest/gtest.h>

namespace kelm::api {
namespace {

// When `ok` is false the remaining expectations are not looked at, so the refused rows leave them
// empty.
struct TargetCase {
    std::string target;
    bool ok;
    std::string path;
    std::string query;
    std::optional<std::string> authority;
};

TEST(RawTarget, Cases) {
    // Rows with escapes, dot segments and doubled slashes expect the path back byte for byte; a
    // reader that tidied any of them would fail here.
    const std::vector<TargetCase> cases = {
        {"/api/secrets", true, "/api/secrets", "", std::nullopt},
        {"/api/secrets?x=1&y", true, "/api/secrets", "x=1&y", std::nullopt},
        // Never decoded, never normalised.
        {"/%61pi/secrets", true, "/%61pi/secrets", "", std::nullopt},
        {"//api/secrets", true, "//api/secrets", "", std::nullopt},
        {"/api/secrets/a%2Fb", true, "/api/secrets/a%2Fb", "", std::nullopt},
        {"/api/../metrics", true, "/api/../metrics", "", std::nullopt},
        // Absolute-form: the path after the authority, the authority kept.
        {"http://x/api/secrets", true, "/api/secrets", "", "x"},
        {"HTTPS://x:8080/api/secrets?a=b", true, "/api/secrets", "a=b", "x:8080"},
        {"http://x", true, "/", "", "x"},
        {"http://x?a", true, "/", "a", "x"},
        {"http://[::1]:3000//api", true, "//api", "", "[::1]:3000"},
        {"*", false, "", "", std::nullopt},
        {"example.com:443", false, "", "", std::nullopt},
        {"ftp://x/api", false, "", "", std::nullopt},
        {"http:///api", false, "", "", std::nullopt},
        {"http://user@x/api", false, "", "", std::nullopt},
        {"/api/x#frag", false, "", "", std::nullopt},
        {"/api/a b", false, "", "", std::nullopt},
        {std::string("/api/\x7f"), false, "", "", std::nullopt},
        {"", false, "", "", std::nullopt},
    };
    // The loop takes each row by reference, and the views in `got` point into that row's `target`,
    // which lives as long as the table.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto got = read_raw_target(c.target);
        ASSERT_EQ(got.has_value(), c.ok);
        if (!got) continue;
        EXPECT_EQ(got->path, c.path);
        EXPECT_EQ(got->query, c.query);
        // Presence is compared on its own first, so an authority missing on one side is reported
        // as a failure, and the values are dereferenced only when both exist.
        EXPECT_EQ(got->authority.has_value(), c.authority.has_value());
        if (got->authority && c.authority) {
            EXPECT_EQ(*got->authority, *c.authority);
        }
    }
}

}  // namespace
}  // namespace kelm::api

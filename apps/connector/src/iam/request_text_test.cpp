/*
 * Checks query decoding against a table of inputs, and random tokens by their length, alphabet and
 * lack of repeats.
 */
#include "iam/request_text.hpp"

#include <gtest/gtest.h>

#include <set>

namespace kelm::iam {
namespace {

TEST(DecodeQueryValue, Cases) {
    // The cut-off sequence "%E2%82" yields one replacement character, while the two stray
    // continuation bytes of "%80%80" yield one each. Malformed escapes pass through unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a%2Fb", "a/b"},
        {"a+b", "a b"},
        {"abc%2Bd", "abc+d"},
        {"%2f%2F", "//"},
        {"end%", "end%"},
        {"one%4", "one%4"},
        {"bad%zz", "bad%zz"},
        {"%FF", "\xEF\xBF\xBD"},
        {"%E2%82", "\xEF\xBF\xBD"},
        {"%80%80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"caf%C3%A9", "caf\xC3\xA9"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(decode_query_value(in), out) << in;
}

TEST(RandomToken, LengthsAndAlphabet) {
    // Each character carries 6 bits: 9 bytes are 72 bits and fill 12 characters, while 32 bytes
    // are 256 bits and need 43, the last one partly used.
    const std::vector<std::pair<std::size_t, std::size_t>> sizes = {{9, 12}, {12, 16}, {24, 32}, {32, 43}};
    for (const auto& [bytes, chars] : sizes) {
        const std::string t = random_token(bytes);
        EXPECT_EQ(t.size(), chars);
        EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
    }
    std::set<std::string> seen;
    // With 72 random bits per token, a repeat among 50 is practically impossible unless the
    // generator is broken.
    for (int i = 0; i < 50; ++i) seen.insert(random_token(9));
    EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace kelm::iam

#include "core/utf8.hpp"

#include <gtest/gtest.h>

namespace kelm::core {
namespace {

constexpr const char* kFffd = "\xEF\xBF\xBD";

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedPartOnce) {
    const std::string r = kFffd;
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"a\x80z", "a" + r + "z"},            // lone continuation byte
        {"a\xE2\x82z", "a" + r + "z"},        // truncated three-byte form: one part
        {"\xE2\x82", r},                      // truncated at the end
        {"\xC0\xAF", r + r},                  // overlong lead byte, then a continuation
        {"\xE0\x80\x80", r + r + r},          // overlong three-byte form
        {"\xED\xA0\x80", r + r + r},          // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\xF0\x9F\x98", r},                  // truncated four-byte form
        {"\xFF", r},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

// Texts of different bytes stay different; well-formed ones stay as they are.
TEST(Utf8TellingBytes, WritesEachIllFormedByteWithItsValue) {
    const std::string r = kFffd;
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"Auftr\xE4ge", "Auftr" + r + "E4ge"},
        {"Auftr\xF6ge", "Auftr" + r + "F6ge"},
        {"a\xE2\x82z", "a" + r + "E2" + r + "82z"},  // one ill-formed part of two bytes
        {"\xC0\xAF", r + "C0" + r + "AF"},
        {"\xFF", r + "FF"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_telling_bytes(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kelm::core

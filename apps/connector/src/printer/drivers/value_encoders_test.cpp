#include <gtest/gtest.h>

#include "printer/drivers/tsc_driver.hpp"
#include "printer/drivers/zebra_driver.hpp"

namespace kelm::printer::drivers {
namespace {

TEST(ValueEncoders, TscEscape) {
    struct Case {
        std::string value;
        std::string encoded;  // or the refusal
        bool refused;
    };
    const Case cases[] = {
        {"12\" pipe", "12\\[\"] pipe", false},
        {"plain", "plain", false},
        {"a\\b", "a\\b", false},
        {"nb\xC2\xA0sp", "nb\xC2\xA0sp", false},
        // Continuation bytes 80..9F of other characters are no C1 controls.
        {"\xC3\x9C", "\xC3\x9C", false},          // Ü
        {"\xE2\x82\xAC", "\xE2\x82\xAC", false},  // €
        {"\xE6\x97\xA5", "\xE6\x97\xA5", false},  // 日
        {"\xC4\x80", "\xC4\x80", false},          // U+0100
        {"a\nb", "control character U+000A cannot be sent inside a TSPL string", true},
        {"\xC2\x85", "control character U+0085 cannot be sent inside a TSPL string", true},
        {"x\\[y", "the sequence \\[ is a TSPL escape and cannot appear in a value", true},
        // The control character is found first.
        {"\\[\t", "control character U+0009 cannot be sent inside a TSPL string", true},
    };
    for (const auto& c : cases) {
        auto out = tsc_escape(c.value);
        if (c.refused) {
            ASSERT_FALSE(out) << c.value;
            EXPECT_EQ(out.error().message, c.encoded);
        } else {
            ASSERT_TRUE(out) << c.value;
            EXPECT_EQ(*out, c.encoded);
        }
    }
}

TEST(ValueEncoders, ZebraEscape) {
    EXPECT_EQ(zebra_escape("A^B").value(), "A_5EB");
    EXPECT_EQ(zebra_escape("a_b~").value(), "a_5Fb_7E");
    EXPECT_EQ(zebra_escape("\xC3\xA9").value(), "_C3_A9");
    EXPECT_EQ(zebra_escape("Az 09 %").value(), "Az 09 %");
    EXPECT_EQ(zebra_escape("\n").value(), "_0A");
    // The limit counts characters before escaping.
    const std::string wide = [] {
        std::string s;
        for (int i = 0; i < 3072; ++i) s += "\xC3\xA9";
        return s;
    }();
    EXPECT_TRUE(zebra_escape(wide));
    EXPECT_EQ(zebra_escape(wide + "x").error().message,
              "value is longer than 3072 characters (the printer truncates ^FD data)");
}

}  // namespace
}  // namespace kelm::printer::drivers

#include <gtest/gtest.h>

#include "printer/drivers/tsc_driver.hpp"
#include "printer/drivers/zebra_driver.hpp"

namespace kelm::printer::drivers {
namespace {

TEST(ValueEncoders, TsplQuoteValue) {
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
        {"a\nb", "control character U+000A cannot be sent inside a TSPL string", true},
        {"\xC2\x85", "control character U+0085 cannot be sent inside a TSPL string", true},
        {"x\\[y", "the sequence \\[ is a TSPL escape and cannot appear in a value", true},
        // The control character is found first.
        {"\\[\t", "control character U+0009 cannot be sent inside a TSPL string", true},
    };
    for (const auto& c : cases) {
        auto out = tspl_quote_value(c.value);
        if (c.refused) {
            ASSERT_FALSE(out) << c.value;
            EXPECT_EQ(out.error().message, c.encoded);
        } else {
            ASSERT_TRUE(out) << c.value;
            EXPECT_EQ(*out, c.encoded);
        }
    }
}

TEST(ValueEncoders, ZplFieldValue) {
    EXPECT_EQ(zpl_field_value("A^B").value(), "A_5EB");
    EXPECT_EQ(zpl_field_value("a_b~").value(), "a_5Fb_7E");
    EXPECT_EQ(zpl_field_value("\xC3\xA9").value(), "_C3_A9");
    EXPECT_EQ(zpl_field_value("Az 09 %").value(), "Az 09 %");
    EXPECT_EQ(zpl_field_value("\n").value(), "_0A");
    // The limit counts characters before escaping.
    const std::string wide = [] {
        std::string s;
        for (int i = 0; i < 3072; ++i) s += "\xC3\xA9";
        return s;
    }();
    EXPECT_TRUE(zpl_field_value(wide));
    EXPECT_EQ(zpl_field_value(wide + "x").error().message,
              "value is longer than 3072 characters (the printer truncates ^FD data)");
}

}  // namespace
}  // namespace kelm::printer::drivers

/*
 * Checks which variable values are accepted and which message each refused one gets. A single
 * table covers the length limit, control characters and the nested "${", including values that
 * break two rules at once, so the order of the rules is fixed as well.
 */
#include "flow/vars/var_value.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kelm::release::vars {
namespace {

// The limit is spelled out here instead of being taken from max_var_value_bytes, so a change of
// the constant shows up as a failing test.
constexpr std::string_view too_long = "a value is at most 4096 bytes";
constexpr std::string_view control = "a value cannot contain control characters or line breaks";
constexpr std::string_view nested =
    "a value cannot contain `${` (variables are not nested; secrets stay ${secret:name} in the flow)";

TEST(CheckVarValue, RulesInOrder) {
    struct Case {
        std::string value;
        std::string_view message;  // empty: accepted
    };
    // The limit is inclusive: 4096 bytes pass and 4097 do not. Control characters are judged as
    // characters, not bytes: U+00A0 shares its first byte with U+0085 and passes, and the last
    // accented row passes although it contains the byte 0x82. Only "$" directly followed by "{"
    // counts as nesting.
    const Case cases[] = {
        {"", ""},
        {"sandbox", ""},
        {std::string(4096, 'x'), ""},
        {std::string(4097, 'x'), too_long},
        {std::string(4097, '\n'), too_long},  // length is looked at first
        {"a\tb", control},
        {"line\n", control},
        {"del\x7F", control},
        {"c1 \xC2\x85", control},  // U+0085
        {"c1 \xC2\x9F", control},  // U+009F
        {"nbsp \xC2\xA0", ""},     // U+00A0 is not a control character
        {"caf\xC3\xA9 \xE2\x82\xAC", ""},
        {"${secret:x}", nested},
        {"a\n${b}", control},  // control characters before "${"
        {"$ {x}", ""},
        {"$", ""},
    };
    for (const auto& c : cases) {
        auto result = check_var_value(c.value);
        if (c.message.empty()) {
            EXPECT_TRUE(result.has_value()) << c.value;
        } else {
            ASSERT_FALSE(result.has_value()) << c.value;
            EXPECT_EQ(result.error().message, c.message);
        }
    }
}

}  // namespace
}  // namespace kelm::release::vars

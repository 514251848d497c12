/*
 * Runs the name check and the value check over tables of accepted and refused texts, printing a
 * failing text in escaped form so that control bytes can be seen.
 */
#include "core/http_syntax.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kelm::core {
namespace {

TEST(HeaderName, TokenCharactersOnly) {
    const struct {
        // A `std::string` keeps an embedded NUL when it is built with an explicit length, as in
        // the last case; a plain C string would end before it.
        std::string name;
        bool valid;
    } cases[] = {
        {"Content-Type", true},
        {"x-api-key", true},
        {"X_Custom.1", true},
        {"!#$%&'*+-.^_`|~", true},
        {"a", true},
        {"", false},
        {"x api", false},
        {" x", false},
        {"x:", false},
        {"x\t", false},
        {"x\r\nInjected: 1", false},
        {"a\"b", false},
        {"(comment)", false},
        {"a/b", false},
        {"a@b", false},
        {"a,b", false},
        {"a;b", false},
        {"a=b", false},
        {"{x}", false},
        {"[x]", false},
        {"a?b", false},
        {"a\\b", false},
        {"<x>", false},
        {"caf\xc3\xa9", false},
        {"x\x7f", false},
        {std::string("x\0", 2), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_header_name(c.name), c.valid) << testing::PrintToString(c.name);
}

TEST(HeaderValue, VisibleTextSpaceTabAndObsText) {
    // The cases sit on the edges of the refused ranges: 0x1f and 0x7f fail, while 0x80 and 0xff
    // pass. The accented text that a name may not hold is accepted here.
    const struct {
        std::string value;
        bool valid;
    } cases[] = {
        {"", true},
        {"Bearer abc.def", true},
        {"a\tb", true},
        {" padded ", true},
        {"\ttab-led", true},
        {"\"quoted\", (comment); q=0.5", true},
        {"caf\xc3\xa9", true},
        {"\x80\xff", true},
        {"~!@#$%^&*()_+{}|:<>?", true},
        {"a\rb", false},
        {"a\nb", false},
        {"a\r\nInjected: 1", false},
        {"trailing\n", false},
        {std::string("a\0b", 3), false},
        {"\x01", false},
        {"\x1f", false},
        {"\x0b", false},
        {"a\x7f", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_header_value(c.value), c.valid) << testing::PrintToString(c.value);
}

}  // namespace
}  // namespace kelm::core

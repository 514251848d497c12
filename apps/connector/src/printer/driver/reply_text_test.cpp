/*
 * Runs sample replies through the trimming and compares what is left.
 */
#include "printer/driver/reply_text.hpp"

#include <gtest/gtest.h>

namespace kelm::printer::driver {
namespace {

TEST(TrimReplyText, StripsOnlyTheFramingAtBothEnds) {
    struct Case {
        std::string_view in, out;
    };
    // Literals are split after \x02 because a hex escape takes in every hex digit that follows it,
    // so a 1 or 2 written next would become part of the escape.
    const Case cases[] = {
        {"\x02"
         "1,0,0\x03\r\n",
         "1,0,0"},
        {"\t1,0  \r", "\t1,0"},
        {"\x02\x03\r\n  ", ""},
        {"", ""},
        {"1\x02"
         "2",
         "1\x02"
         "2"},
        {"\f1\f", "\f1\f"},
        {"\xC3\xA9 \n", "\xC3\xA9"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_reply_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kelm::printer::driver

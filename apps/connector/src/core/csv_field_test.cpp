/*
 * Runs one table of inputs through csv_field in both number modes and compares the exact cell
 * text. The rows cover the formula guard, the decimal numbers that pass it by default, and the
 * quoting applied after the guard.
 */
#include "core/csv_field.hpp"

#include <gtest/gtest.h>

namespace kelm::core {
namespace {

TEST(CsvFieldTest, FormulaGuardNumbersAndQuoting) {
    struct Case {
        std::string in;
        std::string out;
        std::string guarded;  // with numbers guarded too
    };
    // The apostrophe goes in before quoting is decided, so a carriage return followed by 1 ends up
    // with the apostrophe inside the double quotes. A number must span the whole text to be
    // exempt: "-1e", "-5x" and "-infin" only begin like one and are guarded.
    const Case cases[] = {
        {"-12", "-12", "'-12"},
        {"-12.5", "-12.5", "'-12.5"},
        {"+1e3", "+1e3", "'+1e3"},
        {"=SUM(A1)", "'=SUM(A1)", "'=SUM(A1)"},
        {"-x", "'-x", "'-x"},
        {"-", "'-", "'-"},
        {"-1e", "'-1e", "'-1e"},
        {"-.", "'-.", "'-."},
        {"@cmd", "'@cmd", "'@cmd"},
        {"\t1", "'\t1", "'\t1"},
        {"\r1", "\"'\r1\"", "\"'\r1\""},
        {"a,b", "\"a,b\"", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\"", "\"say \"\"hi\"\"\""},
        {"=a,b", "\"'=a,b\"", "\"'=a,b\""},
        {"line\nbreak", "\"line\nbreak\"", "\"line\nbreak\""},
        {"12", "12", "12"},
        {"a=b", "a=b", "a=b"},
        {"", "", ""},
        {"-5x", "'-5x", "'-5x"},
        {"=1+1", "'=1+1", "'=1+1"},
        {"-inf", "-inf", "'-inf"},
        {"+Infinity", "+Infinity", "'+Infinity"},
        {"-NaN", "-NaN", "'-NaN"},
        {"-infin", "'-infin", "'-infin"},
        {"-nan1", "'-nan1", "'-nan1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(csv_field(c.in), c.out) << c.in;
        EXPECT_EQ(csv_field(c.in, CsvNumbers::guarded), c.guarded) << c.in;
    }
}

}  // namespace
}  // namespace kelm::core

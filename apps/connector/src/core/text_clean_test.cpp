/*
 * Compares both clean-up functions with fixed results, covering control characters, blank input,
 * trimming and the two length limits. The label cases run from a table, the note cases as single
 * checks.
 */
#include "core/text_clean.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kelm::core {
namespace {

TEST(CleanLine, Cases) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"two\twords\n", "twowords"},
        {"\t\n", "unknown"},
        {"", "unknown"},
        {std::string(100, 'a'), std::string(64, 'a')},
        {"Привет café", "Привет café"},
        {"a\xC2\x85"
         "b",
         "ab"},
        {"  padded  ", "padded"},
        // The cut counts characters, not bytes.
        {std::string(70, 'x').replace(0, 0, "\xD0\x96"), "\xD0\x96" + std::string(63, 'x')},
    };
    // The input is printed on a mismatch, since all cases share this one check.
    for (const auto& [in, out] : cases) EXPECT_EQ(clean_line(in), out) << in;
}

TEST(CleanNote, Cases) {
    EXPECT_EQ(clean_note(std::string("line one\nline two")), "line one line two");
    EXPECT_EQ(clean_note(std::string("   ")), std::nullopt);
    EXPECT_EQ(clean_note(std::nullopt), std::nullopt);
    EXPECT_EQ(clean_note(std::string(600, 'n')), std::string(500, 'n'));
    // Trimming comes before the cut, so a cut note can end in a space.
    const std::string spaced = " " + std::string(499, 'a') + " tail";
    // The leading space goes first; then 499 letters and one space fill the 500 places, and "tail"
    // is lost.
    EXPECT_EQ(clean_note(spaced), std::string(499, 'a') + " ");
    EXPECT_EQ(clean_note(std::string("\x01\x02")), std::nullopt);
}

}  // namespace
}  // namespace kelm::core

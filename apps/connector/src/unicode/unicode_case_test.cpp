#include "unicode/unicode_case.hpp"

#include <gtest/gtest.h>

namespace kelm::unicode {
namespace {

TEST(UnicodeLower, MapsEveryScriptByItsFullLowerCase) {
    const struct {
        const char* text;
        const char* lower;
    } cases[] = {
        {"INV-1", "inv-1"},
        {"\xC3\x9C" "BER \xD0\x9F", "\xC3\xBC" "ber \xD0\xBF"},                  // ÜBER П
        {"\xC8\x98TEFAN", "\xC8\x99tefan"},                                        // Ștefan (Latin Extended-B)
        {"\xE1\xBA\xA4", "\xE1\xBA\xA5"},                                          // Ấ (Vietnamese)
        {"\xEF\xBC\xA9\xEF\xBC\xAE\xEF\xBC\xB6", "\xEF\xBD\x89\xEF\xBD\x8E\xEF\xBD\x96"},  // fullwidth INV
        {"\xCE\x86", "\xCE\xAC"},                                                  // Ά with tonos
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ: a final sigma
        {"\xE1\xBA\x9E", "\xC3\x9F"},                                              // capital sharp s
        {"caf\xE9", "caf\xEF\xBF\xBD"},                                            // not UTF-8
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.text), c.lower) << c.text;
}

}  // namespace
}  // namespace kelm::unicode

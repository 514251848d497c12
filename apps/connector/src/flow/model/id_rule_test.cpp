/*
 * Runs tables of names through the two rules, with the length limit tried on both sides, at 64 and
 * 65 bytes.
 */
#include "flow/model/id_rule.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kelm::pipeline::model {
namespace {

// "1a", "-a" and ".a" fail only for their first character, as "a.b-c_1" shows the same kinds of
// character accepted further on.
TEST(IsValidId, AcceptsAndRefusesByTheIdRule) {
    struct Case {
        std::string name;
        bool valid;
    };
    const Case cases[] = {
        {"a", true},
        {"_x", true},
        {"a.b-c_1", true},
        {"Z9", true},
        {std::string(64, 'a'), true},
        {std::string(65, 'a'), false},
        {"", false},
        {"1a", false},
        {"-a", false},
        {".a", false},
        {"a b", false},
        {"a\xC3\xA9", false},  // a non-ASCII letter
        {"a/b", false},
        {"a$", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_id(c.name), c.valid) << c.name;
}

// "1a" and ".a", refused by is_valid_id, pass here; the length limit and the refusal of spaces and
// non-ASCII bytes stay the same.
TEST(IsPlainName, AnyPositionTakesTheSameCharacters) {
    struct Case {
        std::string name;
        bool plain;
    };
    const Case cases[] = {
        {"a", true},
        {"1a", true},
        {".a", true},
        {"-_.", true},
        {std::string(64, '9'), true},
        {std::string(65, '9'), false},
        {"", false},
        {"a b", false},
        {"a:b", false},
        {"a*", false},
        {"a\xC3\xA9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_plain_name(c.name), c.plain) << c.name;
}

}  // namespace
}  // namespace kelm::pipeline::model

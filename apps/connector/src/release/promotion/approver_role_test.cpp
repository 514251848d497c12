/*
 * Runs a table of configured words through parse_approver_role and checks the role that each one
 * yields.
 */
#include "release/promotion/approver_role.hpp"

#include <gtest/gtest.h>

namespace kelm::release::promotion {
namespace {

TEST(ParseApproverRole, OnlyEditorLowersTheBar) {
    struct Case {
        const char* text;
        iam::Role role;
    };
    // Case and outer white space are forgiven, but "edit or" is not, since trimming leaves inner
    // spaces alone. Empty text, and roles such as "viewer", fall to Admin.
    const Case cases[] = {{"editor", iam::Role::Editor}, {" Editor\t", iam::Role::Editor},
                          {"EDITOR", iam::Role::Editor}, {"admin", iam::Role::Admin},
                          {"viewer", iam::Role::Admin},  {"operator", iam::Role::Admin},
                          {"", iam::Role::Admin},        {"edit or", iam::Role::Admin}};
    for (const auto& c : cases) EXPECT_EQ(parse_approver_role(c.text), c.role) << c.text;
}

}  // namespace
}  // namespace kelm::release::promotion

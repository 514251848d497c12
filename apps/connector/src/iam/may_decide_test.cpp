/*
 * Runs may_decide over a table of callers and compares each answer with the expected one. The
 * cases cover both ways to a yes, by role and by designation, and the callers whom a listed name
 * does not help: a viewer, the configured token and a caller with a blank name.
 */
#include "iam/may_decide.hpp"

#include <gtest/gtest.h>

namespace kelm::iam {
namespace {

// Sets just the fields that may_decide reads; the others keep their defaults.
Identity caller(Identity::Kind kind, std::string name, Role role, std::optional<std::string> email = std::nullopt) {
    Identity id;
    id.kind = kind;
    id.name = std::move(name);
    id.role = role;
    id.email = std::move(email);
    return id;
}

TEST(MayDecide, RoleOrDesignatedUser) {
    using K = Identity::Kind;
    // Shared by several cases: the padding and mixed case of the first entry must not prevent a
    // match, and the blank last entry must be passed over.
    const std::vector<std::string> designated = {"  Line-Lead ", "fin@example.com", " "};
    struct Case {
        const char* what;
        Identity who;
        Role required;
        std::vector<std::string> users;
        bool may;
    };
    const Case cases[] = {
        {"operator at the least role", caller(K::User, "op", Role::Operator), Role::Operator, {}, true},
        {"admin above any role", caller(K::Token, "ci", Role::Admin), Role::Admin, {}, true},
        {"operator below, nobody designated", caller(K::User, "op", Role::Operator), Role::Editor, {}, false},
        {"designated by name, any case, trimmed", caller(K::User, "line-lead", Role::Operator), Role::Admin, designated,
         true},
        {"designated named token", caller(K::Token, "LINE-LEAD", Role::Operator), Role::Admin, designated, true},
        {"designated by e-mail", caller(K::User, "someone", Role::Operator, "FIN@example.com"), Role::Admin, designated,
         true},
        {"not designated", caller(K::User, "other", Role::Operator, "other@example.com"), Role::Admin, designated,
         false},
        {"a viewer, even designated", caller(K::User, "Line-Lead", Role::Viewer), Role::Operator, designated, false},
        // The configured token is shared: its name is nobody's.
        {"the configured token by its name",
         caller(K::Legacy, "api-token", Role::Operator),
         Role::Admin,
         {"api-token"},
         false},
        {"a blank entry matches no blank name", caller(K::User, "", Role::Operator), Role::Admin, {" "}, false},
    };
    // The label is printed on a mismatch, since all cases fail at the same source line.
    for (const auto& c : cases) EXPECT_EQ(may_decide(c.who, c.required, c.users), c.may) << c.what;
}

}  // namespace
}  // namespace kelm::iam

/*
 * Pins down the three faces of a role: its numeric rank, the lenient reading of typed text, and
 * the exact word used in JSON. The tables cover all four roles, so adding or reordering one means
 * updating the ranks, the words and the expected error text here.
 */
#include "iam/role.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/record.hpp"

namespace kelm::iam {
namespace {

// The numbers matter beyond order, since as_str() uses them to index the word table.
TEST(Role, RanksRiseFromViewerToAdmin) {
    EXPECT_EQ(static_cast<int>(Role::Viewer), 0);
    EXPECT_EQ(static_cast<int>(Role::Operator), 1);
    EXPECT_EQ(static_cast<int>(Role::Editor), 2);
    EXPECT_EQ(static_cast<int>(Role::Admin), 3);
    const Role editor = Role::Editor;
    // Both sides convert to the plain enum, so the comparison is one of ranks.
    EXPECT_TRUE(Role(Role::Viewer) < editor);
    EXPECT_TRUE(editor < Role(Role::Admin));
    EXPECT_TRUE(editor >= Role(Role::Operator));
    // A default-constructed role gets the lowest rights.
    EXPECT_EQ(Role().value, Role::Viewer);
}

TEST(Role, ParseTrimsAndFoldsAsciiCase) {
    struct Case {
        std::string text;
        std::optional<Role::Value> expected;
    };
    // The byte escapes around "viewer" are a no-break space and an ideographic space. White space
    // inside a word is not removed, so "ad min" fails, and so do longer words such as "admins",
    // because the whole text must match.
    const Case cases[] = {
        {"viewer", Role::Viewer},
        {"operator", Role::Operator},
        {"editor", Role::Editor},
        {"admin", Role::Admin},
        {" Admin ", Role::Admin},
        {"\tOPERATOR\r\n", Role::Operator},
        {"eDiToR", Role::Editor},
        // Unicode white space around the word is trimmed too.
        {"\xc2\xa0viewer\xe3\x80\x80", Role::Viewer},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"admins", std::nullopt},
        {"ad min", std::nullopt},
        {"root", std::nullopt},
        {"owner", std::nullopt},
        // Only ASCII letters fold: a dotless i is not an i.
        {"adm\xc4\xb1n", std::nullopt},
        {"viewer.", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = Role::parse(c.text);
        // This has to be an ASSERT: going on after a mismatch could dereference an empty expected
        // value below.
        ASSERT_EQ(r.has_value(), c.expected.has_value()) << '"' << c.text << '"';
        if (r) {
            EXPECT_EQ(r->value, *c.expected) << c.text;
        }
    }
}

// Takes each role through as_str(), JSON writing and JSON reading, and expects the same role back.
TEST(Role, JsonWordIsWrittenByAsStrAndReadExactly) {
    struct Case {
        Role::Value role;
        std::string_view word;
    };
    const Case cases[] = {
        {Role::Viewer, "viewer"}, {Role::Operator, "operator"}, {Role::Editor, "editor"}, {Role::Admin, "admin"}};
    for (const auto& c : cases) {
        EXPECT_EQ(Role(c.role).as_str(), c.word);
        EXPECT_EQ(core::write_json_text(Role(c.role)), "\"" + std::string(c.word) + "\"");
        auto back = core::read_json_value<Role>(nlohmann::json(c.word));
        ASSERT_TRUE(back.has_value()) << back.error().message;
        EXPECT_EQ(back->value, c.role);
    }
    // Role::parse would accept the first two, but JSON reading neither trims nor folds case. The
    // error quotes the word as received and lists the accepted ones in table order.
    for (std::string_view w : {"Admin", " admin", "superuser"}) {
        auto r = core::read_json_value<Role>(nlohmann::json(w));
        ASSERT_FALSE(r.has_value()) << w;
        EXPECT_EQ(r.error().message,
                  "unknown variant `" + std::string(w) + "`, expected one of `viewer`, `operator`, `editor`, `admin`");
    }
}

}  // namespace
}  // namespace kelm::iam

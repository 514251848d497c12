/*
 * Runs check_join_node over tables of settings, one for accepted specs with their prepared values
 * and one for refused specs with the exact message. The specs are filled by position: after the
 * first text come merge, pick, into and timeout_ms, so a change to the field order of JoinNodeSpec
 * affects every row.
 */
#include "nodes/join/join_node_check.hpp"

#include <gtest/gtest.h>

#include "core/record.hpp"

namespace kelm::pipeline::nodes::join {
namespace {

// "a.a.a…" of `segments` segments.
std::string dotted(std::size_t segments) {
    // Starts with one segment, so the loop adds the other segments - 1: 3 gives "a.a.a".
    std::string out = "a";
    for (std::size_t i = 1; i < segments; ++i) out += ".a";
    return out;
}

TEST(CheckJoinNode, KeepsWhatTheEngineApplies) {
    using Segments = std::vector<std::string>;
    struct Case {
        JoinNodeSpec spec;
        PreparedJoinSettings settings;
    };
    // Written out rather than taken from the constant, so that a changed default shows up here.
    const std::chrono::milliseconds standard{10000};
    // Both ends of the time-out range, 1 and 600000, are accepted, and so is an `into` of exactly
    // 126 segments. A blank merge means array, just as an absent one does.
    const Case cases[] = {
        {{"j"}, {{}, {}, standard, JoinMerge::array}},
        {{"j", " object "}, {{}, {}, standard, JoinMerge::object}},
        {{"j", "array"}, {{}, {}, standard, JoinMerge::array}},
        {{"j", "  "}, {{}, {}, standard, JoinMerge::array}},
        {{"j", std::nullopt, std::nullopt, std::nullopt, 1}, {{}, {}, std::chrono::milliseconds(1), JoinMerge::array}},
        {{"j", std::nullopt, std::nullopt, std::nullopt, 600000},
         {{}, {}, std::chrono::milliseconds(600000), JoinMerge::array}},
        {{"j", std::nullopt, "metadata.total", " metadata.results "},
         {Segments{"metadata", "total"}, Segments{"metadata", "results"}, standard, JoinMerge::array}},
        {{"j", std::nullopt, "metadata.http_response"},
         {Segments{"metadata", "http_response"}, {}, standard, JoinMerge::array}},
        {{"j", ""}, {{}, {}, standard, JoinMerge::array}},
        {{"j", std::nullopt, std::nullopt, dotted(126)}, {{}, Segments(126, "a"), standard, JoinMerge::array}},
        // Only the whole text is trimmed; a blank one is no path at all.
        {{"j", std::nullopt, "   ", "a. b"}, {{}, Segments{"a", " b"}, standard, JoinMerge::array}},
    };
    for (const auto& c : cases) {
        auto r = check_join_node(c.spec);
        // The streamed text is evaluated only when the assertion fails, so error() is not called
        // on a good result.
        ASSERT_TRUE(r) << core::write_json_text(c.spec) << ": " << r.error().message;
        EXPECT_EQ(*r, c.settings) << core::write_json_text(c.spec);
    }
}

// The checks run in the order merge, timeout_ms, pick, into: the first
// failure hides the later ones.
TEST(CheckJoinNode, RefusesWithTheFirstFailingRule) {
    struct Case {
        JoinNodeSpec spec;
        std::string_view message;
    };
    // Several rows break more than one rule to prove the order: " list " comes with a bad pick and
    // a time-out of 0, yet only merge is reported, trimmed. Likewise 600001 hides the bad pick
    // beside it. 127 segments is the first length refused, and 900000 gets the same answer.
    const Case cases[] = {
        {{"j", "Object"}, "`merge` must be `array` or `object`, got 'Object'"},
        {{"j", " list ", "a..b", std::nullopt, 0}, "`merge` must be `array` or `object`, got 'list'"},
        {{"j", "Array"}, "`merge` must be `array` or `object`, got 'Array'"},
        {{"j", std::nullopt, std::nullopt, std::nullopt, 0}, "`timeout_ms` must be 1..=600000, got 0"},
        {{"j", std::nullopt, "a..b", std::nullopt, 600001}, "`timeout_ms` must be 1..=600000, got 600001"},
        {{"j", std::nullopt, "metadata..x"}, "`pick` 'metadata..x' is not a dot path (empty segment)"},
        {{"j", std::nullopt, " a..b ", ".x"}, "`pick` 'a..b' is not a dot path (empty segment)"},
        {{"j", std::nullopt, "a.", std::nullopt}, "`pick` 'a.' is not a dot path (empty segment)"},
        {{"j", std::nullopt, "a", ".x"}, "`into` '.x' is not a dot path (empty segment)"},
        {{"j", std::nullopt, std::nullopt, dotted(127)}, "`into` has more than 126 segments"},
        {{"j", std::nullopt, std::nullopt, dotted(900000)}, "`into` has more than 126 segments"},
    };
    for (const auto& c : cases) {
        auto r = check_join_node(c.spec);
        ASSERT_FALSE(r) << core::write_json_text(c.spec);
        // Compares the full text, so rewording a message in the check means changing its row here.
        EXPECT_EQ(r.error().message, c.message) << core::write_json_text(c.spec);
    }
}

}  // namespace
}  // namespace kelm::pipeline::nodes::join

// Reading where a replay goes and how long its caller waits.
#include "engine/dead_letters/replay_target.hpp"

#include <gtest/gtest.h>

namespace kelm::pipeline::dead_letters {
namespace {

using Kind = ReplayTarget::Kind;

// Runs parse_replay_target over pairs of `to` and `node`, with absent, blank and padded text for
// both.
TEST(ReplayTarget, ToAndNodeReadAsTheTargetOrTheRefusal) {
    struct Case {
        std::optional<std::string> to;
        std::optional<std::string> node;
        std::optional<ReplayTarget> target;  // none: refused with `error`
        std::string error;
    };
    // "Node" is refused because the words are matched with their case, and " flow " shows that the
    // refusal quotes the trimmed word. Beside an unknown word the named node makes no difference:
    // "map1" there yields the same text as no node.
    const Case cases[] = {
        {std::nullopt, std::nullopt, ReplayTarget{Kind::Source, std::nullopt}, ""},
        {"", "", ReplayTarget{Kind::Source, std::nullopt}, ""},
        {" \t", "  ", ReplayTarget{Kind::Source, std::nullopt}, ""},
        {std::nullopt, " map1 ", ReplayTarget{Kind::Node, "map1"}, ""},
        {"", "map1", ReplayTarget{Kind::Node, "map1"}, ""},
        {"node", std::nullopt, ReplayTarget{Kind::Node, std::nullopt}, ""},
        {" node ", "map1", ReplayTarget{Kind::Node, "map1"}, ""},
        {"node", " ", ReplayTarget{Kind::Node, std::nullopt}, ""},
        {"source", std::nullopt, ReplayTarget{Kind::Source, std::nullopt}, ""},
        {" source", "  ", ReplayTarget{Kind::Source, std::nullopt}, ""},
        {"source", "map1", std::nullopt, "`node` only goes with `to: \"node\"`"},
        {"flow", std::nullopt, std::nullopt, "unknown replay target 'flow' (source or node)"},
        {" flow ", "map1", std::nullopt, "unknown replay target 'flow' (source or node)"},
        {"Node", std::nullopt, std::nullopt, "unknown replay target 'Node' (source or node)"},
    };
    for (const auto& c : cases) {
        // An absent field prints a placeholder, which keeps it apart from a blank one in a
        // failure's trace.
        SCOPED_TRACE(c.to.value_or("<none>") + " / " + c.node.value_or("<none>"));
        const auto read = parse_replay_target(c.to, c.node);
        if (c.target) {
            // Stops here on a refusal, as reading *read without a value is undefined.
            ASSERT_TRUE(read) << read.error().message();
            EXPECT_EQ(*read, *c.target);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().kind, store::DeadLetterError::Kind::Invalid);
            EXPECT_EQ(read.error().message(), c.error);
        }
    }
}

TEST(ReplayTarget, TheWaitIsCappedAtTwoMinutesAndFallsBackWhenAbsent) {
    using std::chrono::milliseconds;
    EXPECT_EQ(replay_wait(std::nullopt, kSingleReplayWait), milliseconds(30000));
    EXPECT_EQ(replay_wait(std::nullopt, kBulkReplayWait), milliseconds(10000));
    // Zero is a wait the request did name, so the fallback must not replace it.
    EXPECT_EQ(replay_wait(0, kSingleReplayWait), milliseconds(0));
    EXPECT_EQ(replay_wait(120000, kSingleReplayWait), milliseconds(120000));
    // One past the cap comes down to it, while 120000 itself passes unchanged.
    EXPECT_EQ(replay_wait(120001, kSingleReplayWait), milliseconds(120000));
    EXPECT_EQ(replay_wait(UINT64_MAX, kBulkReplayWait), milliseconds(120000));
}

}  // namespace
}  // namespace kelm::pipeline::dead_letters

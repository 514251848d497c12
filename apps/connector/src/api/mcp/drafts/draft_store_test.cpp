// The draft store: created from the normalised live flow before the edit's
// checks, all-or-nothing edits, the idle sweep and the limit of 32 on an
// injected clock, and edits of one key applied one after the other.
#include "api/mcp/drafts/draft_store.hpp"

#include <thread>

#include <functional>

#include <gtest/gtest.h>

namespace kelm::api::mcp::drafts {
namespace {

using nlohmann::json;
using pipeline::model::FlowDoc;
using std::chrono::seconds;

struct FakeClock {
    std::chrono::steady_clock::time_point now{};
    SessionDraftStore::Clock fn() {
        return [this] { return now; };
    }
};

FlowDoc live_doc() {
    auto doc =
        FlowDoc::from_json_value(json{{"nodes", {{{"id", "in"}, {"type", "source"}}}}, {"edges", json::array()}});
    return std::move(*doc);
}

DraftEdit add_node(std::string id) {
    return [id](FlowDoc& doc) -> std::expected<json, std::string> {
        pipeline::model::FlowNode node;
        node.id = id;
        node.type = "transform";
        doc.nodes.push_back(node);
        return json{{"added", id}};
    };
}

DraftEdit failing(std::string message) {
    return [message](FlowDoc& doc) -> std::expected<json, std::string> {
        doc.nodes.clear();  // a half-done edit that must not stick
        return std::unexpected(message);
    };
}

TEST(DraftStore, AFailedFirstEditStillLeavesTheNormalisedLiveFlow) {
    SessionDraftStore store;
    EXPECT_FALSE(store.get("k"));
    auto failed = store.edit("k", live_doc(), 7, failing("nope"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "nope");
    auto draft = store.get("k");
    ASSERT_TRUE(draft);
    EXPECT_EQ(draft->ops, 0u);
    EXPECT_EQ(draft->base_version, 7u);
    FlowDoc normalised = live_doc();
    normalised.normalize();
    EXPECT_EQ(draft->doc.to_json_text(), normalised.to_json_text());
}

TEST(DraftStore, SuccessfulEditsCountAndFailedOnesChangeNothing) {
    SessionDraftStore store;
    ASSERT_TRUE(store.edit("k", live_doc(), 1, add_node("a")));
    ASSERT_FALSE(store.edit("k", live_doc(), 1, failing("x")));
    ASSERT_TRUE(store.edit("k", live_doc(), 2, add_node("b")));
    auto done = store.edit("k", live_doc(), 3, add_node("c"));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->draft.ops, 3u);
    EXPECT_EQ(done->draft.base_version, 1u);  // never moves after creation
    EXPECT_EQ(done->draft.doc.nodes.size(), 4u);
    EXPECT_EQ(done->fields, json({{"added", "c"}}));
    EXPECT_TRUE(store.remove("k"));
    EXPECT_FALSE(store.remove("k"));
}

DraftEdit remove_node(std::string id) {
    return [id](FlowDoc& doc) -> std::expected<json, std::string> {
        std::erase_if(doc.nodes, [&](const auto& node) { return node.id == id; });
        return json{{"removed", id}};
    };
}

// A draft stays within what a deploy may carry: an edit past it is refused
// whole, and edits that keep within it (or shrink it) go on.
TEST(DraftStore, AnEditPastTheLargestFlowIsRefusedAndChangesNothing) {
    const std::string big(900'000, 'a');
    const struct {
        std::string name;
        DraftEdit edit;
        bool applied;
        std::size_t nodes_after;
    } steps[] = {
        {"a first large node", add_node(big + "1"), true, 2},      {"a second", add_node(big + "2"), true, 3},
        {"a third, past 2 MiB", add_node(big + "3"), false, 3},    {"a removal", remove_node(big + "1"), true, 2},
        {"the third again, within", add_node(big + "3"), true, 3},
    };
    SessionDraftStore store;
    std::uint64_t ops = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const auto done = store.edit("k", live_doc(), 1, step.edit);
        EXPECT_EQ(done.has_value(), step.applied);
        if (!done) EXPECT_TRUE(done.error().starts_with("the draft would grow to ")) << done.error();
        if (step.applied) ++ops;
        const auto draft = store.get("k");
        ASSERT_TRUE(draft);
        EXPECT_EQ(draft->doc.nodes.size(), step.nodes_after);
        EXPECT_EQ(draft->ops, ops);
    }
}

// A live flow larger than 2 MiB (seeded or imported offline) can still be
// edited as a draft: its own size is the draft's limit.
TEST(DraftStore, ADraftOfALiveFlowPastTheLimitMayBeEditedWithinItsSize) {
    FlowDoc live = live_doc();
    for (int i = 0; i < 3; ++i) {
        pipeline::model::FlowNode node;
        node.id = std::string(900'000, 'a') + std::to_string(i);
        node.type = "transform";
        live.nodes.push_back(node);
    }
    SessionDraftStore store;
    // Still past 2 MiB, but not past where it began.
    EXPECT_TRUE(store.edit("k", live, 1, remove_node("in")));
    EXPECT_TRUE(store.edit("k", live, 1, remove_node(std::string(900'000, 'a') + "0")));
    EXPECT_TRUE(store.edit("k", live, 1, add_node("small")));
    const auto past = store.edit("k", live, 1, add_node(std::string(1'000'000, 'b')));
    ASSERT_FALSE(past);
    EXPECT_TRUE(past.error().starts_with("the draft would grow to ")) << past.error();
    EXPECT_EQ(store.get("k")->doc.nodes.size(), 3u);
}

// A deploy of a copy removes the draft only when no edit came after the
// copy: one staged meanwhile (a discard and fresh edits too) stays.
TEST(DraftStore, ADeployedCopyRemovesOnlyTheDraftItWasTakenFrom) {
    const struct {
        const char* what;
        std::function<void(SessionDraftStore&)> meanwhile;
        bool removed;
    } cases[] = {
        {"nothing meanwhile", [](SessionDraftStore&) {}, true},
        {"an edit meanwhile", [](SessionDraftStore& s) { ASSERT_TRUE(s.edit("k", live_doc(), 1, add_node("b"))); },
         false},
        {"a failed edit meanwhile",
         [](SessionDraftStore& s) { ASSERT_FALSE(s.edit("k", live_doc(), 1, failing("x"))); }, true},
        {"discarded and made again to the same count",
         [](SessionDraftStore& s) {
             ASSERT_TRUE(s.remove("k"));
             ASSERT_TRUE(s.edit("k", live_doc(), 1, add_node("c")));
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SessionDraftStore store;
        ASSERT_TRUE(store.edit("k", live_doc(), 1, add_node("a")));
        const auto copy = store.get("k");
        ASSERT_TRUE(copy);
        c.meanwhile(store);
        EXPECT_EQ(store.remove_if_unchanged("k", copy->revision), c.removed);
        EXPECT_EQ(store.get("k").has_value(), !c.removed);
    }
}

TEST(DraftStore, IdleDraftsGoAtEightHoursAndTheOldestBeyondThirtyTwo) {
    FakeClock clock;
    SessionDraftStore store(clock.fn());
    ASSERT_TRUE(store.edit("old", live_doc(), 1, add_node("a")));
    clock.now += kDraftIdle - seconds(1);
    EXPECT_TRUE(store.get("old"));  // reading does not renew it
    clock.now += seconds(1);
    EXPECT_FALSE(store.get("other"));
    EXPECT_EQ(store.size(), 0u);

    for (int i = 0; i < 33; ++i) {
        clock.now += seconds(1);
        ASSERT_TRUE(store.edit("s" + std::to_string(i), live_doc(), 1, add_node("a")));
    }
    // The 33rd was created; the next sweep drops the one touched first.
    EXPECT_EQ(store.size(), 33u);
    EXPECT_FALSE(store.get("s0"));
    EXPECT_TRUE(store.get("s1"));
    EXPECT_EQ(store.size(), 32u);
}

// One caller's many sessions fill the store: their own oldest drafts give
// way, not the staged work of another caller, however old.
TEST(DraftStore, ACallerWithManySessionsEvictsItsOwnDraftsFirst) {
    for (const int sessions : {31, 32, 40}) {
        SCOPED_TRACE(sessions);
        FakeClock clock;
        SessionDraftStore store(clock.fn());
        ASSERT_TRUE(store.edit("user:3:ann:s1", live_doc(), 1, add_node("a")));
        for (int i = 0; i < sessions; ++i) {
            clock.now += seconds(1);
            ASSERT_TRUE(store.edit("user:3:bob:s" + std::to_string(i), live_doc(), 1, add_node("a")));
        }
        EXPECT_TRUE(store.get("user:3:ann:s1"));
        EXPECT_EQ(store.size(), std::min(sessions + 1, 32));
        // Bob's newest stay.
        EXPECT_TRUE(store.get("user:3:bob:s" + std::to_string(sessions - 1)));
        EXPECT_EQ(static_cast<bool>(store.get("user:3:bob:s0")), sessions < 32);
    }
    // A caller working in two sessions is no crowd: the oldest draft of all
    // still goes, however many callers hold one each.
    FakeClock clock;
    SessionDraftStore store(clock.fn());
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(store.edit(fmt::format("user:1:{}:s", i), live_doc(), 1, add_node("a")));
    clock.now += std::chrono::hours(7);
    ASSERT_TRUE(store.edit("user:3:ann:s1", live_doc(), 1, add_node("a")));
    ASSERT_TRUE(store.edit("user:3:ann:s2", live_doc(), 1, add_node("a")));
    ASSERT_TRUE(store.edit("user:3:cat:s1", live_doc(), 1, add_node("a")));
    EXPECT_TRUE(store.get("user:3:ann:s1"));
    EXPECT_TRUE(store.get("user:3:ann:s2"));
    EXPECT_EQ(store.size(), 32u);
}

TEST(DraftStore, ConcurrentEditsOfOneKeyApplyOneAfterTheOther) {
    SessionDraftStore store;
    constexpr int kThreads = 4;
    constexpr int kEdits = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEdits; ++i)
                ASSERT_TRUE(store.edit("k", live_doc(), 1, add_node(std::to_string(t) + "-" + std::to_string(i))));
        });
    for (auto& th : threads) th.join();
    auto draft = store.get("k");
    ASSERT_TRUE(draft);
    EXPECT_EQ(draft->ops, static_cast<std::uint32_t>(kThreads * kEdits));
    EXPECT_EQ(draft->doc.nodes.size(), 1u + kThreads * kEdits);
}

}  // namespace
}  // namespace kelm::api::mcp::drafts

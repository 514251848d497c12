/*
 * Checks the counts kept by DebugWatch and how DebugSubscriber adds and gives back its watch. The
 * registry tests call add and remove directly, then compare counters and is_watched answers; the
 * subscriber tests share one registry through a shared_ptr and read the counts after replacing,
 * destroying or moving subscribers. Both groups compare through expect_counts.
 */
#include "flow/debug/debug_watch.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kelm::pipeline::debug {
namespace {

// Expected state of a registry; nodes lists only the ids to check, with 0 for an id that must have
// no entry.
struct Counts {
    std::uint64_t watchers = 0;
    std::uint64_t watch_all = 0;
    std::vector<std::pair<std::string, std::uint64_t>> nodes;
};

void expect_counts(const DebugWatch& w, const Counts& c, const std::string& label) {
    EXPECT_EQ(w.watchers(), c.watchers) << label;
    EXPECT_EQ(w.watch_all(), c.watch_all) << label;
    for (const auto& [id, n] : c.nodes) EXPECT_EQ(w.node_watches(id), n) << label << " node " << id;
}

// An empty node set still counts as one watch, so it expects watchers 1 with no node entry, while
// a selection of none leaves both counters at 0.
TEST(DebugWatchTest, AddAndRemoveCountExactlyWhatTheSelectionNames) {
    const struct {
        std::string label;
        WatchSelection selection;
        Counts added;
    } cases[] = {
        {"none", WatchSelection{}, {0, 0, {{"a", 0}}}},
        {"all", WatchSelection::all(), {1, 1, {{"a", 0}}}},
        {"set", WatchSelection::of({"a", "b"}), {1, 0, {{"a", 1}, {"b", 1}, {"c", 0}}}},
        {"empty set", WatchSelection::of({}), {1, 0, {{"a", 0}}}},
    };
    for (const auto& c : cases) {
        DebugWatch w;
        w.add(c.selection);
        expect_counts(w, c.added, c.label + " added");
        w.remove(c.selection);
        expect_counts(w, {0, 0, {{"a", 0}, {"b", 0}}}, c.label + " removed");
    }
}

TEST(DebugWatchTest, NodeIsWatchedOnlyWithAWatchThatCoversIt) {
    const struct {
        std::string label;
        std::vector<WatchSelection> watches;
        std::vector<std::pair<std::string, bool>> expected;
    } cases[] = {
        {"nobody", {}, {{"a", false}}},
        {"all", {WatchSelection::all()}, {{"a", true}, {"anything", true}}},
        {"named", {WatchSelection::of({"a"})}, {{"a", true}, {"b", false}, {"", false}}},
        {"empty set watches nothing", {WatchSelection::of({})}, {{"a", false}}},
        {"two lists", {WatchSelection::of({"a"}), WatchSelection::of({"b"})}, {{"a", true}, {"b", true}, {"c", false}}},
    };
    for (const auto& c : cases) {
        DebugWatch w;
        for (const auto& s : c.watches) w.add(s);
        // has_watchers follows the number of watches, not what they cover: the empty set makes it
        // true although is_watched("a") stays false.
        EXPECT_EQ(w.has_watchers(), !c.watches.empty()) << c.label;
        for (const auto& [id, watched] : c.expected) EXPECT_EQ(w.is_watched(id), watched) << c.label << " " << id;
    }
}

TEST(DebugWatchTest, RemovingTheAllNodesWatchLeavesOnlyTheNamedNodeWatched) {
    DebugWatch w;
    w.add(WatchSelection::all());
    w.add(WatchSelection::of({"press"}));
    EXPECT_TRUE(w.is_watched("oven"));
    // A fresh all() works here because remove goes by the value of the selection, not by which
    // object was added.
    w.remove(WatchSelection::all());
    EXPECT_TRUE(w.is_watched("press"));
    EXPECT_FALSE(w.is_watched("oven"));
    expect_counts(w, {1, 0, {{"press", 1}}}, "after");
}

// Four clients each do 2000 balanced add and remove pairs, two on all nodes and two on a and b, so
// every count must end at 0 however the threads interleave. The reader keeps calling is_watched
// meanwhile, so shared and exclusive locking of the node map can overlap.
TEST(DebugWatchTest, ConcurrentWatchesAndReadersLeaveNoCountBehind) {
    DebugWatch w;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) (void)w.is_watched("a");
    });
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&w, t] {
            const auto s = t % 2 == 0 ? WatchSelection::all() : WatchSelection::of({"a", "b"});
            for (int i = 0; i < 2000; ++i) {
                w.add(s);
                w.remove(s);
            }
        });
    }
    for (auto& c : clients) c.join();
    stop = true;
    reader.join();
    expect_counts(w, {0, 0, {{"a", 0}, {"b", 0}}}, "after");
    EXPECT_FALSE(w.is_watched("a"));
}

TEST(DebugSubscriberTest, ReplacingTheWatchReleasesTheOldSelectionFirst) {
    auto w = std::make_shared<DebugWatch>();
    DebugSubscriber sub(w);
    EXPECT_EQ(sub.selection(), WatchSelection{});

    sub.watch(WatchSelection::of({"a", "b"}));
    sub.watch(WatchSelection::of({"a", "b"}));
    expect_counts(*w, {1, 0, {{"a", 1}, {"b", 1}}}, "same set twice");

    // b is in both sets: its count goes 1, 0, 1, while the entry for a is erased.
    sub.watch(WatchSelection::of({"b", "c"}));
    expect_counts(*w, {1, 0, {{"a", 0}, {"b", 1}, {"c", 1}}}, "other set");
    EXPECT_FALSE(w->is_watched("a"));

    sub.watch(WatchSelection::all());
    expect_counts(*w, {1, 1, {{"b", 0}, {"c", 0}}}, "all nodes");
    sub.watch(WatchSelection{});
    expect_counts(*w, {0, 0, {}}, "none");
    EXPECT_FALSE(w->has_watchers());
}

TEST(DebugSubscriberTest, TwoWatchesOnOneNodeCountTwoAndLeavingReleasesOne) {
    auto w = std::make_shared<DebugWatch>();
    auto first = std::make_unique<DebugSubscriber>(w);
    DebugSubscriber second(w);
    first->watch(WatchSelection::of({"press"}));
    second.watch(WatchSelection::of({"press"}));
    expect_counts(*w, {2, 0, {{"press", 2}}}, "both");
    // Destroying the subscriber runs release, which takes press from 2 to 1.
    first.reset();
    expect_counts(*w, {1, 0, {{"press", 1}}}, "one left");
}

TEST(DebugSubscriberTest, MovingKeepsOneWatch) {
    auto w = std::make_shared<DebugWatch>();
    DebugSubscriber a(w);
    a.watch(WatchSelection::all());
    DebugSubscriber b(std::move(a));
    expect_counts(*w, {1, 1, {}}, "moved");

    DebugSubscriber c(w);
    c.watch(WatchSelection::of({"x"}));
    // c gives up its watch on x before taking over the one from b, so x drops to 0 and the
    // all-nodes watch is neither added nor removed again.
    c = std::move(b);
    expect_counts(*w, {1, 1, {{"x", 0}}}, "assigned over");
    EXPECT_EQ(c.selection(), WatchSelection::all());
}

}  // namespace
}  // namespace kelm::pipeline::debug

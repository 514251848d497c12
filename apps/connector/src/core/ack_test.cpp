/*
 * Checks the acknowledgement from both ends: parts are added, settled or dropped, and the receiver
 * or a hook must see the combined verdict. A table covers how outcomes combine, and separate tests
 * cover error texts, hooks, output capture, waking across threads and a dropped receiver.
 */
#include "core/ack.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kelm::core {
namespace {

// What happens to one part of a record.
enum class Fate { done, failed, retry, dropped };

// Plays one fate on a part; after any of them the handle passed in is spent.
void apply(Ack& part, Fate fate) {
    switch (fate) {
        case Fate::done: part.settle(AckOutcome::Done); break;
        case Fate::failed: part.settle(AckOutcome::Failed); break;
        case Fate::retry: part.settle(AckOutcome::Retry); break;
        case Fate::dropped: {
            // The local takes over the part and is destroyed at the end of the block, so the
            // destructor settles it as Retry.
            Ack gone = std::move(part);
        } break;
    }
}

// For {done, dropped} the count goes 2, 1, 0 while the worst outcome goes from Done to Retry,
// which becomes the verdict.
TEST(AckTest, SettleMatrixWorstOutcomeWins) {
    const struct {
        std::vector<Fate> parts;  // first entry is the creation part
        AckOutcome expected;
    } cases[] = {
        {{Fate::done}, AckOutcome::Done},
        {{Fate::failed}, AckOutcome::Failed},
        {{Fate::retry}, AckOutcome::Retry},
        {{Fate::dropped}, AckOutcome::Retry},
        {{Fate::done, Fate::done, Fate::done}, AckOutcome::Done},
        {{Fate::done, Fate::failed}, AckOutcome::Failed},
        {{Fate::failed, Fate::done}, AckOutcome::Failed},
        {{Fate::failed, Fate::retry}, AckOutcome::Retry},
        {{Fate::retry, Fate::failed}, AckOutcome::Retry},
        {{Fate::done, Fate::retry, Fate::done}, AckOutcome::Retry},
        {{Fate::done, Fate::dropped}, AckOutcome::Retry},
        {{Fate::failed, Fate::failed, Fate::done}, AckOutcome::Failed},
    };
    for (const auto& c : cases) {
        auto [first, rx] = Ack::create();
        std::vector<Ack> parts;
        parts.push_back(std::move(first));
        // All parts are added before the first one settles; adding them later from parts[0] would
        // give spent handles.
        for (std::size_t i = 1; i < c.parts.size(); ++i) parts.push_back(parts[0].add_part());
        for (std::size_t i = 0; i < c.parts.size(); ++i) {
            // Checked before every settle, the last included, so a verdict given too early fails.
            // The pointer difference is the index of the case.
            EXPECT_FALSE(rx.try_get().has_value()) << "settled before the last part, case " << &c - cases;
            apply(parts[i], c.parts[i]);
        }
        auto verdict = rx.try_get();
        ASSERT_TRUE(verdict.has_value()) << "case " << &c - cases;
        EXPECT_EQ(verdict->outcome, c.expected) << "case " << &c - cases;
    }
}

TEST(AckTest, FirstErrorTextWinsAndHooksRunOnceWithFinalOutcome) {
    auto [a, rx] = Ack::create();
    Ack b = a.add_part();
    std::vector<AckOutcome> seen;
    a.on_settle([&](AckOutcome o) { seen.push_back(o); });
    a.set_error("sink refused");
    b.set_error("script error");
    a.settle(AckOutcome::Failed);
    // One part is still outstanding, so the hook must not have run yet.
    EXPECT_TRUE(seen.empty());
    b.settle(AckOutcome::Done);
    b.settle(AckOutcome::Retry);  // spent: no effect
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], AckOutcome::Failed);
    const auto verdict = rx.wait();
    EXPECT_EQ(verdict.outcome, AckOutcome::Failed);
    // Both parts reported a text; the one from a came first and is kept, although b settled last.
    EXPECT_EQ(verdict.error, "sink refused");
}

TEST(AckTest, CapturedOutputOnlyWhenAskedFor) {
    for (bool capture : {false, true}) {
        auto [a, rx] = Ack::create();
        a.set_capture(capture);
        EXPECT_EQ(a.wants_output(), capture);
        // Stored in both rounds, so the round without capture shows that the output is dropped.
        a.store_output(nlohmann::json{{"rpm", 3000}});
        a.settle(AckOutcome::Done);
        const auto verdict = rx.wait();
        EXPECT_EQ(verdict.output.has_value(), capture);
    }
}

TEST(AckTest, WaiterWakesWhenAnotherThreadSettles) {
    auto [a, rx] = Ack::create();
    // A wait that times out leaves the receiver usable, as the wait() below relies on.
    EXPECT_FALSE(rx.wait_for(std::chrono::milliseconds(1)).has_value());
    // The part moves into the closure, which must be mutable because settle() changes the handle.
    std::thread t([part = std::move(a)]() mutable { part.settle(AckOutcome::Done); });
    // Passes whether the thread settles before or after the wait begins.
    EXPECT_EQ(rx.wait().outcome, AckOutcome::Done);
    t.join();
}

TEST(AckTest, DroppingTheReceiverLeavesPartsWorking) {
    std::optional<AckOutcome> hooked;
    {
        auto [a, rx] = Ack::create();
        a.on_settle([&](AckOutcome o) { hooked = o; });
        { AckReceiver gone = std::move(rx); }
        // The hook has to run with no receiver left, since the part itself keeps the shared state
        // alive.
        a.settle(AckOutcome::Done);
    }
    EXPECT_EQ(hooked, AckOutcome::Done);
}

TEST(AckTest, HookAddedLateStillSeesEarlierPartsVerdict) {
    auto [a, rx] = Ack::create();
    Ack extra = a.add_part();
    a.settle(AckOutcome::Retry);
    std::optional<AckOutcome> hooked;
    extra.on_settle([&](AckOutcome o) { hooked = o; });
    EXPECT_FALSE(hooked.has_value());
    extra.settle(AckOutcome::Done);
    // The part carrying the hook settled as Done, yet the hook gets Retry, the worst outcome over
    // both parts.
    EXPECT_EQ(hooked, AckOutcome::Retry);
}

}  // namespace
}  // namespace kelm::core

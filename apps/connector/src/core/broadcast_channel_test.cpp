/*
 * Runs publishing, reading and waking in turn on the test's own thread, so each outcome is exact
 * without sleeps or synchronization. The receivers share one ring but each keeps its own position;
 * publishing trims the ring from the front, and a read compares the position with the oldest
 * sequence number to yield an item, Lagged, Closed or Empty. A test must therefore subscribe
 * before it publishes what it wants read. Wake-ups run inside publish, close or on_ready itself,
 * which is why the callbacks can change plain locals.
 */
#include "core/broadcast_channel.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelm::core {
namespace {

TEST(BroadcastChannelTest, ReceiverSeesOnlyLaterRecordsInOrder) {
    BroadcastChannel<int> ch(4);
    ch.publish(0);
    auto rx = ch.subscribe();
    EXPECT_EQ(rx.try_recv(), (Received<int>{Empty{}}));
    ch.publish(1);
    ch.publish(2);
    EXPECT_EQ(rx.try_recv(), (Received<int>{1}));
    EXPECT_EQ(rx.try_recv(), (Received<int>{2}));
    EXPECT_EQ(rx.try_recv(), (Received<int>{Empty{}}));
}

// A receiver reads only what comes after it, so with none alive the
// channel keeps nothing (a large record would otherwise stay for good).
TEST(BroadcastChannelTest, WithoutAReceiverNothingIsKept) {
    BroadcastChannel<std::shared_ptr<int>> ch(4);
    auto before = std::make_shared<int>(1);
    ch.publish(before);
    // The channel took its own copy of the pointer as the argument; a count of 1 shows that copy
    // died with the call instead of entering the ring.
    EXPECT_EQ(before.use_count(), 1);

    auto kept = std::make_shared<int>(2);
    {
        auto rx = ch.subscribe();
        // A copy shares the original's registration, so the ring still counts one receiver and
        // lets go of its items only when both are gone.
        auto copy = rx;
        ch.publish(kept);
        EXPECT_EQ(kept.use_count(), 2);
    }
    // The last receiver and its copy gone: what they left unread goes too.
    EXPECT_EQ(kept.use_count(), 1);
    auto after = std::make_shared<int>(3);
    ch.publish(after);
    EXPECT_EQ(after.use_count(), 1);

    // Dropping the unread item moved the sequence numbers past it, so this receiver starts level
    // with the ring and reads 4 first, not a Lagged.
    auto late = ch.subscribe();
    ch.publish(std::make_shared<int>(4));
    const auto got = late.try_recv();
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<int>>(got));
    EXPECT_EQ(*std::get<std::shared_ptr<int>>(got), 4);
    EXPECT_EQ(late.try_recv(), (Received<std::shared_ptr<int>>{Empty{}}));
}

TEST(BroadcastChannelTest, LaggingReceiverLearnsHowManyItMissedThenReadsOldestKept) {
    const struct {
        int published;
        std::uint64_t missed;  // 0: no lag
        int first_read;
    } cases[] = {
        {4, 0, 0},   // exactly the buffer: nothing lost
        {5, 1, 1},   // one past it
        {10, 6, 6},  // far behind
    };
    for (const auto& c : cases) {
        BroadcastChannel<int> ch(4);
        auto rx = ch.subscribe();
        // With 10 published into 4 slots the ring holds 6 to 9 and its oldest sequence number is
        // 6; the receiver still stands at 0, so it is told 6 missed and then reads 6.
        for (int i = 0; i < c.published; ++i) ch.publish(i);
        if (c.missed > 0) {
            EXPECT_EQ(rx.try_recv(), (Received<int>{Lagged{c.missed}})) << c.published;
        }
        EXPECT_EQ(rx.try_recv(), (Received<int>{c.first_read})) << c.published;
    }
}

TEST(BroadcastChannelTest, PastTheByteBudgetTheOldestLeaveAsPastTheCount) {
    // Weighed by length, 10 bytes at most; the count bound is 3 in the last case and out of reach elsewhere.
    const struct {
        const char* what;
        std::size_t capacity;
        std::vector<std::string> published;
        std::uint64_t missed;  // 0: no lag
        std::string first_read;
    } cases[] = {
        {"under the budget", 100, {"aaa", "bbb", "ccc"}, 0, "aaa"},
        {"over by one item", 100, {"aaa", "bbb", "ccc", "ddd"}, 1, "bbb"},
        {"one large item pushes out several", 100, {"aa", "bb", "cc", "ddddddddd"}, 3, "ddddddddd"},
        {"a single item larger than the budget is kept", 100, {std::string(25, 'x')}, 0, std::string(25, 'x')},
        {"a large item after small ones is kept alone", 100, {"aaa", std::string(25, 'x')}, 1, std::string(25, 'x')},
        {"what leaves by count gives its bytes back", 3, {"aaaa", "bbbb", "c", "d", "eeee"}, 2, "c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BroadcastChannel<std::string> ch(c.capacity, 10, [](const std::string& s) { return s.size(); });
        auto rx = ch.subscribe();
        for (const auto& item : c.published) ch.publish(item);
        if (c.missed > 0) {
            EXPECT_EQ(rx.try_recv(), (Received<std::string>{Lagged{c.missed}}));
        }
        EXPECT_EQ(rx.try_recv(), (Received<std::string>{c.first_read}));
        const auto kept = c.published.size() - c.missed;
        // Starts at 1 because the read above took the first kept item. The Empty that follows
        // shows the lag was reported once and nothing extra stayed.
        for (std::size_t i = 1; i < kept; ++i)
            EXPECT_EQ(rx.try_recv(), (Received<std::string>{c.published[c.missed + i]}));
        EXPECT_EQ(rx.try_recv(), (Received<std::string>{Empty{}}));
    }
}

TEST(BroadcastChannelTest, SlowReceiverDoesNotHoldOthersOrThePublisher) {
    BroadcastChannel<int> ch(2);
    auto slow = ch.subscribe();
    auto fast = ch.subscribe();
    for (int i = 0; i < 3; ++i) {
        ch.publish(i);
        // Reading moves only this receiver's position and removes nothing from the ring, so the
        // slow one still finds 1 and 2 there after 0 was pushed out.
        EXPECT_EQ(fast.try_recv(), (Received<int>{i}));
    }
    EXPECT_EQ(slow.try_recv(), (Received<int>{Lagged{1}}));
    EXPECT_EQ(slow.try_recv(), (Received<int>{1}));
}

TEST(BroadcastChannelTest, ClosedAfterTheBufferedRecords) {
    auto ch = std::make_unique<BroadcastChannel<int>>(4);
    auto rx = ch->subscribe();
    ch->publish(7);
    // Destroying the channel closes it, while the receiver's share of the ring keeps the unread 7
    // alive. A read looks for items before the closed flag, so 7 comes first.
    ch.reset();
    EXPECT_EQ(rx.try_recv(), (Received<int>{7}));
    // The wait ends at once because the ring is closed; the five seconds are only an upper limit.
    EXPECT_EQ(rx.recv_for(std::chrono::seconds(5)), (Received<int>{Closed{}}));
}

TEST(BroadcastChannelTest, AWakeUpComesOnceWhenAReadWouldNoLongerBeEmpty) {
    const struct {
        const char* what;
        void (*after_registering)(BroadcastChannel<int>&);
        int wakes;
        Received<int> read;
    } cases[] = {
        {"an item", [](BroadcastChannel<int>& ch) { ch.publish(1); }, 1, 1},
        {"two items wake once",
         [](BroadcastChannel<int>& ch) {
             ch.publish(1);
             ch.publish(2);
         },
         1, 1},
        {"the receiver falls behind",
         [](BroadcastChannel<int>& ch) {
             ch.publish(1);
             ch.publish(2);
             ch.publish(3);
         },
         1, Lagged{1}},
        {"the close", [](BroadcastChannel<int>& ch) { ch.close(); }, 1, Closed{}},
    };
    for (const auto& c : cases) {
        BroadcastChannel<int> ch(2);
        auto rx = ch.subscribe();
        int wakes = 0;
        // Registered while the ring is empty, so the callback is stored, not called on the spot.
        rx.on_ready([&] { ++wakes; });
        c.after_registering(ch);
        EXPECT_EQ(wakes, c.wakes) << c.what;
        EXPECT_EQ(rx.try_recv(), c.read) << c.what;
        // The first wake-up emptied the list of waiting callbacks, so this close finds none to
        // call; in the last case it closes a second time.
        ch.close();
        EXPECT_EQ(wakes, c.wakes) << c.what << ": a wake-up is one-shot";
    }
}

TEST(BroadcastChannelTest, AWakeUpIsAtOnceWhenReadyAndNeverAfterItsCancel) {
    BroadcastChannel<int> ch(4);
    auto rx = ch.subscribe();
    ch.publish(1);
    std::vector<std::string> calls;
    // Item 1 is already unread, so the callback runs before on_ready returns and nothing is stored
    // for the later publish to call.
    rx.on_ready([&] { calls.push_back("ready"); });
    EXPECT_EQ(calls, std::vector<std::string>{"ready"});
    EXPECT_EQ(rx.try_recv(), (Received<int>{1}));

    // Each registration gets its own ticket, so cancelling this one leaves the next in place on
    // the same receiver.
    const auto ticket = rx.on_ready([&] { calls.push_back("cancelled"); });
    rx.on_ready([&] { calls.push_back("kept"); });
    rx.cancel_wake(ticket);
    EXPECT_EQ(calls, std::vector<std::string>{"ready"}) << "nothing to read yet: no call";
    ch.publish(2);
    EXPECT_EQ(calls, (std::vector<std::string>{"ready", "kept"}));

    // A receiver that has read everything waits again; one already closed does not.
    EXPECT_EQ(rx.try_recv(), (Received<int>{2}));
    ch.close();
    rx.on_ready([&] { calls.push_back("closed"); });
    EXPECT_EQ(calls.back(), "closed");
}

}  // namespace
}  // namespace kelm::core

#include "core/broadcast_channel.hpp"

#include <memory>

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
        for (int i = 0; i < c.published; ++i) ch.publish(i);
        if (c.missed > 0) {
            EXPECT_EQ(rx.try_recv(), (Received<int>{Lagged{c.missed}})) << c.published;
        }
        EXPECT_EQ(rx.try_recv(), (Received<int>{c.first_read})) << c.published;
    }
}

TEST(BroadcastChannelTest, SlowReceiverDoesNotHoldOthersOrThePublisher) {
    BroadcastChannel<int> ch(2);
    auto slow = ch.subscribe();
    auto fast = ch.subscribe();
    for (int i = 0; i < 3; ++i) {
        ch.publish(i);
        EXPECT_EQ(fast.try_recv(), (Received<int>{i}));
    }
    EXPECT_EQ(slow.try_recv(), (Received<int>{Lagged{1}}));
    EXPECT_EQ(slow.try_recv(), (Received<int>{1}));
}

TEST(BroadcastChannelTest, ClosedAfterTheBufferedRecords) {
    auto ch = std::make_unique<BroadcastChannel<int>>(4);
    auto rx = ch->subscribe();
    ch->publish(7);
    ch.reset();
    EXPECT_EQ(rx.try_recv(), (Received<int>{7}));
    EXPECT_EQ(rx.recv_for(std::chrono::seconds(5)), (Received<int>{Closed{}}));
}

}  // namespace
}  // namespace kelm::core

// The bounded send queue of one WebSocket: what stays, what is dropped or
// refused, and that every completion of what leaves unsent says so.
#include "http/ws_send_queue.hpp"

#include <gtest/gtest.h>

namespace kelm::http {
namespace {

using Kind = WsSendQueue::Kind;

struct Outcomes {
    std::vector<std::string> failed;  // data of the items whose completion said false
};

// Builds an item whose completion records the item's data in `outcomes` when told false; a true
// leaves no trace. The completion holds a reference, so `outcomes` must outlive it.
WsSendQueue::Item item(Kind kind, std::string data, Outcomes& outcomes) {
    // Copied before `data` is moved into the item, because the completion needs the text after the
    // queue has let the item go.
    auto tag = data;
    return WsSendQueue::Item{kind, std::move(data), 0, [&outcomes, tag](bool sent) {
                                 if (!sent) outcomes.failed.push_back(tag);
                             }};
}

std::vector<std::string> drain(WsSendQueue& queue) {
    std::vector<std::string> out;
    while (auto next = queue.pop()) out.push_back(next->data);
    return out;
}

struct OverflowCase {
    const char* name;
    WsSendLimits limits;
    std::vector<std::pair<Kind, std::string>> pushed;
    std::vector<std::string> kept;    // in order
    std::vector<std::string> failed;  // completions called with false, in order
    bool overflow;                    // some push answered overflow
};

class WsSendQueueOverflow : public ::testing::TestWithParam<OverflowCase> {};

// Fails the dropped or refused completions straight after each push, so `outcomes.failed` shows
// the order in which messages were given up. Nothing is popped until all pushes are done, so only
// the limits can remove a message.
TEST_P(WsSendQueueOverflow, KeepsWhatFitsInOrderAndFailsTheRest) {
    const auto& c = GetParam();
    WsSendQueue queue(c.limits);
    Outcomes outcomes;
    bool overflow = false;
    for (const auto& [kind, data] : c.pushed) {
        std::vector<SendDone> failed;
        // push stands on the left of ||, so it runs for each message even after an earlier
        // overflow; the other way round, short-circuiting would skip the later pushes.
        overflow = queue.push(item(kind, data, outcomes), failed) == WsSendQueue::Pushed::overflow || overflow;
        fail_all(failed);
    }
    EXPECT_EQ(overflow, c.overflow);
    // The bound is at least 1 because an empty queue takes any one item, even under a limit of
    // zero messages.
    EXPECT_LE(queue.size(), std::max<std::size_t>(c.limits.max_messages, 1));
    EXPECT_EQ(drain(queue), c.kept);
    EXPECT_EQ(outcomes.failed, c.failed);
    // Each pop subtracts its item's size, so a remainder here would mean that a drop or a refusal
    // had left the byte total wrong.
    EXPECT_EQ(queue.bytes(), 0U);
}

const WsSendLimits kThreeDrop{3, 1024, WsOverflow::drop_oldest};
const WsSendLimits kThreeClose{3, 1024, WsOverflow::close};
// Here size decides, not count: "aaaa" and "bbbb" make 8 bytes and "cccccc" would make 14, so
// "aaaa" goes and 4 + 6 = 10 remains, which fits because the limit is inclusive.
const WsSendLimits kTenBytesDrop{100, 10, WsOverflow::drop_oldest};

// In the close frame case the queue holds "bye", "2", "3" when "4" arrives; the search passes over
// "bye" and drops "2", although "bye" is older.
INSTANTIATE_TEST_SUITE_P(
    Cases, WsSendQueueOverflow,
    ::testing::Values(
        OverflowCase{"within_limits", kThreeDrop, {{Kind::text, "a"}, {Kind::text, "b"}}, {"a", "b"}, {}, false},
        OverflowCase{"drop_oldest_keeps_the_newest",
                     kThreeDrop,
                     {{Kind::text, "1"}, {Kind::text, "2"}, {Kind::text, "3"}, {Kind::text, "4"}, {Kind::text, "5"}},
                     {"3", "4", "5"},
                     {"1", "2"},
                     false},
        OverflowCase{"a_close_frame_is_never_dropped",
                     kThreeDrop,
                     {{Kind::close, "bye"}, {Kind::text, "2"}, {Kind::text, "3"}, {Kind::text, "4"}},
                     {"bye", "3", "4"},
                     {"2"},
                     false},
        OverflowCase{"close_refuses_the_message_past_the_bound",
                     kThreeClose,
                     {{Kind::text, "1"}, {Kind::text, "2"}, {Kind::text, "3"}, {Kind::text, "4"}},
                     {"1", "2", "3"},
                     {"4"},
                     true},
        OverflowCase{"bytes_bound_drops_until_it_fits",
                     kTenBytesDrop,
                     {{Kind::text, "aaaa"}, {Kind::text, "bbbb"}, {Kind::text, "cccccc"}},
                     {"bbbb", "cccccc"},
                     {"aaaa"},
                     false},
        OverflowCase{"an_empty_queue_takes_one_large_message",
                     kTenBytesDrop,
                     {{Kind::text, std::string(64, 'x')}},
                     {std::string(64, 'x')},
                     {},
                     false}),
    [](const ::testing::TestParamInfo<OverflowCase>& param) { return std::string(param.param.name); });

TEST(WsSendQueue, ClearHandsBackEveryPendingCompletion) {
    WsSendQueue queue(kThreeDrop);
    Outcomes outcomes;
    std::vector<SendDone> failed;
    queue.push(item(Kind::text, "a", outcomes), failed);
    queue.push(WsSendQueue::Item{Kind::ping, "p"}, failed);  // no completion
    queue.push(item(Kind::text, "b", outcomes), failed);
    // Three items give two completions: clear leaves out the ping's empty one and keeps queue
    // order, so fail_all calls "a" before "b".
    auto pending = queue.clear();
    EXPECT_TRUE(queue.empty());
    fail_all(pending);
    EXPECT_EQ(outcomes.failed, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace kelm::http

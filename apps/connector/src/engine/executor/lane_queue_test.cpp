// A blocking sender's bounded wait for room in a full lane: it gives up at
// its bound, its job dropped (its acknowledgement hears Retry), and what the
// lane held stays; a sender with no bound is let in once room is made.
#include "engine/executor/lanes.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/ack.hpp"

namespace kelm::pipeline::executor {
namespace {

using namespace std::chrono_literals;

LaneJob job_with(core::Ack ack) {
    auto frame = records::Frame::make(nlohmann::json::object(), "inject", "m1");
    frame.ack = std::move(ack);
    return LaneJob{std::move(frame), std::nullopt, std::make_shared<const std::string>("inject:m1")};
}

TEST(LaneQueueBlockingSend, ABoundedWaitForAFullLaneGivesUpAndDropsItsJob) {
    LaneQueue queue(1);
    auto [held, held_rx] = core::Ack::create();
    ASSERT_TRUE(queue.send_blocking(job_with(std::move(held))));
    ASSERT_EQ(queue.queued(), 1u);

    auto [late, late_rx] = core::Ack::create();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(queue.send_blocking(job_with(std::move(late)), started + 50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
    const auto verdict = late_rx.try_get();
    ASSERT_TRUE(verdict.has_value());
    EXPECT_EQ(verdict->outcome, core::AckOutcome::Retry);
    EXPECT_EQ(queue.queued(), 1u);
    EXPECT_FALSE(held_rx.try_get().has_value());

    // A sender without a bound waits on; the lane's end answers it.
    std::optional<bool> unbounded;
    auto [waiting, waiting_rx] = core::Ack::create();
    std::thread sender(
        [&, ack = std::move(waiting)]() mutable { unbounded = queue.send_blocking(job_with(std::move(ack))); });
    while (queue.queued() < 2) std::this_thread::sleep_for(1ms);
    queue.abandon();
    sender.join();
    EXPECT_EQ(unbounded, false);
}

}  // namespace
}  // namespace kelm::pipeline::executor

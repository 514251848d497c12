// The claim that keeps two replays of one letter apart.
#include "engine/dead_letters/replay_claims.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kelm::pipeline::dead_letters {
namespace {

TEST(ReplayClaims, OneHolderPerLetterUntilItsClaimIsLetGo) {
    auto claims = ReplayClaims::create();
    auto first = claims->try_claim(7);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id(), 7);
    EXPECT_TRUE(claims->held(7));
    EXPECT_FALSE(claims->try_claim(7));
    // Other letters are free.
    EXPECT_TRUE(claims->try_claim(8));
    // The claim on 8 was a temporary and ended with its statement.
    EXPECT_FALSE(claims->held(8));

    // Moving the claim keeps the letter held; only its last holder lets go.
    auto moved = std::move(*first);
    // Destroys the moved-from claim, which has no owner left and so must not free 7.
    first.reset();
    EXPECT_TRUE(claims->held(7));
    ReplayClaims::Claim assigned = std::move(*claims->try_claim(9));
    // Assigning over a held claim frees its old letter, 9, before it takes over 7.
    assigned = std::move(moved);
    EXPECT_FALSE(claims->held(9));
    EXPECT_TRUE(claims->held(7));
    { auto gone = std::move(assigned); }
    EXPECT_FALSE(claims->held(7));
    EXPECT_TRUE(claims->try_claim(7));
}

TEST(ReplayClaims, AClaimOutlivesTheHandleItCameFrom) {
    auto claims = ReplayClaims::create();
    auto claim = claims->try_claim(1);
    std::weak_ptr<ReplayClaims> watch = claims;
    claims.reset();
    // The claim shares ownership of the set, so a replay still in flight can release its letter
    // after the other handles are gone.
    EXPECT_FALSE(watch.expired());
    claim.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(ReplayClaims, RacingClaimersGetOneClaimBetweenThem) {
    auto claims = ReplayClaims::create();
    std::atomic<int> won{0};
    // The slots outlive the threads, so the winner keeps its claim to the end. If it were dropped
    // inside the thread, a later one could claim 42 again and won could pass 1.
    std::vector<std::optional<ReplayClaims::Claim>> kept(8);
    std::vector<std::thread> threads;
    for (auto& slot : kept)
        threads.emplace_back([&] {
            slot = claims->try_claim(42);
            if (slot) won.fetch_add(1);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(won.load(), 1);
}

}  // namespace
}  // namespace kelm::pipeline::dead_letters

#include "core/thread_random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

namespace kelm::core {
namespace {

std::vector<std::uint8_t> draw(std::size_t n) {
    std::vector<std::uint8_t> out(n, 0);
    fill_thread_random(out);
    return out;
}

TEST(ThreadRandom, FillsEveryByteOfAnyLength) {
    // Lengths around the generator's 8-byte word; each call draws afresh.
    for (const std::size_t n : {1u, 7u, 8u, 9u, 17u, 64u}) {
        SCOPED_TRACE(n);
        std::set<std::vector<std::uint8_t>> seen;
        std::array<int, 64> nonzero{};
        for (int round = 0; round < 32; ++round) {
            const auto bytes = draw(n);
            ASSERT_EQ(bytes.size(), n);
            for (std::size_t i = 0; i < n; ++i) nonzero[i] += bytes[i] != 0;
            seen.insert(bytes);
        }
        // A byte left unwritten would stay zero in every round.
        for (std::size_t i = 0; i < n; ++i) EXPECT_GT(nonzero[i], 0) << "byte " << i;
        EXPECT_GT(seen.size(), n == 1 ? 8u : 31u);
    }
    EXPECT_NO_THROW(fill_thread_random({}));
}

TEST(ThreadRandom, ThreadsDrawDifferentStreams) {
    // Each thread seeds its own generator: equal seeds would repeat ids.
    std::vector<std::vector<std::uint8_t>> firsts(4);
    std::vector<std::thread> threads;
    for (auto& first : firsts) threads.emplace_back([&first] { first = draw(16); });
    for (auto& t : threads) t.join();
    const std::set<std::vector<std::uint8_t>> distinct(firsts.begin(), firsts.end());
    EXPECT_EQ(distinct.size(), firsts.size());
}

}  // namespace
}  // namespace kelm::core

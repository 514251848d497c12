#include "bus/random_hex_id.hpp"

#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace kelm::bus {
namespace {

bool is_lower_hex(const std::string& s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

TEST(RandomHexId, EightLowerHexDigitsDifferentEveryCall) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = random_hex_id();
        ASSERT_EQ(id.size(), 8U) << id;  // zero-padded when the value is small
        EXPECT_TRUE(is_lower_hex(id)) << id;
        seen.insert(id);
    }
    // A 32-bit collision among 200 draws is about 1 in 200,000.
    EXPECT_GE(seen.size(), 199U);
}

TEST(RandomHexId, TwoThreadsDrawDifferentIds) {
    std::string a;
    std::string b;
    std::thread t1([&] { a = random_hex_id(); });
    std::thread t2([&] { b = random_hex_id(); });
    t1.join();
    t2.join();
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kelm::bus

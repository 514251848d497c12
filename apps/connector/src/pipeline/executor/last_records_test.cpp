/*
 * Tests the store of the latest record per source and machine: how often a pair is refreshed, that
 * the stored value is shared rather than copied, and what happens at the cap. Times are passed in
 * as milliseconds, so no test waits on a clock.
 */
#include "pipeline/executor/last_records.hpp"

#include <gtest/gtest.h>

namespace kelm::pipeline::executor {
namespace {

using nlohmann::json;

records::SharedValue value_of(int v) {
    return records::SharedValue(json{{"v", v}});
}

TEST(LastRecords, AMachineIsRefreshedAtMostOnceASecond) {
    LastRecords store;
    store.offer("s", "m", value_of(1), 10'000);
    // 400 ms after the accepted offer is too early; 11'000 below is exactly 1000 ms after it and
    // is taken.
    store.offer("s", "m", value_of(2), 10'400);
    EXPECT_EQ(store.get("s", "m")->get(), (json{{"v", 1}}));
    store.offer("s", "m", value_of(3), 11'000);
    EXPECT_EQ(store.get("s", "m")->get(), (json{{"v", 3}}));
    // The second counts from the last refresh, not the last offer.
    store.offer("s", "m", value_of(4), 11'999);
    EXPECT_EQ(store.get("s", "m")->get(), (json{{"v", 3}}));
    EXPECT_FALSE(store.get("s", "other"));
    EXPECT_FALSE(store.get("t", "m"));
}

TEST(LastRecords, TheStoredRecordIsSharedWithTheFrame) {
    LastRecords store;
    const auto value = value_of(1);
    store.offer("s", "m", value, 0);
    EXPECT_TRUE(store.get("s", "m")->shares_with(value));
}

TEST(LastRecords, AtTheCapNewPairsAreRefusedAndKnownOnesRefreshed) {
    LastRecords store;
    for (std::size_t i = 0; i < LastRecords::kMaxPairs; ++i)
        store.offer(i % 2 ? "a" : "b", "m" + std::to_string(i), value_of(0), 0);
    // The name is new, so only the cap can refuse it. Odd numbers went to "a", which makes "m1"
    // below a known pair.
    store.offer("c", "new", value_of(1), 5'000);
    EXPECT_FALSE(store.get("c", "new"));
    store.offer("a", "m1", value_of(2), 5'000);
    EXPECT_EQ(store.get("a", "m1")->get(), (json{{"v", 2}}));
}

}  // namespace
}  // namespace kelm::pipeline::executor

/*
 * Feeds the store through the `offer` overload that takes a time, so the refresh interval is
 * tested with chosen milliseconds and no waiting. Each test starts with its own store, offers
 * records and reads them back with `get` or `newest_matching`. A refused offer gives no sign of
 * its own; it shows only in what a later read returns.
 */
#include "engine/executor/last_records.hpp"

#include <gtest/gtest.h>

namespace kelm::pipeline::executor {
namespace {

using nlohmann::json;

// The number marks which offer a record came from, so a read tells a refresh from a refusal.
records::SharedValue value_of(int v) {
    return records::SharedValue(json{{"v", v}});
}

TEST(LastRecords, AMachineIsRefreshedAtMostOnceASecond) {
    LastRecords store;
    store.offer("s", "m", value_of(1), 10'000);
    // 400 ms after the stored offer, short of `kRefreshMs`, so record 1 stays.
    store.offer("s", "m", value_of(2), 10'400);
    EXPECT_EQ(store.get("s", "m")->get(), (json{{"v", 1}}));
    // Exactly 1000 ms after the refresh at 10'000: the bound itself is enough.
    store.offer("s", "m", value_of(3), 11'000);
    EXPECT_EQ(store.get("s", "m")->get(), (json{{"v", 3}}));
    // The second counts from the last refresh, not the last offer.
    store.offer("s", "m", value_of(4), 11'999);
    // 11'999 is 999 ms after the refresh at 11'000, one short.
    EXPECT_EQ(store.get("s", "m")->get(), (json{{"v", 3}}));
    EXPECT_FALSE(store.get("s", "other"));
    EXPECT_FALSE(store.get("t", "m"));
    // A clock set back an hour refreshes at once, and once a second after.
    store.offer("s", "m", value_of(5), 11'999 - 3'600'000);
    EXPECT_EQ(store.get("s", "m")->get(), (json{{"v", 5}}));
    store.offer("s", "m", value_of(6), 11'999 - 3'600'000 + 400);
    EXPECT_EQ(store.get("s", "m")->get(), (json{{"v", 5}}));
}

TEST(LastRecords, TheStoredRecordIsSharedWithTheFrame) {
    LastRecords store;
    const auto value = value_of(1);
    store.offer("s", "m", value, 0);
    // Equal JSON would also pass for a copy; this holds only when both handles share one value.
    EXPECT_TRUE(store.get("s", "m")->shares_with(value));
}

TEST(LastRecords, AtTheCapNewPairsAreRefusedAndKnownOnesRefreshed) {
    LastRecords store;
    // Odd numbers go to "a" and even ones to "b", so the cap is reached by two sources together
    // and "m1" lies under "a".
    for (std::size_t i = 0; i < LastRecords::kMaxPairs; ++i)
        store.offer(i % 2 ? "a" : "b", "m" + std::to_string(i), value_of(0), 0);
    store.offer("c", "new", value_of(1), 5'000);
    EXPECT_FALSE(store.get("c", "new"));
    // 5 s after the first store, so the refresh interval cannot be what decides here.
    store.offer("a", "m1", value_of(2), 5'000);
    EXPECT_EQ(store.get("a", "m1")->get(), (json{{"v", 2}}));
}

// Records are kept up to a budget of bytes: one that does not fit leaves a
// new pair unstored and a known pair with its previous record, and room
// freed by a smaller record is used again.
TEST(LastRecords, RecordsAreKeptWithinTheByteBudget) {
    // The budget counts the record's weight, not its text length, so the sizes stay well away from
    // the limit.
    const auto sized = [](std::size_t bytes) { return records::SharedValue(json{{"text", std::string(bytes, 'x')}}); };
    LastRecords store(10'000);
    store.offer("s", "a", sized(4'000), 0);
    store.offer("s", "b", sized(4'000), 0);
    store.offer("s", "c", sized(4'000), 0);
    EXPECT_TRUE(store.get("s", "a"));
    EXPECT_TRUE(store.get("s", "b"));
    EXPECT_FALSE(store.get("s", "c"));

    // Even with the old 4'000 given back, 7'000 beside the 4'000 of "b" makes 11'000, over the
    // 10'000 budget.
    store.offer("s", "a", sized(7'000), 5'000);
    EXPECT_EQ(store.get("s", "a")->get()["text"].get_ref<const std::string&>().size(), 4'000u);
    store.offer("s", "a", sized(100), 10'000);
    EXPECT_EQ(store.get("s", "a")->get()["text"].get_ref<const std::string&>().size(), 100u);
    // With "a" down to 100, about 4'100 is in use and another 4'000 fits.
    store.offer("s", "c", sized(4'000), 10'000);
    EXPECT_TRUE(store.get("s", "c"));
    EXPECT_FALSE(store.newest_matching("t:*"));
}

TEST(LastRecords, TheNewestMatchingRecordIsTheLatestStoredAmongThePairsAPatternCovers) {
    LastRecords store;
    // Offered out of time order, so the newest is neither the first nor the last one in.
    store.offer("plc7", "M1", value_of(1), 1'000);
    store.offer("plc7", "M2", value_of(2), 3'000);
    store.offer("webhook", "orders", value_of(3), 2'000);
    store.offer("plc8", "M1", value_of(4), 500);

    struct Case {
        const char* pattern;
        std::optional<std::string> key;  // none: nothing matches
        int value = 0;
        std::int64_t ts_ms = 0;
    };
    const std::vector<Case> cases = {
        {"*", "plc7:M2", 2, 3'000},
        {"plc7:*", "plc7:M2", 2, 3'000},
        {"plc7:M1", "plc7:M1", 1, 1'000},
        {"webhook:orders", "webhook:orders", 3, 2'000},
        {"plc8:*", "plc8:M1", 4, 500},
        {"plc7:M9", std::nullopt},
        {"plc9:*", std::nullopt},
        // Without ':' only the asterisk covers anything.
        {"plc7", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        const auto newest = store.newest_matching(c.pattern);
        // Stops the test on a mismatch, so `*c.key` below is read only when it is set.
        ASSERT_EQ(newest.has_value(), c.key.has_value());
        if (!newest) continue;
        EXPECT_EQ(newest->key, *c.key);
        EXPECT_EQ(newest->record.get(), (json{{"v", c.value}}));
        EXPECT_EQ(newest->ts_ms, c.ts_ms);
    }
    EXPECT_FALSE(LastRecords().newest_matching("*"));
}

}  // namespace
}  // namespace kelm::pipeline::executor

/*
 * Checks the JSON figures and series of one SLA key, and the JSON of an SLA target. Totals are
 * handed in while the series is read from the store, so the two need not agree within a test.
 * Durations go in as microseconds and come out as milliseconds. Some checks compare dumped text,
 * because 100 and 100.0 are equal as JSON values.
 */
#include "insight/sla/sla_json.hpp"

#include <gtest/gtest.h>

#include "insight/store/insight_store_test_support.hpp"

namespace kelm::insight {
namespace {

using namespace testing;

// The figures of `total` with the series of the flow rows the store holds
// over the context's range, folded as the SLA view folds them.
nlohmann::json figures_of(const InsightStore& store, const SlaFiguresContext& ctx, const KeyTotal& total) {
    SlaSeries series(ctx);
    EXPECT_TRUE(
        store.each_bucket(ctx.res, BucketScope::Flow, ctx.from, ctx.to, [&](const Bucket& b) { series.add(b); }));
    return sla_figures_json(ctx, series, total);
}

// Availability is (200 - 3) / 200 = 98.5 %; the average is 1234567 / 200 = 6172.8 µs, rounded to
// 6.17 ms.
TEST(SlaJson, TheWorkedExample) {
    StoreDir dir;
    auto store = dir.open();
    KeyTotal total{"f", "", 200, 3, 0, 1234567, 90000, {}};
    auto got = figures_of(*store, {Resolution::Minute, kNoon, kNoon + kMinute, kMinute}, total);
    EXPECT_EQ(got["availability"], 98.5);
    EXPECT_EQ(got["avg_ms"], 6.17);
    EXPECT_EQ(got["max_ms"].dump(), "90.0");

    KeyTotal fast{"f", "", 100, 0, 0, 100000, 1000, {}};
    // With every request in one histogram slot the median is that slot's figure, 0.98, not the
    // average of 1.0 ms.
    fast.hist.counts[79] = 100;
    got = figures_of(*store, {Resolution::Minute, kNoon, kNoon, kMinute}, fast);
    EXPECT_EQ(got["p50_ms"], 0.98);
    EXPECT_EQ(got.dump().substr(0, 60), R"({"availability":100.0,"avg_ms":1.0,"errors":0,"key":"f","max)");
}

// No requests count as fully available instead of dividing by zero. Five errors on two requests
// would give a negative share, which is held at 0.
TEST(SlaJson, EdgeFigures) {
    StoreDir dir;
    auto store = dir.open();
    const SlaFiguresContext ctx{Resolution::Minute, kNoon, kNoon, kMinute};
    auto idle = figures_of(*store, ctx, KeyTotal{"f"});
    EXPECT_EQ(idle["availability"], 100.0);
    for (const char* key : {"avg_ms", "p50_ms", "p95_ms", "p99_ms", "max_ms"}) EXPECT_EQ(idle[key], 0.0) << key;
    auto worse = figures_of(*store, ctx, KeyTotal{"f", "", 2, 5});
    EXPECT_EQ(worse["availability"], 0.0);
}

TEST(SlaJson, SeriesLaysRowsOnARegularGrid) {
    StoreDir dir;
    auto store = dir.open();
    store->record_call(BucketScope::Flow, "f", "", 1000, CallOutcome::Error, 0, kNoon + 20 * kMinute);
    store->record_call(BucketScope::Flow, "other", "", 1000, CallOutcome::Ok, 0, kNoon + 20 * kMinute);
    ASSERT_TRUE(store->flush());
    // The start is rounded down to a whole step and a begun step counts as a point: 24 hours from
    // 12:01 touch 97 quarter hours, the first at 12:00. A 1000 ms step cannot split minute rows,
    // so 30 minutes give 30 points.
    const struct {
        const char* name;
        std::int64_t from, to, step;
        std::size_t points;
        std::int64_t start;
    } cases[] = {
        {"from = to", kNoon, kNoon, 15 * kMinute, 1, kNoon},
        {"24 hours from a boundary", kNoon - kDay, kNoon, 15 * kMinute, 96, kNoon - kDay},
        {"24 hours off a boundary", kNoon - kDay + kMinute, kNoon + kMinute, 15 * kMinute, 97, kNoon - kDay},
        {"a step below the row width", kNoon, kNoon + 30 * kMinute, 1000, 30, kNoon},
    };
    for (const auto& c : cases) {
        KeyTotal total{"f", "", 1, 1, 0, 1000, 1000, {}};
        auto got = figures_of(*store, {Resolution::Minute, c.from, c.to, c.step}, total);
        const auto& series = got["series"];
        EXPECT_EQ(series["requests"].size(), c.points) << c.name;
        EXPECT_EQ(series["start"], c.start) << c.name;
        EXPECT_EQ(series["step_ms"], c.step) << c.name;
    }
    // The recorded call at minute 20 falls in slot 20 / 15 = 1 of four.
    auto got = figures_of(*store, {Resolution::Minute, kNoon, kNoon + kHour, 15 * kMinute},
                          KeyTotal{"f", "", 1, 1, 0, 1000, 1000, {}});
    EXPECT_EQ(got["series"]["requests"], nlohmann::json::parse("[0,1,0,0]"));  // "other" is not counted
    EXPECT_EQ(got["series"]["errors"], nlohmann::json::parse("[0,1,0,0]"));
    EXPECT_EQ(got["series"]["p95_ms"], nlohmann::json::parse("[0.0,0.98,0.0,0.0]"));
}

// Dumped text pins an order that is not alphabetical and shows that unset fields are left out, not
// written as null.
TEST(SlaJson, TargetKeepsItsFieldOrder) {
    EXPECT_TRUE(sla_target_to_json(std::nullopt).is_null());
    pipeline::model::SlaTarget only_rate;
    only_rate.success_rate = 99.5;
    EXPECT_EQ(sla_target_to_json(only_rate).dump(), R"({"success_rate":99.5})");
    pipeline::model::SlaTarget all{250.0, 0.99, 30, 10};
    EXPECT_EQ(sla_target_to_json(all).dump(),
              R"({"latency_p95_ms":250.0,"success_rate":0.99,"window_minutes":30,"min_requests":10})");
}

}  // namespace
}  // namespace kelm::insight

/*
 * Checks the health view through compute_sla_health, comparing dumped JSON text where key order
 * and number form matter. A test opens a store, publishes routes, records calls and asks for a
 * range ending at a fixed noon. Recorded calls are left unflushed because the view flushes before
 * it reads. Open incidents are inserted by SQL, since no evaluation runs here to open them. The
 * last test fills a large range and puts a limit on the memory the view uses.
 */
#include "insight/sla/sla_health.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/heap_peak_test_support.hpp"
#include "db/db_test_support.hpp"
#include "insight/store/insight_store_test_support.hpp"

namespace kelm::insight {
namespace {

using namespace testing;

std::shared_ptr<InsightRoutes> table(std::vector<InsightFlow> flows) {
    auto routes = std::make_shared<InsightRoutes>();
    routes->flows = std::move(flows);
    return routes;
}

// An unset min_requests leaves the least run count to the store's settings and stays out of the
// JSON form.
pipeline::model::SlaTarget target(std::optional<std::uint64_t> min_requests = std::nullopt) {
    pipeline::model::SlaTarget t;
    t.success_rate = 99.0;
    t.min_requests = min_requests;
    return t;
}

// Successful calls of 1 ms each. They have no failures to show, so a breach in these tests can
// come only from an inserted incident.
void runs(InsightStore& store, std::string_view flow, int count, std::int64_t at) {
    for (int i = 0; i < count; ++i) store.record_call(BucketScope::Flow, flow, "", 1000, CallOutcome::Ok, 0, at);
}

TEST(SlaHealth, Ranges) {
    const struct {
        const char* text;
        std::optional<InsightRange> range;
    } cases[] = {{"1h", InsightRange{60, 1}},        {"6h", InsightRange{360, 5}},
                 {"24h", InsightRange{1440, 15}},    {"7d", InsightRange{10080, 180}},
                 {"30d", InsightRange{43200, 720}},  {"90d", InsightRange{129600, 1440}},
                 {"2h", std::nullopt},               {"24H", std::nullopt},
                 {"", std::nullopt},                 {" 1h", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(parse_insight_range(c.text), c.range) << c.text;
    StoreDir dir;
    auto store = dir.open();
    // A range that doesn't parse makes the whole view fail, with the text that names the accepted
    // ranges, instead of falling back to a default.
    auto got = compute_sla_health(*store, "2h", kNoon);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, kUnknownRange);
}

// The expected step is the larger of the range's bucket and the row width. The last case keeps
// only 12 hours of minute rows, so "24h" begins before them, moves to hour rows and its step grows
// from 15 minutes to one hour.
TEST(SlaHealth, ResolutionFollowsTheMinuteRetention) {
    const struct {
        const char* range;
        std::uint32_t retention;
        const char* resolution;
        std::int64_t step;
    } cases[] = {{"1h", 48, "minute", kMinute},       {"6h", 48, "minute", 5 * kMinute},
                 {"24h", 48, "minute", 15 * kMinute}, {"7d", 48, "hour", 180 * kMinute},
                 {"30d", 48, "hour", 720 * kMinute},  {"90d", 48, "hour", 1440 * kMinute},
                 {"24h", 12, "hour", kHour}};
    for (const auto& c : cases) {
        StoreDir dir;
        SlaConfig settings;
        settings.minute_retention_hours = c.retention;
        auto store = dir.open(settings);
        // Without any runs the flow still gets a row because it has a target; that row supplies
        // the step checked below.
        store->set_routes(table({{"f", "F", target(), false}}));
        auto got = compute_sla_health(*store, c.range, kNoon).value();
        EXPECT_EQ(got["resolution"], c.resolution) << c.range;
        EXPECT_EQ(got["flows"][0]["series"]["step_ms"], c.step) << c.range;
        // `from` is exactly now minus the window and isn't rounded to the grid of the series.
        EXPECT_EQ(got["from"], kNoon - static_cast<std::int64_t>(parse_insight_range(c.range)->window_minutes) * kMinute);
    }
}

TEST(SlaHealth, EmptyStoreAnswersEveryKey) {
    StoreDir dir;
    auto store = dir.open();
    auto got = compute_sla_health(*store, "24h", kNoon).value();
    // Comparing the text catches a missing key, a changed order and a null where an empty array
    // belongs.
    EXPECT_EQ(got.dump(), R"({"flows":[],"from":)" + std::to_string(kNoon - kDay) + R"(,"generated_at":)" +
                              std::to_string(kNoon) + R"(,"incidents_open":[],"range":"24h","resolution":"minute",)" +
                              R"("systems":[],"to":)" + std::to_string(kNoon) + "}");
}

// Covers the ways a flow reaches its state. The six flows with rows come first, sorted by key, and
// the two without follow in the order of the routes, which is why "never" comes after "quiet".
TEST(SlaHealth, StatesOfFlowRows) {
    StoreDir dir;
    auto store = dir.open();
    db::testing::SideDb side(dir.db_path().string());
    store->set_routes(table({
        {"ok", "Fine", target(1), false},
        {"few", "Few", target(2), false},
        {"quiet", "Quiet", target(), false},  // ran, but not in the last 15 minutes
        {"plain", "", std::nullopt, false},
        {"broken", "Broken", target(), false},
        {"never", "", target(), false},
        {"never_breach", "NB", target(), false},
    }));
    runs(*store, "ok", 1, kNoon - kMinute);
    // One run where the target asks for two: too few to judge, so the state is idle although the
    // run succeeded.
    runs(*store, "few", 1, kNoon - kMinute);
    runs(*store, "quiet", 10, kNoon - 2 * kHour);
    runs(*store, "plain", 10, kNoon - kMinute);
    runs(*store, "broken", 10, kNoon - kMinute);
    runs(*store, "gone", 10, kNoon - kMinute);  // no longer in the document
    // "broken" has ten successful runs, so its breach state comes from this incident alone.
    side.exec("INSERT INTO incident (flow, metric, opened_at, detail) VALUES ('broken', 'success_rate', 5, 'd1')");
    // This flow has no rows, so its state stays idle, but the incident still counts in
    // incidents_open.
    side.exec("INSERT INTO incident (flow, metric, opened_at, detail) VALUES ('never_breach', 'latency_p95', 6, 'd2')");
    auto got = compute_sla_health(*store, "24h", kNoon).value();
    // Flattened to key/name/state/sla, so one failed comparison shows every row at once.
    std::vector<std::string> rows;
    for (const auto& row : got["flows"])
        rows.push_back(row["key"].get<std::string>() + "/" + row["name"].get<std::string>() + "/" +
                       row["state"].get<std::string>() + "/" + row["sla"].dump());
    EXPECT_EQ(rows, (std::vector<std::string>{
                        R"(broken/Broken/breach/{"success_rate":99.0})",
                        R"(few/Few/idle/{"min_requests":2,"success_rate":99.0})",
                        "gone/gone/no_target/null",
                        R"(ok/Fine/ok/{"min_requests":1,"success_rate":99.0})",
                        "plain/plain/no_target/null",
                        R"(quiet/Quiet/idle/{"success_rate":99.0})",
                        R"(never//idle/{"success_rate":99.0})",
                        R"(never_breach/NB/idle/{"success_rate":99.0})",
                    }));
    // A row with buckets reads its keys in byte order.
    std::vector<std::string> keys;
    for (const auto& [k, v] : got["flows"][0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"availability", "avg_ms", "errors", "key", "max_ms", "name", "p50_ms",
                                              "p95_ms", "p99_ms", "requests", "retries", "series", "sla", "state"}));
    // Index 6 is the first row without buckets. Its step is the 15 minutes of "24h", 900000 ms,
    // though its series are empty.
    const auto& idle = got["flows"][6];
    EXPECT_EQ(idle.dump(), R"({"availability":100.0,"avg_ms":0,"errors":0,"key":"never","max_ms":0,"name":"",)"
                           R"("p50_ms":0,"p95_ms":0,"p99_ms":0,"requests":0,"retries":0,"series":{"errors":[],)"
                           R"("p95_ms":[],"requests":[],"start":null,"step_ms":900000},"sla":{"success_rate":99.0},)"
                           R"("state":"idle"})");
    ASSERT_EQ(got["incidents_open"].size(), 2u);
    // The id is 1 because this was the first incident inserted, and the name comes from the
    // routes, as the table stores only the flow id.
    EXPECT_EQ(got["incidents_open"][0].dump(),
              R"({"detail":"d1","flow":"broken","id":1,"metric":"success_rate","name":"Broken","opened_at":5})");
}

// The shared target form lists its fields in their declared order; the view
// writes every map sorted, with buckets or without.
TEST(SlaHealth, TargetKeysComeOutSorted) {
    StoreDir dir;
    auto store = dir.open();
    pipeline::model::SlaTarget rate_and_volume;
    rate_and_volume.success_rate = 0.99;
    rate_and_volume.min_requests = 10;
    // Positional values: p95 limit, success rate, window and least run count. With all four set,
    // both the first and the last field have to move when sorted.
    const pipeline::model::SlaTarget all{250.0, 0.99, 30, 10};
    // "ran" has a bucket and "still" has none, so the two rows are built by different code and
    // both have to sort the target.
    store->set_routes(table({{"ran", "Ran", rate_and_volume, false}, {"still", "Still", all, false}}));
    runs(*store, "ran", 1, kNoon - kMinute);
    auto got = compute_sla_health(*store, "1h", kNoon).value();
    ASSERT_EQ(got["flows"].size(), 2u);
    EXPECT_EQ(got["flows"][0]["key"], "ran");
    // The rate is shown as it was configured: 0.99 isn't converted to 99.
    EXPECT_EQ(got["flows"][0]["sla"].dump(), R"({"min_requests":10,"success_rate":0.99})");
    EXPECT_EQ(got["flows"][1]["key"], "still");
    EXPECT_EQ(got["flows"][1]["sla"].dump(),
              R"({"latency_p95_ms":250.0,"min_requests":10,"success_rate":0.99,"window_minutes":30})");
}

TEST(SlaHealth, SystemsCarryTheirKind) {
    StoreDir dir;
    auto store = dir.open();
    store->record_call(BucketScope::System, "api.example.com", "http", 500, CallOutcome::Ok, 0, kNoon - kMinute);
    // Recorded second but expected first: keys sort by byte and 'P' comes before 'a'. Its only
    // call failed, so its availability is 0.
    store->record_call(BucketScope::System, "Printer-1", "printer", 500, CallOutcome::Error, 0, kNoon - kMinute);
    auto got = compute_sla_health(*store, "1h", kNoon).value();
    ASSERT_EQ(got["systems"].size(), 2u);
    EXPECT_EQ(got["systems"][0]["key"], "Printer-1");
    EXPECT_EQ(got["systems"][0]["kind"], "printer");
    EXPECT_EQ(got["systems"][0]["availability"], 0.0);
    EXPECT_EQ(got["systems"][1]["kind"], "http");
}

// Rows carry only the flow id and the name is looked up for each view, so a rename also applies to
// runs recorded before it. The flow has no target and appears because it has a run.
TEST(SlaHealth, ARenamedFlowShowsItsNewNameInTheNextView) {
    StoreDir dir;
    auto store = dir.open();
    store->set_routes(table({{"f", "Old", std::nullopt, false}}));
    runs(*store, "f", 1, kNoon - kMinute);
    EXPECT_EQ(compute_sla_health(*store, "1h", kNoon).value()["flows"][0]["name"], "Old");
    store->set_routes(table({{"f", "New", std::nullopt, false}}));
    EXPECT_EQ(compute_sla_health(*store, "1h", kNoon).value()["flows"][0]["name"], "New");
}

// Twenty flows of ninety days of hour rows, each row with its histogram:
// the view folds them as it reads them, holding each flow's points and
// total, never every row (44 MB here, hundreds of megabytes in a big plant).
TEST(SlaHealth, NinetyDaysOfManyFlowsIsFoldedAsItIsRead) {
    StoreDir dir;
    auto store = dir.open();
    // Equals the start of the "90d" range, so the oldest row is just inside it.
    const std::int64_t first_hour = kNoon - 90 * kDay;
    // One statement writes 2160 hours for each of 20 flows, 43200 rows, without recording calls
    // one by one. The lock is a temporary that ends with the statement, before the view needs the
    // connection.
    ASSERT_TRUE(store->connection()->lock().value().exec(
        fmt::format("INSERT INTO bucket (res, scope, key, ts, kind, requests, errors, retries, sum_us, max_us, hist) "
                    "WITH RECURSIVE h(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM h WHERE n < 2159), "
                    "f(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM f WHERE k < 19) "
                    "SELECT 'h', 'flow', 'flow-' || k, {} + n * {}, '', 2, 1, 0, 2000, 1000, '' FROM h, f",
                    first_hour, kHour)));
    // Created after the rows are written, to keep the setup out of the measurement.
    core::test_support::HeapPeak heap;
    auto got = compute_sla_health(*store, "90d", kNoon);
    ASSERT_TRUE(got) << got.error().chain();
    ASSERT_EQ(got->at("flows").size(), 20u);
    // Each of the 2160 rows holds 2 requests and 1 error, so a row lost or read twice changes the
    // count, while availability stays at 50.
    EXPECT_EQ(got->at("flows")[0].at("requests"), 2 * 2160);
    EXPECT_EQ(got->at("flows")[0].at("availability"), 50.0);
    // The peak is optional: without a measurement the limit isn't checked. The limit is 12 *
    // 1048576 = 12582912 bytes.
    if (heap.peak()) EXPECT_LT(*heap.peak(), std::size_t{12} << 20);
}

}  // namespace
}  // namespace kelm::insight

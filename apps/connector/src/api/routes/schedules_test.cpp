// The schedules routes: the deployed schedule sources with their fire times
// in their own zone and their last tick, and the preview's counts, zones and
// refusals.
#include "api/routes/schedules.hpp"

#include <gtest/gtest.h>

#include "api/routes/routes_test_support.hpp"
#include "core/instant.hpp"
#include "engine/schedule/schedule_runner.hpp"

namespace kelm::api::testing {
namespace {

using nlohmann::json;

// 2026-01-01T00:00:00Z.
const auto kNewYear = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));

// Timezone and count stay unset unless given, so `preview` sees a missing field and not a blank
// zone or a count of 0, which have cases of their own.
routes::PreviewReq req(std::string cron, std::optional<std::string> timezone = std::nullopt,
                       std::optional<std::uint64_t> count = std::nullopt) {
    return routes::PreviewReq{std::move(cron), std::move(timezone), count};
}

// The clock is pinned at midnight UTC on New Year's Day, so the expected times can be written out
// in full. In Jakarta that instant is already 07:00 on 1 January, so 09:00 is still ahead on the
// same day. In New York it is 19:00 on 31 December, so the first 08:30 falls on 1 January.
TEST(SchedulesPreview, FireTimesInTheZoneWithItsOffset) {
    struct Case {
        routes::PreviewReq req;
        json next_runs;
    };
    // `0 0 1 * *` matches the pinned instant itself, yet the first time expected is 1 February: a
    // fire time has to lie after `now`, not on it.
    const std::vector<Case> cases = {
        {req("0 9 * * *", "Asia/Jakarta", 2), {"2026-01-01T09:00:00+07:00", "2026-01-02T09:00:00+07:00"}},
        {req("30 8 * * *", "America/New_York", 1), {"2026-01-01T08:30:00-05:00"}},
        {req("0 12 * * *", std::nullopt, 1), {"2026-01-01T12:00:00+00:00"}},
        // A blank zone is UTC; the expression is trimmed.
        {req("  0 12 * * *  ", "   ", 1), {"2026-01-01T12:00:00+00:00"}},
        // Count 0 is 1.
        {req("0 0 1 * *", "", 0), {"2026-02-01T00:00:00+00:00"}},
        // A year field that leaves one time gives that one.
        {req("0 0 1 1 * 2027", "UTC", 3), {"2027-01-01T00:00:00+00:00"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.req.cron);
        const auto reply = routes::SchedulesApi::preview(c.req, kNewYear);
        EXPECT_EQ(reply.status, 200);
        // The whole body is compared, so an extra key in the reply fails the case too.
        EXPECT_EQ(reply.body, (json{{"ok", true}, {"next_runs", c.next_runs}}));
    }
}

TEST(SchedulesPreview, CountDefaultsTo5AndStopsAt20) {
    const std::vector<std::pair<std::optional<std::uint64_t>, std::size_t>> cases = {
        {std::nullopt, 5}, {0, 1}, {7, 7}, {20, 20}, {100, 20}};
    for (const auto& [count, runs] : cases) {
        const auto reply = routes::SchedulesApi::preview(req("*/5 * * * *", std::nullopt, count), kNewYear);
        EXPECT_EQ(reply.body["next_runs"].size(), runs);
    }
}

// The messages differ in what they quote. A bad expression is shown trimmed, while the zone
// message and the message for a schedule with no time left show the text as it was sent, spaces
// included.
TEST(SchedulesPreview, RefusalsAre422WithTheirMessage) {
    struct Case {
        routes::PreviewReq req;
        std::string error;  // a prefix for the parser's message
    };
    // 61 is outside the minute range of 0 to 59. The 2020 expression is well formed, but its only
    // year is over by the pinned clock. Zone names are matched with their case, so `asia/jakarta`
    // is refused.
    const std::vector<Case> cases = {
        {req(" 61 * * * * "), "invalid cron expression '61 * * * *': "},
        // The expression is checked before the zone.
        {req("61 * * * *", "Mars/Base"), "invalid cron expression '61 * * * *': "},
        {req("0 9 * * *", " Mars/Base "),
         "unknown time zone ' Mars/Base ' (use an IANA name such as Asia/Jakarta or UTC)"},
        {req("0 9 * * *", "asia/jakarta"),
         "unknown time zone 'asia/jakarta' (use an IANA name such as Asia/Jakarta or UTC)"},
        {req(" 0 0 1 1 * 2020 "), "cron ' 0 0 1 1 * 2020 ' has no upcoming fire time"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.req.cron);
        const auto reply = routes::SchedulesApi::preview(c.req, kNewYear);
        EXPECT_EQ(reply.status, 422);
        EXPECT_EQ(reply.body["ok"], false);
        const auto error = reply.body["error"].get<std::string>();
        EXPECT_TRUE(error.starts_with(c.error)) << error;
        // An expected text ending in ": " is followed by the parser's own wording, so only its
        // start is checked. The other messages must match to the last character.
        if (!c.error.ends_with(": ")) {
            EXPECT_EQ(error, c.error);
        }
    }
}

class SchedulesOverHttp : public EngineOverHttp {};

TEST_F(SchedulesOverHttp, TheDeployedSchedulesWithTheirNextRunsAndLastTick) {
    start();
    // The first source has a padded cron, to show that the list gives it trimmed. The second has
    // no timezone, to show that UTC is filled in. The `plc:*` source must not appear in the list
    // at all.
    const auto deployed = bench_->deploy(R"({"nodes":[
        {"id":"sched_jkt","type":"source","match":"schedule:daily-jkt","cron":" 30 0 * * * ","timezone":"Asia/Jakarta"},
        {"id":"sched_utc","type":"source","match":"schedule:hourly","cron":"0 * * * *"},
        {"id":"plc","type":"source","match":"plc:*"},
        {"id":"out","type":"sink","sink":"push"}],
      "edges":[{"id":"e1","from":"sched_jkt","to":"out"},{"id":"e2","from":"sched_utc","to":"out"},
               {"id":"e3","from":"plc","to":"out"}]})");
    ASSERT_TRUE(deployed) << deployed.error().message;
    // The tick is recorded directly under the node's id, so the test need not wait for the hour.
    // `sched_jkt` gets none, which is why its `last` is null.
    pipeline::schedule::record_schedule_status(
        "sched_utc", {.invocation_id = 42, .scheduled_for = "2026-01-01T10:00:00+00:00", .result = "done"});

    const auto r = call(bhttp::verb::get, "/api/schedules");
    ASSERT_EQ(r.result_int(), 200);
    const auto schedules = parse(r.body())["schedules"];
    // An assertion and not an expectation, because the lines below index into the list. They also
    // rely on the sources coming back in the order they were deployed.
    ASSERT_EQ(schedules.size(), 2u) << r.body();
    const auto& jkt = schedules[0];
    EXPECT_EQ(jkt["node_id"], "sched_jkt");
    EXPECT_EQ(jkt["match"], "schedule:daily-jkt");
    EXPECT_EQ(jkt["id"], "daily-jkt");
    EXPECT_EQ(jkt["cron"], "30 0 * * *");
    EXPECT_EQ(jkt["timezone"], "Asia/Jakarta");
    EXPECT_EQ(jkt["last"], nullptr);
    ASSERT_EQ(jkt["next_runs"].size(), 3u);
    // The request gives no way to pin the clock, so only what holds on any day is checked: the
    // local time of day and the offset, not the date.
    for (const auto& run : jkt["next_runs"]) {
        const auto text = run.get<std::string>();
        EXPECT_TRUE(text.ends_with("T00:30:00+07:00")) << text;
    }
    const auto& utc = schedules[1];
    EXPECT_EQ(utc["timezone"], "UTC");
    ASSERT_EQ(utc["next_runs"].size(), 3u);
    EXPECT_TRUE(utc["next_runs"][0].get<std::string>().ends_with(":00:00+00:00")) << utc.dump();
    // No error was set in the recorded status, and the reply gives it as null instead of leaving
    // the key out.
    EXPECT_EQ(utc["last"], (json{{"scheduled_for", "2026-01-01T10:00:00+00:00"},
                                 {"result", "done"},
                                 {"error", nullptr},
                                 {"invocation_id", 42}}));
}

TEST_F(SchedulesOverHttp, BeforeTheEngineStartsTheListIsEmpty) {
    start(pipeline::ReleaseSettings{}, false);
    const auto r = call(bhttp::verb::get, "/api/schedules");
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(parse(r.body()), (json{{"schedules", json::array()}}));
    // The preview needs no engine; its body is read by the JSON reader.
    const auto preview = call(bhttp::verb::post, "/api/schedules/preview", R"({"cron":"@daily","count":1})");
    // A shorthand such as `@daily` is accepted as well as the five-field form.
    EXPECT_EQ(preview.result_int(), 200) << preview.body();
    // `cron` is the one required field, so a body with only a zone is refused by the reader.
    EXPECT_EQ(call(bhttp::verb::post, "/api/schedules/preview", R"({"timezone":"UTC"})").result_int(), 422);
}

}  // namespace
}  // namespace kelm::api::testing

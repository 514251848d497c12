/*
 * Pins down the exact refusal messages and their order, the trimmed spec, and the dates and times
 * in the emitted record. The check tests go through `outcome`, which reduces a result to "ok" or
 * its message. The firing tests take a real fire time from `first_fire`, which compiles the spec
 * and asks for the next firing after a fixed instant, so their expected values don't depend on the
 * day they run. The tick test skips the cron and passes its instants in directly.
 */
#include "sources/schedule/schedule_source.hpp"

#include <gtest/gtest.h>

#include "core/instant.hpp"
#include "flow/model/model_test_support.hpp"

namespace kelm::sources::schedule {
namespace {

using nlohmann::json;

pipeline::model::FlowNode schedule_node(const json& settings) {
    return pipeline::model::test_support::flow_node("n3", "source", settings);
}

// The message is returned whole, so a case fails on any change of wording, not just when a setting
// is wrongly taken or refused.
std::string outcome(const json& settings, std::string_view match = "schedule:nightly") {
    auto spec = check_schedule_source(schedule_node(settings), match);
    return spec ? "ok" : spec.error().message;
}

TEST(ScheduleSourceCheck, RefusalsInCheckOrder) {
    // The part of the message after the quoted id; each case puts "schedule id '" and its own id
    // in front. The single braces are what the doubled ones in the format string come out as.
    const std::string id_end =
        "' must be 1–64 characters of letters, digits, '-', '_' or '.' (match `schedule:{id}`; no wildcard)";
    // Shared by the cases where `cron` is missing, blank, null or a number, since the check treats
    // them all as not set.
    const std::string needs_cron = "a schedule source needs `cron` (e.g. `30 0 * * *` = 00:30 every day)";
    const std::string not_object = "`payload` must be a JSON object";
    const json daily{{"cron", "30 0 * * *"}};
    // Lays settings over a valid cron, so that a case can fail only for what it adds. The copy
    // keeps `daily` unchanged for the other cases.
    auto with = [&](json extra) {
        json v = daily;
        v.update(extra);
        return v;
    };
    struct Case {
        // Printed when the case fails, to tell apart rows that expect the same message.
        const char* what;
        std::string match;
        json settings;
        std::string outcome;
    };
    // The groups follow the order of the checks: match, id, cron, zone, fire time, payload. Rows
    // named "before" break two rules at once and expect the message of the earlier one: `60 * * *
    // *` with the zone "Nowhere" must report the minute. Moving a check in `check_schedule_source`
    // shows up in these rows. The year 2020 is used for fire times that are over, which stays true
    // as the clock moves on.
    const Case cases[] = {
        {"good", "schedule:nightly.close-1", daily, "ok"},
        {"other prefix", "sched:nightly", daily, "a schedule source's `match` must be `schedule:{id}`"},
        {"capital prefix", "Schedule:nightly", daily, "a schedule source's `match` must be `schedule:{id}`"},
        {"empty id", "schedule:", daily, "schedule id '" + id_end},
        {"id with a blank", "schedule:night ly", daily, "schedule id 'night ly" + id_end},
        {"wildcard id", "schedule:*", daily, "schedule id '*" + id_end},
        {"64-byte id", "schedule:" + std::string(64, 'n'), daily, "ok"},
        {"65-byte id", "schedule:" + std::string(65, 'n'), daily, "schedule id '" + std::string(65, 'n') + id_end},
        {"id before cron", "schedule:a b", json::object(), "schedule id 'a b" + id_end},

        {"no cron", "schedule:n", json::object(), needs_cron},
        {"cron a number", "schedule:n", {{"cron", 5}}, needs_cron},
        {"cron empty", "schedule:n", {{"cron", ""}}, needs_cron},
        {"cron blanks", "schedule:n", {{"cron", "   "}}, needs_cron},
        {"cron null", "schedule:n", {{"cron", nullptr}}, needs_cron},
        {"bad cron, message unchanged",
         "schedule:n",
         {{"cron", " 60 * * * * "}},
         "invalid cron expression '60 * * * *': minute value 60 is out of range 0-59"},
        {"cron before zone",
         "schedule:n",
         {{"cron", "60 * * * *"}, {"timezone", "Nowhere"}},
         "invalid cron expression '60 * * * *': minute value 60 is out of range 0-59"},

        {"zone", "schedule:n", with({{"timezone", "Asia/Jakarta"}}), "ok"},
        {"zone with blanks", "schedule:n", with({{"timezone", " Asia/Jakarta "}}), "ok"},
        {"zone in lower case", "schedule:n", with({{"timezone", "asia/jakarta"}}),
         "unknown time zone 'asia/jakarta' (use an IANA name such as Asia/Jakarta or UTC)"},
        {"zone not a text means UTC", "schedule:n", with({{"timezone", 7}}), "ok"},
        {"zone before the fire time",
         "schedule:n",
         {{"cron", "0 0 1 1 * 2020"}, {"timezone", "Mars/Base"}},
         "unknown time zone 'Mars/Base' (use an IANA name such as Asia/Jakarta or UTC)"},
        {"only past fire times",
         "schedule:n",
         {{"cron", " 0 0 1 1 * 2020 "}},
         "cron '0 0 1 1 * 2020' has no upcoming fire time (is its year in the past?)"},
        {"fire time before payload",
         "schedule:n",
         {{"cron", "0 0 1 1 * 2020"}, {"payload", "x"}},
         "cron '0 0 1 1 * 2020' has no upcoming fire time (is its year in the past?)"},

        {"payload null", "schedule:n", with({{"payload", nullptr}}), "ok"},
        {"payload object", "schedule:n", with({{"payload", {{"line", "L1"}}}}), "ok"},
        {"payload array", "schedule:n", with({{"payload", json::array()}}), not_object},
        {"payload text", "schedule:n", with({{"payload", "x"}}), not_object},
        {"payload number", "schedule:n", with({{"payload", 1}}), not_object},
        {"reserved key", "schedule:n", with({{"payload", {{"_schedule", 1}}}}),
         "`payload` must not use the reserved key `_schedule`"},
        {"reserved key null", "schedule:n", with({{"payload", {{"a", 1}, {"_schedule", nullptr}}}}),
         "`payload` must not use the reserved key `_schedule`"},
    };
    // `outcome` is the helper above, `c.outcome` the text the case expects from it.
    for (const auto& c : cases) EXPECT_EQ(outcome(c.settings, c.match), c.outcome) << c.what;
}

// A spec that passes must hold the cleaned texts, not the node's own, because the record copies
// `cron` and `timezone` out of the spec.
TEST(ScheduleSourceCheck, SpecHoldsTheTrimmedSettings) {
    auto spec = check_schedule_source(
        schedule_node({{"cron", " 30 0 * * * "}, {"timezone", " Asia/Jakarta "}, {"payload", {{"line", "L1"}}}}),
        "schedule:close.1");
    ASSERT_TRUE(spec) << spec.error().message;
    EXPECT_EQ(spec->node_id, "n3");
    EXPECT_EQ(spec->schedule_id, "close.1");
    EXPECT_EQ(spec->cron, "30 0 * * *");
    EXPECT_EQ(spec->timezone, "Asia/Jakarta");
    // The outer parentheses are needed: braces don't shield a comma from the preprocessor, which
    // would split the value into two macro arguments.
    EXPECT_EQ(spec->payload, (json{{"line", "L1"}}));

    auto plain = check_schedule_source(schedule_node({{"cron", "@daily"}, {"timezone", ""}}), "schedule:d");
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(plain->timezone, "UTC");
    // With no `payload` setting the spec holds an empty object, not null, so members can be added
    // to it straight away.
    EXPECT_EQ(plain->payload, json::object());
}

TEST(ScheduleSourceCheck, CompilesTheCheckedSpec) {
    // Built by hand, so the blanks around the zone reach `parse_time_zone`, which a spec from
    // `check_schedule_source` would already have lost.
    ScheduleSourceSpec spec{.node_id = "n3", .schedule_id = "d", .cron = "30 0 * * *", .timezone = " Asia/Jakarta "};
    auto compiled = parse_time_zone(spec);
    ASSERT_TRUE(compiled) << compiled.error().message;
    // Compares pointers: both lookups must lead to the same zone entry, blanks or not.
    EXPECT_EQ(compiled->zone, scheduler::find_zone("Asia/Jakarta"));
    EXPECT_EQ(compiled->expr.text(), "30 0 * * *");

    // Zone names are matched with their letter case. The blanks stay in the expected message,
    // because only the lookup trims.
    spec.timezone = " asia/jakarta ";
    auto bad_zone = parse_time_zone(spec);
    ASSERT_FALSE(bad_zone);
    EXPECT_EQ(bad_zone.error().message,
              "unknown time zone ' asia/jakarta ' (use an IANA name such as Asia/Jakarta or UTC)");

    // The zone is still the bad one from above, so getting the cron message shows that the cron is
    // compiled first.
    spec.cron = "* * * 13 *";
    auto bad_cron = parse_time_zone(spec);
    ASSERT_FALSE(bad_cron);
    EXPECT_EQ(bad_cron.error().message, "invalid cron expression '* * * 13 *': month value 13 is out of range 1-12");
}

// The first time the schedule fires after `after` (RFC 3339 in UTC).
scheduler::ZonedFireTime first_fire(const ScheduleSourceSpec& spec, std::string_view after) {
    auto compiled = parse_time_zone(spec);
    // The ASSERT macros work only in functions that return void, so this helper reports with
    // EXPECT.
    EXPECT_TRUE(compiled);
    const auto start = core::parse_rfc3339_strict(after);
    EXPECT_TRUE(start);
    const auto fires = scheduler::cron_upcoming(
        compiled->expr, compiled->zone, std::chrono::system_clock::time_point(std::chrono::seconds(start->seconds)), 1);
    EXPECT_EQ(fires.size(), 1u);
    // With no firing the default value goes back, and the caller's comparison runs without reading
    // the front of an empty list.
    return fires.empty() ? scheduler::ZonedFireTime{} : fires.front();
}

TEST(ScheduleRecord, PayloadAndTheFiring) {
    // The start, 12:00 UTC on 3 March, is 19:00 in Jakarta, so the next 00:30 there falls on the
    // 4th. The whole record is compared, so a member too many fails as well as one missing.
    const ScheduleSourceSpec spec{.node_id = "n3",
                                  .schedule_id = "nightly",
                                  .cron = "30 0 * * *",
                                  .timezone = "Asia/Jakarta",
                                  .payload = {{"line", "L1"}}};
    // 00:30 in Jakarta is 17:30 of the day before in UTC: the local date is a day later.
    EXPECT_EQ(schedule_record(spec, first_fire(spec, "2025-03-03T12:00:00Z")),
              (json{{"line", "L1"},
                    {"_schedule",
                     {{"id", "nightly"},
                      {"cron", "30 0 * * *"},
                      {"timezone", "Asia/Jakarta"},
                      {"scheduled_for", "2025-03-04T00:30:00+07:00"},
                      {"scheduled_for_utc", "2025-03-03T17:30:00Z"},
                      {"date", "2025-03-04"},
                      {"previous_date", "2025-03-03"}}}}));
}

TEST(ScheduleRecord, LocalDatesAcrossZonesAndMonths) {
    struct Case {
        const char* cron;
        const char* zone;
        const char* after;
        const char* scheduled_for;
        const char* scheduled_for_utc;
        const char* date;
        const char* previous_date;
    };
    // The previous date must carry over the ends of months and years: 1 March gives 28 February in
    // 2025 but 29 February in the leap year 2024, and 1 January 2026 gives 31 December 2025. The
    // Kolkata row has an offset that is not a whole number of hours: 00:15 less 05:30 is 18:45 the
    // day before.
    const Case cases[] = {
        // West of UTC the UTC date is the later one.
        {"0 22 * * *", "America/Sao_Paulo", "2025-03-04T12:00:00Z", "2025-03-04T22:00:00-03:00", "2025-03-05T01:00:00Z",
         "2025-03-04", "2025-03-03"},
        {"15 0 1 * *", "Asia/Kolkata", "2025-02-20T00:00:00Z", "2025-03-01T00:15:00+05:30", "2025-02-28T18:45:00Z",
         "2025-03-01", "2025-02-28"},
        {"0 0 1 3 *", "UTC", "2024-02-20T00:00:00Z", "2024-03-01T00:00:00+00:00", "2024-03-01T00:00:00Z", "2024-03-01",
         "2024-02-29"},
        {"0 0 1 1 *", "Pacific/Kiritimati", "2025-06-01T00:00:00Z", "2026-01-01T00:00:00+14:00", "2025-12-31T10:00:00Z",
         "2026-01-01", "2025-12-31"},
    };
    for (const auto& c : cases) {
        const ScheduleSourceSpec spec{.node_id = "n", .schedule_id = "s", .cron = c.cron, .timezone = c.zone};
        const json record = schedule_record(spec, first_fire(spec, c.after));
        const json& s = record.at("_schedule");
        // These specs set no payload, so "_schedule" must be the only member.
        EXPECT_EQ(record.size(), 1u) << c.zone;
        EXPECT_EQ(s.at("scheduled_for"), c.scheduled_for) << c.zone;
        EXPECT_EQ(s.at("scheduled_for_utc"), c.scheduled_for_utc) << c.zone;
        EXPECT_EQ(s.at("date"), c.date) << c.zone;
        EXPECT_EQ(s.at("previous_date"), c.previous_date) << c.zone;
    }
}

TEST(ScheduleTickRecord, ATickAtAGivenTimeInTheZoneInForceThen) {
    const ScheduleSourceSpec spec{.node_id = "n3",
                                  .schedule_id = "nightly",
                                  .cron = "30 0 * * *",
                                  .timezone = "Europe/Berlin",
                                  .payload = {{"line", "L1"}}};
    // The nanoseconds are added apart from the whole seconds; without them the .900 of the first
    // case would never reach the function, and dropping the fraction would go untested.
    const auto at = [](std::string_view text) {
        const auto t = core::parse_rfc3339_strict(text);
        EXPECT_TRUE(t);
        return std::chrono::system_clock::time_point(std::chrono::seconds(t->seconds)) +
               std::chrono::nanoseconds(t->nanos);
    };
    // Not a fire time of the cron: a tick happens when it is asked for. The
    // fraction of a second is dropped; summer time moves the offset.
    struct Case {
        const char* at;
        const char* scheduled_for;
        const char* scheduled_for_utc;
        const char* date;
    };
    // Berlin is at +01:00 in January, so 23:15:07 UTC is already 00:15:07 on the 11th; in July the
    // same zone gives +02:00.
    const Case cases[] = {
        {"2025-01-10T23:15:07.900Z", "2025-01-11T00:15:07+01:00", "2025-01-10T23:15:07Z", "2025-01-11"},
        {"2025-07-10T12:00:00Z", "2025-07-10T14:00:00+02:00", "2025-07-10T12:00:00Z", "2025-07-10"},
    };
    for (const auto& c : cases) {
        // Names the case in each failure below, as several checks share the loop.
        SCOPED_TRACE(c.at);
        const auto record = schedule_tick_record(spec, at(c.at));
        ASSERT_TRUE(record) << record.error().message;
        EXPECT_EQ(record->at("line"), "L1");
        const json& s = record->at("_schedule");
        EXPECT_EQ(s.at("id"), "nightly");
        EXPECT_EQ(s.at("cron"), "30 0 * * *");
        EXPECT_EQ(s.at("timezone"), "Europe/Berlin");
        EXPECT_EQ(s.at("scheduled_for"), c.scheduled_for);
        EXPECT_EQ(s.at("scheduled_for_utc"), c.scheduled_for_utc);
        EXPECT_EQ(s.at("date"), c.date);
    }

    // Differs from the good spec in the zone alone, so the refusal can come from nothing else.
    auto unknown = spec;
    unknown.timezone = "Mars/Olympus";
    const auto refused = schedule_tick_record(unknown, at("2025-01-10T00:00:00Z"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "unknown time zone 'Mars/Olympus' (use an IANA name such as Asia/Jakarta or UTC)");
}

}  // namespace
}  // namespace kelm::sources::schedule

/*
 * Feeds settings objects to `PollTiming::from_settings` and compares the result, flattened to one
 * line of text by `timing_outcome`, with the expected line. The table goes from intervals through
 * conflicts of interval and cron to schedules and zones.
 */
#include "sources/poll/poll_timing.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kelm::sources::poll {
namespace {

using nlohmann::json;

const std::string kTimingLabel = "sftp source 'n7'";

// A cron, when present, is shown instead of the interval, since `interval_secs` keeps its default
// of 60 beside it and would mislead.
std::string timing_outcome(const json& settings) {
    auto t = PollTiming::from_settings(settings, kTimingLabel);
    if (!t) return t.error().message;
    if (t->cron) return "cron " + t->cron->cron + " in " + t->cron->timezone;
    return "every " + std::to_string(t->interval_secs);
}

TEST(PollTiming, IntervalOrCronFromTheSettings) {
    const std::string whole = kTimingLabel + ": `interval_secs` must be a whole number of seconds";
    const std::string range = kTimingLabel + ": `interval_secs` must be between 5 and 86400";
    struct Case {
        json settings;
        std::string outcome;
    };
    // Plain C++ numbers such as 5 are stored as signed integers, parsed ones as unsigned, so the
    // case built with `json::parse` reaches the other branch of the reading; its value, the
    // largest 64-bit one, must give the range message and not wrap. A text or a fraction gets the
    // whole-number message, as does -1, while 0 gets the range one. In the case with minute 61 and
    // a bad zone, the cron fault is named first.
    const Case cases[] = {
        {json::object(), "every 60"},
        {json{{"dir", "/in"}}, "every 60"},
        {json{{"interval_secs", 5}}, "every 5"},
        {json{{"interval_secs", 86400}}, "every 86400"},
        {json{{"interval_secs", 4}}, range},
        {json{{"interval_secs", 86401}}, range},
        {json{{"interval_secs", 0}}, range},
        {json::parse(R"({"interval_secs": 18446744073709551615})"), range},
        {json{{"interval_secs", 60.0}}, whole},
        {json{{"interval_secs", 60.5}}, whole},
        {json{{"interval_secs", -1}}, whole},
        {json{{"interval_secs", "60"}}, whole},
        // A null interval counts as absent.
        {json{{"interval_secs", nullptr}}, "every 60"},
        {json{{"interval_secs", nullptr}, {"cron", "0 6 * * *"}}, "cron 0 6 * * * in UTC"},
        {json{{"interval_secs", 60}, {"cron", "*/5 * * * *"}},
         kTimingLabel + ": set `interval_secs` or `cron`, not both"},
        // Both named before the interval's own faults.
        {json{{"interval_secs", "x"}, {"cron", "@daily"}}, kTimingLabel + ": set `interval_secs` or `cron`, not both"},
        // A cron that is not a filled text counts as absent.
        {json{{"interval_secs", 30}, {"cron", ""}}, "every 30"},
        {json{{"interval_secs", 30}, {"cron", "  "}}, "every 30"},
        {json{{"interval_secs", 30}, {"cron", 5}}, "every 30"},
        {json{{"cron", ""}}, "every 60"},
        {json{{"cron", " */5 * * * * "}}, "cron */5 * * * * in UTC"},
        {json{{"cron", "0 6 * * 1-5"}, {"timezone", " Asia/Jakarta "}}, "cron 0 6 * * 1-5 in Asia/Jakarta"},
        {json{{"cron", "0 6 * * *"}, {"timezone", "   "}}, "cron 0 6 * * * in UTC"},
        {json{{"cron", "0 6 * * *"}, {"timezone", 7}}, "cron 0 6 * * * in UTC"},
        {json{{"cron", "0 6 * * *"}, {"timezone", "asia/jakarta"}},
         kTimingLabel + ": unknown time zone 'asia/jakarta' (use an IANA name such as Asia/Jakarta or UTC)"},
        {json{{"cron", "61 * * * *"}, {"timezone", "asia/jakarta"}},
         kTimingLabel + ": invalid cron expression '61 * * * *': minute value 61 is out of range 0-59"},
        {json{{"cron", "0 0 1 1 * 2020"}}, kTimingLabel + ": cron '0 0 1 1 * 2020' has no upcoming fire time"},
    };
    // The settings themselves serve as the case's name here.
    for (const auto& c : cases) EXPECT_EQ(timing_outcome(c.settings), c.outcome) << c.settings.dump();
}

}  // namespace
}  // namespace kelm::sources::poll

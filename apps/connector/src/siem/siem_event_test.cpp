// Event ids, severity words and the JSON form of an event.
#include <cstdlib>

#include <gtest/gtest.h>

#include "siem/siem_event.hpp"

namespace kelm::siem {
namespace {

// Overwrites `time` so the tests can compare exact text. The data names "b" before "a" on purpose:
// nlohmann::json keeps object keys sorted, and the JSON test relies on that.
SiemEvent event_at(std::int64_t seconds, std::uint32_t nanos, std::uint8_t severity) {
    SiemEvent e = SiemEvent::create(SiemStream::alerts, severity, "m", nlohmann::json{{"b", 1}, {"a", 2}});
    e.time = core::Instant{seconds, nanos};
    return e;
}

// Ids count from 0 in a fresh process, so the check runs in one of its own.
TEST(SiemEventDeathTest, IdsOfAFreshProcessCountFromZeroInHex) {
    // The "threadsafe" style runs the test binary again for the child, so the id counter starts
    // over there; a plain fork would inherit the ids already used by this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Gtest failures inside the child would not reach the parent, so the checks fold into `ok` and
    // the exit code carries the result. Seventeen ids are enough to see the hex digit "a" at 10
    // and the second digit "10" at 16.
    EXPECT_EXIT(
        {
            std::vector<std::string> ids;
            for (int i = 0; i < 17; ++i) ids.push_back(SiemEvent::create(SiemStream::logs, 6, "x", {}).id);
            const std::string prefix = ids[0].substr(0, ids[0].find('-'));
            bool ok = ids[0] == prefix + "-0" && ids[1] == prefix + "-1" && ids[2] == prefix + "-2" &&
                      ids[10] == prefix + "-a" && ids[16] == prefix + "-10" &&
                      prefix.find_first_not_of("0123456789abcdef") == std::string::npos && prefix[0] != '0';
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(SiemEvent, JsonFormListsTheNineMembersInKeyOrder) {
    // 2026-03-01T12:34:56.789123Z
    const SiemEvent e = event_at(1772368496, 789123000, 4);
    // The nanoseconds are cut to milliseconds, 789123000 giving .789, and the id is spliced in
    // because it differs for each event.
    const std::string text = e.to_json("edge-1").dump();
    EXPECT_EQ(text, R"({"@timestamp":"2026-03-01T12:34:56.789Z","data":{"a":2,"b":1},"host":"edge-1","id":")" + e.id +
                        R"(","message":"m","service":"kelm-loom","severity":"warning","severity_code":4,)"
                        R"("stream":"alerts"})");
}

TEST(SiemEvent, SeverityWords) {
    const std::pair<std::uint8_t, std::string_view> cases[] = {
        {0, "emerg"}, {1, "alert"}, {2, "crit"},  {3, "err"},   {4, "warning"},
        {5, "notice"}, {6, "info"}, {7, "debug"}, {9, "debug"}, {255, "debug"}};
    // Codes above 7 share the word "debug" while `severity_code` keeps the raw number, as with 9.
    // The cast to int prints a number, not a character.
    for (auto [code, word] : cases) {
        auto json = event_at(0, 0, code).to_json("h");
        EXPECT_EQ(json["severity"], word) << int(code);
        EXPECT_EQ(json["severity_code"], code) << int(code);
    }
}

TEST(SiemEvent, StreamWordsAndMsgids) {
    EXPECT_EQ(stream_word(SiemStream::audit), "audit");
    EXPECT_EQ(stream_word(SiemStream::alerts), "alerts");
    EXPECT_EQ(stream_word(SiemStream::logs), "logs");
    EXPECT_EQ(stream_msgid(SiemStream::alerts), "alert");
    EXPECT_EQ(stream_msgid(SiemStream::logs), "log");
}

}  // namespace
}  // namespace kelm::siem

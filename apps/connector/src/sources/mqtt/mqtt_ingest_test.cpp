#include "sources/mqtt/mqtt_ingest.hpp"

#include <gtest/gtest.h>

#include "core/log_capture_test_support.hpp"
#include "core/machine_record_weight.hpp"

namespace kelm::sources::mqtt {
namespace {

using namespace std::chrono_literals;

const SteadyTime t0 = SteadyTime{} + 1000h;
const core::Instant wall = core::Instant::from_unix_millis(1'700'000'000'000);

bus::MqttSubscription sub(std::string id, std::string topic, std::optional<std::string> data_type = std::nullopt,
                          bus::IngestMode mode = bus::IngestMode::latest) {
    bus::MqttSubscription s;
    s.id = std::move(id);
    s.topic = std::move(topic);
    s.data_type = std::move(data_type);
    s.mode = mode;
    return s;
}

TEST(MqttTopicMatch, FilterLevels) {
    struct Case {
        std::string_view filter;
        std::string_view topic;
        bool matches;
    };
    const Case cases[] = {
        {"plant/+/temp", "plant/a/temp", true},
        {"plant/+/temp", "plant/a/b/temp", false},
        {"plant/+/temp", "plant/temp", false},
        {"plant/+/temp", "plant//temp", true},  // an empty level is a level
        {"plant/#", "plant", true},             // "#" also takes the parent level
        {"plant/#", "plant/a/b", true},
        {"plant/#", "plantx", false},
        {"#", "a/b", true},
        {"a/b", "a/b", true},
        {"a/b", "a/b/c", false},
        {"a/b/c", "a/b", false},
        {"a/+", "a", false},
        {"A/b", "a/b", false},
        {"#", "$SYS/broker/version", false},  // the broker's own topics
        {"+/broker/version", "$SYS/broker/version", false},
        {"$SYS/#", "$SYS/broker/version", true},
        {"$SYS/+/version", "$SYS/broker/version", true},
        {"a/#", "a/$b", true},
    };
    for (const auto& c : cases) EXPECT_EQ(topic_matches(c.filter, c.topic), c.matches) << c.filter << " " << c.topic;
    EXPECT_TRUE(filter_has_wildcard("a/+/b"));
    EXPECT_TRUE(filter_has_wildcard("a/#"));
    EXPECT_FALSE(filter_has_wildcard("a/b+/c#"));
}

TEST(MqttPayload, DecodedByDataType) {
    struct Case {
        std::optional<std::string_view> data_type;
        std::string_view payload;
        nlohmann::json value;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {std::nullopt, R"({"a":1})", R"({"a":1})", std::nullopt},
        {"text", "42", "42", std::nullopt},
        {"JSON", "1", "1", std::nullopt},  // only the exact word selects JSON
        {"json", R"({"a":1})", nlohmann::json{{"a", 1}}, std::nullopt},
        {"number", "  21.5 \n", 21.5, std::nullopt},
        {"number", "+3", 3.0, std::nullopt},
        {"number", "abc", nullptr, "payload is not a number: abc"},
        {"number", "inf", nullptr, "payload is not a number: inf"},
        {"number", "1e999", nullptr, "payload is not a number: 1e999"},
        {"number", "-1e999", nullptr, "payload is not a number: -1e999"},
        {"number", "1e-400", 0.0, std::nullopt},  // rounds to zero like any too small float
        {"number", "+-5", nullptr, "payload is not a number: +-5"},
        {"number", "++5", nullptr, "payload is not a number: ++5"},
        {"number", "-2.5", -2.5, std::nullopt},
        {"number", "", nullptr, "payload is not a number: "},
        {"", "\xff", "\xEF\xBF\xBD", std::nullopt},  // invalid UTF-8 is replaced
    };
    for (const auto& c : cases) {
        const auto d = decode_payload(c.data_type, c.payload);
        EXPECT_EQ(d.value, c.value) << c.payload;
        EXPECT_EQ(d.error, c.error) << c.payload;
    }
    // Invalid JSON keeps the text and names the parser's reason and a
    // 64-character preview.
    const std::string long_text = "{" + std::string(100, 'x');
    const auto bad = decode_payload("json", long_text);
    EXPECT_EQ(bad.value, long_text);
    ASSERT_TRUE(bad.error);
    EXPECT_TRUE(bad.error->starts_with("payload is not valid JSON (")) << *bad.error;
    EXPECT_TRUE(bad.error->ends_with("): " + long_text.substr(0, 64))) << *bad.error;
}

TEST(MqttIngestStore, LatestKeepsNewestStreamKeepsAllInOrder) {
    MqttIngest ingest({sub("l", "a/latest"), sub("s", "a/stream", std::nullopt, bus::IngestMode::stream)}, t0);
    for (int i = 1; i <= 5; ++i) {
        ingest.store("a/latest", std::to_string(i), t0 + 1s, wall);
        ingest.store("a/stream", std::to_string(i), t0 + 1s, wall);
    }
    const auto records = ingest.poll(t0 + 2s, wall);
    ASSERT_EQ(records.size(), 6U);
    EXPECT_EQ(records[0].machine.id, "l");
    EXPECT_EQ(records[0].metadata.at("value"), "5");
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(records[static_cast<std::size_t>(i)].metadata.at("value"), std::to_string(i));
    EXPECT_EQ(ingest.dropped(), 0U);
    EXPECT_TRUE(ingest.poll(t0 + 3s, wall).empty());
    EXPECT_EQ(ingest.descriptor("mqtt-main").data_points, 6U);
}

// The broker sends a topic's retained copy again on every subscription, so
// after every reconnection: a copy repeating the last value the topic gave,
// or the copy sent before, is no new reading; a changed one, or any message
// published now, is.
TEST(MqttIngestStore, ARetainedCopyOfTheLastValueIsNoNewReading) {
    struct Message {
        const char* payload;
        bool retained;
    };
    const struct {
        const char* name;
        std::vector<Message> messages;
        std::size_t records;
    } cases[] = {
        {"the retained value twice", {{"180", true}, {"180", true}}, 1},
        {"a retained value, then another", {{"180", true}, {"181", true}}, 2},
        {"a retained value, then the same published now", {{"180", true}, {"180", false}}, 2},
        {"a value published now, then its retained copy", {{"180", false}, {"180", true}}, 1},
        {"the same value published twice", {{"180", false}, {"180", false}}, 2},
        // A live retained publish arrives without its flag, so a retained
        // copy of an older value may be a state that changed back.
        {"an older value again, retained", {{"180", true}, {"181", false}, {"180", true}}, 3},
        {"a copy of the newest value", {{"180", true}, {"181", false}, {"181", true}}, 2},
        {"a copy changed while away", {{"180", true}, {"181", false}, {"182", true}}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MqttIngest ingest({sub("s", "oven/temp", std::nullopt, bus::IngestMode::stream)}, t0);
        std::size_t records = 0;
        for (std::size_t i = 0; i < c.messages.size(); ++i) {
            const auto at = t0 + std::chrono::seconds(static_cast<int>(i) + 1);
            ingest.store("oven/temp", c.messages[i].payload, at, wall, c.messages[i].retained);
            records += ingest.poll(at, wall).size();
        }
        EXPECT_EQ(records, c.records);
    }
}

TEST(MqttIngestStore, StreamOverflowDropsOldestAndCounts) {
    core::test_support::LogCapture log("kelm_loom::adapters::mqtt");
    MqttIngest ingest({sub("s", "x", std::nullopt, bus::IngestMode::stream)}, t0);
    for (int i = 0; i < 1025; ++i) ingest.store("x", std::to_string(i), t0, wall);
    const auto records = ingest.poll(t0, wall);
    ASSERT_EQ(records.size(), 1024U);
    EXPECT_EQ(records.front().metadata.at("value"), "1");
    EXPECT_EQ(ingest.dropped(), 1U);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "warning: MQTT ingest: subscription s queue full (1024), oldest entry dropped; 1 "
                               "message(s) dropped so far"});
}

// The counts allow a million queued messages while the flow is full; what
// they hold decoded is bounded too, and what a poll takes is given back.
TEST(MqttIngestStore, QueuedMessagesAreBoundedByWhatTheyHold) {
    core::test_support::LogCapture log("kelm_loom::adapters::mqtt");
    constexpr std::size_t bound = 1 << 20;
    MqttIngest ingest({sub("s", "t/+", std::nullopt, bus::IngestMode::stream)}, t0, bound);
    const std::string payload(8192, 'x');
    for (int topic = 0; topic < 4; ++topic)
        for (int i = 0; i < 100; ++i) ingest.store(fmt::format("t/{}", topic), payload, t0, wall);
    const auto records = ingest.poll(t0, wall);
    ASSERT_GT(records.size(), 0U);
    ASSERT_LT(records.size(), 400U);
    EXPECT_EQ(ingest.dropped(), 400U - records.size());
    std::size_t held = 0;
    for (const auto& r : records) held += core::json_value_weight(r.metadata.at("value"));
    EXPECT_LE(held, bound);
    EXPECT_EQ(log.lines().front(),
              "warning: MQTT ingest: subscription s queued more than 1048576 bytes, entries dropped; 1 message(s) "
              "dropped so far");
    // A poll gives back what it took.
    const auto before = ingest.dropped();
    for (int i = 0; i < 100; ++i) ingest.store("t/0", payload, t0, wall);
    EXPECT_EQ(ingest.poll(t0, wall).size(), 100U);
    EXPECT_EQ(ingest.dropped(), before);
}

// A message that would pass the bound even with all of its topic's queue
// gone is the one dropped: the topic keeps what it holds (in latest mode
// its value), and each message left out counts once.
TEST(MqttIngestStore, AMessageTooLargeForTheBoundIsDroppedItself) {
    constexpr std::size_t bound = 1 << 20;
    for (const auto mode : {bus::IngestMode::stream, bus::IngestMode::latest}) {
        SCOPED_TRACE(mode == bus::IngestMode::stream ? "stream" : "latest");
        MqttIngest ingest({sub("s", "t/+", std::nullopt, mode)}, t0, bound);
        for (int i = 0; i < 50; ++i) ingest.store("t/a", std::string(1000, 'a'), t0, wall);
        // Other topics hold most of the bound: 110 messages of 8 KiB.
        for (int i = 0; i < 110; ++i)
            ingest.store(mode == bus::IngestMode::stream ? "t/b" : fmt::format("t/b{}", i), std::string(8192, 'b'), t0,
                         wall);
        const auto before = ingest.dropped();
        ingest.store("t/a", std::string(300'000, 'c'), t0, wall);
        EXPECT_EQ(ingest.dropped() - before, 1u);
        std::size_t kept_a = 0;
        for (const auto& r : ingest.poll(t0, wall))
            if (r.metadata.at("topic") == "t/a") {
                ++kept_a;
                EXPECT_TRUE(r.metadata.at("value") == std::string(1000, 'a')) << "the kept value";
            }
        EXPECT_EQ(kept_a, mode == bus::IngestMode::stream ? 50u : 1u);
        // The dropped value was never read: the broker's retained copy of
        // it, offered again on a resubscription, is the reading.
        ingest.store("t/a", std::string(300'000, 'c'), t0, wall, true);
        const auto again = ingest.poll(t0, wall);
        ASSERT_EQ(again.size(), 1u);
        EXPECT_TRUE(again.front().metadata.at("value") == std::string(300'000, 'c'));
    }
}

TEST(MqttIngestStore, WildcardTopicsGetTheirOwnMachineIdsAndMetadata) {
    auto s = sub("t", "plant/+/temp", "number");
    s.name = "Temperatures";
    MqttIngest ingest({s}, t0);
    ingest.store("plant/b/temp", "2", t0 + 1s, wall);
    ingest.store("plant/a/temp", "x", t0 + 1s, wall);
    const auto records = ingest.poll(t0 + 2s, wall);
    ASSERT_EQ(records.size(), 2U);
    // Slots come out by topic bytes.
    EXPECT_EQ(records[0].machine.id, "t:plant/a/temp");
    EXPECT_EQ(records[0].quality, core::DataQuality::bad);
    EXPECT_EQ(records[0].metadata.at("value"), nullptr);
    EXPECT_EQ(records[0].metadata.at("error"), "payload is not a number: x");
    EXPECT_EQ(records[1].machine.id, "t:plant/b/temp");
    EXPECT_EQ(records[1].machine.name, "Temperatures");
    EXPECT_EQ(records[1].source, "mqtt");
    EXPECT_EQ(records[1].status.state, core::RunState::running);
    EXPECT_EQ(records[1].quality, core::DataQuality::good);
    EXPECT_EQ(records[1].timestamp, wall);
    EXPECT_EQ(records[1].metadata,
              (core::RecordMetadata{{"topic", "plant/b/temp"}, {"value", 2.0}, {"subscription", "plant/+/temp"}}));
    // The subscription's newest message decides its error, until a good one.
    EXPECT_EQ(ingest.device_descriptors(t0 + 2s)[0].last_error, "payload is not a number: x");
    ingest.store("plant/a/temp", "3", t0 + 3s, wall);
    EXPECT_EQ(ingest.device_descriptors(t0 + 3s)[0].last_error, std::nullopt);
}

TEST(MqttIngestStore, SameFilterTwiceSubscribesOnceQueuesTwice) {
    MqttIngest ingest({sub("a", "m/1", "json"), sub("b", "m/1"), sub("c", "m/2")}, t0);
    EXPECT_EQ(ingest.filters(), (std::vector<std::string>{"m/1", "m/2"}));
    ingest.store("m/1", R"({"v":1})", t0, wall);
    const auto records = ingest.poll(t0, wall);
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[0].metadata.at("value"), (nlohmann::json{{"v", 1}}));
    EXPECT_EQ(records[1].metadata.at("value"), R"({"v":1})");
}

TEST(MqttIngestStore, TopicLimitPerSubscription) {
    MqttIngest ingest({sub("w", "d/+", std::nullopt, bus::IngestMode::stream)}, t0);
    // The filter's own slot is one of the subscription's slots.
    for (std::size_t i = 0; i + 1 < kMaxTopicsPerSubscription; ++i)
        ingest.store(fmt::format("d/{:04}", i), "v", t0, wall);
    EXPECT_EQ(ingest.dropped(), 0U);
    ingest.store("d/new", "v", t0, wall);
    EXPECT_EQ(ingest.dropped(), 1U);
    // Known topics keep flowing.
    ingest.store("d/0000", "w", t0, wall);
    EXPECT_EQ(ingest.poll(t0, wall).size(), kMaxTopicsPerSubscription);
}

TEST(MqttIngestStore, AWildcardFiltersOwnSlotGoesOnReportingNothingYet) {
    MqttIngest ingest({sub("t", "plant/+/temp")}, t0);
    ingest.store("plant/a/temp", "1", t0, wall);
    ASSERT_EQ(ingest.poll(t0, wall).size(), 1U);
    const auto offline = ingest.poll(t0 + 60s, wall);
    ASSERT_EQ(offline.size(), 2U);
    EXPECT_EQ(offline[0].machine.id, "t");
    EXPECT_EQ(offline[0].metadata.at("error"), "No data received yet");
    EXPECT_EQ(offline[1].machine.id, "t:plant/a/temp");
    EXPECT_EQ(offline[1].metadata.at("error"), "No recent data");
}

TEST(MqttIngestStore, OfflineRecordsOncePerMinuteOfSilence) {
    auto s = sub("m", "m/1");
    s.name = "Press";
    MqttIngest ingest({s}, t0);
    EXPECT_TRUE(ingest.poll(t0 + 59s, wall).empty());
    auto first = ingest.poll(t0 + 60s, wall);
    ASSERT_EQ(first.size(), 1U);
    EXPECT_EQ(first[0].machine.id, "m");
    EXPECT_EQ(first[0].machine.name, "Press");
    EXPECT_EQ(first[0].status.state, core::RunState::offline);
    EXPECT_EQ(first[0].metadata.at("error"), "No data received yet");
    // Polled every second: the next one comes a minute later, not before.
    for (int sec = 61; sec < 120; ++sec) EXPECT_TRUE(ingest.poll(t0 + std::chrono::seconds(sec), wall).empty()) << sec;
    EXPECT_EQ(ingest.poll(t0 + 120s, wall).size(), 1U);

    // A message restarts the clock and the next offline record says "No
    // recent data" no earlier than 60 s after it.
    ingest.store("m/1", "1", t0 + 130s, wall);
    EXPECT_EQ(ingest.poll(t0 + 131s, wall).size(), 1U);
    EXPECT_TRUE(ingest.poll(t0 + 189s, wall).empty());
    const auto later = ingest.poll(t0 + 190s, wall);
    ASSERT_EQ(later.size(), 1U);
    EXPECT_EQ(later[0].metadata.at("error"), "No recent data");
    // Offline records count as no data points.
    EXPECT_EQ(ingest.descriptor("mqtt-main").data_points, 1U);
    // A clock reading before the slot's time counts as recent.
    EXPECT_TRUE(ingest.poll(t0, wall).empty());
}

TEST(MqttIngestStore, DescriptorsFollowLinkStatusAndFreshness) {
    MqttIngest ingest({sub("a", "a"), sub("", "b")}, t0);
    ingest.store("a", "1", t0, wall);
    ingest.status()->set_connected();
    auto devices = ingest.device_descriptors(t0 + 10s);
    EXPECT_TRUE(devices[0].connected);
    EXPECT_EQ(devices[0].last_error, std::nullopt);
    EXPECT_FALSE(devices[1].connected);
    EXPECT_EQ(devices[1].last_error, "No recent data");
    EXPECT_EQ(ingest.device_descriptors(t0 + 60s)[0].last_error, "No recent data");

    ingest.status()->set_error("connection refused");
    devices = ingest.device_descriptors(t0 + 10s);
    EXPECT_EQ(devices[0].last_error, "connection refused");
    EXPECT_EQ(devices[1].last_error, "connection refused");
    EXPECT_FALSE(devices[0].connected);
    const auto d = ingest.descriptor("mqtt-main");
    EXPECT_EQ(d.source, "mqtt");
    EXPECT_EQ(d.id, "mqtt-main");
    EXPECT_EQ(d.last_error, "connection refused");

    // An empty id yields records of machine "unknown".
    ingest.store("b", "1", t0, wall);
    EXPECT_EQ(ingest.poll(t0, wall).back().machine.id, "unknown");
}

}  // namespace
}  // namespace kelm::sources::mqtt

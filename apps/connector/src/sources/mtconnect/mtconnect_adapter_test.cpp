/*
 * Runs the adapter against loopback HTTP servers with canned replies and checks the requests they
 * saw, the records, the device state and the log lines. The resynchronisation tests poll once to
 * give the device a position, instance 5 and next sequence 11, and then look at what the second
 * poll does with the answer to `sample`. Their log capture starts between the two polls, so it
 * holds the lines of the second one. Failures that need no earlier position are checked with a
 * single poll or by calling fetch_agent_json directly.
 */
#include "sources/mtconnect/mtconnect_adapter.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "core/log_capture_test_support.hpp"
#include "sources/mtconnect/mtconnect_test_support.hpp"
#include "test_support/loopback_http_server.hpp"

namespace kelm::sources::mtconnect {
namespace {

using net::testing::CannedReply;
using net::testing::LoopbackHttpServer;
using net::testing::SeenRequest;
using testing::streams_doc;
using namespace std::chrono_literals;

// The default device name is what puts "/Mill/" in front of the expected request targets. The
// display name and the time-out keep their defaults unless a test sets them.
MtConnectDevice device(std::string id, std::string agent_url, std::optional<std::string> device_name = "Mill") {
    MtConnectDevice d;
    d.id = std::move(id);
    d.agent_url = std::move(agent_url);
    d.device_name = std::move(device_name);
    return d;
}

// One numbered observation that reads as a running machine. Its sequence 3 lies below the next
// sequence 11 that the documents around it announce.
const std::string kActive = R"("Events":{"Execution":[{"dataItemId":"e","value":"ACTIVE","sequence":3}]})";

// Request targets in the order the agent saw them, so a comparison checks both the number of
// requests and their order.
std::vector<std::string> targets(const LoopbackHttpServer& agent) {
    std::vector<std::string> out;
    for (const auto& r : agent.requests()) out.push_back(r.target);
    return out;
}

TEST(MtConnectAdapter, CurrentFirstThenSamplesFromTheNextSequence) {
    std::atomic<int> served{0};
    LoopbackHttpServer agent([&](const SeenRequest&) {
        // Sequences jump between documents: the next request follows the
        // agent's nextSequence, not a count of its own.
        const int n = served++;
        // The first two arguments of streams_doc are the instance and the next sequence: this
        // answer sets the device to 5 and 11.
        if (n == 0) return CannedReply{200, streams_doc(5, 11, kActive)};
        return CannedReply{
            200, streams_doc(5, 140, R"("Events":{"Execution":[{"dataItemId":"e","value":"READY","sequence":120}]})")};
    });
    // The trailing slash must be dropped, or the targets below would start with "//Mill".
    MtConnectAdapter adapter({device("mill-1", agent.url() + "/")});
    ASSERT_TRUE(adapter.poll());
    ASSERT_TRUE(adapter.poll());
    ASSERT_TRUE(adapter.poll());
    // The last observation has sequence 120, so counting on from it would ask for 121; the
    // expected 140 can come from the header alone.
    EXPECT_EQ(targets(agent), (std::vector<std::string>{"/Mill/current", "/Mill/sample?from=11&count=1000",
                                                        "/Mill/sample?from=140&count=1000"}));
    EXPECT_EQ(agent.requests()[0].headers.at("accept"), "application/json");
    const auto status = adapter.device_descriptors().at(0);
    EXPECT_TRUE(status.connected);
    EXPECT_EQ(status.last_error, std::nullopt);
    // One record per poll, the third included, although it gets the same document as the second.
    EXPECT_EQ(status.data_points, 3u);
    // With a single device, the adapter's newest read time is that device's own.
    EXPECT_EQ(adapter.descriptor().last_read, status.last_read);
}

// The `sample` answer is well formed but comes from instance 6, so its READY must not reach the
// records.
TEST(MtConnectAdapter, AChangedInstanceResynchronisesWithCurrentInTheSamePoll) {
    std::atomic<int> served{0};
    LoopbackHttpServer agent([&](const SeenRequest& r) {
        if (served++ == 0) return CannedReply{200, streams_doc(5, 11, kActive)};
        if (r.target.starts_with("/Mill/sample"))
            return CannedReply{200, streams_doc(6, 3, R"("Events":{"Execution":"READY"})")};
        return CannedReply{200, streams_doc(6, 4, R"("Events":{"Program":[{"dataItemId":"p","value":"O1"}]})")};
    });
    MtConnectAdapter adapter({device("mill-1", agent.url())});
    ASSERT_TRUE(adapter.poll());
    core::test_support::LogCapture log("kelm_loom::adapters::mtconnect");
    auto second = adapter.poll();
    ASSERT_TRUE(second);
    // The last two requests belong to the second poll: `sample`, then `current` without waiting
    // for another poll.
    EXPECT_EQ(targets(agent),
              (std::vector<std::string>{"/Mill/current", "/Mill/sample?from=11&count=1000", "/Mill/current"}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"info: MTConnect mill-1: agent instanceId changed"}));
    // The map holds only what the new instance's current document said.
    ASSERT_EQ(second->size(), 1u);
    // The comparison is exact, so neither "e" from the first document nor the Execution of the
    // dropped sample may be left.
    EXPECT_EQ(second->front().metadata, (core::RecordMetadata{{"p", "O1"}}));
    EXPECT_EQ(adapter.devices()[0].instance_id, 6u);
    // 4 comes from the `current` document; the dropped sample announced 3.
    EXPECT_EQ(adapter.devices()[0].next_sequence, 4u);
}

// A refused `sample` costs the device nothing: the poll still delivers a running record and the
// device stays online.
TEST(MtConnectAdapter, AFailedSampleFallsBackToCurrent) {
    std::atomic<int> served{0};
    LoopbackHttpServer agent([&](const SeenRequest& r) {
        // The counter goes up on every request because it stands first in the condition; `current`
        // always gets the good document and `sample` the 404.
        if (served++ == 0 || !r.target.starts_with("/Mill/sample"))
            return CannedReply{200, streams_doc(5, 11, kActive)};
        return CannedReply{404, "gone"};
    });
    MtConnectAdapter adapter({device("mill-1", agent.url())});
    ASSERT_TRUE(adapter.poll());
    core::test_support::LogCapture log("kelm_loom::adapters::mtconnect");
    auto second = adapter.poll();
    ASSERT_TRUE(second);
    EXPECT_EQ(targets(agent),
              (std::vector<std::string>{"/Mill/current", "/Mill/sample?from=11&count=1000", "/Mill/current"}));
    // Logged at debug level, unlike the warning of a device that goes offline, since the same poll
    // recovers.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "debug: MTConnect mill-1: /sample failed (MTConnect agent returned HTTP 404 Not Found); "
                               "resync"}));
    ASSERT_EQ(second->size(), 1u);
    EXPECT_EQ(second->front().status.state, core::RunState::running);
    EXPECT_TRUE(adapter.devices()[0].online);
}

TEST(MtConnectAdapter, ASampleOverTheRequestedCountResynchronisesWithCurrent) {
    std::string members;
    // 20000 plain members each become a metadata entry; with "e" that is 20001 per record, or
    // 20001000 over 1000 records.
    for (int i = 0; i < 20000; ++i) members += fmt::format(R"("A{}":"v",)", i);
    // Two halves of more data items than current may hold: the sample's new
    // ones would take the map past it.
    std::string held = R"("Events":{)";
    std::string added;
    // Each half of 60000 stays under the 100000 observations a document may hold. Together with
    // "e" they make 120001 held data items, so the limit on the map trips and not the one on the
    // document.
    for (int i = 0; i < 60000; ++i) {
        held += fmt::format(R"({}"C{}":"v")", i == 0 ? "" : ",", i);
        added += fmt::format(R"("S{}":"v",)", i);
    }
    held += "}";
    const std::vector<std::string> resynced = {"/Mill/current", "/Mill/sample?from=11&count=1000", "/Mill/current"};
    // The first two rows stay within the limits: 1000 observations give 1000 records, and the next
    // sequence moves to 1011. The others are meant to trip one limit each and so expect one record
    // from `current`, with the next sequence still 11. The last row has 998 records of two
    // entries, far below the entry limit, but a value of one MiB in each goes well past the 64 MiB
    // allowed.
    const struct {
        std::size_t observations;
        bool numbered;
        // A stream's own attributes and plain members read as observations
        // without a sequence; the agent's count does not cover them.
        std::string attributes;
        std::vector<std::string> targets;
        // Records returned by the second poll, not by both.
        std::size_t records;
        std::uint64_t next_sequence;
        std::vector<std::string> log;
        // What current answered before the sample.
        std::string current = kActive;
    } cases[] = {
        {kSampleCount, true, "", {"/Mill/current", "/Mill/sample?from=11&count=1000"}, 1000, 1011, {}},
        {kSampleCount,
         true,
         R"("componentId":"cn1","nativeName":"ctl",)",
         {"/Mill/current", "/Mill/sample?from=11&count=1000"},
         1000,
         1011,
         {}},
        {kSampleCount + 1,
         true,
         "",
         resynced,
         1,
         11,
         {"warning: MTConnect mill-1: /sample answered 1001 observations for count=1000; resync"}},
        // Changes the count does not cover, and entries every record repeats.
        {kSampleCount + 1,
         false,
         "",
         resynced,
         1,
         11,
         {"warning: MTConnect mill-1: /sample would build 1001 records of 1001 metadata entries in all; resync"}},
        {kSampleCount,
         true,
         members,
         resynced,
         1,
         11,
         {"warning: MTConnect mill-1: /sample would build 1000 records of 20001000 metadata entries in all; resync"}},
        // So many that counting them would cost more than reading current.
        {kMaxStreamObservations + 1,
         false,
         "",
         resynced,
         1,
         11,
         {"warning: MTConnect mill-1: /sample holds more than 100000 observations; resync"}},
        {1,
         true,
         added,
         resynced,
         1,
         11,
         {"warning: MTConnect mill-1: /sample would hold 120001 data items, more than 100000; resync"},
         held},
        // A value of a megabyte that current gave: each state change's record
        // would copy it, a gigabyte in all.
        {998,
         true,
         "",
         resynced,
         1,
         11,
         {"warning: MTConnect mill-1: /sample would build 998 records of 1046554197 bytes of metadata in all; resync"},
         R"("Events":{"Program":[{"dataItemId":"p","value":")" + std::string(1 << 20, 'x') +
             R"(","sequence":4}],"Execution":[{"dataItemId":"e","value":"ACTIVE","sequence":3}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} observations, numbered {}, {} bytes before them", c.observations, c.numbered,
                                 c.attributes.size()));
        // Every observation flips the run state, so each one read makes a record.
        std::string changes;
        // Starts with READY because kActive left the machine running; starting with ACTIVE would
        // make the first observation no change and the counts one short. Numbered observations run
        // from 11, the sequence asked for, so 1000 of them end at 1010.
        for (std::size_t i = 0; i < c.observations; ++i)
            changes += fmt::format(R"({}{{"dataItemId":"e","value":"{}"{}}})", i == 0 ? "" : ",",
                                   i % 2 == 0 ? "READY" : "ACTIVE",
                                   c.numbered ? fmt::format(R"(,"sequence":{})", 11 + i) : "");
        // The attributes come before the events, so their entries are already in the map when the
        // first record is built and every record carries them.
        const std::string sample =
            streams_doc(5, 11 + c.observations, c.attributes + R"("Events":{"Execution":[)" + changes + "]}");
        std::atomic<int> served{0};
        LoopbackHttpServer agent([&](const SeenRequest& r) {
            // After a resync `current` announces 11 again. Had the sample been read, the next
            // sequence would be 11 plus the observations, so the check below tells the two apart.
            if (served++ > 0 && r.target.starts_with("/Mill/sample")) return CannedReply{200, sample};
            return CannedReply{200, streams_doc(5, 11, c.current)};
        });
        // A new adapter for each row, so that no metadata or position carries over.
        MtConnectAdapter adapter({device("mill-1", agent.url())});
        ASSERT_TRUE(adapter.poll());
        core::test_support::LogCapture log("kelm_loom::adapters::mtconnect");
        auto second = adapter.poll();
        ASSERT_TRUE(second);
        EXPECT_EQ(targets(agent), c.targets);
        EXPECT_EQ(second->size(), c.records);
        EXPECT_EQ(adapter.devices()[0].instance_id, 5u);
        EXPECT_EQ(adapter.devices()[0].next_sequence, c.next_sequence);
        // Rows within the limits expect an empty log.
        EXPECT_EQ(log.lines(), c.log);
    }
}

// Each way a first `current` can fail must end the same: poll succeeds with one offline record,
// and the same message stands in the record and in the device state.
TEST(MtConnectAdapter, FailedRequestsGiveOfflineRecordsWithTheirMessage) {
    // One byte over the cap.
    std::string big_body(kMaxAgentBody + 1, ' ');
    // The zero row shows the time-out of 0 being raised to 1 ms, in the message too. The last row
    // is a good answer in valid JSON; it fails later, when the streams are read, and still takes
    // the offline path.
    const struct {
        std::string label;
        CannedReply reply;
        std::uint32_t timeout_ms;
        std::string message;
    } cases[] = {
        {"status", {503, "busy"}, 5000, "MTConnect agent returned HTTP 503 Service Unavailable"},
        {"not json",
         {200, "<MTConnectStreams/>"},
         5000,
         "MTConnect agent did not return JSON (expected value at line 1 column 1); ensure the agent serves JSON "
         "(Accept: application/json or ?format=json)"},
        {"too large", {200, big_body}, 5000, "response exceeds 16777216 bytes"},
        {"timed out", {.hang = true}, 250, "request timed out after 250ms"},
        {"zero limit", {.hang = true}, 0, "request timed out after 1ms"},
        {"no stream",
         {200, R"({"Streams":{"DeviceStream":[{"name":"Lathe"}]}})"},
         5000,
         "device 'Mill' not found in MTConnect streams"},
    };
    for (const auto& c : cases) {
        LoopbackHttpServer agent([&](const SeenRequest&) { return c.reply; });
        auto d = device("mill-1", agent.url());
        // Differs from the device name "Mill" on purpose: the record must carry this one, while
        // the "not found" message quotes the name used at the agent.
        d.name = "Mill One";
        d.timeout_ms = c.timeout_ms;
        MtConnectAdapter adapter({d});
        auto records = adapter.poll();
        ASSERT_TRUE(records) << c.label;
        ASSERT_EQ(records->size(), 1u) << c.label;
        const auto& r = records->front();
        EXPECT_EQ(r.status.state, core::RunState::offline) << c.label;
        EXPECT_EQ(r.machine.name, "Mill One") << c.label;
        EXPECT_EQ(r.metadata.at("error"), c.message) << c.label;
        EXPECT_EQ(adapter.devices()[0].last_error, c.message) << c.label;
        EXPECT_FALSE(adapter.devices()[0].online) << c.label;
    }
}

// The cap is inclusive. The body is 16777216 bytes with its two quotes, so the parsed string has
// 16777214. It goes straight to fetch_agent_json, as a bare string holds no streams to poll.
TEST(MtConnectAdapter, ABodyOfExactlyTheCapIsRead) {
    // A JSON string of exactly 16 MiB: no stream, so one record.
    std::string body(kMaxAgentBody, 'a');
    body.front() = '"';
    body.back() = '"';
    LoopbackHttpServer agent([&](const SeenRequest&) { return CannedReply{200, body}; });
    auto doc = fetch_agent_json(agent.url() + "/current", 20000);
    ASSERT_TRUE(doc) << doc.error().message;
    EXPECT_EQ(doc->get_ref<const std::string&>().size(), kMaxAgentBody - 2);
}

TEST(MtConnectAdapter, TheStatusDecidesBeforeTheBodySize) {
    std::string big_body(kMaxAgentBody + 1, ' ');
    // Both errors apply to this reply; with the checks the other way round the message would be
    // about 16777216 bytes and hide the 503.
    LoopbackHttpServer agent([&](const SeenRequest&) { return CannedReply{503, big_body}; });
    auto doc = fetch_agent_json(agent.url() + "/current", 20000);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message, "MTConnect agent returned HTTP 503 Service Unavailable");
}

// Port 1 normally has no listener, so the request ends without a status. Only the prefix is
// compared, because the rest is the transport's own text.
TEST(MtConnectAdapter, AnUnreachableAgentIsASendFailure) {
    auto doc = fetch_agent_json("http://127.0.0.1:1/current", 2000);
    ASSERT_FALSE(doc);
    EXPECT_TRUE(doc.error().message.starts_with("request failed: ")) << doc.error().message;
}

TEST(MtConnectAdapter, AnotherSchemeIsRefusedWithoutARequest) {
    // No server is needed, as the address is refused before a request is made. The message keeps
    // the trailing slash, which shows that it quotes the configured address.
    MtConnectAdapter adapter({device("mill-1", "ftp://agent/")});
    auto records = adapter.poll();
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ(records->front().metadata.at("error"),
              "MTConnect agent_url must start with http:// or https:// (got 'ftp://agent/')");
}

TEST(MtConnectAdapter, EndpointAddressesAndDurations) {
    // `expected` holds either the address or the error text. The rows cover repeated trailing
    // slashes, a space, a '/' inside a name that must not split the path, the marks left
    // unescaped, a UTF-8 letter escaped as two bytes, and an upper-case scheme, which is refused.
    const struct {
        const char* agent_url;
        std::optional<std::string> device_name;
        const char* expected;
    } urls[] = {
        {"http://agent:5000", std::nullopt, "http://agent:5000/current"},
        {"http://agent:5000//", std::nullopt, "http://agent:5000/current"},
        {"https://agent", "Mill 1", "https://agent/Mill%201/current"},
        {"http://agent", "a/b~c_d.e-f", "http://agent/a%2Fb~c_d.e-f/current"},
        {"http://agent", "Fr\xC3\xA4se", "http://agent/Fr%C3%A4se/current"},
        {"HTTP://agent", std::nullopt, "MTConnect agent_url must start with http:// or https:// (got 'HTTP://agent')"},
    };
    for (const auto& u : urls) {
        auto url = mtconnect_endpoint_url(u.agent_url, u.device_name, "current");
        EXPECT_EQ(url ? *url : url.error().message, u.expected) << u.agent_url;
    }
    // Below one second the text is in milliseconds; from there on in seconds, with a fraction only
    // where one is needed: 1001 ms gives "1.001s". A minute stays "60s".
    const struct {
        std::chrono::milliseconds limit;
        const char* text;
    } durations[] = {{5000ms, "5s"}, {1500ms, "1.5s"},   {250ms, "250ms"},
                     {1ms, "1ms"},   {1001ms, "1.001s"}, {60000ms, "60s"}};
    for (const auto& d : durations) EXPECT_EQ(duration_text(d.limit), d.text);
}

TEST(MtConnectAdapter, DevicesArePolledTogetherAndJoinedInOrder) {
    LoopbackHttpServer good([](const SeenRequest&) {
        return CannedReply{200, streams_doc(1, 2, R"("Events":{"Availability":"UNAVAILABLE"})")};
    });
    LoopbackHttpServer bad([](const SeenRequest&) { return CannedReply{500, ""}; });
    // The failing device stands first, so the order of the records and the choice of `last_error`
    // can both be checked.
    MtConnectAdapter adapter({device("bad", bad.url()), device("good", good.url())});
    core::test_support::LogCapture log("kelm_loom::adapters::mtconnect");
    ASSERT_TRUE(adapter.start());
    auto records = adapter.poll();
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ((*records)[0].machine.id, "bad");
    EXPECT_EQ((*records)[0].status.state, core::RunState::offline);
    EXPECT_EQ((*records)[1].machine.id, "good");
    // Unavailable: delivered with quality bad, not counted.
    EXPECT_EQ((*records)[1].quality, core::DataQuality::bad);
    const auto d = adapter.descriptor();
    EXPECT_EQ(d.key(), "mtconnect:mtconnect-main");
    EXPECT_TRUE(d.connected);
    // The working device does not hide the other's error, although the adapter counts as
    // connected.
    EXPECT_EQ(d.last_error, "MTConnect agent returned HTTP 500 Internal Server Error");
    // Neither record counts: the offline one leaves poll_device before the counting, and the other
    // has bad quality.
    EXPECT_EQ(d.data_points, 0u);
    EXPECT_TRUE(d.last_read.has_value());
    ASSERT_TRUE(adapter.stop());
    // Stopping takes the good device offline as well, without a request.
    EXPECT_FALSE(adapter.descriptor().connected);
    // The capture began before start, so both life-cycle lines are here. The good device's poll
    // logs nothing.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "info: MTConnect adapter 'mtconnect-main' starting: 2 device(s)",
                               "warning: MTConnect bad: MTConnect agent returned HTTP 500 Internal Server Error",
                               "info: MTConnect adapter 'mtconnect-main' stopped"}));
}

}  // namespace
}  // namespace kelm::sources::mtconnect

// Against a real nats-server with JetStream (scripts/peers/nats.sh).
#include "sinks/nats/nats_sink.hpp"

#include <gtest/gtest.h>

#include "bus/nats/nats_peer_test_support.hpp"
#include "core/log_capture_test_support.hpp"

namespace kelm::sinks::nats {
namespace {

using namespace std::chrono_literals;
using bus::testing::JsProbe;
using bus::testing::NatsServer;
using bus::testing::wait_until;

// Waits cut down so that retries and a server's return fit into a test: a publish step gives up
// after 2 s instead of 10, and shutdown's two waits come to about 2 s together instead of 10.
NatsSinkTiming fast() {
    NatsSinkTiming t;
    t.backoff_first = 50ms;
    t.backoff_cap = 200ms;
    t.step_seconds = 2;
    t.shutdown_wait = 1s;
    t.reconnect_wait = 100ms;
    return t;
}

// With this prefix the sink's filter is "plant.telemetry.*": a test subject with one token after
// the prefix reaches the stream, "elsewhere.m1" does not. The stream name has to match the one the
// tests ask the probe about.
bus::NatsConfig config_for(const std::string& url) {
    bus::NatsConfig c;
    c.url = url;
    c.telemetry_subject = "plant.telemetry";
    c.streams.telemetry_name = "TELEMETRY";
    return c;
}

// A part of a fresh record acknowledgement, and its waiter.
struct Part {
    Part() {
        // Both halves come from one create() call, so they are filled in here and held as
        // optionals; that also lets a vector build ready parts by the dozen.
        auto [ack, receiver] = core::Ack::create();
        part = std::move(ack);
        waiter.emplace(std::move(receiver));
    }
    // Call once per Part: the move leaves the optional engaged around a moved-from
    // acknowledgement. No share stays here, so what the waiter sees comes from the sink.
    std::optional<core::Ack> take() { return std::move(part); }
    // An empty result means no answer within `limit`, which differs from every outcome. A limit of
    // 0 ms asks whether the record is settled already.
    std::optional<core::AckOutcome> outcome(std::chrono::milliseconds limit) {
        auto v = waiter->wait_for(limit);
        if (!v) return std::nullopt;
        return v->outcome;
    }
    std::optional<core::Ack> part;
    std::optional<core::AckReceiver> waiter;
};

TEST(NatsSinkPeer, CreatesTheStreamAndSettlesEachRecordOnItsAcknowledgement) {
    NatsServer server;
    if (!server.up()) GTEST_SKIP() << "nats-server is not installed";
    core::test_support::LogCapture log("kelm_loom::adapters::nats");
    auto sink = NatsTelemetrySink::open(config_for(server.url()), fast());
    ASSERT_TRUE(sink) << sink.error().message;
    // Checked before anything is queued: the line comes from open() itself, which is why the
    // capture has to exist before the sink.
    EXPECT_EQ(log.lines().front(), "info: NATS telemetry sink started: stream TELEMETRY (connects lazily)");

    std::vector<Part> parts(50);
    for (std::size_t i = 0; i < parts.size(); ++i)
        ASSERT_EQ((*sink)->enqueue("plant.telemetry.m" + std::to_string(i), "{}", parts[i].take()), OutletSend::sent);
    // Waiting for all fifty answers comes before the counters are read; earlier, `published` could
    // still be climbing.
    for (auto& p : parts) EXPECT_EQ(p.outcome(10s), core::AckOutcome::Done);
    EXPECT_EQ((*sink)->stats().published.load(), 50U);
    EXPECT_TRUE((*sink)->stats().ready.load());
    EXPECT_FALSE((*sink)->stats().last_error());

    JsProbe probe(server.url());
    // The probe asks the server itself, so the stored count does not rest on the sink's own
    // counter.
    EXPECT_EQ(probe.stream_messages("TELEMETRY"), 50);
    EXPECT_EQ(probe.stream_subjects("TELEMETRY"), std::vector<std::string>{"plant.telemetry.*"});

    // An empty queue at shutdown: no warning.
    (*sink)->shutdown();
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("unsent"), std::string::npos) << line;
}

TEST(NatsSinkPeer, AnExistingStreamIsUsedUnchanged) {
    NatsServer server;
    if (!server.up()) GTEST_SKIP() << "nats-server is not installed";
    JsProbe probe(server.url());
    // Made before the sink opens and wider than the sink's own "plant.telemetry.*", so a sink that
    // rewrote the stream would show in the subject list read at the end.
    probe.add_stream("TELEMETRY", "plant.>");
    auto sink = NatsTelemetrySink::open(config_for(server.url()), fast());
    ASSERT_TRUE(sink);
    Part p;
    ASSERT_EQ((*sink)->enqueue("plant.telemetry.m1", "{}", p.take()), OutletSend::sent);
    EXPECT_EQ(p.outcome(10s), core::AckOutcome::Done);
    EXPECT_EQ(probe.stream_subjects("TELEMETRY"), std::vector<std::string>{"plant.>"});
}

TEST(NatsSinkPeer, ARecordRefusedThreeTimesIsGivenUpCountedAndSettledRetry) {
    NatsServer server;
    if (!server.up()) GTEST_SKIP() << "nats-server is not installed";
    core::test_support::LogCapture log("kelm_loom::adapters::nats");
    auto sink = NatsTelemetrySink::open(config_for(server.url()), fast());
    ASSERT_TRUE(sink);
    // No stream takes this subject: every publish is refused.
    Part lost;
    // `sent` says only that the queue took the record. The refusal comes later, on the publishing
    // thread, and shows in the part's outcome.
    ASSERT_EQ((*sink)->enqueue("elsewhere.m1", "{}", lost.take()), OutletSend::sent);
    EXPECT_EQ(lost.outcome(10s), core::AckOutcome::Retry);
    // One record counts once here, however many attempts it took.
    EXPECT_EQ((*sink)->stats().publish_dropped.load(), 1U);
    EXPECT_EQ((*sink)->stats().published.load(), 0U);
    std::vector<std::string> publish_lines;
    for (const auto& line : log.lines())
        if (line.find("NATS publish on elsewhere.m1") != std::string::npos) publish_lines.push_back(line);
    // kPublishAttempts is 3: attempts 1 and 2 each log a failure, and the third logs the drop in
    // its place, so there is no "(attempt 3)" line.
    ASSERT_EQ(publish_lines.size(), 3U);
    // rfind with position 0 is a starts-with test; the cause after the colon is left open because
    // its wording is not the sink's to fix.
    EXPECT_EQ(publish_lines[0].rfind("warning: NATS publish on elsewhere.m1 failed (attempt 1): ", 0), 0U);
    EXPECT_EQ(publish_lines[1].rfind("warning: NATS publish on elsewhere.m1 failed (attempt 2): ", 0), 0U);
    EXPECT_EQ(publish_lines[2].rfind("warning: NATS publish on elsewhere.m1 dropped after 3 attempts: ", 0), 0U);

    // The next record goes through.
    Part next;
    ASSERT_EQ((*sink)->enqueue("plant.telemetry.m1", "{}", next.take()), OutletSend::sent);
    EXPECT_EQ(next.outcome(10s), core::AckOutcome::Done);
    // A publish that succeeds clears the error the refused record left behind.
    EXPECT_FALSE((*sink)->stats().last_error());
}

// A record the server can never take fails at once, with the server's own
// words: sent back, it would be refused again for ever. The failure names
// itself, not an earlier one.
TEST(NatsSinkPeer, ARecordTheServerCanNeverTakeFailsAtOnceWithItsOwnCause) {
    NatsServer server;
    if (!server.up()) GTEST_SKIP() << "nats-server is not installed";
    core::test_support::LogCapture log("kelm_loom::adapters::nats");
    auto sink = NatsTelemetrySink::open(config_for(server.url()), fast());
    ASSERT_TRUE(sink);
    Part oversize;
    // 1,500,000 bytes is over the server's default payload limit of 1 MiB (1,048,576) but far
    // under the queue's 64 MiB, so the queue takes it and the refusal comes at the publish.
    ASSERT_EQ((*sink)->enqueue("plant.telemetry.m1", std::string(1'500'000, 'x'), oversize.take()), OutletSend::sent);
    EXPECT_EQ(oversize.outcome(10s), core::AckOutcome::Failed);
    const auto why = (*sink)->stats().last_error();
    ASSERT_TRUE(why);
    EXPECT_NE(why->find("greater than maximum"), std::string::npos) << *why;
    // Both retry warnings carry "(attempt", so its absence shows that the record was not offered a
    // second time.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("(attempt"), std::string::npos) << line;

    // A subject no stream takes is refused again and again, with its own text.
    Part elsewhere;
    ASSERT_EQ((*sink)->enqueue("elsewhere.m1", "{}", elsewhere.take()), OutletSend::sent);
    EXPECT_EQ(elsewhere.outcome(10s), core::AckOutcome::Retry);
    const auto then = (*sink)->stats().last_error();
    ASSERT_TRUE(then);
    EXPECT_EQ(then->find("greater than maximum"), std::string::npos) << *then;

    Part next;
    // Neither a permanent refusal nor a spent set of attempts may stop the publishing thread: a
    // good record after both still arrives.
    ASSERT_EQ((*sink)->enqueue("plant.telemetry.m1", "{}", next.take()), OutletSend::sent);
    EXPECT_EQ(next.outcome(10s), core::AckOutcome::Done);
}

// An existing stream may take smaller messages than the server does: a
// record past its limit is refused for good as well, not offered again and
// again while every later record waits.
TEST(NatsSinkPeer, ARecordPastAnExistingStreamsSizeLimitFailsAtOnce) {
    NatsServer server;
    if (!server.up()) GTEST_SKIP() << "nats-server is not installed";
    JsProbe probe(server.url());
    // The limit of 100 bytes lies between the two payloads used below, 200 and 2. Since 200 is far
    // under the server's own limit, the refusal can come only from the stream.
    probe.add_stream("TELEMETRY", "plant.telemetry.*", 100);
    core::test_support::LogCapture log("kelm_loom::adapters::nats");
    auto sink = NatsTelemetrySink::open(config_for(server.url()), fast());
    ASSERT_TRUE(sink);
    Part large;
    ASSERT_EQ((*sink)->enqueue("plant.telemetry.m1", std::string(200, 'x'), large.take()), OutletSend::sent);
    EXPECT_EQ(large.outcome(10s), core::AckOutcome::Failed);
    EXPECT_EQ((*sink)->stats().publish_dropped.load(), 1U);
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("(attempt"), std::string::npos) << line;

    Part small;
    ASSERT_EQ((*sink)->enqueue("plant.telemetry.m1", "{}", small.take()), OutletSend::sent);
    EXPECT_EQ(small.outcome(10s), core::AckOutcome::Done);
    // Only the small record is stored; the large one left nothing behind.
    EXPECT_EQ(probe.stream_messages("TELEMETRY"), 1);
}

// The server's address may carry credentials: the not-connected text in the
// status and the log shows it redacted.
TEST(NatsSinkPeer, CredentialsInTheAddressNeverShowWhileTheServerIsDown) {
    NatsServer server;
    if (!server.up()) GTEST_SKIP() << "nats-server is not installed";
    server.halt();
    core::test_support::LogCapture log("kelm_loom::adapters::nats");
    std::string url = server.url();
    url.insert(url.find("://") + 3, "svc:S3cret-4f1@");
    auto sink = NatsTelemetrySink::open(config_for(url), fast());
    ASSERT_TRUE(sink);
    Part first;
    ASSERT_EQ((*sink)->enqueue("plant.telemetry.m", "{}", first.take()), OutletSend::sent);
    // The publishing thread sets the error in its own time after the first record, so the test
    // polls for it.
    ASSERT_TRUE(wait_until([&] { return (*sink)->stats().last_error().has_value(); }, 5s));
    const std::string error = *(*sink)->stats().last_error();
    EXPECT_TRUE(error.starts_with("NATS not connected (")) << error;
    EXPECT_EQ(error.find("S3cret-4f1"), std::string::npos) << error;
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("S3cret-4f1"), std::string::npos) << line;
}

TEST(NatsSinkPeer, ServerDownHoldsTheQueueRefusesWhenFullAndShutdownSettlesRetry) {
    NatsServer server;
    if (!server.up()) GTEST_SKIP() << "nats-server is not installed";
    server.halt();
    core::test_support::LogCapture log("kelm_loom::adapters::nats");
    auto sink = NatsTelemetrySink::open(config_for(server.url()), fast());
    ASSERT_TRUE(sink);

    Part first;
    ASSERT_EQ((*sink)->enqueue("plant.telemetry.m", "{}", first.take()), OutletSend::sent);
    // The publishing thread holds the first record while it waits for the server.
    ASSERT_TRUE(wait_until([&] { return (*sink)->queued() == 0; }, 5s));
    ASSERT_TRUE(wait_until([&] { return (*sink)->stats().last_error().has_value(); }, 5s));
    // An address without a user part is shown exactly as configured.
    EXPECT_EQ(*(*sink)->stats().last_error(), "NATS not connected (" + server.url() + ")");
    const auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "warning: NATS sink not ready: NATS not connected (" + server.url() + ")"),
              lines.end());

    // Exactly 4,096 fit because the first record has already left the queue; without the wait
    // above it could still hold a place and the last enqueue here would be refused. At some 19
    // bytes each they stay far below the byte bound, so the count is what fills up.
    for (std::size_t i = 0; i < kSinkQueueCapacity; ++i)
        ASSERT_EQ((*sink)->enqueue("plant.telemetry.m", "{}"), OutletSend::sent) << i;
    Part refused;
    EXPECT_EQ((*sink)->enqueue("plant.telemetry.m", "{}", refused.take()), OutletSend::full);
    // A refused part is settled inside enqueue, so no waiting is needed.
    EXPECT_EQ(refused.outcome(0ms), core::AckOutcome::Retry);

    // Unconfirmed at shutdown: the queue is reported and every part goes back.
    Part queued_last;
    (*sink)->shutdown();
    EXPECT_EQ(first.outcome(5s), core::AckOutcome::Retry);
    const auto after = log.lines();
    // The count is 4,096, not 4,097: the record in the publishing thread's hands is not in the
    // queue, though its part is settled Retry too.
    EXPECT_NE(
        std::find(after.begin(), after.end(),
                  "warning: NATS sink shutting down with " + std::to_string(kSinkQueueCapacity) + " unsent record(s)"),
        after.end());
    EXPECT_FALSE((*sink)->stats().ready.load());
    // After shutdown the answer is `closed`, not `full`, and the part is still settled at once.
    EXPECT_EQ((*sink)->enqueue("plant.telemetry.m", "{}", queued_last.take()), OutletSend::closed);
    EXPECT_EQ(queued_last.outcome(0ms), core::AckOutcome::Retry);
}

// A server back before its accounts refuses the credentials; after the same
// refusal twice in a row the client library closes the connection for good.
// The sink makes a new one, and records go out once the server takes them.
TEST(NatsSinkPeer, AConnectionTheClientGaveUpOnIsMadeAfresh) {
    const std::vector<std::string> right = {"--user", "u", "--pass", "p"};
    NatsServer server(right);
    if (!server.up()) GTEST_SKIP() << "nats-server is not installed";
    std::string url = server.url();
    url.insert(std::string("nats://").size(), "u:p@");
    auto sink = NatsTelemetrySink::open(config_for(url), fast());
    ASSERT_TRUE(sink) << sink.error().message;
    Part before;
    ASSERT_EQ((*sink)->enqueue("plant.telemetry.m", "1", before.take()), OutletSend::sent);
    // The first record has to be confirmed before the halt, so that the later refusals meet a
    // reconnecting client rather than a first connect.
    ASSERT_EQ(before.outcome(15s), core::AckOutcome::Done);

    server.halt();
    // The same address now expects another password, so each reconnect with the old one is
    // refused.
    server.resume({"--user", "u", "--pass", "other"});
    // The refusals themselves: a few reconnect waits of the client.
    std::this_thread::sleep_for(2s);
    server.halt();
    server.resume(right);
    Part after;
    ASSERT_EQ((*sink)->enqueue("plant.telemetry.m", "2", after.take()), OutletSend::sent);
    EXPECT_EQ(after.outcome(15s), core::AckOutcome::Done);
}

TEST(NatsSinkPeer, QueuedRecordsArePublishedInOrderOnceTheServerComesBack) {
    NatsServer server;
    if (!server.up()) GTEST_SKIP() << "nats-server is not installed";
    server.halt();
    auto sink = NatsTelemetrySink::open(config_for(server.url()), fast());
    ASSERT_TRUE(sink);
    std::vector<Part> parts(20);
    // All twenty share one subject and carry their index as payload, which lets a single
    // subscription check the order.
    for (std::size_t i = 0; i < parts.size(); ++i)
        ASSERT_EQ((*sink)->enqueue("plant.telemetry.m", std::to_string(i), parts[i].take()), OutletSend::sent);
    std::this_thread::sleep_for(300ms);
    // No outcome yet: while the server is away the record is held, neither confirmed nor given up.
    EXPECT_FALSE(parts[0].outcome(0ms));
    server.resume();
    for (auto& p : parts) EXPECT_EQ(p.outcome(15s), core::AckOutcome::Done);

    JsProbe probe(server.url());
    jsSubOptions so;
    jsSubOptions_Init(&so);
    // Names the stream to read from. By default the consumer delivers from the first stored
    // message, so the subscription sees records published before it existed.
    so.Stream = "TELEMETRY";
    natsSubscription* sub = nullptr;
    ASSERT_EQ(js_SubscribeSync(&sub, probe.js(), "plant.telemetry.m", nullptr, &so, nullptr), NATS_OK);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        natsMsg* m = nullptr;
        ASSERT_EQ(natsSubscription_NextMsg(&m, sub, 5000), NATS_OK);
        // The payload is read by its length, not as a C string.
        EXPECT_EQ(std::string(natsMsg_GetData(m), natsMsg_GetDataLength(m)), std::to_string(i));
        // The caller owns each message it fetched, as it does the subscription below.
        natsMsg_Destroy(m);
    }
    natsSubscription_Destroy(sub);
}

TEST(NatsSinkPeer, APublishThatTimedOutWhileTheServerWasAwayIsStoredOnce) {
    NatsServer server;
    if (!server.up()) GTEST_SKIP() << "nats-server is not installed";
    auto sink = NatsTelemetrySink::open(config_for(server.url()), fast());
    ASSERT_TRUE(sink);
    Part first;
    ASSERT_EQ((*sink)->enqueue("plant.telemetry.a", "{}", first.take()), OutletSend::sent);
    // This puts the connection and the stream in place, so the halt strikes a working sink.
    ASSERT_EQ(first.outcome(10s), core::AckOutcome::Done);

    // The client keeps this publish for its reconnect and sends it once the
    // server is back; the sink's own next attempt follows it.
    server.halt();
    Part second;
    ASSERT_EQ((*sink)->enqueue("plant.telemetry.b", "{}", second.take()), OutletSend::sent);
    // The server may return only after an attempt has run out of its 2 s: from then on the
    // client's kept copy and the sink's next attempt both head for the stream.
    ASSERT_TRUE(wait_until(
        [&] {
            const auto error = (*sink)->stats().last_error();
            return error && error->find("timed out") != std::string::npos;
        },
        15s));
    server.resume();
    ASSERT_EQ(second.outcome(30s), core::AckOutcome::Done);

    EXPECT_EQ((*sink)->stats().published.load(), 2U);
    JsProbe probe(server.url());
    // One message for each record: had both copies of the second been stored, this would be 3.
    EXPECT_EQ(probe.stream_messages("TELEMETRY"), 2);
}

}  // namespace
}  // namespace kelm::sinks::nats

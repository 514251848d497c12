// Against a real nats-server with JetStream (scripts/peers/nats.sh).
#include "sources/nats/nats_adapter.hpp"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "bus/nats/nats_peer_test_support.hpp"
#include "core/log_capture_test_support.hpp"
#include "core/thread_start.hpp"
#include "sources/nats/nats_consumer.hpp"

namespace kelm::sources::nats {
namespace {

using namespace std::chrono_literals;
using bus::testing::JsProbe;
using bus::testing::NatsServer;
using bus::testing::wait_until;

IngestTiming fast() {
    IngestTiming t;
    t.ack_wait = 2s;
    t.fetch_expires = 1s;
    // A loaded test machine misses short heartbeats; production keeps 15 s.
    t.heartbeat = 0ms;
    t.backoff_first = 100ms;
    t.backoff_cap = 500ms;
    t.step_seconds = 2;
    t.reconnect_wait = 100ms;
    return t;
}

bus::NatsConfig config_for(const std::string& url, bus::IngestMode mode) {
    bus::NatsConfig c;
    c.enabled = true;
    c.url = url;
    c.devices.push_back(bus::NatsDevice{"d", "kelmdesk.ingest.d", "number", mode});
    return c;
}

// Publishes until the stream confirms, riding out a server restart.
void publish_confirmed(JsProbe& probe, const std::string& subject, const std::string& payload) {
    while (!probe.publish(subject, payload)) std::this_thread::sleep_for(20ms);
}

TEST(NatsAdapterPeer, KilledServerMidStreamLosesNothingAndEveryMessageIsAcknowledged) {
    NatsServer server;
    if (!server.up()) GTEST_SKIP() << "nats-server is not installed";
    core::test_support::LogCapture log("kelm_loom::adapters::nats");
    NatsAdapter adapter(config_for(server.url(), bus::IngestMode::stream), fast());
    ASSERT_TRUE(adapter.start());
    // Each limit only ends a run whose event never comes: 3000 confirmed
    // messages and a server restart take minutes on a loaded sanitizer build.
    ASSERT_TRUE(wait_until([&] { return adapter.descriptor().connected; }, 60s));
    // The consumer logs its attachment just after the link reports connected.
    EXPECT_TRUE(wait_until(
        [&] {
            const auto lines = log.lines();
            return std::find(lines.begin(), lines.end(),
                             "info: NATS ingest consumer kelm-loom-ingest-stream attached (1 device(s))") != lines.end();
        },
        60s));

    constexpr int kMessages = 3000;
    std::atomic<int> published{0};
    std::thread publisher([&] {
        JsProbe probe(server.url());
        for (int i = 0; i < kMessages; ++i) {
            publish_confirmed(probe, "kelmdesk.ingest.d", std::to_string(i));
            published.store(i + 1);
        }
    });

    std::set<int> seen;
    std::size_t deliveries = 0;
    bool restarted = false;
    const auto give_up = std::chrono::steady_clock::now() + 600s;
    while (static_cast<int>(seen.size()) < kMessages && std::chrono::steady_clock::now() < give_up) {
        auto records = adapter.read_or_poll(false);
        ASSERT_TRUE(records);
        for (auto& r : *records) {
            if (!r.ack) continue;  // an offline note
            ++deliveries;
            seen.insert(static_cast<int>(r.record.metadata.at("value").get<double>()));
            r.ack->settle(core::AckOutcome::Done);
        }
        if (!restarted && seen.size() > kMessages / 3) {
            server.halt();
            std::this_thread::sleep_for(500ms);
            server.resume();
            restarted = true;
        }
        std::this_thread::sleep_for(5ms);
    }
    publisher.join();
    ASSERT_TRUE(restarted);
    EXPECT_EQ(static_cast<int>(seen.size()), kMessages) << "lost " << kMessages - static_cast<int>(seen.size());
    EXPECT_EQ(*seen.begin(), 0);
    EXPECT_EQ(*seen.rbegin(), kMessages - 1);
    const std::size_t duplicates = deliveries - seen.size();
    std::cout << "[ info ] " << deliveries << " deliveries of " << kMessages << " messages, " << duplicates
              << " duplicate(s) after the restart\n";

    // Every message acknowledged on the server: nothing pending, nothing
    // awaiting an acknowledgement.
    JsProbe probe(server.url());
    EXPECT_TRUE(wait_until(
        [&] {
            auto records = adapter.read_or_poll(false);
            for (auto& r : *records)
                if (r.ack) r.ack->settle(core::AckOutcome::Done);
            return probe.consumer_backlog("KELMDESK_INGEST", kStreamConsumer) == std::pair<long long, long long>{0, 0};
        },
        120s))
        << probe.consumer_backlog("KELMDESK_INGEST", kStreamConsumer).first;
    adapter.stop();
}

// A server back before its accounts refuses the credentials; after the same
// refusal twice in a row the client library closes the connection for good.
// The ingest makes a new one and reads on once the server takes it again.
TEST(NatsAdapterPeer, AConnectionTheClientGaveUpOnIsMadeAfresh) {
    const std::vector<std::string> right = {"--user", "u", "--pass", "p"};
    NatsServer server(right);
    if (!server.up()) GTEST_SKIP() << "nats-server is not installed";
    std::string url = server.url();
    url.insert(std::string("nats://").size(), "u:p@");
    NatsAdapter adapter(config_for(url, bus::IngestMode::stream), fast());
    ASSERT_TRUE(adapter.start());
    ASSERT_TRUE(wait_until([&] { return adapter.descriptor().connected; }, 60s));

    server.halt();
    server.resume({"--user", "u", "--pass", "other"});
    // The refusals themselves: a few reconnect waits of the client.
    std::this_thread::sleep_for(2s);
    server.halt();
    server.resume(right);
    JsProbe probe(url);
    publish_confirmed(probe, "kelmdesk.ingest.d", "7");
    EXPECT_TRUE(wait_until(
        [&] {
            bool seen = false;
            auto records = adapter.read_or_poll(false);
            for (auto& r : *records) {
                if (!r.ack) continue;  // an offline note
                seen = seen || r.record.metadata.at("value").get<double>() == 7;
                r.ack->settle(core::AckOutcome::Done);
            }
            return seen;
        },
        60s));
    adapter.stop();
}

TEST(NatsAdapterPeer, ReturnedMessagesComeBackAfterGrowingDelays) {
    NatsServer server;
    if (!server.up()) GTEST_SKIP() << "nats-server is not installed";
    IngestTiming timing = fast();
    // Longer than every delay measured here: with the 2 s of the others, a
    // refusal that reached a loaded server after its wait had run out came
    // back at that wait instead of its own delay, and the delay after it
    // was the first one's again.
    timing.ack_wait = 30s;
    NatsAdapter adapter(config_for(server.url(), bus::IngestMode::stream), timing);
    ASSERT_TRUE(adapter.start());
    ASSERT_TRUE(wait_until([&] { return adapter.descriptor().connected; }, 10s));
    JsProbe probe(server.url());
    publish_confirmed(probe, "kelmdesk.ingest.d", "7");

    std::vector<std::chrono::steady_clock::time_point> arrivals;
    // Room for both waits at their widest.
    const auto give_up = std::chrono::steady_clock::now() + 45s;
    while (arrivals.size() < 3 && std::chrono::steady_clock::now() < give_up) {
        auto records = adapter.read_or_poll(false);
        for (auto& r : *records) {
            if (!r.ack) continue;
            arrivals.push_back(std::chrono::steady_clock::now());
            r.ack->settle(core::AckOutcome::Retry);
        }
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(arrivals.size(), 3U);
    const auto first_wait = arrivals[1] - arrivals[0];
    const auto second_wait = arrivals[2] - arrivals[1];
    // Naked with 2 s on the first delivery and 4 s on the second.
    EXPECT_GE(first_wait, 1900ms);
    EXPECT_LT(first_wait, 10s);
    EXPECT_GE(second_wait, 3900ms);
    EXPECT_LT(second_wait, 15s);
    // The third return is counted on the ingest thread once its nak is made,
    // which may be just after the settle above.
    EXPECT_TRUE(wait_until([&] { return adapter.ingest()->redelivered.load() == 3U; }, 10s))
        << adapter.ingest()->redelivered.load();
    adapter.stop();
}

// A backlog larger than a device's queue: the consumer holds off pulling
// while the queue has no room for a batch, instead of pulling on and handing
// the oldest entries back for a redelivery seconds later.
TEST(NatsAdapterPeer, ABacklogBeyondTheQueueWaitsOnTheServerInsteadOfBeingReturned) {
    NatsServer server;
    if (!server.up()) GTEST_SKIP() << "nats-server is not installed";
    IngestTiming timing = fast();
    // Held entries must not come back for having waited.
    timing.ack_wait = 600s;
    NatsAdapter adapter(config_for(server.url(), bus::IngestMode::stream), timing);
    JsProbe probe(server.url());
    constexpr int kMessages = 2500;
    ASSERT_TRUE(adapter.start());
    ASSERT_TRUE(wait_until([&] { return adapter.descriptor().connected; }, 60s));
    for (int i = 0; i < kMessages; ++i) publish_confirmed(probe, "kelmdesk.ingest.d", std::to_string(i));

    // Nothing read yet: the consumer pulls while a batch fits and stops there.
    ASSERT_TRUE(wait_until(
        [&] {
            return probe.consumer_backlog("KELMDESK_INGEST", kStreamConsumer).first >
                   static_cast<long long>(kStreamQueueBound) - kPullBatch;
        },
        60s));
    const auto held = probe.consumer_backlog("KELMDESK_INGEST", kStreamConsumer);
    EXPECT_LE(held.first, static_cast<long long>(kStreamQueueBound));
    EXPECT_EQ(held.first + held.second, kMessages);

    std::set<int> seen;
    std::size_t deliveries = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            auto records = adapter.read_or_poll(false);
            for (auto& r : *records) {
                if (!r.ack) continue;
                ++deliveries;
                seen.insert(static_cast<int>(r.record.metadata.at("value").get<double>()));
                r.ack->settle(core::AckOutcome::Done);
            }
            return static_cast<int>(seen.size()) == kMessages;
        },
        120s))
        << seen.size() << " of " << kMessages;
    EXPECT_EQ(deliveries, static_cast<std::size_t>(kMessages));
    EXPECT_EQ(adapter.ingest()->overflowed.load(), 0U);
    EXPECT_EQ(adapter.ingest()->redelivered.load(), 0U);
    EXPECT_TRUE(wait_until(
        [&] {
            return probe.consumer_backlog("KELMDESK_INGEST", kStreamConsumer) == std::pair<long long, long long>{0, 0};
        },
        60s));
    adapter.stop();
}

TEST(NatsAdapterPeer, StopReturnsWaitingMessagesAndTheNextStartGetsThemAgain) {
    NatsServer server;
    if (!server.up()) GTEST_SKIP() << "nats-server is not installed";
    NatsAdapter adapter(config_for(server.url(), bus::IngestMode::stream), fast());
    ASSERT_TRUE(adapter.start());
    ASSERT_TRUE(wait_until([&] { return adapter.descriptor().connected; }, 10s));
    JsProbe probe(server.url());
    for (int i = 0; i < 3; ++i) publish_confirmed(probe, "kelmdesk.ingest.d", std::to_string(i));
    // The server has delivered all three, none acknowledged, and the adapter
    // holds them: the stop has every one of them to return.
    ASSERT_TRUE(wait_until(
        [&] {
            return adapter.ingest()->acks_sent[0].load() == 0 && adapter.ingest()->queued() == 3 &&
                   adapter.device_descriptors()[0].last_error != "No recent data" &&
                   probe.consumer_backlog("KELMDESK_INGEST", kStreamConsumer) == std::pair<long long, long long>{3, 0};
        },
        10s))
        << probe.consumer_backlog("KELMDESK_INGEST", kStreamConsumer).first << " delivered and unacknowledged";
    ASSERT_TRUE(adapter.stop());
    EXPECT_FALSE(adapter.descriptor().connected);
    ASSERT_TRUE(wait_until([&] { return adapter.ingest()->redelivered.load() == 3; }, 15s));

    ASSERT_TRUE(adapter.start());
    std::set<int> again;
    ASSERT_TRUE(wait_until(
        [&] {
            auto records = adapter.read_or_poll(false);
            for (auto& r : *records) {
                if (!r.ack) continue;
                again.insert(static_cast<int>(r.record.metadata.at("value").get<double>()));
                r.ack->settle(core::AckOutcome::Done);
            }
            return again.size() == 3;
        },
        15s));
    adapter.stop();
}

// An idle consumer's pull is held by the server until its expiry; the
// final stop must not wait that out. The pull here lives an hour, so a stop
// that waited for it would hang the test.
TEST(NatsAdapterPeer, DestroyingTheAdapterEndsAHeldPullAtOnce) {
    NatsServer server;
    if (!server.up()) GTEST_SKIP() << "nats-server is not installed";
    core::test_support::LogCapture log("kelm_loom::adapters::nats");
    IngestTiming timing = fast();
    timing.fetch_expires = 1h;
    auto adapter = std::make_unique<NatsAdapter>(config_for(server.url(), bus::IngestMode::stream), timing);
    ASSERT_TRUE(adapter->start());
    ASSERT_TRUE(wait_until(
        [&] {
            const auto lines = log.lines();
            return std::find(lines.begin(), lines.end(),
                             "info: NATS ingest consumer kelm-loom-ingest-stream attached (1 device(s))") != lines.end();
        },
        10s));
    adapter.reset();
    // The cut connection is the stop's, not a consumer failure to retry.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("retrying"), std::string::npos) << line;
}

// With the production timing (30 s pulls) a message must not wait for its
// pull to fill or expire: 10 s is far below the expiry and far above a
// delivery that is handed on at once.
TEST(NatsAdapterPeer, WithTheDefaultTimingEachMessageIsHandedOnAsItArrives) {
    NatsServer server;
    if (!server.up()) GTEST_SKIP() << "nats-server is not installed";
    bus::NatsConfig config = config_for(server.url(), bus::IngestMode::stream);
    config.devices.push_back(bus::NatsDevice{"l", "kelmdesk.ingest.l", "number", bus::IngestMode::latest});
    NatsAdapter adapter(config);
    ASSERT_TRUE(adapter.start());
    ASSERT_TRUE(wait_until([&] { return adapter.descriptor().connected; }, 10s));
    JsProbe probe(server.url());

    std::map<std::string, std::set<int>> seen;
    const auto take = [&] {
        auto records = adapter.read_or_poll(false);
        for (auto& r : *records) {
            if (!r.ack) continue;
            seen[r.record.machine.id].insert(static_cast<int>(r.record.metadata.at("value").get<double>()));
            r.ack->settle(core::AckOutcome::Done);
        }
    };
    for (const std::string device : {"d", "l"}) {
        const auto published = std::chrono::steady_clock::now();
        publish_confirmed(probe, "kelmdesk.ingest." + device, "1");
        ASSERT_TRUE(wait_until(
            [&] {
                take();
                return seen[device].contains(1);
            },
            10s))
            << "a lone message for " << device << " was held back";
        std::cout << "[ info ] one message for " << device << " handed on after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                           published)
                         .count()
                  << " ms\n";
    }

    // More than one pull's batch: the part beyond it must not wait either.
    constexpr int kBurst = 250;
    const auto published = std::chrono::steady_clock::now();
    for (int i = 0; i < kBurst; ++i) publish_confirmed(probe, "kelmdesk.ingest.d", std::to_string(100 + i));
    EXPECT_TRUE(wait_until(
        [&] {
            take();
            return seen["d"].size() == 1 + kBurst;
        },
        10s))
        << seen["d"].size() - 1 << " of " << kBurst << " handed on";
    std::cout << "[ info ] a burst of " << kBurst << " handed on after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - published)
                     .count()
              << " ms\n";
    adapter.stop();
}

// At a thread limit the second consumer cannot have its own thread: the
// ingest goes on with the one it runs itself and names what the other lacks.
TEST(NatsAdapterPeer, AConsumerRefusedItsThreadIsReportedWhileTheOtherReads) {
    NatsServer server;
    if (!server.up()) GTEST_SKIP() << "nats-server is not installed";
    bus::NatsConfig config = config_for(server.url(), bus::IngestMode::stream);
    config.devices.push_back(bus::NatsDevice{"l", "kelmdesk.ingest.l", "number", bus::IngestMode::latest});
    auto state = std::make_shared<NatsIngestState>(config.devices, std::chrono::steady_clock::now(), fast());
    core::test_support::LogCapture log("kelm_loom::adapters::nats");
    std::thread ingest([&] {
        core::test_support::RefuseThreadStarts refuse;
        run_nats_ingest(state, config);
    });
    // A consumer delivers only what comes after it was made.
    EXPECT_TRUE(wait_until(
        [&] {
            const auto lines = log.lines();
            return std::find(lines.begin(), lines.end(),
                             "info: NATS ingest consumer kelm-loom-ingest-stream attached (1 device(s))") != lines.end();
        },
        60s));

    JsProbe probe(server.url());
    publish_confirmed(probe, "kelmdesk.ingest.d", "5");
    std::set<int> seen;
    EXPECT_TRUE(wait_until(
        [&] {
            for (auto& r : state->take_records(std::chrono::steady_clock::now(), core::Instant::now())) {
                if (!r.ack) continue;
                seen.insert(static_cast<int>(r.record.metadata.at("value").get<double>()));
                r.ack->settle(core::AckOutcome::Done);
            }
            return seen.contains(5);
        },
        60s));
    const auto latest_error = [&]() -> std::string {
        for (const auto& d : state->device_descriptors(std::chrono::steady_clock::now()))
            if (d.id == "l") return d.last_error.value_or("");
        return "";
    };
    EXPECT_TRUE(wait_until([&] { return latest_error().starts_with("no thread for the consumer: "); }, 60s))
        << latest_error();
    EXPECT_FALSE(state->descriptor("nats").connected);
    EXPECT_TRUE(wait_until(
        [&] {
            return probe.consumer_backlog("KELMDESK_INGEST", kStreamConsumer) == std::pair<long long, long long>{0, 0};
        },
        60s));

    state->stop.store(true);
    state->wake_consumers();
    state->cut_connection();
    ingest.join();
}

}  // namespace
}  // namespace kelm::sources::nats

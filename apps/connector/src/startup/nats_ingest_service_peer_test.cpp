// The built service with a NATS section against a real nats-server
// (scripts/peers/nats.sh), with the production pull timing and an ingest
// subject of its own: JetStream messages published to a device subject run
// through the flow built from the configuration into the local store as they
// arrive, a lone one as well as a burst larger than one pull.
#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bus/nats/nats_peer_test_support.hpp"
#include "startup/startup_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using kelm::bus::testing::JsProbe;
using kelm::bus::testing::NatsServer;
using kelm::bus::testing::wait_until;
using kelm::startup::test_support::read_file;

class NatsIngestService : public kelm::startup::test_support::ServiceProcessTest {
protected:
    std::size_t stored(const std::string& device) { return history_count(device); }
};

TEST_F(NatsIngestService, PublishedMessagesReachTheStoreAsTheyArrive) {
    NatsServer server;
    if (!server.up()) GTEST_SKIP() << "nats-server is not installed";
    start({write_config(fmt::format("nats:\n"
                                    "  enabled: true\n"
                                    "  url: {}\n"
                                    "  ingest_subject: plant.ingest.>\n"
                                    "  devices:\n"
                                    "    - id: press-7\n"
                                    "      subject: plant.ingest.press7\n"
                                    "      data_type: number\n"
                                    "      mode: stream\n",
                                    server.url()),
                       // The connector reads its sources every 5 s by
                       // default; that wait is not the ingest's.
                       "  poll_interval_ms: 200\n")
               .string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    ASSERT_TRUE(wait_for_output("NATS ingest consumer kelm-loom-ingest-stream attached (1 device(s))", 30s))
        << read_file(dir / "stdout");

    JsProbe probe(server.url());
    // A pull of the production timing lives 30 s: 10 s is far below it and
    // far above a message handed on at once.
    auto published = std::chrono::steady_clock::now();
    ASSERT_TRUE(probe.publish("plant.ingest.press7", "1"));
    ASSERT_TRUE(wait_until([&] { return stored("press-7") == 1; }, 10s))
        << "a lone message was held back\n"
        << read_file(dir / "stdout");
    std::cout << "[ info ] one message stored after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - published)
                     .count()
              << " ms\n";

    constexpr std::size_t kBurst = 250;
    published = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kBurst; ++i) ASSERT_TRUE(probe.publish("plant.ingest.press7", std::to_string(i)));
    EXPECT_TRUE(wait_until([&] { return stored("press-7") == 1 + kBurst; }, 10s))
        << stored("press-7") - 1 << " of " << kBurst << " stored";
    std::cout << "[ info ] a burst of " << kBurst << " stored after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - published)
                     .count()
              << " ms\n";
}

}  // namespace

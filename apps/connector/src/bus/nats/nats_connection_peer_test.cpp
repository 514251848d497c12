// Against a real nats-server (scripts/peers/nats.sh).
#include "bus/nats/nats_connection.hpp"

#include <gtest/gtest.h>

#include "bus/nats/nats_peer_test_support.hpp"
#include "core/log_capture_test_support.hpp"

namespace kelm::bus {
namespace {

using namespace std::chrono_literals;
using testing::NatsServer;
using testing::wait_until;

TEST(ConnectNatsPeer, ReturnsAtOnceWhileTheServerIsDownAndConnectsWhenItComes) {
    NatsServer server;
    if (!server.up()) GTEST_SKIP() << "nats-server is not installed";
    server.halt();
    core::test_support::LogCapture log("kelm_loom::adapters::nats");
    const auto started = std::chrono::steady_clock::now();
    auto client = connect_nats({.url = server.url(), .name = "kelm-loom-ingest", .reconnect_wait = 100ms});
    ASSERT_TRUE(client) << client.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_FALSE((*client)->connected());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"info: Connecting to NATS " + server.url()});
    server.resume();
    EXPECT_TRUE(wait_until([&] { return (*client)->connected(); }, 10s));
}

}  // namespace
}  // namespace kelm::bus

// The MQTT output as the running service opens it, against a real broker:
// without flow.json the flow seeded from the configuration delivers to it,
// a deployed flow's mqtt sink is not warned about, and an ingest caller
// hears "done" only once the broker confirmed its record, also across a
// kill -9 of the broker.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bus/bus_settings.hpp"
#include "bus/mqtt/mqtt_client.hpp"
#include "bus/mqtt/mqtt_peer_test_support.hpp"
#include "startup/startup_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelm::bus::testing::Broker;
using kelm::bus::testing::Inbox;
using kelm::startup::test_support::read_file;

class ServiceMqtt : public kelm::startup::test_support::ServiceProcessTest {};

// A subscriber of kelm/out that keeps what arrives in `inbox`.
std::shared_ptr<kelm::bus::MqttClient> subscribe_to_out(const Broker& broker, Inbox& inbox,
                                                        const std::string& client_id) {
    kelm::bus::MqttConfig config;
    config.url = broker.url();
    kelm::bus::MqttClientSetup setup;
    setup.options = *kelm::bus::mqtt_client_options(config, "'sub'", client_id);
    setup.label = "'sub'";
    setup.filters = {"kelm/out"};
    setup.on_message = inbox.hook();
    return kelm::bus::MqttClient::start(std::move(setup));
}

TEST_F(ServiceMqtt, SeededFlowPublishesToTheConfiguredSinkTopicAndDeploysSeeItOpen) {
    Broker broker;
    if (!broker.up()) GTEST_SKIP() << "mosquitto is not installed";

    Inbox inbox;
    auto subscriber = subscribe_to_out(broker, inbox, "00c0ffee");

    // No flow.json and no routes: the seed's default route delivers to the
    // open outputs. The inject source keeps publishing, so the subscription
    // may settle at any moment.
    fs::create_directories(dir / "data");
    std::ofstream(dir / "data" / "sources.runtime.json") << R"([{"kind":"inject","id":"feed","interval_ms":20,
        "payload":{"machine":{"id":"feed"},"source":"inject","status":{"state":"running"},
                   "timestamp":"2024-01-01T00:00:00Z"}}])";
    const fs::path config = dir / "config.yaml";
    std::ofstream(config) << fmt::format(
        "connector:\n"
        "  name: mqtt-out\n"
        "  bind_addr: 127.0.0.1\n"
        "  health_check_port: {}\n"
        "  data_dir: {}\n"
        "  poll_interval_ms: 5\n"
        "mqtt:\n"
        "  enabled: true\n"
        "  url: {}\n"
        "  sink_topic: kelm/out\n",
        port, (dir / "data").string(), broker.url());
    start({config.string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    ASSERT_FALSE(fs::exists(dir / "data" / "flow.json"));

    ASSERT_TRUE(inbox.wait_for_count(1, 60s)) << read_file(dir / "stdout");
    {
        std::lock_guard lock(inbox.mutex);
        EXPECT_EQ(inbox.messages[0].first, "kelm/out");
        EXPECT_NE(inbox.messages[0].second.find(R"("id":"feed")"), std::string::npos) << inbox.messages[0].second;
    }

    const std::string deployed = request("PUT", "/api/flow", bearer(), R"({"flow":{"nodes":[
        {"id":"in","type":"source","match":"inject:*"},{"id":"out","type":"sink","sink":"mqtt"}],
        "edges":[{"id":"a","from":"in","to":"out"}]}})");
    EXPECT_TRUE(deployed.starts_with("HTTP/1.1 200")) << deployed;
    EXPECT_EQ(deployed.find("is not configured on this connector"), std::string::npos) << deployed;

    ::kill(pid, SIGINT);
    EXPECT_EQ(wait_exit(30s), 0) << read_file(dir / "stderr");
}

// The record runs on its lane's thread, the script in that thread's engine,
// and the caller waits beside its connection: none of that may answer
// before the broker's PUBACK.
TEST_F(ServiceMqtt, AnIngestCallerHearsDoneOnlyOnceTheBrokerConfirmed) {
    Broker broker;
    if (!broker.up()) GTEST_SKIP() << "mosquitto is not installed";

    Inbox inbox;
    auto subscriber = subscribe_to_out(broker, inbox, "00c0ffef");

    const fs::path config = dir / "config.yaml";
    std::ofstream(config) << fmt::format(
        "connector:\n"
        "  name: mqtt-ack\n"
        "  bind_addr: 127.0.0.1\n"
        "  health_check_port: {}\n"
        "  data_dir: {}\n"
        "mqtt:\n"
        "  enabled: true\n"
        "  url: {}\n"
        "  sink_topic: kelm/out\n",
        port, (dir / "data").string(), broker.url());
    start({config.string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    const std::string deployed = request("PUT", "/api/flow", bearer(), R"({"flow":{"nodes":[
        {"id":"in","type":"source","match":"plant:*"},
        {"id":"f","type":"transform","script":"function transform(r) { r.metadata.seen = true; return r; }"},
        {"id":"out","type":"sink","sink":"mqtt"}],
        "edges":[{"id":"a","from":"in","to":"f"},{"id":"b","from":"f","to":"out"}]}})");
    ASSERT_TRUE(deployed.starts_with("HTTP/1.1 200")) << deployed;

    const auto ingest = [&](const std::string& seq, int wait_ms) {
        return request("POST", fmt::format("/api/ingest/plant/M1?wait_ms={}", wait_ms), bearer(),
                       fmt::format(R"({{"source":"plant","timestamp":"2026-12-20T00:00:00Z","machine":{{"id":"M1"}},)"
                                   R"("status":{{"state":"running"}},"metadata":{{"seq":"{}"}}}})",
                                   seq));
    };
    const std::string first = ingest("up", 30000);
    EXPECT_TRUE(first.starts_with("HTTP/1.1 200")) << first;
    EXPECT_NE(first.find(R"("result":"done")"), std::string::npos) << first;
    ASSERT_TRUE(inbox.wait_for_count(1, 30s));

    // The broker dies: the record is queued on the link, unconfirmed, so the
    // caller's bounded wait ends "pending", never "done".
    broker.halt();
    const std::string away = ingest("away", 1500);
    EXPECT_TRUE(away.starts_with("HTTP/1.1 202")) << away;
    EXPECT_NE(away.find(R"("result":"pending")"), std::string::npos) << away;

    // Back again: the queued record goes out, and the next caller hears done.
    broker.resume();
    const std::string back = ingest("back", 60000);
    EXPECT_TRUE(back.starts_with("HTTP/1.1 200")) << back;
    EXPECT_NE(back.find(R"("result":"done")"), std::string::npos) << back;
    // The broker confirmed all three (the subscriber may have been away when
    // the queued one went out again, so the service's own count says it).
    std::string status;
    for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
        status = request("GET", "/api/status", bearer());
        if (status.find(R"("published":3)") != std::string::npos) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(status.find(R"("published":3)"), std::string::npos) << status;
    {
        std::lock_guard lock(inbox.mutex);
        ASSERT_FALSE(inbox.messages.empty());
        EXPECT_NE(inbox.messages[0].second.find(R"("seq":"up")"), std::string::npos) << inbox.messages[0].second;
        EXPECT_NE(inbox.messages[0].second.find(R"("seen":true)"), std::string::npos) << inbox.messages[0].second;
    }

    ::kill(pid, SIGINT);
    EXPECT_EQ(wait_exit(30s), 0) << read_file(dir / "stderr");
}

}  // namespace

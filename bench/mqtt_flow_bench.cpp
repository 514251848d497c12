// Records per second through MQTT in, a one-filter step and MQTT out, counted
// at a subscriber on the same Mosquitto broker (QoS 1 both ways): the MQTT
// source's client and store, the filter, the MQTT sink's client with its
// PUBACKs. Beside it a ceiling measured in the same run: the same messages
// published straight to the subscriber's topic by one client. The figure
// carries `vs_direct`: its rate divided by the ceiling's. Both publishers keep
// at most kWindow messages on their way to the subscriber: a burst of all
// 20,000 at once would overrun the source's bounded queue (1,024 a
// subscription, the oldest dropped) whenever the flow fell behind.
// Needs mosquitto (scripts/peers/mosquitto.sh); run from the checkout.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <cstdio>
#include <map>

#include "bench_peer_script.hpp"
#include "bench_records.hpp"
#include "bus/mqtt/mqtt_client.hpp"
#include "bus/random_hex_id.hpp"
#include "core/machine_record.hpp"
#include "sinks/mqtt/mqtt_sink.hpp"
#include "sources/mqtt/mqtt_adapter.hpp"

namespace {

using namespace std::chrono_literals;
namespace bus = kelm::bus;

constexpr int kMessages = 20000;
constexpr int kWindow = 512;

std::map<std::string, std::string> run_peer_script(const std::string& args) {
    return kelm::bench::run_peer_script("mosquitto.sh", args);
}

struct Broker {
    Broker() : env(run_peer_script("start")) {}
    ~Broker() { run_peer_script("stop " + env["MQTT_PEER_DIR"]); }
    std::string url() { return "mqtt://127.0.0.1:" + env["MQTT_PEER_PORT"]; }
    std::map<std::string, std::string> env;
};

Broker& broker() {
    static Broker b;
    return b;
}

std::shared_ptr<bus::MqttClient> client(const std::string& role, std::vector<std::string> filters,
                                        std::function<void(std::string_view, std::string_view)> on_message = {}) {
    bus::MqttConfig config;
    config.url = broker().url();
    bus::MqttClientSetup s;
    s.options = bus::mqtt_client_options(config, role, bus::random_hex_id()).value();
    s.label = role;
    s.queue_capacity = kMessages;
    s.filters = std::move(filters);
    s.on_message = std::move(on_message);
    auto c = bus::MqttClient::start(std::move(s));
    while (!c->status()->connected) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);  // the subscription's round trip
    return c;
}

void wait_for(const std::atomic<int>& count, int n) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (count.load() < n)
        if (std::chrono::steady_clock::now() > give_up)
            std::abort();
        else
            std::this_thread::sleep_for(100us);
}

const std::vector<std::string>& payloads() {
    static const auto texts = kelm::bench::record_texts(kMessages);
    return texts;
}

// Publishes every payload to `topic`, never more than kWindow ahead of what
// the subscriber has received.
void publish_paced(bus::MqttClient& pub, const std::string& topic, const std::atomic<int>& received) {
    int sent = 0;
    for (const auto& p : payloads()) {
        while (sent - received.load() >= kWindow) std::this_thread::sleep_for(50us);
        if (!pub.try_publish(topic, p)) std::abort();
        ++sent;
    }
}

// Seconds to publish every payload straight to a subscriber, paced as the
// flow's publisher is: one run of the ceiling.
double direct_seconds() {
    std::atomic<int> received{0};
    auto sub = client("bench-direct-sub", {"bench/direct"}, [&](auto, auto) { received.fetch_add(1); });
    auto pub = client("bench-direct-pub", {});
    const auto start = std::chrono::steady_clock::now();
    publish_paced(*pub, "bench/direct", received);
    wait_for(received, kMessages);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The ceiling runs in turn with the flow, once after each of its runs, so
// that both rates are means over the same moments of the machine.
void BM_MqttInFilterOut(benchmark::State& state) {
    double seconds = 0;
    double direct = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bus::MqttConfig config;
        config.url = broker().url();
        config.sink_topic = "bench/out";
        bus::MqttSubscription subscription;
        subscription.id = "in";
        subscription.topic = "bench/in";
        subscription.data_type = "json";
        subscription.mode = bus::IngestMode::stream;
        kelm::sources::mqtt::MqttAdapter source("mqtt-main", config, {subscription});
        if (!source.start()) std::abort();
        auto sink = kelm::sinks::mqtt::MqttSink::open(config, bus::random_hex_id()).value();
        std::atomic<int> received{0};
        auto sub = client("bench-sub", {"bench/out"}, [&](auto, auto) { received.fetch_add(1); });
        auto pub = client("bench-pub", {});
        while (!source.descriptor().connected || !sink->status()->connected) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(100ms);
        state.ResumeTiming();

        const auto start = std::chrono::steady_clock::now();
        std::thread publisher([&] { publish_paced(*pub, "bench/in", received); });
        int forwarded = 0;
        while (forwarded < kMessages) {
            // Held by name: a range over `.value()` of the temporary would
            // outlive the records it reads.
            const auto records = source.poll().value();
            for (const auto& record : records) {
                // The one filter: records that carry a reading (not the
                // source's notes that a topic went quiet).
                const auto value = record.metadata.find("value");
                if (value == record.metadata.end() || !value->second.is_object()) continue;
                auto text = kelm::core::encode_record_json(record).value();
                while (!sink->try_publish("bench/out", text)) std::this_thread::sleep_for(50us);
                ++forwarded;
            }
            std::this_thread::sleep_for(200us);
        }
        wait_for(received, kMessages);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        publisher.join();

        state.PauseTiming();
        sink->shutdown();
        (void)source.stop();
        direct += direct_seconds();
        state.ResumeTiming();
    }
    const double messages = kMessages * static_cast<double>(state.iterations());
    state.counters["records_per_s"] = messages / seconds;
    state.counters["direct_per_s"] = messages / direct;
    state.counters["vs_direct"] = direct / seconds;
}
BENCHMARK(BM_MqttInFilterOut)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

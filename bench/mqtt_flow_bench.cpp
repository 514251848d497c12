// Records per second through MQTT in, a one-filter step and MQTT out, counted
// at a subscriber on the same Mosquitto broker (QoS 1 both ways): the MQTT
// source's client and store, the filter, the MQTT sink's client with its
// PUBACKs. Beside it a ceiling measured in the same run: the same messages
// published straight to the subscriber's topic by one client. The figure
// carries `vs_direct`: its rate divided by the ceiling's.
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

// Straight publisher to subscriber: the ceiling, best of three.
double direct_rate() {
    static double rate = 0;
    if (rate > 0) return rate;
    for (int run = 0; run < 3; ++run) {
        std::atomic<int> received{0};
        auto sub = client("bench-direct-sub", {"bench/direct"}, [&](auto, auto) { received.fetch_add(1); });
        auto pub = client("bench-direct-pub", {});
        const auto start = std::chrono::steady_clock::now();
        for (const auto& p : payloads())
            if (!pub->try_publish("bench/direct", p)) std::abort();
        wait_for(received, kMessages);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        rate = std::max(rate, kMessages / took.count());
    }
    return rate;
}

void BM_MqttInFilterOut(benchmark::State& state) {
    double seconds = 0;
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
        for (const auto& p : payloads())
            if (!pub->try_publish("bench/in", p)) std::abort();
        int forwarded = 0;
        while (forwarded < kMessages) {
            // Held by name: a range over `.value()` of the temporary would
            // outlive the records it reads.
            const auto records = source.poll().value();
            for (const auto& record : records) {
                // The one filter: records that carry a reading.
                if (!record.metadata.at("value").is_object()) continue;
                auto text = kelm::core::encode_record_json(record).value();
                while (!sink->try_publish("bench/out", text)) std::this_thread::sleep_for(50us);
                ++forwarded;
            }
            std::this_thread::sleep_for(200us);
        }
        wait_for(received, kMessages);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        state.PauseTiming();
        sink->shutdown();
        (void)source.stop();
        state.ResumeTiming();
    }
    const double rate = kMessages * static_cast<double>(state.iterations()) / seconds;
    state.counters["records_per_s"] = rate;
    state.counters["vs_direct"] = rate / direct_rate();
}
BENCHMARK(BM_MqttInFilterOut)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// The end-to-end benchmark's subscriber: counts what arrives on one MQTT
// topic, independently of the service under test.
//
//   kelm_mqtt_counter <port> <topic> <count-file>
//
// Subscribes at QoS 1 on 127.0.0.1:<port> and, once the broker has granted
// the subscription, every 100 ms until SIGTERM or SIGINT replaces <count-file> with one line "<received> <distinct>
// <unshaped>": every message, the distinct `seq` values among them (a record
// delivered twice counts once here) and the messages that lack what the
// benchmark flow adds (`metadata.site` and `metadata.temp_f`).
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>

namespace {

std::atomic<bool> stop_requested{false};
std::atomic<bool> subscribed{false};

struct Tally {
    std::mutex mu;
    std::uint64_t received = 0;
    std::uint64_t unshaped = 0;
    std::unordered_set<std::string> seen;
    std::string topic;
};

// The text of `"key":"<value>"` in a flat JSON text, empty when absent.
std::string_view string_member(std::string_view text, std::string_view key) {
    const std::string needle = "\"" + std::string(key) + "\":\"";
    const auto at = text.find(needle);
    if (at == std::string_view::npos) return {};
    const auto start = at + needle.size();
    const auto end = text.find('"', start);
    return end == std::string_view::npos ? std::string_view{} : text.substr(start, end - start);
}

void on_connect(mosquitto* client, void* data, int rc) {
    auto* tally = static_cast<Tally*>(data);
    if (rc != 0) {
        std::fprintf(stderr, "mqtt_counter: connection refused (%d)\n", rc);
        return;
    }
    mosquitto_subscribe(client, nullptr, tally->topic.c_str(), 1);
}

void on_subscribe(mosquitto*, void*, int, int, const int*) {
    subscribed = true;
}

void on_message(mosquitto*, void* data, const mosquitto_message* message) {
    auto* tally = static_cast<Tally*>(data);
    const std::string_view text(static_cast<const char*>(message->payload),
                                static_cast<std::size_t>(message->payloadlen));
    const bool shaped =
        string_member(text, "site") == "plant-1" && text.find("\"temp_f\":") != std::string_view::npos;
    std::lock_guard lock(tally->mu);
    ++tally->received;
    if (!shaped) ++tally->unshaped;
    tally->seen.emplace(string_member(text, "seq"));
}

void write_counts(Tally& tally, const std::string& path) {
    std::uint64_t received = 0, distinct = 0, unshaped = 0;
    {
        std::lock_guard lock(tally.mu);
        received = tally.received;
        distinct = tally.seen.size();
        unshaped = tally.unshaped;
    }
    const std::string temp = path + ".tmp";
    std::ofstream(temp) << received << ' ' << distinct << ' ' << unshaped << '\n';
    std::rename(temp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: kelm_mqtt_counter <port> <topic> <count-file>\n");
        return 2;
    }
    std::signal(SIGTERM, [](int) { stop_requested = true; });
    std::signal(SIGINT, [](int) { stop_requested = true; });
    Tally tally;
    tally.topic = argv[2];
    const std::string path = argv[3];

    mosquitto_lib_init();
    mosquitto* client = mosquitto_new("kelm-bench-counter", true, &tally);
    if (client == nullptr) return 1;
    mosquitto_connect_callback_set(client, on_connect);
    mosquitto_subscribe_callback_set(client, on_subscribe);
    mosquitto_message_callback_set(client, on_message);
    if (mosquitto_connect(client, "127.0.0.1", std::atoi(argv[1]), 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(client) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "mqtt_counter: cannot reach the broker on port %s\n", argv[1]);
        return 1;
    }
    while (!stop_requested) {
        if (subscribed) write_counts(tally, path);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, false);
    write_counts(tally, path);
    mosquitto_destroy(client);
    mosquitto_lib_cleanup();
}

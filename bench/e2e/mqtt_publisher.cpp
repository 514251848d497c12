// The end-to-end benchmark's broker ceiling: one plain libmosquitto client
// publishing records shaped like the flow's output to the counted topic at
// QoS 1, never more than <in-flight> unacknowledged at once (as many as the
// flow row has connections, each waiting for its record's acknowledgement),
// for <seconds>. What it reaches is what the broker allows this topology
// (one publisher, the QoS 1 subscriber) with no service in front of it.
//
//   kelm_mqtt_publisher <port> <topic> <in-flight> <seconds> <row>
//
// Prints "published <n>" (every one acknowledged by the broker) and
// "messages/s <rate>". Each record's `seq` is "<row>-<n>", unique within the
// benchmark, and it carries `metadata.site` and `metadata.temp_f`, so that the
// subscriber counts it as it counts the flow's records.
#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

struct Window {
    std::mutex mu;
    std::condition_variable cv;
    int in_flight = 0;
    long long acknowledged = 0;
    bool connected = false;
    bool failed = false;
};

void on_connect(mosquitto*, void* data, int rc) {
    auto* window = static_cast<Window*>(data);
    std::lock_guard lock(window->mu);
    (rc == 0 ? window->connected : window->failed) = true;
    window->cv.notify_all();
}

void on_publish(mosquitto*, void* data, int) {
    auto* window = static_cast<Window*>(data);
    std::lock_guard lock(window->mu);
    --window->in_flight;
    ++window->acknowledged;
    window->cv.notify_all();
}

std::string record(const std::string& row, long long n) {
    return R"({"source":"bench","timestamp":"2026-12-18T04:00:00.000Z","machine":{"id":"M1","name":"Press M1"},)"
           R"("status":{"state":"running"},"spindle":{"speed":1200.0,"load":35.5},"quality":"good",)"
           R"("axes":[{"name":"X","position":125.5,"unit":"mm"}],"metadata":{"temp":21.5,"line":"L2",)"
           R"("shift":"B","seq":")" +
           row + "-" + std::to_string(n) + R"(","site":"plant-1","temp_f":70.7}})";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: kelm_mqtt_publisher <port> <topic> <in-flight> <seconds> <row>\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::string topic = argv[2];
    const int window_size = std::max(1, std::atoi(argv[3]));
    const auto span = std::chrono::duration<double>(std::atof(argv[4]));
    const std::string row = argv[5];

    mosquitto_lib_init();
    Window window;
    mosquitto* client = mosquitto_new(nullptr, true, &window);
    if (client == nullptr) return 1;
    mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_max_inflight_messages_set(client, static_cast<unsigned>(window_size));
    mosquitto_connect_callback_set(client, on_connect);
    mosquitto_publish_callback_set(client, on_publish);
    if (mosquitto_connect(client, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(client) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "mqtt_publisher: cannot reach the broker on port %d\n", port);
        return 1;
    }
    {
        std::unique_lock lock(window.mu);
        window.cv.wait_for(lock, std::chrono::seconds(10), [&] { return window.connected || window.failed; });
        if (!window.connected) {
            std::fprintf(stderr, "mqtt_publisher: the broker refused the connection\n");
            return 1;
        }
    }

    long long sent = 0;
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + span;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            // A broker that stops acknowledging fails the run rather than
            // holding it.
            std::unique_lock lock(window.mu);
            if (!window.cv.wait_for(lock, std::chrono::seconds(30),
                                    [&] { return window.in_flight < window_size; })) {
                std::fprintf(stderr, "mqtt_publisher: no acknowledgement for 30 s\n");
                return 1;
            }
            ++window.in_flight;
        }
        const std::string payload = record(row, ++sent);
        const int rc = mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                         payload.data(), 1, false);
        if (rc != MOSQ_ERR_SUCCESS) {
            std::fprintf(stderr, "mqtt_publisher: publish failed: %s\n", mosquitto_strerror(rc));
            return 1;
        }
    }
    {
        std::unique_lock lock(window.mu);
        if (!window.cv.wait_for(lock, std::chrono::seconds(30), [&] { return window.in_flight == 0; })) {
            std::fprintf(stderr, "mqtt_publisher: %d records never acknowledged\n", window.in_flight);
            return 1;
        }
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    std::printf("published %lld\nmessages/s %.0f\n", window.acknowledged, window.acknowledged / took.count());
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, false);
    mosquitto_destroy(client);
    mosquitto_lib_cleanup();
}

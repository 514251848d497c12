// A throw-away Mosquitto broker for peer tests (scripts/peers/mosquitto.sh)
// and what the tests' subscribers received.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/peer_script_test_support.hpp"

namespace kelm::bus::testing {

class Broker {
public:
    Broker() {
        auto [rc, text] =
            core::test_support::run_script({core::test_support::peer_script("mosquitto.sh").string(), "start"});
        if (rc == 0) env_ = core::test_support::key_values(text);
    }
    ~Broker() {
        if (!dir().empty())
            core::test_support::run_script({core::test_support::peer_script("mosquitto.sh").string(), "stop", dir()});
    }
    bool up() const { return !dir().empty(); }
    std::string url() const { return "mqtt://127.0.0.1:" + env_.at("MQTT_PEER_PORT"); }
    int port() const { return std::stoi(env_.at("MQTT_PEER_PORT")); }
    void halt() {
        core::test_support::run_script({core::test_support::peer_script("mosquitto.sh").string(), "halt", dir()});
    }
    void resume() {
        ASSERT_EQ(
            core::test_support::run_script({core::test_support::peer_script("mosquitto.sh").string(), "resume", dir()})
                .first,
            0);
    }

private:
    std::string dir() const {
        const auto it = env_.find("MQTT_PEER_DIR");
        return it == env_.end() ? std::string() : it->second;
    }
    std::map<std::string, std::string> env_;
};

// What a subscribing client received.
struct Inbox {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::string, std::string>> messages;
    std::size_t oversize = 0;

    // A subscriber hook that files every message here.
    std::function<void(std::string_view, std::string_view)> hook() {
        return [this](std::string_view topic, std::string_view payload) {
            std::lock_guard lock(mutex);
            messages.emplace_back(topic, payload);
            cv.notify_all();
        };
    }

    bool wait_for_count(std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, [&] { return messages.size() >= n; });
    }
};

using core::test_support::wait_until;

}  // namespace kelm::bus::testing

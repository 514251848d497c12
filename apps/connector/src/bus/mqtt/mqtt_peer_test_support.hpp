// A throw-away Mosquitto broker for peer tests (scripts/peers/mosquitto.sh)
// and what the tests' subscribers received.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
        // Only a missing mosquitto skips its tests; one that did not come up
        // is a failure, not less coverage in silence.
        else if (rc != 77) ADD_FAILURE() << "mosquitto.sh start failed with status " << rc << ": " << text;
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
    void freeze() {
        ASSERT_EQ(
            core::test_support::run_script({core::test_support::peer_script("mosquitto.sh").string(), "freeze", dir()})
                .first,
            0);
    }
    void thaw() {
        ASSERT_EQ(
            core::test_support::run_script({core::test_support::peer_script("mosquitto.sh").string(), "thaw", dir()})
                .first,
            0);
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
    std::function<void(std::string_view, std::string_view, bool)> hook() {
        return [this](std::string_view topic, std::string_view payload, bool) {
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

// Messages on `topic` the inbox holds; with `payload`, only those carrying it.
inline std::size_t count_on(Inbox& inbox, std::string_view topic,
                            std::optional<std::string_view> payload = std::nullopt) {
    std::lock_guard lock(inbox.mutex);
    return static_cast<std::size_t>(std::ranges::count_if(inbox.messages, [&](const auto& m) {
        return m.first == topic && (!payload || m.second == *payload);
    }));
}

// The payloads of probes: the ones sent until one comes back, and the last.
inline constexpr std::string_view kProbe = "probe";
inline constexpr std::string_view kLastProbe = "last probe";

// Sends probes with `send(payload)` on a topic the subscription takes until
// one comes back (`back(payload)`: one with that payload did): the
// subscription is then in place. Probes sent before it was may be lost, so a
// last probe follows; one publisher's messages arrive in order, so once it is
// back no other probe is still on its way. The count of probes sent, or none
// when the subscription did not come up.
inline std::optional<std::size_t> await_probes(const std::function<bool(const std::string&)>& send,
                                               const std::function<bool(std::string_view)>& back) {
    using namespace std::chrono_literals;
    std::size_t sent = 0;
    const bool up = wait_until(
        [&] {
            if (send(std::string(kProbe))) ++sent;
            return wait_until([&] { return back(kProbe); }, 50ms);
        },
        10s);
    if (!up) return std::nullopt;
    bool last_sent = false;
    const bool settled = wait_until(
        [&] {
            if (!last_sent && send(std::string(kLastProbe))) {
                last_sent = true;
                ++sent;
            }
            return last_sent && back(kLastProbe);
        },
        10s);
    if (!settled) return std::nullopt;
    return sent;
}

// The same for a subscriber filing into `inbox`, probing on `topic`: the
// probes are taken out of the inbox again, so that the test finds it as it
// was.
inline std::optional<std::size_t> await_probes(Inbox& inbox, const std::string& topic,
                                               const std::function<bool(const std::string&)>& send) {
    const auto sent = await_probes(send, [&](std::string_view payload) { return count_on(inbox, topic, payload) > 0; });
    std::lock_guard lock(inbox.mutex);
    std::erase_if(inbox.messages,
                  [&](const auto& m) { return m.first == topic && (m.second == kProbe || m.second == kLastProbe); });
    return sent;
}

}  // namespace kelm::bus::testing

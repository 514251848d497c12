// The link status of one MQTT client: written by the client's link task,
// raised to stop by its owner, read by the health and status views.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace kelm::bus {

class MqttStatus {
public:
    void set_connected() {
        connected.store(true);
        std::lock_guard lock(mutex_);
        last_error_.reset();
    }
    void set_error(std::string text) {
        connected.store(false);
        std::lock_guard lock(mutex_);
        last_error_ = std::move(text);
    }
    // A failure that leaves the link up (a refused subscription).
    void set_last_error(std::string text) {
        std::lock_guard lock(mutex_);
        last_error_ = std::move(text);
    }
    std::optional<std::string> last_error() const {
        std::lock_guard lock(mutex_);
        return last_error_;
    }

    std::atomic<bool> connected{false};
    // The link task ends at its next connection failure once this is set.
    std::atomic<bool> stop_requested{false};
    // The link that reports here now. An owner that starts a new client on
    // the status while the old one's link still ends (stuck in a connect
    // when its stop gave up) must not have the old link's last words
    // overwrite what the new one said.
    std::atomic<const void*> link{nullptr};

private:
    mutable std::mutex mutex_;
    std::optional<std::string> last_error_;
};

inline std::optional<std::string> mqtt_last_error(const MqttStatus& status) {
    return status.last_error();
}

}  // namespace kelm::bus

// The main task's stop request: Ctrl+C asks without a reason, a node that
// lost the lease with one; the first request wins and the service then
// shuts down in order either way.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace kelm::startup {

class StopRequest {
public:
    void request(std::optional<std::string> reason = std::nullopt) {
        {
            std::lock_guard lock(mu_);
            if (requested_) return;
            requested_ = true;
            reason_ = std::move(reason);
        }
        cv_.notify_all();
    }
    // Blocks until asked; the reason, if the request gave one.
    std::optional<std::string> wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return requested_; });
        return reason_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool requested_ = false;
    std::optional<std::string> reason_;
};

}  // namespace kelm::startup

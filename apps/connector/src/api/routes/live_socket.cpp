// One client's live stream: every record the hub publishes after the
// upgrade, one text message each, until the client leaves or the hub closes.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <variant>

#include <spdlog/spdlog.h>

#include "api/routes/config_view.hpp"
#include "sources/runtime/data_hub.hpp"
#include "core/machine_record.hpp"
#include "core/module_logger.hpp"

namespace kelm::api::routes {
namespace {

// How long the stream's reader waits on the hub before it looks whether the
// client has left.
constexpr std::chrono::milliseconds kHubWait{200};

class LiveSocket final : public http::WebSocketSession, public std::enable_shared_from_this<LiveSocket> {
public:
    explicit LiveSocket(std::shared_ptr<connector::DataHub> hub) : hub_(std::move(hub)) {}
    ~LiveSocket() override { stop(); }

    void on_open(std::shared_ptr<http::WebSocketConnection> connection) override {
        // Subscribed here: only records published from now on are sent.
        auto receiver = hub_->subscribe();
        std::lock_guard lock(mu_);
        reader_ = std::thread([this, connection = std::move(connection), receiver = std::move(receiver)]() mutable {
            run(*connection, receiver);
        });
    }
    // Whatever the client sends is read and dropped.
    void on_text(std::string) override {}
    void on_close(std::uint16_t) override { ended_.store(true); }

private:
    void run(http::WebSocketConnection& connection,
             connector::BroadcastReceiver<core::CanonicalMachineData>& receiver) {
        while (!ended_.load()) {
            auto next = receiver.recv_for(kHubWait);
            if (auto* record = std::get_if<core::CanonicalMachineData>(&next)) {
                auto text = core::encode_record_json(*record);
                if (text) connection.send_text(std::move(*text));
            } else if (const auto* lagged = std::get_if<connector::Lagged>(&next)) {
                core::module_logger("kelm_loom::api::data")
                    ->warn("WebSocket client lagged, skipped {} messages", lagged->missed);
            } else if (std::holds_alternative<connector::Closed>(next)) {
                return;
            }
        }
    }

    void stop() {
        ended_.store(true);
        std::lock_guard lock(mu_);
        if (reader_.joinable()) {
            if (reader_.get_id() == std::this_thread::get_id())
                reader_.detach();
            else
                reader_.join();
        }
    }

    std::shared_ptr<connector::DataHub> hub_;
    std::atomic<bool> ended_{false};
    std::mutex mu_;
    std::thread reader_;
};

}  // namespace

std::shared_ptr<http::WebSocketSession> live_session(std::shared_ptr<connector::DataHub> hub) {
    return std::make_shared<LiveSocket>(std::move(hub));
}

}  // namespace kelm::api::routes

// One client's live stream: every record the hub publishes after the
// upgrade, one text message each, until the client leaves or the hub closes.
// A client that reads slowly holds up only its own next record; the hub's
// buffer bounds what it may fall behind, and what it lost is logged.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>

#include "api/routes/config_view.hpp"
#include "sources/runtime/data_hub.hpp"
#include "core/machine_record.hpp"
#include "core/module_logger.hpp"
#include "http/ws_broadcast_stream.hpp"

namespace kelm::api::routes {
namespace {

using Stream = http::WsBroadcastStream<core::CanonicalMachineData>;

class LiveSocket final : public http::WebSocketSession {
public:
    explicit LiveSocket(std::shared_ptr<connector::DataHub> hub) : hub_(std::move(hub)) {}

    void on_open(std::shared_ptr<http::WebSocketConnection> connection) override {
        // Subscribed here: only records published from now on are sent.
        Stream::Hooks hooks;
        hooks.encode = [](const core::CanonicalMachineData& record) -> std::optional<std::string> {
            auto text = core::encode_record_json(record);
            if (!text) return std::nullopt;
            return std::move(*text);
        };
        hooks.lagged = [](std::uint64_t missed) {
            core::module_logger("kelm_loom::api::data")->warn("WebSocket client lagged, skipped {} messages", missed);
        };
        auto stream = Stream::start(std::move(connection), hub_->subscribe(), std::move(hooks));
        std::lock_guard lock(mu_);
        stream_ = std::move(stream);
    }
    // Whatever the client sends is read and dropped.
    void on_text(std::string) override {}
    void on_close(std::uint16_t) override {
        std::shared_ptr<Stream> stream;
        {
            std::lock_guard lock(mu_);
            stream = std::move(stream_);
        }
        if (stream) stream->stop();
    }

private:
    std::shared_ptr<connector::DataHub> hub_;
    std::mutex mu_;
    std::shared_ptr<Stream> stream_;
};

}  // namespace

std::shared_ptr<http::WebSocketSession> live_session(std::shared_ptr<connector::DataHub> hub) {
    return std::make_shared<LiveSocket>(std::move(hub));
}

}  // namespace kelm::api::routes

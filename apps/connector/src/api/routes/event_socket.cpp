// One client's live event feed: each envelope published after the upgrade
// that passes the client's type filter, masked, one text message each. The
// next message is taken from the channel only once the last one is written,
// so a client that reads slowly falls behind on the channel (which drops its
// oldest events) instead of growing a queue here.
#include <exception>
#include <variant>

#include <spdlog/spdlog.h>

#include "api/routes/events.hpp"
#include "core/module_logger.hpp"
#include "privacy/masking.hpp"

namespace kelm::api::routes {
namespace {

class EventFeedSocket final : public http::WebSocketSession, public std::enable_shared_from_this<EventFeedSocket> {
public:
    EventFeedSocket(std::shared_ptr<EventFeed> feed, std::optional<std::string> type)
        : feed_(std::move(feed)), type_(std::move(type)) {}

    void on_open(std::shared_ptr<http::WebSocketConnection> connection) override {
        // Subscribed here: only events published from now on are sent.
        receiver_.emplace(feed_->subscribe());
        connection_ = std::move(connection);
        connection_->post([self = shared_from_this()] { self->pump(); });
    }
    // Whatever the client sends is read and dropped.
    void on_text(std::string) override {}
    void on_close(std::uint16_t) override {
        ended_ = true;
        if (receiver_ && waiting_) receiver_->cancel_wake(*waiting_);
        waiting_.reset();
        connection_.reset();
    }

private:
    bool passes(const nlohmann::json& event) const {
        if (!type_) return true;
        if (!event.is_object()) return false;
        auto it = event.find("type");
        return it != event.end() && it->is_string() && it->get_ref<const std::string&>() == *type_;
    }

    // On the connection's thread, as are the writes' answers and on_close.
    void pump() {
        waiting_.reset();
        while (!ended_ && connection_) {
            auto next = receiver_->try_recv();
            if (auto* event = std::get_if<nlohmann::json>(&next)) {
                if (!passes(*event)) continue;
                nlohmann::json masked = *event;
                privacy::redact_value(masked);
                std::string text;
                try {
                    text = masked.dump();
                } catch (const std::exception&) {
                    continue;
                }
                connection_->send_text(std::move(text), [weak = weak_from_this()](bool written) {
                    auto self = weak.lock();
                    if (!self) return;
                    if (written)
                        self->pump();
                    else
                        self->ended_ = true;
                });
                return;
            }
            if (const auto* lagged = std::get_if<core::Lagged>(&next)) {
                core::module_logger("kelm_loom::api::events")
                    ->warn("event WebSocket client lagged, skipped {} events", lagged->missed);
                continue;
            }
            if (std::holds_alternative<core::Closed>(next)) {
                ended_ = true;
                connection_->close(1001, "event feed closed");
                return;
            }
            // Empty: wait on the channel without a thread. The wake runs on
            // the publisher's thread under the channel's lock, so it only
            // hands the news to the connection's thread.
            waiting_ = receiver_->on_ready([weak = weak_from_this(), connection = connection_] {
                connection->post([weak] {
                    if (auto self = weak.lock()) self->pump();
                });
            });
            return;
        }
    }

    std::shared_ptr<EventFeed> feed_;
    std::optional<std::string> type_;
    std::optional<core::BroadcastReceiver<nlohmann::json>> receiver_;
    std::shared_ptr<http::WebSocketConnection> connection_;
    std::optional<std::uint64_t> waiting_;
    bool ended_ = false;
};

}  // namespace

std::shared_ptr<http::WebSocketSession> event_feed_session(std::shared_ptr<EventFeed> feed,
                                                           std::optional<std::string> type) {
    return std::make_shared<EventFeedSocket>(std::move(feed), std::move(type));
}

}  // namespace kelm::api::routes

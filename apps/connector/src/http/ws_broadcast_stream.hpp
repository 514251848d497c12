// One subscriber of a broadcast channel streamed to one WebSocket: each item
// is sent as one text message and the next is taken only once the socket
// has written it, so a peer that stops reading holds up one message while
// the channel's own buffer bounds the rest; when the peer reads again the
// channel reports what it lost (`lagged`) and the stream goes on with the
// oldest item still held. No thread waits: the channel's wake-up and each
// send's completion continue the stream on the connection's executor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/broadcast_channel.hpp"
#include "http/http_message.hpp"

namespace kelm::http {

template <class T>
class WsBroadcastStream : public std::enable_shared_from_this<WsBroadcastStream<T>> {
public:
    struct Hooks {
        // The message text of an item; none skips the item.
        std::function<std::optional<std::string>(const T&)> encode;
        // The channel dropped this many items before the stream read them.
        std::function<void(std::uint64_t missed)> lagged;
    };

    // Starts streaming what `receiver` reads from now on.
    static std::shared_ptr<WsBroadcastStream> start(std::shared_ptr<WebSocketConnection> connection,
                                                    core::BroadcastReceiver<T> receiver, Hooks hooks) {
        auto stream = std::shared_ptr<WsBroadcastStream>(
            new WsBroadcastStream(std::move(connection), std::move(receiver), std::move(hooks)));
        auto& connection_ref = *stream->connection_;
        connection_ref.post([stream] { stream->step(); });
        return stream;
    }

    // The socket closed: the stream takes nothing more. Safe from any thread.
    void stop() {
        std::lock_guard lock(mu_);
        stopped_ = true;
        if (ticket_) receiver_.cancel_wake(*ticket_);
        ticket_.reset();
    }

    // Ended: stopped, the channel closed or a send failed.
    [[nodiscard]] bool ended() const {
        std::lock_guard lock(mu_);
        return stopped_;
    }

private:
    WsBroadcastStream(std::shared_ptr<WebSocketConnection> connection, core::BroadcastReceiver<T> receiver,
                      Hooks hooks)
        : connection_(std::move(connection)), receiver_(std::move(receiver)), hooks_(std::move(hooks)) {}

    // Takes what is ready until one message is on its way or nothing is
    // left; runs on the connection's executor.
    void step() {
        std::unique_lock lock(mu_);
        while (!stopped_) {
            auto next = receiver_.try_recv();
            if (auto* item = std::get_if<T>(&next)) {
                auto text = hooks_.encode(*item);
                if (!text) continue;
                lock.unlock();
                connection_->send_text(std::move(*text), [self = this->shared_from_this()](bool sent) {
                    if (sent) {
                        self->step();
                    } else {
                        self->stop();
                    }
                });
                return;
            }
            if (const auto* lagged = std::get_if<core::Lagged>(&next)) {
                if (hooks_.lagged) hooks_.lagged(lagged->missed);
                continue;
            }
            if (std::holds_alternative<core::Closed>(next)) {
                stopped_ = true;
                return;
            }
            // Empty: the channel's wake-up runs under its lock, so it only
            // hands the next step to the connection's executor.
            ticket_ = receiver_.on_ready([weak = this->weak_from_this()] {
                if (auto self = weak.lock()) {
                    auto& connection = *self->connection_;
                    connection.post([self] { self->step(); });
                }
            });
            return;
        }
    }

    mutable std::mutex mu_;
    std::shared_ptr<WebSocketConnection> connection_;
    core::BroadcastReceiver<T> receiver_;
    Hooks hooks_;
    std::optional<std::uint64_t> ticket_;
    bool stopped_ = false;
};

}  // namespace kelm::http

// One editor's socket on the collaboration room: the hello, then the room's
// broadcasts out and the client's messages in until either side goes away
// or the client falls silent.
#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/routes/collab.hpp"
#include "collab/room.hpp"
#include "collab/wire.hpp"
#include "core/json_text_reader.hpp"

namespace kelm::api::routes {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

struct Frame {
    enum class Kind { text, binary, control };
    Kind kind;
    std::string text;
};

class CollabSocket final : public http::WebSocketSession, public std::enable_shared_from_this<CollabSocket> {
public:
    CollabSocket(asio::any_io_executor runtime, std::shared_ptr<collab::CollabRoom> room, CollabPeerParams params,
                 CollabTimeouts timeouts)
        : strand_(asio::make_strand(runtime)),
          wake_timer_(std::make_shared<asio::steady_timer>(strand_)),
          room_(std::move(room)),
          params_(std::move(params)),
          timeouts_(timeouts) {}

    void on_open(std::shared_ptr<http::WebSocketConnection> connection) override {
        {
            std::lock_guard lock(mu_);
            connection_ = std::move(connection);
        }
        asio::co_spawn(strand_, run(shared_from_this()), asio::detached);
    }
    void on_text(std::string message) override { push(Frame{Frame::Kind::text, std::move(message)}); }
    void on_binary(std::string) override { push(Frame{Frame::Kind::binary, {}}); }
    void on_ping(std::string_view) override { push(Frame{Frame::Kind::control, {}}); }
    void on_pong(std::string_view) override { push(Frame{Frame::Kind::control, {}}); }
    void on_close(std::uint16_t) override {
        closed_.store(true, std::memory_order_release);
        {
            std::lock_guard lock(mu_);
            connection_.reset();
        }
        wake();
    }

private:
    void push(Frame frame) {
        {
            std::lock_guard lock(mu_);
            inbox_.push_back(std::move(frame));
        }
        wake();
    }

    // Ends the current wait of the session's loop; safe from any thread and
    // from under the room channel's lock.
    void wake() {
        asio::post(strand_, [weak = std::weak_ptr(wake_timer_)] {
            if (auto t = weak.lock()) t->expires_at(Clock::time_point::min());
        });
    }

    // False once the socket is closed.
    bool send_text(std::string text) {
        if (closed_.load(std::memory_order_acquire)) return false;
        std::shared_ptr<http::WebSocketConnection> connection;
        {
            std::lock_guard lock(mu_);
            connection = connection_;
        }
        if (!connection) return false;
        connection->send_text(std::move(text));
        return true;
    }

    std::deque<Frame> take_frames() {
        std::lock_guard lock(mu_);
        return std::exchange(inbox_, {});
    }

    // The first text frame: a hello joins, anything else is refused.
    bool accept_hello(const std::string& text) {
        auto message = core::parse_json_text(text);
        const bool hello = message && message->is_object() && message->contains("type") &&
                           (*message)["type"].is_string() && (*message)["type"] == "hello";
        if (!hello) {
            send_text(collab::collab_error("hello_expected", "send {type:\"hello\"} first"));
            return false;
        }
        const auto position = collab::read_hello(*message);
        session_.emplace(room_->join(collab::JoinRequest{params_.name, params_.email, params_.role,
                                                         params_.protected_environment, position.epoch, position.seq}));
        return send_text(session_->welcome);
    }

    // The replies to one text frame after the hello; false once a send failed.
    bool dispatch(const std::string& text) {
        auto message = core::parse_json_text(text);
        if (!message) return send_text(collab::collab_error("bad_message", "not JSON"));
        const json* type = nullptr;
        if (message->is_object()) {
            auto it = message->find("type");
            if (it != message->end() && it->is_string()) type = &*it;
        }
        if (type != nullptr) {
            const auto& word = type->get_ref<const std::string&>();
            if (word == "ops") {
                for (auto& reply : room_->handle_ops(*session_, *message))
                    if (!send_text(std::move(reply))) return false;
                return true;
            }
            if (word == "presence") {
                room_->presence(*session_, *message);
                return true;
            }
            if (word == "resync") return send_text(room_->state_message());
            if (word == "ping") return send_text(R"({"type":"pong"})");
        }
        return send_text(collab::collab_error("unknown_message", "unknown message type"));
    }

    // Handles what arrived; false when the session ends.
    bool take_inbox(Clock::time_point& deadline) {
        for (auto& frame : take_frames()) {
            if (!session_) {
                if (frame.kind == Frame::Kind::control) {
                    deadline = Clock::now() + timeouts_.hello;
                    continue;
                }
                if (frame.kind == Frame::Kind::binary) return false;
                if (!accept_hello(frame.text)) return false;
                deadline = Clock::now() + timeouts_.idle;
                continue;
            }
            deadline = Clock::now() + timeouts_.idle;
            if (frame.kind == Frame::Kind::text && !dispatch(frame.text)) return false;
        }
        return true;
    }

    static asio::awaitable<void> run(std::shared_ptr<CollabSocket> self) {
        auto deadline = Clock::now() + self->timeouts_.hello;
        std::optional<std::uint64_t> ticket;
        while (!self->closed_.load(std::memory_order_acquire)) {
            if (!self->take_inbox(deadline)) break;
            if (self->session_) {
                bool sent = true;
                const bool open =
                    self->session_->deliver([&](const std::string& text) { sent = self->send_text(text) && sent; },
                                            std::chrono::milliseconds(0));
                if (!open || !sent) break;
            }
            if (Clock::now() >= deadline) break;
            self->wake_timer_->expires_at(deadline);
            if (self->session_ && !ticket) ticket = self->session_->on_ready([self] { self->wake(); });
            boost::system::error_code ec;
            co_await self->wake_timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (ticket) {
                self->session_->cancel_wake(*ticket);
                ticket.reset();
            }
        }
        if (self->session_) self->room_->leave(*self->session_);
        // The connection is dropped without a close frame of the session's own.
        std::shared_ptr<http::WebSocketConnection> connection;
        {
            std::lock_guard lock(self->mu_);
            connection = std::move(self->connection_);
        }
        if (connection && !self->closed_.load(std::memory_order_acquire)) connection->close(1000, "");
    }

    asio::strand<asio::any_io_executor> strand_;
    std::shared_ptr<asio::steady_timer> wake_timer_;
    std::shared_ptr<collab::CollabRoom> room_;
    CollabPeerParams params_;
    CollabTimeouts timeouts_;
    std::optional<collab::CollabSession> session_;

    std::atomic<bool> closed_{false};
    std::mutex mu_;
    std::shared_ptr<http::WebSocketConnection> connection_;
    std::deque<Frame> inbox_;
};

}  // namespace

std::shared_ptr<http::WebSocketSession> CollabApi::session(asio::any_io_executor runtime,
                                                           std::shared_ptr<collab::CollabRoom> room,
                                                           CollabPeerParams params, CollabTimeouts timeouts) {
    return std::make_shared<CollabSocket>(std::move(runtime), std::move(room), std::move(params), timeouts);
}

}  // namespace kelm::api::routes

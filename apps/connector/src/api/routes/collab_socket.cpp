// One editor's socket on the collaboration room: the hello, then the room's
// broadcasts out and the client's messages in until either side goes away
// or the client falls silent.
#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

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
#include "http/http_message.hpp"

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
            if (flooded_.load(std::memory_order_relaxed)) return;
            if (inbox_count_.admit(frame.text.size())) {
                inbox_.push_back(std::move(frame));
                last_frame_at_ = Clock::now();
            } else {
                flooded_.store(true, std::memory_order_release);
                inbox_ = {};
                inbox_count_.clear();
            }
        }
        wake();
    }

    // The socket closed, or the client sent more than the inbox holds.
    bool ended() const {
        return closed_.load(std::memory_order_acquire) || flooded_.load(std::memory_order_acquire);
    }

    // Ends the current wait of the session's loop; safe from any thread and
    // from under the room channel's lock.
    void wake() {
        asio::post(strand_, [weak = std::weak_ptr(wake_timer_)] {
            if (auto t = weak.lock()) t->expires_at(Clock::time_point::min());
        });
    }

    bool has_frames() {
        std::lock_guard lock(mu_);
        return !inbox_.empty();
    }
    Clock::time_point last_frame_at() {
        std::lock_guard lock(mu_);
        return last_frame_at_;
    }

    // Waits until the socket has written the text, so a slow client holds
    // up only its own session while the room's channel bounds its backlog.
    // The client's silence limit runs on meanwhile (a frame it sends keeps
    // it alive from when the frame came). False once the socket is closed,
    // the send failed, the limit passed or the client sent past the inbox.
    asio::awaitable<bool> send_text(std::string text) {
        if (ended()) co_return false;
        std::shared_ptr<http::WebSocketConnection> connection;
        {
            std::lock_guard lock(mu_);
            connection = connection_;
        }
        if (!connection) co_return false;
        enum : int { pending, sent, failed };
        auto outcome = std::make_shared<std::atomic<int>>(pending);
        connection->send_text(std::move(text), [outcome, weak = weak_from_this()](bool ok) {
            outcome->store(ok ? sent : failed, std::memory_order_release);
            if (auto self = weak.lock()) self->wake();
        });
        while (outcome->load(std::memory_order_acquire) == pending) {
            if (flooded_.load(std::memory_order_acquire)) co_return false;
            if (session_ && has_frames()) deadline_ = std::max(deadline_, last_frame_at() + timeouts_.idle);
            if (Clock::now() >= deadline_) co_return false;
            wake_timer_->expires_at(deadline_);
            boost::system::error_code ec;
            co_await wake_timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        co_return outcome->load(std::memory_order_acquire) == sent;
    }

    std::deque<Frame> take_frames() {
        std::lock_guard lock(mu_);
        inbox_count_.clear();
        return std::exchange(inbox_, {});
    }

    // Whether the caller may still act; once not, the session ends with the
    // close that says so and the frame is not applied.
    asio::awaitable<bool> admitted() {
        if (!params_.caller) co_return true;
        if (co_await params_.caller->still_admitted()) co_return true;
        access_ended_ = true;
        co_return false;
    }

    // The first text frame: a hello joins, anything else is refused.
    asio::awaitable<bool> accept_hello(const std::string& text) {
        auto message = core::parse_json_text(text);
        const bool hello = message && message->is_object() && message->contains("type") &&
                           (*message)["type"].is_string() && (*message)["type"] == "hello";
        if (!hello) {
            auto refusal = collab::collab_error("hello_expected", "send {type:\"hello\"} first");
            co_await send_text(std::move(refusal));
            co_return false;
        }
        if (!co_await admitted()) co_return false;
        const auto position = collab::read_hello(*message);
        session_.emplace(
            room_->join(collab::JoinRequest{params_.name, params_.email, params_.role, params_.protected_environment,
                                            position.epoch, position.seq, params_.account}));
        // The hello wait is over: the welcome, a whole draft on a slow link
        // perhaps, is bounded by the silence limit like every later send.
        deadline_ = Clock::now() + timeouts_.idle;
        // Sent once: the session does not keep a whole draft for its life.
        const bool sent = co_await send_text(std::exchange(session_->welcome, std::string()));
        co_return sent;
    }

    // The replies to one text frame after the hello; false once a send failed.
    asio::awaitable<bool> dispatch(const std::string& text) {
        auto message = core::parse_json_text(text);
        std::vector<std::string> replies;
        const json* type = nullptr;
        if (message && message->is_object()) {
            auto it = message->find("type");
            if (it != message->end() && it->is_string()) type = &*it;
        }
        const bool acts = type != nullptr && (*type == "ops" || *type == "presence" || *type == "resync");
        if (acts) {
            if (!co_await admitted()) co_return false;
        }
        if (!message) {
            replies.push_back(collab::collab_error("bad_message", "not JSON"));
        } else if (type != nullptr && *type == "ops") {
            replies = room_->handle_ops(*session_, *message);
        } else if (type != nullptr && *type == "presence") {
            room_->presence(*session_, *message);
        } else if (type != nullptr && *type == "resync") {
            replies.push_back(room_->state_message());
        } else if (type != nullptr && *type == "ping") {
            replies.emplace_back(R"({"type":"pong"})");
        } else {
            replies.push_back(collab::collab_error("unknown_message", "unknown message type"));
        }
        for (auto& reply : replies)
            if (!co_await send_text(std::move(reply))) co_return false;
        co_return true;
    }

    // Handles what arrived; false when the session ends.
    asio::awaitable<bool> take_inbox() {
        auto& deadline = deadline_;
        for (auto& frame : take_frames()) {
            if (!session_) {
                if (frame.kind == Frame::Kind::control) {
                    deadline = Clock::now() + timeouts_.hello;
                    continue;
                }
                if (frame.kind == Frame::Kind::binary) co_return false;
                if (!co_await accept_hello(frame.text)) co_return false;
                deadline = Clock::now() + timeouts_.idle;
                continue;
            }
            deadline = Clock::now() + timeouts_.idle;
            if (frame.kind == Frame::Kind::text && !co_await dispatch(frame.text)) co_return false;
        }
        co_return true;
    }

    static asio::awaitable<void> run(std::shared_ptr<CollabSocket> self) {
        self->deadline_ = Clock::now() + self->timeouts_.hello;
        auto& deadline = self->deadline_;
        std::optional<std::uint64_t> ticket;
        while (!self->ended()) {
            if (!co_await self->take_inbox()) break;
            if (self->session_) {
                // One broadcast a round, so the client's frames are read
                // between the sends of a long backlog.
                auto next = self->session_->next();
                if (next.closed) break;
                if (next.text) {
                    if (!co_await self->send_text(std::move(*next.text))) break;
                    if (Clock::now() >= deadline) break;
                    continue;
                }
            }
            if (Clock::now() >= deadline) break;
            // Frames or a close that came while a send was awaited woke that
            // wait, not this one: look again before sleeping. Nothing runs on
            // the strand between this look and the wait, so a later wake-up
            // ends the wait.
            if (self->has_frames() || self->ended()) continue;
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
        if (!connection || self->closed_.load(std::memory_order_acquire)) co_return;
        if (self->flooded_.load(std::memory_order_acquire))
            connection->close(1009, "");
        else if (self->access_ended_)
            connection->close(kAccessEndedClose, std::string(kAccessEndedReason));
        else
            connection->close(1000, "");
    }

    asio::strand<asio::any_io_executor> strand_;
    std::shared_ptr<asio::steady_timer> wake_timer_;
    std::shared_ptr<collab::CollabRoom> room_;
    CollabPeerParams params_;
    CollabTimeouts timeouts_;
    std::optional<collab::CollabSession> session_;
    Clock::time_point deadline_;  // of the hello, then of the client's silence
    bool access_ended_ = false;   // the caller's credential ended: the close says so

    std::atomic<bool> closed_{false};
    // The client sent more than the inbox holds; what it sends is dropped.
    std::atomic<bool> flooded_{false};
    std::mutex mu_;
    std::shared_ptr<http::WebSocketConnection> connection_;
    std::deque<Frame> inbox_;
    http::WsInboxCount inbox_count_;
    Clock::time_point last_frame_at_;
};

}  // namespace

std::shared_ptr<http::WebSocketSession> CollabApi::session(asio::any_io_executor runtime,
                                                           std::shared_ptr<collab::CollabRoom> room,
                                                           CollabPeerParams params, CollabTimeouts timeouts) {
    return std::make_shared<CollabSocket>(std::move(runtime), std::move(room), std::move(params), timeouts);
}

}  // namespace kelm::api::routes

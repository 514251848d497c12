// An upgraded connection: the handshake with the route's extra headers, a
// reader that hands messages, pings and pongs to the session, and a writer
// that sends what the session queues from any thread, one frame at a time,
// from a queue bounded by the upgrade's send limits. A close asked for ends
// the connection within the limits' grace, sent or not.
#include <vector>

#include "http/server_core.hpp"
#include "http/ws_send_queue.hpp"

namespace kelm::http::detail {
namespace {

namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::use_awaitable;

class ServerWebSocket : public WebSocketConnection, public std::enable_shared_from_this<ServerWebSocket> {
public:
    ServerWebSocket(beast::tcp_stream stream, WsSendLimits limits)
        : ws(std::move(stream)),
          signal_(ws.get_executor(), std::chrono::steady_clock::time_point::max()),
          close_timer_(ws.get_executor()),
          close_grace_(limits.close_grace),
          queue_(limits) {}

    using WebSocketConnection::send_text;
    void send_text(std::string message, SendDone done) override {
        enqueue(WsSendQueue::Item{Kind::text, std::move(message), 0, std::move(done)});
    }
    void send_binary(std::string message) override { enqueue(WsSendQueue::Item{Kind::binary, std::move(message)}); }
    void send_ping(std::string payload) override { enqueue(WsSendQueue::Item{Kind::ping, std::move(payload)}); }
    void close(std::uint16_t code, std::string reason) override {
        enqueue(WsSendQueue::Item{Kind::close, std::move(reason), code});
    }
    void post(std::function<void()> work) override { asio::post(ws.get_executor(), std::move(work)); }

    // Runs on the strand until the reader has ended.
    awaitable<void> writer() {
        auto self = shared_from_this();
        while (!finished_) {
            auto next = queue_.pop();
            if (!next) {
                co_await signal_.async_wait(tuple_awaitable);
                continue;
            }
            auto out = std::move(*next);
            if (close_sent_) {
                if (out.done) out.done(false);
                continue;
            }
            boost::system::error_code ec;
            switch (out.kind) {
                case Kind::text:
                case Kind::binary: {
                    ws.text(out.kind == Kind::text);
                    auto [wec, n] = co_await ws.async_write(asio::buffer(out.data), tuple_awaitable);
                    ec = wec;
                    break;
                }
                case Kind::ping: {
                    if (out.data.size() > 125) out.data.resize(125);
                    auto [pec] =
                        co_await ws.async_ping(websocket::ping_data(out.data.data(), out.data.size()), tuple_awaitable);
                    ec = pec;
                    break;
                }
                case Kind::close: {
                    close_sent_ = true;
                    if (out.data.size() > 123) out.data.resize(123);
                    auto [cec] = co_await ws.async_close(
                        websocket::close_reason(static_cast<websocket::close_code>(out.code), out.data),
                        tuple_awaitable);
                    ec = cec;
                    close_done_ = true;
                    close_timer_.cancel();
                    break;
                }
            }
            if (out.done) out.done(!ec);
            if (ec) {
                auto failed = queue_.clear();
                fail_all(failed);
                close_sent_ = true;
            }
        }
        auto failed = queue_.clear();
        fail_all(failed);
    }

    // The reader has ended: nothing queued or sent later reaches the peer.
    void finish() {
        finished_ = true;
        auto failed = queue_.clear();
        fail_all(failed);
        signal_.cancel();
        close_timer_.cancel();
    }

    websocket::stream<beast::tcp_stream> ws;

private:
    using Kind = WsSendQueue::Kind;

    void enqueue(WsSendQueue::Item item) {
        asio::post(ws.get_executor(), [self = shared_from_this(), item = std::move(item)]() mutable {
            std::vector<SendDone> failed;
            if (self->finished_) {
                if (item.done) item.done(false);
                return;
            }
            const bool closing = item.kind == Kind::close;
            if (self->queue_.push(std::move(item), failed) == WsSendQueue::Pushed::overflow) {
                // The peer cannot take a gap in this stream: the connection
                // ends, and the reader's end finishes the rest.
                for (auto& done : self->queue_.clear()) failed.push_back(std::move(done));
                self->close_sent_ = true;
                boost::system::error_code ec;
                self->ws.next_layer().socket().close(ec);
            } else if (closing) {
                self->bound_close();
            }
            fail_all(failed);
            self->signal_.cancel_one();
        });
    }

    // A peer that does not read keeps the close frame queued behind the
    // write in flight, while the reader goes on taking what it sends: past
    // the grace the socket closes, which ends the reader and the session.
    void bound_close() {
        if (close_armed_) return;
        close_armed_ = true;
        close_timer_.expires_after(close_grace_);
        close_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            // A cancel may come after the wait has already completed.
            if (ec || self->finished_ || self->close_done_) return;
            boost::system::error_code ignored;
            self->ws.next_layer().socket().close(ignored);
        });
    }

    asio::steady_timer signal_;
    asio::steady_timer close_timer_;
    std::chrono::milliseconds close_grace_;
    WsSendQueue queue_;
    bool finished_ = false;
    bool close_sent_ = false;
    bool close_armed_ = false;
    bool close_done_ = false;  // the closing handshake has ended
};

}  // namespace

awaitable<void> run_websocket(std::shared_ptr<HttpServer::Core> core, std::shared_ptr<Connection> conn,
                              http::request<http::string_body> request, WebSocketUpgrade upgrade) {
    conn->stream.expires_never();
    auto sock = std::make_shared<ServerWebSocket>(std::move(conn->stream), upgrade.send_limits);
    conn->socket = &sock->ws.next_layer().socket();
    conn->phase = Connection::Phase::websocket;
    auto& ws = sock->ws;
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.read_message_max(core->limits.websocket_message_max);
    ws.set_option(websocket::stream_base::decorator([headers = upgrade.headers](websocket::response_type& res) {
        for (const auto& h : headers) res.set(h.name, h.value);
    }));
    auto session = upgrade.session;
    // Weak: the session usually keeps the connection, which owns this callback.
    ws.control_callback(
        [weak = std::weak_ptr<WebSocketSession>(session)](websocket::frame_type kind, beast::string_view payload) {
            auto s = weak.lock();
            if (!s) return;
            std::string_view p(payload.data(), payload.size());
            if (kind == websocket::frame_type::ping) s->on_ping(p);
            if (kind == websocket::frame_type::pong) s->on_pong(p);
        });

    auto [aec] = co_await ws.async_accept(request, tuple_awaitable);
    if (aec) {
        boost::system::error_code ec;
        conn->socket->close(ec);
        conn->socket = nullptr;
        co_return;
    }
    conn->on_stop = [weak = std::weak_ptr<ServerWebSocket>(sock)] {
        if (auto s = weak.lock()) s->close(1001, "server shutting down");
    };
    session->on_open(sock);
    if (conn->stopping) sock->close(1001, "server shutting down");
    asio::co_spawn(ws.get_executor(), sock->writer(), asio::detached);

    std::uint16_t code = 1006;
    for (;;) {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await ws.async_read(buffer, tuple_awaitable);
        if (ec) {
            if (ec == websocket::error::closed) {
                code = ws.reason().code;
                if (code == 0) code = 1005;
            } else if (ec == websocket::error::message_too_big) {
                code = 1009;
            }
            break;
        }
        auto text = beast::buffers_to_string(buffer.data());
        if (ws.got_text()) {
            session->on_text(std::move(text));
        } else {
            session->on_binary(std::move(text));
        }
    }
    sock->finish();
    ws.control_callback();
    conn->on_stop = nullptr;
    session->on_close(code);
    boost::system::error_code ec;
    ws.next_layer().socket().close(ec);
    conn->socket = nullptr;
}

}  // namespace kelm::http::detail

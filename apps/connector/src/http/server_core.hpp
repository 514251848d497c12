// Inside the HTTP server: the shared core that owns the listener and knows
// every open connection, and the connection coroutines. Only the server's
// own .cpp files include this header (it pulls in Beast and Asio).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "http/http_server.hpp"
#include "http/io_threads.hpp"

namespace kelm::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Completion token of the server's coroutines: results come back as a
// tuple with the error code, so a failed read or write needs no exception.
inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
using tcp = asio::ip::tcp;

// One open connection as the core sees it. Every member runs on the
// connection's strand; the core reaches it through `post_stop` and
// `post_force_close`.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    enum class Phase { idle, busy, websocket };

    explicit Connection(tcp::socket socket) : stream(std::move(socket)), idle_timer_(stream.get_executor()) {}

    void post_stop();
    void post_force_close();

    // The wait for the next request: the socket closes once `limit` has
    // passed without `end_idle`. Keep-alive requests only move the deadline;
    // the one timer, armed for an earlier one, re-arms itself when it fires,
    // so serving a request arms no timer.
    void begin_idle(std::chrono::steady_clock::duration limit);
    void end_idle();
    // For good, before the connection ends or hands its stream on.
    void cancel_idle();

    beast::tcp_stream stream;
    Phase phase = Phase::idle;
    bool stopping = false;
    // The socket to close when forced; the WebSocket moves the stream.
    tcp::socket* socket = nullptr;
    std::function<void()> on_stop;  // set while a stream or WebSocket runs
    // How long a reply's write may take no byte before the socket closes.
    std::chrono::steady_clock::duration reply_stall = std::chrono::seconds(60);
    // The connection thread's count of this connection, while it lives.
    std::optional<IoThreads::Ticket> thread_hold;

private:
    void stop();
    void arm_idle(std::chrono::steady_clock::time_point at);
    void on_idle_timer();

    asio::steady_timer idle_timer_;
    std::chrono::steady_clock::time_point idle_deadline_ = std::chrono::steady_clock::time_point::max();
    // Which arming a completion belongs to: a cancelled or outrun wait is
    // not the current one.
    std::uint64_t idle_arming_ = 0;
    bool idle_armed_ = false;
};

}  // namespace kelm::http::detail

namespace kelm::http {

struct HttpServer::Core : std::enable_shared_from_this<HttpServer::Core> {
    Core(detail::asio::io_context& io, std::shared_ptr<Service> svc, ServerLimits lim, IoThreads* threads)
        : io(io), acceptor(detail::asio::make_strand(io)), service(std::move(svc)), limits(lim), threads(threads) {}

    detail::asio::io_context& io;
    detail::tcp::acceptor acceptor;
    // Kept from `bind`: the acceptor is closed on its strand at shutdown,
    // while callers may still ask for the port from any thread.
    std::atomic<std::uint16_t> bound_port{0};
    std::shared_ptr<Service> service;
    ServerLimits limits;
    IoThreads* threads;  // where connections run; null: strands of `io`

    mutable std::mutex mu;
    std::condition_variable cv;
    std::map<std::uint64_t, std::weak_ptr<detail::Connection>> connections;
    std::uint64_t next_id = 1;
    // Set under `mu`; read without it by connections deciding whether a
    // reply may keep its connection: a stop posted to a connection's thread
    // may run after the reply it should already close.
    std::atomic<bool> stopping = false;
    bool accepting = false;

    // Registers a new connection; none when the server is stopping.
    std::optional<std::uint64_t> add(const std::shared_ptr<detail::Connection>& c);
    void remove(std::uint64_t id);
};

namespace detail {

// A connection's place in the server's count, taken by the accept loop
// before the connection runs on its own thread, so that the cap counts every
// accepted one; given back when the connection ends, or with its coroutine
// when that never runs.
class ConnectionPlace {
public:
    ConnectionPlace(std::shared_ptr<HttpServer::Core> core, std::uint64_t id) : core_(std::move(core)), id_(id) {}
    ConnectionPlace(ConnectionPlace&& other) noexcept : core_(std::move(other.core_)), id_(other.id_) {}
    ConnectionPlace& operator=(ConnectionPlace&&) = delete;
    ~ConnectionPlace() {
        if (core_) core_->remove(id_);
    }

private:
    std::shared_ptr<HttpServer::Core> core_;
    std::uint64_t id_;
};

asio::awaitable<void> run_http_connection(std::shared_ptr<HttpServer::Core> core, std::shared_ptr<Connection> conn,
                                          ConnectionPlace place);

// Runs an upgraded connection until the socket closes. `request` is the
// upgrade request, `upgrade` the route's session and extra headers.
asio::awaitable<void> run_websocket(std::shared_ptr<HttpServer::Core> core, std::shared_ptr<Connection> conn,
                                    beast::http::request<beast::http::string_body> request, WebSocketUpgrade upgrade);

// The result of a callback-style operation whose `deliver` may be called
// once from any thread; `wait` resumes on the executor it is awaited on. The
// callback is handed out before the co_await, so no capturing temporary
// lives inside the awaited expression. A result delivered before `wait`
// (a service that answers at once) is taken without a timer or a post.
//
// The timer and the executor live in the waiting frame, never in the object
// the callback keeps: a service may hold that callback past the server's
// loop, and a timer or strand outliving its loop touches freed memory.
template <class T>
class Pending : public std::enable_shared_from_this<Pending<T>> {
public:
    std::function<void(T)> deliver() {
        return [self = this->shared_from_this()](T value) {
            std::lock_guard lock(self->mu_);
            self->value_ = std::move(value);
            if (!self->waiter_) return;
            // Queued under the lock, so the waiter (and the loop under it)
            // cannot leave first. On the waiter's own thread this runs at
            // once, which saves the loop a round; the waiter's executor
            // serialises it with the frame, so it reads `waiter_` unlocked.
            asio::dispatch(self->waiter_->ex, [self] {
                if (self->waiter_) self->waiter_->timer.cancel();
            });
        };
    }

    asio::awaitable<T> wait() {
        const auto self = this->shared_from_this();
        const auto ex = co_await asio::this_coro::executor;
        // The timer never fires: `deliver` cancels it, and meanwhile it
        // holds the executor's work as the operation's stand-in.
        std::optional<Waiter> waiter;
        {
            std::lock_guard lock(mu_);
            if (value_) co_return std::move(*value_);
            waiter.emplace(ex);
            waiter_ = &*waiter;
        }
        // Runs when the loop tears the frame down mid-wait too: a late
        // delivery then finds no one to wake.
        const Leave leave{*this};
        while (!ready()) co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        std::lock_guard lock(mu_);
        co_return std::move(*value_);
    }

    // Whether the value has come: a caller that gets it at once can skip
    // what it would do while waiting.
    bool ready() {
        std::lock_guard lock(mu_);
        return value_.has_value();
    }

private:
    struct Waiter {
        explicit Waiter(const asio::any_io_executor& at) : ex(at), timer(at, asio::steady_timer::time_point::max()) {}
        asio::any_io_executor ex;
        asio::steady_timer timer;
    };
    struct Leave {
        Pending& of;
        ~Leave() {
            std::lock_guard lock(of.mu_);
            of.waiter_ = nullptr;
        }
    };

    std::mutex mu_;
    std::optional<T> value_;
    Waiter* waiter_ = nullptr;  // only while a frame waits
};

}  // namespace detail
}  // namespace kelm::http

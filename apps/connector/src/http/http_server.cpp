// The listener and the bookkeeping of open connections: binding, the
// accept loop, and the graceful stop with its bounded wait.
#include "http/http_server.hpp"

#include <sys/resource.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/module_logger.hpp"
#include "http/server_core.hpp"

namespace kelm::http {

using detail::asio::awaitable;
using detail::asio::use_awaitable;
namespace asio = detail::asio;
using detail::tcp;

namespace detail {

// Hops to the connection's executor because `stop` reads and writes `phase`, `stopping` and the
// socket without a lock. The captured `shared_ptr` keeps the connection alive until the posted
// call has run.
void Connection::post_stop() {
    asio::post(stream.get_executor(), [self = shared_from_this()] { self->stop(); });
}

// Closes the socket whatever the phase, unlike `stop`. Setting `stopping` first turns a `stop`
// that runs later into a no-op, so `on_stop` is not started on a closed socket.
void Connection::post_force_close() {
    asio::post(stream.get_executor(), [self = shared_from_this()] {
        self->stopping = true;
        boost::system::error_code ec;
        if (self->socket) self->socket->close(ec);
    });
}

void Connection::stop() {
    if (stopping) return;
    stopping = true;
    // An idle connection owes no reply, so closing its socket is enough: the pending read fails.
    // In other phases the socket stays open and `on_stop`, when set, decides how the work ends.
    if (phase == Phase::idle) {
        boost::system::error_code ec;
        if (socket) socket->close(ec);
    } else if (on_stop) {
        on_stop();
    }
}

void Connection::begin_idle(std::chrono::steady_clock::duration limit) {
    idle_deadline_ = std::chrono::steady_clock::now() + limit;
    // A timer that fires no later than the new deadline is left alone, which spares a cancel and a
    // new wait per request. With a 300 s limit, a timer armed at 0 s fires at 300 s; if a wait
    // begun at 100 s moved the deadline to 400 s, `on_idle_timer` arms it again for 400 s.
    if (idle_armed_ && idle_timer_.expiry() <= idle_deadline_) return;
    arm_idle(idle_deadline_);
}

void Connection::end_idle() {
    // `max()` stands for "no deadline". The timer keeps running and `on_idle_timer` ignores it
    // when it fires.
    idle_deadline_ = std::chrono::steady_clock::time_point::max();
}

void Connection::cancel_idle() {
    end_idle();
    idle_armed_ = false;
    // Cancelling cannot recall a handler that is already queued with a success code; the new
    // number makes that handler see it is stale.
    ++idle_arming_;
    idle_timer_.cancel();
}

void Connection::arm_idle(std::chrono::steady_clock::time_point at) {
    idle_armed_ = true;
    idle_timer_.expires_at(at);
    // The weak pointer keeps a pending timer from holding a finished connection alive. Each arming
    // has its own number, so only the handler of the latest one may act.
    idle_timer_.async_wait([weak = weak_from_this(), arming = ++idle_arming_](boost::system::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || arming != self->idle_arming_) return;
        self->on_idle_timer();
    });
}

void Connection::on_idle_timer() {
    // Cleared before anything else: if it stayed true, `begin_idle` would trust the expired timer,
    // return early, and the connection would never time out again.
    idle_armed_ = false;
    // Busy: the next wait for a request arms the timer again.
    if (idle_deadline_ == std::chrono::steady_clock::time_point::max()) return;
    if (std::chrono::steady_clock::now() < idle_deadline_) {
        arm_idle(idle_deadline_);
        return;
    }
    // As the stream's own expiry did: the pending read fails and the
    // connection ends.
    boost::system::error_code ec;
    stream.socket().close(ec);
}

}  // namespace detail

std::optional<std::uint64_t> HttpServer::Core::add(const std::shared_ptr<detail::Connection>& c) {
    std::lock_guard lock(mu);
    // Checked under the same lock in which `shutdown` sets the flag and collects the connections,
    // so a connection is either in that collection or refused here with `nullopt`.
    if (stopping) return std::nullopt;
    auto id = next_id++;
    connections.emplace(id, c);
    return id;
}

void HttpServer::Core::remove(std::uint64_t id) {
    std::lock_guard lock(mu);
    connections.erase(id);
    // Wakes `wait`, whose condition needs the map to be empty.
    cv.notify_all();
}

namespace {

// Splits "host:port" / "[v6]:port"; the host keeps no brackets.
bool split_host_port(std::string_view text, std::string& host, std::string& port) {
    // The last colon separates the port, so the colons inside an IPv6 host stay with it:
    // "[::1]:3000" gives "::1" and "3000". An empty host passes; an empty port does not.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(text.substr(0, colon));
    port = std::string(text.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return !port.empty();
}

// Half the soft descriptor limit, but at least 16, and never above `configured`. With 1024
// configured, a limit of 1024 gives 512 and a limit of 20 gives 16. An unlimited or unreadable
// limit leaves `configured` as it is.
std::size_t connection_cap(std::size_t configured) {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
        return std::min<std::size_t>(configured, std::max<std::size_t>(16, r.rlim_cur / 2));
    return configured;
}

awaitable<void> accept_loop(std::shared_ptr<HttpServer::Core> core) {
    const std::size_t cap = connection_cap(core->limits.max_connections);
    // One line a minute at most: a client that frees a place and fills it
    // again ends a stretch of refusals and begins the next one at will.
    constexpr auto kRefusalLineEvery = std::chrono::minutes(1);
    std::optional<std::chrono::steady_clock::time_point> refusal_logged;
    std::uint64_t refused_unlogged = 0;
    for (;;) {
        // A connection on a thread of its own needs no strand.
        std::optional<IoThreads::Ticket> hold;
        // The executor is chosen before the accept because the new socket is created on it. The
        // ticket goes out of scope with this round unless a connection takes it over below.
        if (core->threads) hold.emplace(core->threads->take(core->limits.connections_per_thread));
        const asio::any_io_executor home = hold ? asio::any_io_executor(hold->io().get_executor())
                                                : asio::any_io_executor(asio::make_strand(core->io));
        auto [ec, socket] = co_await core->acceptor.async_accept(home, asio::as_tuple(use_awaitable));
        if (ec) {
            {
                // `shutdown` sets `stopping` before it closes the acceptor, so the accept that
                // fails from that close ends the loop here instead of being retried.
                std::lock_guard lock(core->mu);
                if (core->stopping || !core->acceptor.is_open()) break;
            }
            // Out of descriptors and the like: give the system a moment.
            asio::steady_timer pause(core->io, std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::as_tuple(use_awaitable));
            continue;
        }
        std::size_t open = 0;
        {
            std::lock_guard lock(core->mu);
            // Connections that end after this count only lower it, so the check below may refuse
            // one too many but does not exceed the cap.
            open = core->connections.size();
        }
        if (open >= cap) {
            const auto now = std::chrono::steady_clock::now();
            // If refusals come at 0, 10, 20 and 65 s, the first logs the plain line, the next two
            // are counted, and the last logs "2 more".
            if (!refusal_logged || now - *refusal_logged >= kRefusalLineEvery) {
                auto log = core::module_logger("kelm_loom::http");
                if (refused_unlogged == 0)
                    log->warn("HTTP server: {} connections open, its limit; new ones are closed until one ends", open);
                else
                    log->warn(
                        "HTTP server: {} connections open, its limit; new ones are closed until one ends ({} more "
                        "closed since the last such line)",
                        open, refused_unlogged);
                refusal_logged = now;
                refused_unlogged = 0;
            } else {
                ++refused_unlogged;
            }
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        // Answers and WebSocket frames are written whole: without this a
        // second small frame waits for the peer's delayed acknowledgement of
        // the first (about 40 ms).
        boost::system::error_code nodelay_ec;
        socket.set_option(tcp::no_delay(true), nodelay_ec);
        auto conn = std::make_shared<detail::Connection>(tcp::socket(std::move(socket)));
        conn->socket = &conn->stream.socket();
        // The ticket now lives as long as the connection that runs on its thread.
        conn->thread_hold = std::move(hold);
        conn->reply_stall = core->limits.reply_stall;
        // Counted here rather than once the connection runs, which on a busy
        // connection thread comes after many more accepts.
        const auto id = core->add(conn);
        // The stop began between the accept and `add`. `shutdown` has not seen this connection, so
        // it is closed here.
        if (!id) {
            boost::system::error_code ignored;
            conn->stream.socket().close(ignored);
            continue;
        }
        auto ex = conn->stream.get_executor();
        asio::co_spawn(ex, detail::run_http_connection(core, conn, detail::ConnectionPlace(core, *id)), asio::detached);
    }
    std::lock_guard lock(core->mu);
    // Set only once the loop is done with the acceptor; `wait` needs this as well as an empty map.
    core->accepting = false;
    core->cv.notify_all();
}

}  // namespace

std::string listen_address(std::string_view bind_addr, std::uint16_t port) {
    // A colon in the host marks IPv6. A host that already has its brackets is not wrapped twice.
    if (bind_addr.find(':') != std::string_view::npos && !bind_addr.starts_with('['))
        return fmt::format("[{}]:{}", bind_addr, port);
    return fmt::format("{}:{}", bind_addr, port);
}

Result<std::unique_ptr<HttpServer>> HttpServer::bind(asio::io_context& io, std::string_view address,
                                                     std::shared_ptr<Service> service, ServerLimits limits,
                                                     IoThreads* connection_threads) {
    std::unique_ptr<HttpServer> server(new HttpServer());
    server->core_ = std::make_shared<Core>(io, std::move(service), limits, connection_threads);
    std::string host, port;
    if (!split_host_port(address, host, port)) return fail("invalid socket address");
    tcp::resolver resolver(io);
    boost::system::error_code ec;
    // `numeric_service` takes the port as a number only; a service name such as "http" fails to
    // resolve.
    auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
    if (ec) return fail(ec.message());
    std::string last_error = "could not resolve to any address";
    for (const auto& entry : results) {
        auto& acc = server->core_->acceptor;
        boost::system::error_code bec;
        acc.open(entry.endpoint().protocol(), bec);
        // Each step runs only while `bec` is clear, so it keeps the first failure for this
        // address. Address reuse lets a restarted server bind while old connections linger in
        // TIME_WAIT.
        if (!bec) acc.set_option(asio::socket_base::reuse_address(true), bec);
        if (!bec) acc.bind(entry.endpoint(), bec);
        if (!bec) acc.listen(asio::socket_base::max_listen_connections, bec);
        tcp::endpoint bound;
        // Read back from the socket because port 0 makes the system choose one.
        if (!bec) bound = acc.local_endpoint(bec);
        if (!bec) {
            server->core_->bound_port.store(bound.port(), std::memory_order_relaxed);
            return server;
        }
        last_error = fmt::format("{} (os error {})", bec.message(), bec.value());
        boost::system::error_code ignored;
        // An acceptor that is still open would refuse `open` for the next address.
        acc.close(ignored);
    }
    return fail(last_error);
}

HttpServer::~HttpServer() {
    if (!core_) return;
    std::lock_guard lock(core_->mu);
    boost::system::error_code ec;
    // While the accept loop runs, it shares ownership of the core and uses the acceptor on its own
    // executor, so the acceptor is left alone; `shutdown` is what ends the loop.
    if (!core_->accepting) core_->acceptor.close(ec);
}

std::uint16_t HttpServer::port() const {
    return core_->bound_port.load(std::memory_order_relaxed);
}

void HttpServer::start() {
    {
        std::lock_guard lock(core_->mu);
        if (core_->accepting || core_->stopping) return;
        // Set before the loop is spawned, so that a `wait` called right after does not take the
        // server for finished, and a second `start` does not run a second loop.
        core_->accepting = true;
    }
    asio::co_spawn(core_->acceptor.get_executor(), accept_loop(core_), asio::detached);
}

void HttpServer::shutdown() {
    std::vector<std::shared_ptr<detail::Connection>> open;
    {
        std::lock_guard lock(core_->mu);
        if (core_->stopping) return;
        core_->stopping = true;
        // Strong references are collected under the lock and used after it is released; entries
        // whose connection is already gone are skipped.
        for (auto& [id, weak] : core_->connections)
            if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    // The close is posted so that it runs on the acceptor's executor, as the accept loop does,
    // whichever thread calls `shutdown`.
    asio::post(core_->acceptor.get_executor(), [core = core_] {
        boost::system::error_code ec;
        core->acceptor.close(ec);
    });
    for (auto& c : open) c->post_stop();
}

bool HttpServer::wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(core_->mu);
    // Blocks the calling thread, so other threads must be running the connections and the accept
    // loop for the condition to come true.
    bool done = core_->cv.wait_for(lock, limit, [&] { return core_->connections.empty() && !core_->accepting; });
    if (done) return true;
    // The closes are only posted: on return with false, connections may still be counted until
    // their own executors have run them down.
    for (auto& [id, weak] : core_->connections)
        if (auto c = weak.lock()) c->post_force_close();
    return false;
}

std::size_t HttpServer::open_connections() const {
    std::lock_guard lock(core_->mu);
    return core_->connections.size();
}

}  // namespace kelm::http

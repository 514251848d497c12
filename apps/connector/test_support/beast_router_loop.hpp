// A minimal Beast HTTP/1.1 loop on loopback that hands each request to the
// API router, or answers a fixed "200 OK" without one. The load test and the
// dashboard's browser test use it until the service's own server is wired.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/router.hpp"
#include "http/io_threads.hpp"

namespace kelm::test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;

using BeastResponse = bhttp::response<bhttp::string_body>;

inline BeastResponse bare_reply(unsigned version, bool keep_alive) {
    BeastResponse r{bhttp::status::ok, version};
    r.set(bhttp::field::content_type, "text/plain");
    r.body() = "OK";
    r.keep_alive(keep_alive);
    r.prepare_payload();
    return r;
}

inline BeastResponse routed_reply(kelm::api::Router& router, const bhttp::request<bhttp::string_body>& in,
                                  tcp::endpoint peer) {
    kelm::http::Request request;
    request.method = std::string(in.method_string());
    request.target = std::string(in.target());
    for (const auto& field : in)
        request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    request.peer_address = peer.address().to_string();
    request.peer_port = peer.port();
    std::optional<kelm::http::Reply> reply;
    router.on_head(request, [&](kelm::http::HeadDecision d) {
        if (d.reply) reply = std::move(*d.reply);
    });
    if (!reply) {
        request.body = in.body();
        router.handle(request, [&](kelm::http::Reply r) { reply = std::move(r); });
    }
    const auto& out = std::get<kelm::http::Response>(*reply);
    BeastResponse r{static_cast<bhttp::status>(out.status), in.version()};
    for (const auto& h : out.headers) r.set(h.name, h.value);
    r.body() = out.body;
    r.keep_alive(in.keep_alive());
    r.prepare_payload();
    return r;
}

inline asio::awaitable<void> session(tcp::socket socket, kelm::api::Router* router) {
    beast::flat_buffer buffer;
    const tcp::endpoint peer = socket.remote_endpoint();
    for (;;) {
        bhttp::request<bhttp::string_body> request;
        auto [ec, n] = co_await bhttp::async_read(socket, buffer, request, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        BeastResponse reply =
            router ? routed_reply(*router, request, peer) : bare_reply(request.version(), request.keep_alive());
        auto [wec, m] = co_await bhttp::async_write(socket, reply, asio::as_tuple(asio::use_awaitable));
        if (wec || !reply.keep_alive()) co_return;
    }
}

inline asio::awaitable<void> listen(tcp::acceptor& acceptor, kelm::api::Router* router) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) continue;
        asio::co_spawn(acceptor.get_executor(), session(std::move(socket), router), asio::detached);
    }
}

// Hands each accepted socket to the next connection thread in turn.
inline asio::awaitable<void> listen_round_robin(tcp::acceptor& acceptor, kelm::http::IoThreads& contexts,
                                                kelm::api::Router* router) {
    for (;;) {
        auto& target = contexts.next();
        auto [ec, socket] = co_await acceptor.async_accept(target, asio::as_tuple(asio::use_awaitable));
        if (ec) continue;
        asio::co_spawn(target, session(std::move(socket), router), asio::detached);
    }
}

// Serves on 127.0.0.1:port until the process ends on the service's own
// connection threads (one io_context per thread, accepted sockets handed
// round-robin): no queue or lock is shared between threads, the fastest
// shape Beast offers and so the ceiling the service's server is measured
// against.
inline void serve_per_thread(kelm::api::Router* router, unsigned short port, int threads, const std::string& label) {
    kelm::http::IoThreads contexts(static_cast<std::size_t>(std::max(threads, 1)));
    auto& first = contexts.next();
    tcp::acceptor acceptor(first, {asio::ip::make_address("127.0.0.1"), port});
    asio::co_spawn(first, listen_round_robin(acceptor, contexts, router), asio::detached);
    std::printf("listening on 127.0.0.1:%u (%s, %zu io_contexts)\n",
                static_cast<unsigned>(acceptor.local_endpoint().port()), label.c_str(), contexts.size());
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// Serves on 127.0.0.1:port with that many threads sharing one io_context
// until the process ends.
inline void serve_forever(kelm::api::Router* router, unsigned short port, int threads, const std::string& label) {
    asio::io_context io(threads);
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), port});
    asio::co_spawn(io, listen(acceptor, router), asio::detached);
    std::printf("listening on 127.0.0.1:%u (%s)\n", static_cast<unsigned>(acceptor.local_endpoint().port()),
                label.c_str());
    std::fflush(stdout);
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
}

}  // namespace kelm::test_support

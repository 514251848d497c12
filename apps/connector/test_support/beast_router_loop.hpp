// A minimal Beast HTTP/1.1 loop on loopback that hands each request to the
// API router, or answers a fixed "200 OK" without one. The load test and the
// dashboard's browser test use it until the service's own server is wired.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/router.hpp"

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

// Hands each accepted socket to the next of `contexts` in turn.
inline asio::awaitable<void> listen_round_robin(tcp::acceptor& acceptor,
                                                std::vector<std::unique_ptr<asio::io_context>>& contexts,
                                                kelm::api::Router* router) {
    for (std::size_t next = 0;; next = (next + 1) % contexts.size()) {
        auto& target = *contexts[next];
        auto [ec, socket] = co_await acceptor.async_accept(target, asio::as_tuple(asio::use_awaitable));
        if (ec) continue;
        asio::co_spawn(target, session(std::move(socket), router), asio::detached);
    }
}

// Serves on 127.0.0.1:port until the process ends with one io_context per
// thread, accepted sockets handed round-robin: no queue or lock is shared
// between threads, the fastest shape Beast offers and so the ceiling the
// service's own server is measured against.
inline void serve_per_thread(kelm::api::Router* router, unsigned short port, int threads, const std::string& label) {
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    for (int i = 0; i < std::max(threads, 1); ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
    tcp::acceptor acceptor(*contexts.front(), {asio::ip::make_address("127.0.0.1"), port});
    asio::co_spawn(*contexts.front(), listen_round_robin(acceptor, contexts, router), asio::detached);
    std::printf("listening on 127.0.0.1:%u (%s, %zu io_contexts)\n",
                static_cast<unsigned>(acceptor.local_endpoint().port()), label.c_str(), contexts.size());
    std::fflush(stdout);
    // A context waiting for its first socket has no work yet: without a
    // guard its run() would return at once and the sockets handed to it
    // later would never be served.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (auto& io : contexts) guards.push_back(asio::make_work_guard(*io));
    std::vector<std::thread> pool;
    for (std::size_t i = 1; i < contexts.size(); ++i) pool.emplace_back([&io = *contexts[i]] { io.run(); });
    contexts.front()->run();
    for (auto& t : pool) t.join();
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

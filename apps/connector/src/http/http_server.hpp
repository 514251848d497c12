// The service's HTTP/1.1 server: one listener, keep-alive connections, the
// header read before the body, chunked streams and WebSocket upgrades, and
// a graceful stop that tracks every open connection. Beast and Asio stay in
// this area's .cpp files; callers see only the plain request/reply model.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "http/service.hpp"

namespace boost::asio {
class io_context;
}

namespace kelm::http {

class IoThreads;

struct ServerLimits {
    std::size_t websocket_message_max = 4 * 1024 * 1024;
    std::size_t header_max = 64 * 1024;
    // A keep-alive connection with no request for this long is closed.
    std::chrono::seconds idle_keep_alive{300};
    // A body its client sends no byte of for this long is given up on.
    std::chrono::seconds body_read{60};
    // A reply the client takes no byte of for this long ends the connection:
    // a client that never reads would otherwise hold it, its descriptor and
    // the reply until shutdown.
    std::chrono::steady_clock::duration reply_stall{std::chrono::seconds(60)};
    // With connection threads: the connections one thread takes before the
    // next gets one (`IoThreads::take`); 1 spreads them over the threads.
    std::size_t connections_per_thread = 1;
    // Connections served at once, and never more than half the process's
    // descriptors: past them a new one is closed at once, so that clients
    // that send nothing (or a header that never ends) cannot take every
    // descriptor, which the stores and peers need too, and the memory of
    // their buffers.
    std::size_t max_connections = 1024;
};

class HttpServer {
public:
    // Resolves `listen_address` ("host:port", "[v6]:port") and binds to the
    // first address that accepts, in resolution order. The error message is
    // the resolver's or the last bind error ("could not resolve to any
    // address" when there is none). With `connection_threads`, accepted
    // connections go to its contexts as `limits.connections_per_thread`
    // says; without, each gets a strand of `io`. The threads must outlive
    // the server's last connection.
    static Result<std::unique_ptr<HttpServer>> bind(boost::asio::io_context& io, std::string_view listen_address,
                                                    std::shared_ptr<Service> service, ServerLimits limits = {},
                                                    IoThreads* connection_threads = nullptr);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const;
    // Starts accepting on the io_context given to `bind`.
    void start();
    // Graceful stop, from any thread, once: the acceptor closes, idle
    // keep-alive connections are dropped at once, requests in flight are
    // answered with `Connection: close`, streams are cancelled and open
    // WebSockets are closed with 1001.
    void shutdown();
    // Blocks until every connection has ended, at most `limit`; then closes
    // whatever is left and returns false.
    bool wait(std::chrono::milliseconds limit);
    std::size_t open_connections() const;

    struct Core;

private:
    HttpServer() = default;
    std::shared_ptr<Core> core_;
};

// "host:port", with an IPv6 host in square brackets ("[::1]:3000").
std::string listen_address(std::string_view bind_addr, std::uint16_t port);

}  // namespace kelm::http

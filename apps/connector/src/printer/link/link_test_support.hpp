// A scripted TCP peer for printer tests: it accepts connections one after
// another on a loopback port and runs a script per connection on its own
// thread, keeping every byte it received for the test to compare.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "printer/link/printer_link.hpp"

// ASSERT_* returns, which a coroutine may not: this ends the coroutine.
#define KELM_CO_ASSERT(cond)                      \
    do {                                          \
        if (!(cond)) {                            \
            ADD_FAILURE() << "failed: " << #cond; \
            co_return;                            \
        }                                         \
    } while (0)

namespace kelm::printer::link::testing {

inline Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// One accepted connection, seen from the peer's side.
class PeerConn {
public:
    explicit PeerConn(int fd) : fd_(fd) {}
    PeerConn(const PeerConn&) = delete;
    ~PeerConn() { close(); }

    // Exactly n bytes, or nothing when the other side closed or went quiet
    // for five seconds.
    std::optional<Bytes> read_exact(std::size_t n) {
        Bytes out;
        while (out.size() < n) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return std::nullopt;
            std::uint8_t buf[4096];
            const auto got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) return std::nullopt;
            out.insert(out.end(), buf, buf + got);
            received.insert(received.end(), buf, buf + got);
        }
        return out;
    }
    std::optional<std::uint8_t> read_byte() {
        auto b = read_exact(1);
        if (!b) return std::nullopt;
        return (*b)[0];
    }
    // Bytes up to and including `terminator`.
    std::optional<Bytes> read_through(std::uint8_t terminator) {
        Bytes out;
        for (;;) {
            auto b = read_byte();
            if (!b) return std::nullopt;
            out.push_back(*b);
            if (*b == terminator) return out;
        }
    }
    void write(const Bytes& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    void write(std::string_view text) { write(bytes_of(text)); }
    // Waits until the other side closes; what arrives meanwhile is kept.
    void wait_closed() {
        while (read_byte()) {
        }
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    Bytes received;

private:
    int fd_;
};

class PeerEmulator {
public:
    using Script = std::function<void(PeerConn&)>;

    explicit PeerEmulator(Script script) : script_(std::move(script)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        (void)::listen(listen_fd_, 8);
        socklen_t len = sizeof addr;
        (void)::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    PeerEmulator(const PeerEmulator&) = delete;
    ~PeerEmulator() {
        stopping_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        ::close(listen_fd_);
        thread_.join();
    }

    std::uint16_t port() const { return port_; }
    TransportConfig transport() const { return TcpTransport{"127.0.0.1", port_}; }
    // The bytes each finished connection received, in accept order.
    std::vector<Bytes> sessions() const {
        std::lock_guard lock(mutex_);
        return sessions_;
    }
    std::size_t connections() const { return accepted_; }

private:
    void serve() {
        while (!stopping_) {
            const int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) return;
            ++accepted_;
            PeerConn conn(fd);
            script_(conn);
            conn.close();
            std::lock_guard lock(mutex_);
            sessions_.push_back(std::move(conn.received));
        }
    }

    Script script_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> accepted_{0};
    mutable std::mutex mutex_;
    std::vector<Bytes> sessions_;
};

// Runs one coroutine to its end on a private io_context.
template <class T>
T run_co(boost::asio::awaitable<T> work) {
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    io.run();
    return fut.get();
}

// Opens a link inside the coroutine that uses it (a link lives on the
// io_context that opened it); a failure throws, ending the test.
inline boost::asio::awaitable<PrinterLink> must_open(
    const TransportConfig& transport, std::chrono::milliseconds io_timeout = std::chrono::milliseconds(2000)) {
    auto opened = co_await PrinterLink::open(transport, std::chrono::milliseconds(2000), io_timeout);
    if (!opened) throw std::runtime_error(opened.error().text());
    co_return std::move(*opened);
}

}  // namespace kelm::printer::link::testing

// Peers for printer and scanner tests: a scripted TCP peer that accepts
// connections one after another on a loopback port and runs a script per
// connection on its own thread, keeping every byte it received for the test
// to compare; and a serial line, a pty pair from socat.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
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
#include <fmt/format.h>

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
            if (got <= 0) {
                saw_close = true;
                return std::nullopt;
            }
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
    // The other side closed or reset the connection (not a quiet spell).
    bool saw_close = false;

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
    // The bytes each connection received, in accept order. Waits (up to
    // five seconds) for `at_least` connections and for the scripts of all
    // accepted ones to finish: the client may be done before the accept.
    std::vector<Bytes> sessions(std::size_t at_least = 1) const {
        std::unique_lock lock(mutex_);
        done_.wait_for(lock, std::chrono::seconds(5),
                       [&] { return sessions_.size() >= at_least && sessions_.size() == accepted_; });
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
            done_.notify_all();
        }
    }

    Script script_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> accepted_{0};
    mutable std::mutex mutex_;
    mutable std::condition_variable done_;
    std::vector<Bytes> sessions_;
};

// A pty pair from socat: the link opens one end, the test plays the printer
// on the other.
class SocatPair {
public:
    SocatPair() {
        dir_ = std::filesystem::temp_directory_path() / fmt::format("kelm-pty-{}-{}", ::getpid(), next_id());
        std::filesystem::create_directories(dir_);
        a_ = (dir_ / "a").string();
        b_ = (dir_ / "b").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            const auto left = fmt::format("pty,raw,echo=0,link={}", a_);
            const auto right = fmt::format("pty,raw,echo=0,link={}", b_);
            ::execlp("socat", "socat", left.c_str(), right.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 200 && !(std::filesystem::exists(a_) && std::filesystem::exists(b_)); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~SocatPair() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        std::filesystem::remove_all(dir_);
    }
    bool ready() const { return std::filesystem::exists(a_) && std::filesystem::exists(b_); }
    const std::string& link_end() const { return a_; }
    const std::string& printer_end() const { return b_; }

private:
    // Several pairs may live in one process.
    static int next_id() {
        static std::atomic<int> id{0};
        return id++;
    }
    std::filesystem::path dir_;
    std::string a_;
    std::string b_;
    pid_t pid_ = -1;
};

// Runs one coroutine to its end on `io`. A test whose coroutine waits on a
// thread pool owns `io` beside the pool and declared before it: a pool
// thread that answered may still hold the loop's executor as the run ends.
template <class T>
T run_co(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
    io.restart();
    auto fut = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    io.run();
    return fut.get();
}

// Runs one coroutine to its end on a private io_context.
template <class T>
T run_co(boost::asio::awaitable<T> work) {
    boost::asio::io_context io;
    return run_co(io, std::move(work));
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

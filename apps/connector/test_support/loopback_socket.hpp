// A TCP socket of a test's own on 127.0.0.1. Listening, it stands for a peer
// the test plays itself; bound only, it holds a port that refuses every
// connection, since nothing listens there and nobody else can take it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace kelm::test_support {

struct LoopbackSocketOptions {
    // 0: a free port the system picks.
    std::uint16_t port = 0;
    // False leaves the socket bound only, so that connecting to it is refused.
    bool listen = true;
    int backlog = 4;
    // Always on when a port is given. A listener that is to take its port
    // back later needs it from the start: the connections it accepted keep
    // the port in TIME_WAIT, and only yield it to a bind if they carry it.
    bool reuse_address = false;
};

class LoopbackSocket {
public:
    explicit LoopbackSocket(LoopbackSocketOptions options = {}) { open(options); }
    LoopbackSocket(LoopbackSocket&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), port_(std::exchange(other.port_, 0)) {}
    LoopbackSocket& operator=(LoopbackSocket&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
            port_ = std::exchange(other.port_, 0);
        }
        return *this;
    }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;
    ~LoopbackSocket() { close(); }

    int fd() const { return fd_; }
    // 0 when the socket could not be set up; still the port once closed.
    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // The next connection, or -1 when none came within `timeout` (or the
    // socket was shut down meanwhile).
    int accept_within(std::chrono::milliseconds timeout) const {
        if (fd_ < 0) return -1;
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0 || (ready.revents & POLLIN) == 0) return -1;
        return ::accept(fd_, nullptr, nullptr);
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    void open(const LoopbackSocketOptions& options) {
        // Close-on-exec, so that a process the test starts holds no copy
        // that outlives close().
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return fail("socket");
        if (options.reuse_address || options.port != 0) {
            const int one = 1;
            ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(options.port);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return fail("bind to 127.0.0.1:" + std::to_string(options.port));
        if (options.listen && ::listen(fd_, options.backlog) != 0) return fail("listen");
        socklen_t length = sizeof address;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return fail("getsockname");
        port_ = ntohs(address.sin_port);
    }

    void fail(const std::string& what) {
        const int error = errno;
        ADD_FAILURE() << "loopback socket: " << what << ": " << std::strerror(error);
        close();
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace kelm::test_support

/*
 * Runs a non-blocking socket behind calls that block: reads and writes first pass through a
 * poll-based wait, then try the system call, and go back to waiting when it reports that it would
 * block. The deadline is an absolute time kept in the stream, so these retries do not extend it.
 * Connecting applies one such deadline to the name lookup and to the addresses tried in turn, then
 * hands over a stream with no deadline set.
 */
#include "focas/tcp.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelm::focas {
namespace {

std::string errno_text(int err) {
    return std::strerror(err);
}

}  // namespace

TcpStream::~TcpStream() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void TcpStream::set_nodelay() {
    int one = 1;
    (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The descriptor stays open until the destructor, so its number cannot be reused while the stream
// exists.
void TcpStream::shutdown() {
    ::shutdown(fd_, SHUT_RDWR);
}

std::expected<void, std::string> TcpStream::wait(short events) {
    for (;;) {
        int timeout_ms = -1;
        if (deadline_) {
            // Rounding up keeps a remainder of 0.4 ms as 1 ms; rounding down would give 0 and
            // report a time-out too early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
            if (left <= 0) {
                timed_out_ = true;
                return std::unexpected(std::string("timed out"));
            }
            // The cap keeps the value within an int. With 150 s left, the loop polls for 60, 60
            // and then 30 s.
            timeout_ms = static_cast<int>(std::min<long long>(left, 60'000));
        }
        pollfd p{fd_, events, 0};
        const int n = ::poll(&p, 1, timeout_ms);
        // Errors and hang-ups also make poll return a positive count, so success here only means
        // that the next socket call has something to report.
        if (n > 0) {
            return {};
        }
        if (n < 0 && errno != EINTR) {
            return std::unexpected(errno_text(errno));
        }
    }
}

std::expected<std::size_t, std::string> TcpStream::read_some(std::span<std::uint8_t> into) {
    for (;;) {
        if (auto ok = wait(POLLIN); !ok) {
            return std::unexpected(ok.error());
        }
        const ssize_t n = ::recv(fd_, into.data(), into.size(), 0);
        // Zero for a non-empty buffer means the peer has closed its sending side; it is returned
        // as a success.
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return std::unexpected(errno_text(errno));
        }
    }
}

std::expected<void, std::string> TcpStream::write_all(ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (auto ok = wait(POLLOUT); !ok) {
            return std::unexpected(ok.error());
        }
        // MSG_NOSIGNAL turns a closed connection into an EPIPE error instead of a signal that
        // would end the process. A send may take only part: after 4 of 10 bytes, the next turn
        // offers the remaining 6.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return std::unexpected(errno_text(errno));
        }
    }
    return {};
}

std::string address_text(const std::string& host, std::uint16_t port) {
    if (host.find(':') != std::string::npos && !host.starts_with('[')) {
        return "[" + host + "]:" + std::to_string(port);
    }
    return host + ":" + std::to_string(port);
}

std::expected<std::unique_ptr<TcpStream>, ConnectError> connect_tcp(const std::string& host, std::uint16_t port,
                                                                    std::chrono::milliseconds timeout,
                                                                    const net::HostLookup& lookup) {
    const auto deadline = TcpStream::Clock::now() + timeout;
    std::string name = host;
    if (name.starts_with('[') && name.ends_with(']')) {
        name = name.substr(1, name.size() - 2);
    }
    auto found = net::lookup_host(name, std::to_string(port), deadline, lookup);
    if (!found && found.error().timed_out) {
        return std::unexpected(ConnectError{"timed out", true});
    }
    if (!found) {
        return std::unexpected(ConnectError{found.error().reason});
    }
    ConnectError last{"no address"};
    for (addrinfo* ai = found->get(); ai != nullptr; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last = ConnectError{errno_text(errno)};
            continue;
        }
        // The stream owns the descriptor from here, so each later `continue` or error return
        // closes it.
        auto stream = std::make_unique<TcpStream>(fd);
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            return stream;
        }
        if (errno != EINPROGRESS) {
            last = ConnectError{errno_text(errno)};
            continue;
        }
        stream->set_deadline(deadline);
        if (auto ok = stream->wait(POLLOUT); !ok) {
            // The deadline is shared, so a time-out ends the whole attempt; other failures move on
            // to the next address.
            if (stream->timed_out()) {
                return std::unexpected(ConnectError{"timed out", true});
            }
            last = ConnectError{ok.error()};
            continue;
        }
        // Writable means only that the connect has finished; SO_ERROR tells whether it succeeded.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            last = ConnectError{errno_text(err)};
            continue;
        }
        stream->set_deadline(std::nullopt);
        return stream;
    }
    return std::unexpected(last);
}

}  // namespace kelm::focas

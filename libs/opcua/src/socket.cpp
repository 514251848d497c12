/*
 * Provides a non-blocking TCP connection with blocking-style calls that end at a deadline. Sending
 * and receiving try the system call first and poll in wait_ready only when it cannot proceed.
 * Deadlines are points on the steady clock, so all retries and partial transfers of one call share
 * a single time budget. A TcpSocket owns its descriptor, with -1 meaning none, whereas the
 * interrupt descriptor is merely watched and never closed here.
 */
#include "opcua/socket.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "opcua/status.hpp"

namespace kelm::opcua {

namespace {

// The result goes to poll, where a negative timeout would mean waiting forever, so a passed
// deadline becomes 0. The upper clamp keeps the value within int: 2.5 ms left gives 2, and an hour
// gives 1,000,000 instead of 3,600,000.
int millis_left(Deadline deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    return left.count() > 1'000'000 ? 1'000'000 : static_cast<int>(left.count());
}

// Waits until the socket is ready for `events`; false when the deadline
// passed or `interrupt` (when there is one) turned readable.
bool wait_ready(int fd, short events, Deadline deadline, int interrupt = -1) {
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {interrupt, POLLIN, 0}};
        // Computed anew on each pass, so a signal that interrupts poll does not restart the full
        // wait.
        const int left = millis_left(deadline);
        const int n = ::poll(p, interrupt >= 0 ? 2 : 1, left);
        // The interrupt is tested before the socket and wins when both are ready. Any event on it
        // counts, a hang-up included.
        if (n > 0 && interrupt >= 0 && p[1].revents != 0) return false;
        // An error or hang-up on the socket also lands here, and the caller's next system call
        // then reports it.
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return true;  // the following call reports the error
    }
}

}  // namespace

UaResult<EndpointAddress> parse_endpoint_url(std::string_view url) {
    constexpr std::string_view scheme = "opc.tcp://";
    if (!url.starts_with(scheme)) {
        return ua_fail(status::BadTcpEndpointUrlInvalid,
                       fmt::format("endpoint URL {} does not start with opc.tcp://", url));
    }
    std::string_view rest = url.substr(scheme.size());
    rest = rest.substr(0, rest.find('/'));
    EndpointAddress out;
    std::string_view port;
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) {
            return ua_fail(status::BadTcpEndpointUrlInvalid, fmt::format("endpoint URL {} has an unclosed [", url));
        }
        out.host = std::string(rest.substr(1, close - 1));
        rest.remove_prefix(close + 1);
        if (rest.starts_with(':'))
            port = rest.substr(1);
        else if (!rest.empty())
            return ua_fail(status::BadTcpEndpointUrlInvalid, fmt::format("endpoint URL {} is malformed", url));
    } else {
        // Splitting at the last colon means an IPv6 address needs its brackets: a bare "::1" would
        // become host ":" and port "1".
        const auto colon = rest.rfind(':');
        out.host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos) port = rest.substr(colon + 1);
    }
    if (out.host.empty())
        return ua_fail(status::BadTcpEndpointUrlInvalid, fmt::format("endpoint URL {} names no host", url));
    // 4840 is the registered OPC UA port. It also applies to a trailing colon with nothing after
    // it.
    if (port.empty()) port = "4840";
    // The order matters: std::stoul would throw on non-digits, so length and characters are
    // checked first. "70000" passes both and fails on the range.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(port)) > 65535) {
        return ua_fail(status::BadTcpEndpointUrlInvalid, fmt::format("endpoint URL {} has an invalid port", url));
    }
    out.port = std::string(port);
    return out;
}

TcpSocket::~TcpSocket() {
    close();
}

// The source is left with -1 so that its destructor does not close the descriptor that now belongs
// here.
TcpSocket::TcpSocket(TcpSocket&& other) noexcept : fd_(other.fd_), interrupt_fd_(other.interrupt_fd_) {
    other.fd_ = -1;
}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        interrupt_fd_ = other.interrupt_fd_;
        other.fd_ = -1;
    }
    return *this;
}

void TcpSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

UaResult<TcpSocket> TcpSocket::connect(const EndpointAddress& address, Deadline deadline,
                                       const net::HostLookup& lookup) {
    auto found = net::lookup_host(address.host, address.port, deadline, lookup);
    if (!found && found.error().timed_out) {
        return ua_fail(status::BadTimeout,
                       fmt::format("cannot connect to {}:{}: connection timed out", address.host, address.port));
    }
    if (!found) {
        return ua_fail(status::BadTcpEndpointUrlInvalid,
                       fmt::format("cannot resolve {}: {}", address.host, found.error().reason));
    }
    std::string last_error = "no address";
    StatusCode last_status = status::BadCommunicationError;
    // Addresses are tried in the order the lookup gave them, all against the same deadline. An
    // ordinary failure moves on to the next address, while a timeout ends the loop because no time
    // is left for the others.
    for (addrinfo* ai = found->get(); ai != nullptr; ai = ai->ai_next) {
        // The socket lives for one pass only, so its destructor closes the descriptor of a failed
        // attempt.
        TcpSocket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
        if (!s.is_open()) {
            last_error = std::strerror(errno);
            continue;
        }
        const int one = 1;
        ::setsockopt(s.fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int rc = ::connect(s.fd_, ai->ai_addr, ai->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            if (!wait_ready(s.fd_, POLLOUT, deadline)) {
                last_error = "connection timed out";
                last_status = status::BadTimeout;
                break;
            }
            // Becoming writable only says that the connection attempt has finished. SO_ERROR holds
            // the outcome, and copying it into errno lets the code below treat it like an
            // immediate failure.
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(s.fd_, SOL_SOCKET, SO_ERROR, &error, &length);
            rc = error == 0 ? 0 : -1;
            errno = error;
        }
        if (rc == 0) return s;
        last_error = std::strerror(errno);
    }
    return ua_fail(last_status, fmt::format("cannot connect to {}:{}: {}", address.host, address.port, last_error));
}

UaResult<void> TcpSocket::send_all(std::span<const std::uint8_t> bytes, Deadline deadline) {
    while (!bytes.empty()) {
        if (!is_open()) return ua_fail(status::BadConnectionClosed, "connection closed");
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the process.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // wait_ready returns false for an interrupt as well, so that too is reported as
            // BadTimeout.
            if (!wait_ready(fd_, POLLOUT, deadline, interrupt_fd_))
                return ua_fail(status::BadTimeout, "send timed out");
            continue;
        }
        return ua_fail(status::BadConnectionClosed, fmt::format("send failed: {}", std::strerror(errno)));
    }
    return {};
}

bool TcpSocket::wait_readable(Deadline deadline) {
    return is_open() && wait_ready(fd_, POLLIN, deadline, interrupt_fd_);
}

// Loops until the span is full: an 8-byte read may arrive as 3 and then 5 bytes. After a failure,
// bytes already taken are gone from the stream, so the call cannot simply be repeated from the
// start.
UaResult<void> TcpSocket::receive_exact(std::span<std::uint8_t> out, Deadline deadline) {
    while (!out.empty()) {
        if (!is_open()) return ua_fail(status::BadConnectionClosed, "connection closed");
        const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
        if (n > 0) {
            out = out.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return ua_fail(status::BadConnectionClosed, "connection closed by the server");
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            if (!wait_ready(fd_, POLLIN, deadline, interrupt_fd_))
                return ua_fail(status::BadTimeout, "receive timed out");
            continue;
        }
        return ua_fail(status::BadConnectionClosed, fmt::format("receive failed: {}", std::strerror(errno)));
    }
    return {};
}

}  // namespace kelm::opcua

namespace kelm::opcua {

// Takes ownership of a connected descriptor. Non-blocking mode is needed because send_all and
// receive_exact rely on EAGAIN to get to the poll that watches the deadline; a blocking descriptor
// could hold them past it.
TcpSocket TcpSocket::adopt(int fd) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return TcpSocket(fd);
}

// A connection closed by the peer counts as readable too, and the receive that follows reports the
// closure.
bool TcpSocket::wait_readable(Deadline deadline) const {
    return fd_ >= 0 && wait_ready(fd_, POLLIN, deadline, interrupt_fd_);
}

}  // namespace kelm::opcua

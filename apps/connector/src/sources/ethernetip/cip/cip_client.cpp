// Sockets are non-blocking and every wait is a poll() against the deadline,
// so no step of the exchange can outlive its bound.
#include "sources/ethernetip/cip/cip_client.hpp"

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

#include "sources/kept_link.hpp"

namespace kelm::sources::ethernetip::cip {
namespace {

std::unexpected<CipFailure> failed(std::string text) {
    return std::unexpected(CipFailure{false, std::move(text)});
}
std::unexpected<CipFailure> timed_out() {
    return std::unexpected(CipFailure{true, "timed out"});
}

// The time left for one poll(), rounded down, so less than a millisecond counts as none. The cap
// keeps the value inside poll()'s int; wait_for asks again after each capped wait, so a wait of
// 150 s is made of polls of 60, 60 and 30 s.
int millis_left(CipClient::Deadline deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return 0;
    return left > 60'000 ? 60'000 : static_cast<int>(left);
}

// 0: ready, 1: out of time, -1: error (errno set).
int wait_for(int fd, short events, CipClient::Deadline deadline) {
    while (true) {
        const int left = millis_left(deadline);
        if (left == 0) return 1;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, left);
        if (n > 0) return 0;
        // A poll that ran out is not yet a time-out, since its wait may have been capped: the top
        // of the loop decides by the deadline. An interrupted poll goes the same way.
        if (n == 0) continue;
        if (errno != EINTR) return -1;
    }
}

struct HostPort {
    std::string host;
    std::string port;
};

// Splits without checking the port. "[::1]:44818" gives "::1" and "44818"; without brackets the
// last colon divides, so that earlier colons stay in the host.
CipResult<HostPort> split_address(std::string_view address) {
    if (!address.empty() && address.front() == '[') {
        const auto close = address.find(']');
        if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
            return failed(fmt::format("invalid address '{}'", address));
        return HostPort{std::string(address.substr(1, close - 1)), std::string(address.substr(close + 2))};
    }
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return failed(fmt::format("invalid address '{}'", address));
    return HostPort{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

// Tries the resolved addresses in order and returns the first connected socket, which the caller
// then owns. One deadline covers the lookup and every attempt, so an address that uses it up ends
// the search. When none connects, the error tells why the last one failed.
CipResult<int> open_socket(const HostPort& target, CipClient::Deadline deadline, const net::HostLookup& lookup,
                           const std::function<bool(const sockaddr*, socklen_t)>& accept_peer) {
    // Digits only, so a service name never reaches the lookup. This also refuses the empty port
    // that split_address lets through for "host:".
    if (target.port.empty() || target.port.find_first_not_of("0123456789") != std::string::npos)
        return failed(fmt::format("invalid port '{}'", target.port));
    auto resolved = net::lookup_host(target.host, target.port, deadline, lookup);
    // Passes the lookup's time-out flag on, so a hanging name server is reported as a time-out and
    // not as a plain failure.
    if (!resolved) return std::unexpected(CipFailure{resolved.error().timed_out, std::move(resolved.error().text)});
    std::string last = "no address resolved";
    for (addrinfo* ai = resolved->get(); ai != nullptr; ai = ai->ai_next) {
        // Asked for each address and not once for the name, because one name can resolve to both
        // permitted and refused addresses.
        if (accept_peer && !accept_peer(ai->ai_addr, ai->ai_addrlen)) {
            last = "the name resolves to an address it may not reach";
            continue;
        }
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last = std::strerror(errno);
            continue;
        }
        int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        // EINPROGRESS is how a non-blocking connect normally starts. The socket turns writable on
        // success and on failure alike, so SO_ERROR has to tell which it was.
        if (rc != 0 && errno == EINPROGRESS) {
            const int w = wait_for(fd, POLLOUT, deadline);
            if (w == 1) {
                ::close(fd);
                return timed_out();
            }
            int err = 0;
            socklen_t len = sizeof err;
            if (w < 0)
                err = errno;
            else
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            rc = err == 0 ? 0 : -1;
            // Puts the delayed error where an immediate one would be, so both are reported by the
            // same code below.
            errno = err;
        }
        if (rc == 0) {
            // Requests are small and each waits for its reply; without this the kernel could hold
            // one back to merge it with later data.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        // The text is taken before close(), which may change errno.
        last = std::strerror(errno);
        ::close(fd);
    }
    return failed(last);
}

}  // namespace

// Opens the socket, sends the session registration and takes the first frame that arrives as its
// reply. The deadline spans all of these steps.
CipResult<std::unique_ptr<CipClient>> CipClient::connect(
    std::string_view address, Deadline deadline, const net::HostLookup& lookup,
    const std::function<bool(const sockaddr*, socklen_t)>& accept_peer) {
    auto target = split_address(address);
    if (!target) return std::unexpected(target.error());
    auto fd = open_socket(*target, deadline, lookup, accept_peer);
    if (!fd) return std::unexpected(fd.error());
    // From here the client owns the socket, so each early return below closes it through the
    // destructor.
    std::unique_ptr<CipClient> client(new CipClient(*fd));
    const auto context = client->next_context_++;
    if (auto sent = client->send_all(encode_register_session(context), deadline); !sent)
        return std::unexpected(sent.error());
    auto reply = client->receive_frame(deadline);
    if (!reply) return std::unexpected(reply.error());
    auto session = decode_register_reply(reply->data(), reply->size());
    if (!session) return failed(session.error().message);
    client->session_ = *session;
    return client;
}

// Sends one request and reads frames until one carries its context number. Both steps share the
// deadline, so stale frames use up the same time as the answer.
CipResult<TagValue> CipClient::read_tag(const TagPath& path, Deadline deadline) {
    if (!usable()) return failed("connection closed");
    const auto context = next_context_++;
    auto exchange = [&]() -> CipResult<Bytes> {
        if (auto sent = send_all(encode_read_tag_request(session_, context, path), deadline); !sent)
            return std::unexpected(sent.error());
        while (true) {
            auto reply = receive_frame(deadline);
            if (!reply) return reply;
            const auto header = decode_header(reply->data(), reply->size());
            // The header can be used unchecked: receive_frame never returns fewer bytes than a
            // header.
            if (header->context == context) return reply;
        }
    };
    auto reply = exchange();
    if (!reply) {
        // A failed or late exchange may have stopped in the middle of a frame, so the stream has
        // no known frame boundary any more and usable() refuses it from now on.
        broken_ = true;
        return std::unexpected(reply.error());
    }
    auto value = decode_read_tag_reply(reply->data(), reply->size());
    // Here a whole frame was read, so the stream is still in step: a CIP error such as an unknown
    // tag leaves the connection usable.
    if (!value) return failed(value.error().message);
    return std::move(*value);
}

void CipClient::close(Deadline deadline) {
    if (fd_ < 0) return;
    // Sent only on a registered session whose stream is still in step, and no reply is awaited.
    if (session_ != 0 && !broken_) (void)send_all(encode_unregister_session(session_, next_context_++), deadline);
    ::close(fd_);
    // Makes a second close() and the destructor do nothing, so that a descriptor number reused
    // elsewhere is not closed by mistake.
    fd_ = -1;
}

bool CipClient::usable() const {
    // The descriptor and the flag are tested first, so the socket is examined only when there is
    // one worth asking about.
    return fd_ >= 0 && !broken_ && kept_link_state(fd_) != KeptLinkState::closed;
}

// Closes the socket without unregistering the session, as there is no deadline here to bound a
// send; close() is the orderly way.
CipClient::~CipClient() {
    if (fd_ >= 0) ::close(fd_);
}

CipResult<void> CipClient::send_all(const Bytes& frame, Deadline deadline) {
    std::size_t sent = 0;
    while (sent < frame.size()) {
        // Tries to send before waiting, and goes on after a partial send from the first unsent
        // byte. MSG_NOSIGNAL turns a peer's hang-up into an error instead of a SIGPIPE, which
        // would by default end the process.
        const ssize_t n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int w = wait_for(fd_, POLLOUT, deadline);
            if (w == 1) return timed_out();
            if (w < 0) return failed(std::strerror(errno));
            continue;
        }
        return failed(n < 0 ? std::strerror(errno) : "connection closed");
    }
    return {};
}

// Reads exactly one frame in two stages: first the header, then as many bytes as its length field
// names. With a 24-byte header and a length of 40, `want` grows from 24 to 64.
CipResult<Bytes> CipClient::receive_frame(Deadline deadline) {
    Bytes frame(kEncapHeaderSize);
    std::size_t want = kEncapHeaderSize;
    std::size_t got = 0;
    bool have_header = false;
    while (got < want) {
        // A peer that never lets the socket run dry would otherwise keep the
        // deadline from ever being looked at.
        if (std::chrono::steady_clock::now() >= deadline) return timed_out();
        // Never asks for more than this frame still needs, so the start of the next frame stays in
        // the socket for the next call.
        const ssize_t n = ::recv(fd_, frame.data() + got, want - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            if (got == want && !have_header) {
                have_header = true;
                const auto header = decode_header(frame.data(), frame.size());
                // The length field has 16 bits, so a peer can make the buffer grow by 65535 bytes
                // at most. A length of 0 leaves `want` as it is and ends the loop.
                want += header->length;
                frame.resize(want);
            }
            continue;
        }
        // End of stream is a failure even between two bytes of a frame; a partial frame is never
        // returned.
        if (n == 0) return failed("connection closed by the controller");
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            const int w = wait_for(fd_, POLLIN, deadline);
            if (w == 1) return timed_out();
            if (w < 0) return failed(std::strerror(errno));
            continue;
        }
        return failed(std::strerror(errno));
    }
    return frame;
}

}  // namespace kelm::sources::ethernetip::cip

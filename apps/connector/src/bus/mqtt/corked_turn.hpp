// Holds a turn's publishes in the link's socket while they are written, so
// that a turn of several leaves in as few segments as fit them instead of
// one each: every segment on its own costs the sender the whole transmit
// (on loopback the receiver's side too) and the broker a wake-up. Taking
// the cork off at the end of the turn sends what it held at once, so no
// publish waits past its turn; a lone publish is sent as it is.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstddef>
#include <utility>

namespace kelm::bus {

// `socket()` answers the link's socket as it stands, or -1 without one. It
// is asked when the turn starts and again when it ends: a link error within
// the turn may have closed the socket, and its number may by then be
// another file's, no longer ours to touch.
template <class Socket>
class CorkedTurn {
public:
    CorkedTurn(Socket socket, std::size_t publishes)
        : socket_(std::move(socket)), fd_(publishes > 1 ? socket_() : -1) {
        if (fd_ >= 0 && !set(1)) fd_ = -1;
    }
    ~CorkedTurn() {
        if (fd_ >= 0 && socket_() == fd_) set(0);
    }
    CorkedTurn(const CorkedTurn&) = delete;
    CorkedTurn& operator=(const CorkedTurn&) = delete;

private:
    bool set(int on) const { return ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0; }

    Socket socket_;
    int fd_;
};

}  // namespace kelm::bus

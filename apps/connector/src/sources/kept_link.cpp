/*
 * Polls a socket with zero timeout and, only if something is pending, peeks one byte to tell data
 * from an ending.
 */
#include "sources/kept_link.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace kelm::sources {

KeptLinkState kept_link_state(int fd) {
    if (fd < 0) return KeptLinkState::closed;
    pollfd p{fd, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return KeptLinkState::open;
    // POLLHUP is left to the peek, so bytes sent before a hang-up still give holds_bytes.
    if (ready < 0 || (p.revents & (POLLERR | POLLNVAL)) != 0) return KeptLinkState::closed;
    char byte = 0;
    ssize_t n = 0;
    do {
        n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) return KeptLinkState::holds_bytes;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return KeptLinkState::open;
    // Zero from recv is an orderly close, which poll reports as readable too.
    return KeptLinkState::closed;
}

}  // namespace kelm::sources

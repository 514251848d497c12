// A loopback TCP relay for tests: clients connect to its port, each
// connection is forwarded to the target, and cut() drops every connection
// it carries (as a broken network would) while it keeps accepting new ones.
// hold(true) stops forwarding without closing anything, as a stalled
// network would; what was sent meanwhile goes on after hold(false).
// swallow_from_server(true) throws away what the server sends, as a
// connection that broke on the way back would before anyone notices.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kelm::opcua::testing {

// One background thread accepts clients, opens a connection to the target for each and copies
// bytes both ways, while the test steers it from its own thread. The list of socket pairs is
// shared under the mutex; the switches are atomics the thread looks at as it goes round. Its poll
// times out after 20 ms, which bounds how long an idle relay takes to notice a switch or the end.
// When either side closes or fails, both sockets of the pair are closed.
class TcpRelay {
public:
    explicit TcpRelay(std::uint16_t target_port) : target_port_(target_port) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 16);
        // The socket was bound to port 0, so the system picked a free one; this reads it back. As
        // the socket listens before the thread starts, clients can connect as soon as the
        // constructor returns.
        socklen_t length = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~TcpRelay() {
        // The thread has to end before the sockets are closed, since it polls the listener and may
        // still add a pair; cut() then finds them all.
        stop_ = true;
        thread_.join();
        cut();
        ::close(listener_);
    }
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    std::uint16_t port() const { return port_; }
    // Held bytes stay in the kernel's socket buffers, which is why they arrive after release. A
    // round of forwarding already under way is still finished.
    void hold(bool on) { held_ = on; }
    void swallow_from_server(bool on) { swallowed_ = on; }
    // shutdown ends the connection at once even if the thread is polling the socket at that
    // moment; close alone need not.
    void cut() {
        std::lock_guard lock(mutex_);
        for (auto [a, b] : pairs_) {
            ::shutdown(a, SHUT_RDWR);
            ::shutdown(b, SHUT_RDWR);
            ::close(a);
            ::close(b);
        }
        pairs_.clear();
    }

private:
    void run() {
        std::vector<char> buffer(65536);
        while (!stop_) {
            // The listener stays at index 0, and the forwarding loop below counts on that by
            // starting at 1.
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            {
                // Held only while the list is copied, so that cut() need not wait for the poll.
                std::lock_guard lock(mutex_);
                for (auto [a, b] : pairs_) {
                    if (held_) break;
                    fds.push_back({a, POLLIN, 0});
                    fds.push_back({b, POLLIN, 0});
                }
            }
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            // Before the lock is taken, because accept_one locks the same mutex itself and
            // std::mutex is not recursive.
            if (fds[0].revents & POLLIN) accept_one();
            std::lock_guard lock(mutex_);
            for (std::size_t i = 1; i < fds.size(); ++i) {
                // Hang-ups and errors are let through as well, so that recv reports them and the
                // pair is dropped.
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const int from = fds[i].fd;
                int to = -1;
                bool from_server = false;
                // Looked up again because cut() or an earlier turn of this loop may have removed
                // the pair since the poll.
                for (auto [a, b] : pairs_) {
                    if (a == from) to = b;
                    if (b == from) {
                        to = a;
                        from_server = true;
                    }
                }
                if (to < 0) continue;  // cut meanwhile
                const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
                // Only data is thrown away: when the server closes, n is 0 and the pair is still
                // dropped below.
                if (n > 0 && from_server && swallowed_) continue;
                // MSG_NOSIGNAL makes a send to a closed connection fail with an error instead of a
                // SIGPIPE that would end the test process.
                if (n <= 0 || ::send(to, buffer.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
                    drop_locked(from);
                }
            }
        }
    }
    void accept_one() {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(target_port_);
        // With no server at the target the client still sees its connection accepted, then closed.
        if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(server);
            ::close(client);
            return;
        }
        std::lock_guard lock(mutex_);
        pairs_.emplace_back(client, server);
    }
    // The caller holds the mutex. Returning right after the erase matters, as it invalidates the
    // iterator.
    void drop_locked(int fd) {
        for (auto it = pairs_.begin(); it != pairs_.end(); ++it) {
            if (it->first == fd || it->second == fd) {
                ::close(it->first);
                ::close(it->second);
                pairs_.erase(it);
                return;
            }
        }
    }

    std::uint16_t target_port_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> held_{false};
    std::atomic<bool> swallowed_{false};
    std::mutex mutex_;
    // The client's socket first, the server's second; run() tells the direction of the bytes by
    // this order.
    std::vector<std::pair<int, int>> pairs_;
    std::thread thread_;
};

}  // namespace kelm::opcua::testing

// A loopback TCP peer for fuzz targets of clients that read replies from a
// socket: every connection is sent the bytes of the current input once the
// client has sent its first request (so a client that first drains what is
// waiting still reads them as the reply), then the end of the stream, and is
// read until the client closes it. Keeping the read side open means the
// client never loses unread input to a reset.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelm::core::test_support {

class FuzzPeer {
public:
    FuzzPeer() : state_(std::make_shared<State>()) {
        ::signal(SIGPIPE, SIG_IGN);
        state_->listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::bind(state_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        (void)::listen(state_->listen_fd, 16);
        socklen_t len = sizeof addr;
        (void)::getsockname(state_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // The thread shares the state: a connection still waiting when the
        // process exits (and this peer, a static, is destroyed) must not
        // reach freed memory, which hung the exit's leak check.
        std::thread([state = state_] { serve(*state); }).detach();
    }
    FuzzPeer(const FuzzPeer&) = delete;
    FuzzPeer& operator=(const FuzzPeer&) = delete;

    std::uint16_t port() const { return port_; }
    // What the next connections are sent.
    void set_reply(const std::uint8_t* data, std::size_t size) {
        std::lock_guard lock(state_->mutex);
        state_->reply.assign(data, data + size);
    }

private:
    struct State {
        int listen_fd = -1;
        std::mutex mutex;
        std::vector<std::uint8_t> reply;
    };

    static void serve(State& state) {
        for (;;) {
            const int fd = ::accept(state.listen_fd, nullptr, nullptr);
            if (fd < 0) continue;
            std::vector<std::uint8_t> reply;
            {
                std::lock_guard lock(state.mutex);
                reply = state.reply;
            }
            std::uint8_t sink[4096];
            std::size_t sent = ::recv(fd, sink, sizeof sink, 0) > 0 ? 0 : reply.size();
            while (sent < reply.size()) {
                const auto n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::shutdown(fd, SHUT_WR);
            while (::recv(fd, sink, sizeof sink, 0) > 0) {
            }
            ::close(fd);
        }
    }

    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
};

}  // namespace kelm::core::test_support

#include "opcua/server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <list>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "opcua/security.hpp"
#include "opcua/socket.hpp"
#include "opcua/status.hpp"
#include "server/server_connection.hpp"

namespace kelm::opcua {

struct Server::Impl {
    std::mutex mutex;
    std::list<std::thread> threads;
    std::atomic<std::uint32_t> next_channel_id{1};
};

Server::Server(ServerConfig config, std::shared_ptr<AddressSpace> space)
    : config_(std::move(config)), space_(std::move(space)), impl_(std::make_unique<Impl>()) {}

Server::~Server() {
    stop();
    std::lock_guard lock(impl_->mutex);
    for (auto& t : impl_->threads) {
        if (t.joinable()) t.join();
    }
}

void Server::stop() {
    stopping_.store(true);
}

UaResult<void> Server::run(int listen_fd) {
    std::list<std::shared_ptr<std::atomic<bool>>> done;
    while (!stopping_.load()) {
        pollfd p{listen_fd, POLLIN, 0};
        const int n = ::poll(&p, 1, 50);
        if (n < 0 && errno != EINTR) return ua_fail(status::BadCommunicationError, std::strerror(errno));
        if (n > 0 && (p.revents & POLLIN) != 0) {
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                const std::uint32_t channel_id = impl_->next_channel_id.fetch_add(1);
                std::lock_guard lock(impl_->mutex);
                impl_->threads.emplace_back([this, fd, channel_id] {
                    Connection connection(*this, TcpSocket::adopt(fd), channel_id);
                    connection.serve();
                });
            }
        }
    }
    std::lock_guard lock(impl_->mutex);
    for (auto& t : impl_->threads) {
        if (t.joinable()) t.join();
    }
    impl_->threads.clear();
    return {};
}

std::vector<std::uint8_t> Server::answer_unbound(std::span<const std::uint8_t> request) {
    Connection connection(*this, TcpSocket(), 1);
    return connection.answer(request);
}

}  // namespace kelm::opcua

#include "opcua/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <list>
#include <map>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "opcua/security.hpp"
#include "opcua/socket.hpp"
#include "opcua/status.hpp"
#include "server/server_connection.hpp"

namespace kelm::opcua {

struct Server::Impl {
    // One connection's thread; it sets `done` as its last step, so the accept loop can join it without waiting.
    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };

    // Joins and drops the finished connections, whose threads would otherwise keep their stacks until run()
    // ends and in the end leave no room for new ones. Called with `mutex` held.
    void join_finished() {
        for (auto it = threads.begin(); it != threads.end();) {
            if (!it->done.load()) {
                ++it;
                continue;
            }
            if (it->thread.joinable()) it->thread.join();
            it = threads.erase(it);
        }
    }

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        if (stop_fd >= 0) ::close(stop_fd);
    }

    std::mutex mutex;
    // A list, so that each entry stays where its thread's `done` points to until it is joined.
    std::list<Worker> threads;
    std::atomic<std::uint32_t> next_channel_id{1};
    // Readable once the server stops: every connection's waits end with it,
    // rather than at a silent peer's time-out.
    int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    // Refused logins per peer address: when its window began, and how many.
    struct Refusals {
        Clock::time_point since;
        std::uint32_t count = 0;
    };
    std::mutex refusals_mutex;
    std::map<std::string, Refusals> refusals;
};

namespace {

constexpr auto kRefusalWindow = std::chrono::seconds(60);
constexpr std::uint32_t kMaxRefusedLoginsPerPeer = 20;
constexpr std::size_t kMaxRefusalPeers = 4096;

}  // namespace

bool Server::refusing_logins_from(const std::string& peer, Clock::time_point now) {
    std::lock_guard lock(impl_->refusals_mutex);
    const auto it = impl_->refusals.find(peer);
    return it != impl_->refusals.end() && now - it->second.since < kRefusalWindow &&
           it->second.count >= kMaxRefusedLoginsPerPeer;
}

void Server::note_refused_logins(const std::string& peer, std::uint32_t count, Clock::time_point now) {
    std::lock_guard lock(impl_->refusals_mutex);
    auto& known = impl_->refusals;
    if (known.size() >= kMaxRefusalPeers && !known.contains(peer)) {
        std::erase_if(known, [&](const auto& entry) { return now - entry.second.since >= kRefusalWindow; });
        if (known.size() >= kMaxRefusalPeers) known.erase(known.begin());
    }
    auto& entry = known[peer];
    if (entry.count == 0 || now - entry.since >= kRefusalWindow) entry = {now, 0};
    entry.count += count;
}

Server::Server(ServerConfig config, std::shared_ptr<AddressSpace> space)
    : config_(std::move(config)), space_(std::move(space)), impl_(std::make_unique<Impl>()) {
    // Clients find this server's own URI at index 0 of ServerArray, which
    // server indexes in expanded node ids refer to.
    if (space_ && !config_.application_uri.empty()) {
        DataValue v;
        v.value = Variant::array(BuiltinType::string, {Scalar(UaString(config_.application_uri))});
        v.status = StatusCode{};
        v.source_timestamp = DateTime::now();
        v.server_timestamp = v.source_timestamp;
        space_->write_value(NodeId{0, ns0::ServerArray}, std::move(v));
    }
}

Server::~Server() {
    stop();
    std::lock_guard lock(impl_->mutex);
    for (auto& w : impl_->threads) {
        if (w.thread.joinable()) w.thread.join();
    }
}

void Server::stop() {
    stopping_.store(true);
    if (impl_ && impl_->stop_fd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(impl_->stop_fd, &one, sizeof one);
    }
}

UaResult<void> Server::run(int listen_fd) {
    // Any event on the listener is answered by an accept, which must then
    // not block when it finds no connection.
    if (const int flags = ::fcntl(listen_fd, F_GETFL); flags >= 0) ::fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK);
    // Told once per run of failed accepts, not once per turn.
    bool accept_failing = false;
    while (!stopping_.load()) {
        pollfd p{listen_fd, POLLIN, 0};
        const int n = ::poll(&p, 1, 50);
        if (n < 0 && errno != EINTR) return ua_fail(status::BadCommunicationError, std::strerror(errno));
        // Nothing queued: whatever made accepts fail has no connection to refuse.
        if (n == 0) accept_failing = false;
        if (accept_failing) {
            // Out of descriptors or memory the connection stays queued and
            // poll reports it again at once: give the system a moment.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::lock_guard lock(impl_->mutex);
        impl_->join_finished();
        // An error or hang-up on the listener is an event too: left alone,
        // poll would report it again at once. The accept says what it is.
        if (n > 0 && p.revents != 0) {
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            const int error = fd < 0 ? errno : 0;
            if (fd < 0 && error != EAGAIN && error != EWOULDBLOCK && error != EINTR && error != ECONNABORTED) {
                if (!accept_failing && config_.warn)
                    config_.warn(fmt::format("cannot accept a connection: {}", std::strerror(error)));
                accept_failing = true;
            } else if (fd >= 0 && impl_->threads.size() >= config_.limits.max_connections) {
                // Turned away before a thread is spent on it; the finished connections were joined just above.
                accept_failing = false;
                TcpSocket refused = TcpSocket::adopt(fd);
                refuse(refused, UaError{status::BadTcpServerTooBusy, "too many connections"});
            } else if (fd >= 0) {
                accept_failing = false;
                const std::uint32_t channel_id = impl_->next_channel_id.fetch_add(1);
                auto& worker = impl_->threads.emplace_back();
                std::atomic<bool>* done = &worker.done;
                try {
                    worker.thread = std::thread([this, fd, channel_id, done] {
                        {
                            TcpSocket socket = TcpSocket::adopt(fd);
                            socket.interrupt_with(impl_->stop_fd);
                            Connection connection(*this, std::move(socket), channel_id);
                            connection.serve();
                        }
                        done->store(true);
                    });
                } catch (const std::system_error& e) {
                    // Out of threads: this one client is turned away, the others are still served.
                    impl_->threads.pop_back();
                    ::close(fd);
                    if (config_.warn) {
                        config_.warn(fmt::format("connection closed, no thread to serve it: {}", e.what()));
                    }
                }
            }
        }
    }
    std::lock_guard lock(impl_->mutex);
    for (auto& w : impl_->threads) {
        if (w.thread.joinable()) w.thread.join();
    }
    impl_->threads.clear();
    return {};
}

std::size_t Server::connection_threads() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->threads.size();
}

std::vector<std::uint8_t> Server::answer_unbound(std::span<const std::uint8_t> request) {
    Connection connection(*this, TcpSocket(), 1);
    return connection.answer(request);
}

}  // namespace kelm::opcua

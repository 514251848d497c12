/*
 * Serves the simulated control over TCP. One thread accepts clients, each client gets a thread
 * that reads frames and answers them, and an optional thread moves the machine in real time. All
 * of them share one SimState, which is touched only under state_mutex once the threads run.
 * Stopping sets a flag for the tick thread and signals an eventfd for the accept thread, which
 * shuts down and joins the sessions before it ends.
 */
#include "focas/simulator.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "focas/tcp.hpp"

namespace kelm::focas {
namespace {

// The spacing of the ticks, not the step given to sim_tick, which is the time really measured.
// After a pass 250 ms from the start, the next is due at 300 ms.
constexpr auto kTickPeriod = std::chrono::milliseconds(100);

// IPv6 hosts get brackets so that the port can be told from the address. Any family other than
// AF_INET6 is read as IPv4.
std::string sockaddr_text(const sockaddr_storage& addr) {
    char host[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
    }
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
}

std::uint16_t sockaddr_port(const sockaddr_storage& addr) {
    return addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port)
                                      : ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
}

// Shared between the accept loop and the session's own thread: the loop shuts the stream down to
// end the session, and the thread sets done to say it can be joined. The atomic makes the struct
// impossible to copy or move, so it has to be built in place.
struct Session {
    std::shared_ptr<TcpStream> stream;
    std::thread thread;
    std::atomic<bool> done{false};
};

}  // namespace

// The threads hold a plain pointer to this object, so it must stay at one address and outlive
// them. state_mutex guards state and stop_mutex guards stopping; the other fields are set up
// before the threads that use them start.
struct SimulatorHandle::Impl {
    std::string address;
    std::uint16_t port = 0;
    int listen_fd = -1;
    int wake_fd = -1;
    std::mutex state_mutex;
    SimState state;
    std::mutex stop_mutex;
    std::condition_variable stop_cv;
    bool stopping = false;
    std::thread accept_thread;
    std::thread tick_thread;

    // Also runs when a start fails halfway, hence the checks for descriptors that were never
    // opened.
    ~Impl() {
        if (listen_fd >= 0) ::close(listen_fd);
        if (wake_fd >= 0) ::close(wake_fd);
    }

    // Answers one data request; an error ends the session.
    std::expected<FocasFrame, std::string> data_answer(const FocasFrame& frame) {
        auto bodies = split_subpackets(frame.payload);
        if (!bodies) return std::unexpected(bodies.error().message());
        std::vector<RequestSubPacket> requests;
        // Every request is decoded before the first is carried out, so a malformed one late in the
        // frame leaves the machine unchanged.
        for (const auto& body : *bodies) {
            auto request = decode_request_subpacket(body);
            if (!request) return std::unexpected(request.error().message());
            requests.push_back(std::move(*request));
        }
        // Each answer is encoded as it is made, and the frame ends as soon
        // as it can no longer fit: a small request for many large answers
        // must not build megabytes, or hold the machine's state, or change
        // it further, for a reply that cannot be sent.
        constexpr std::size_t kLargestPayload = 65535;
        Bytes payload;
        put16(payload, static_cast<std::uint16_t>(requests.size()));
        // Held for the whole frame: no tick and no other session can come between two requests, so
        // all answers describe the same moment.
        std::lock_guard lock(state_mutex);
        for (const auto& request : requests) {
            auto body = encode_response_subpacket(handle_request(state, request));
            if (!body) return std::unexpected(body.error().message());
            const std::size_t grown = payload.size() + 2 + body->size();
            if (grown > kLargestPayload)
                return std::unexpected(CodecError{CodecError::Kind::PayloadTooLarge, grown}.message());
            // The length word counts itself, so a body of 30 bytes is announced as 32. The cast
            // cannot cut anything off, as the check above keeps the whole payload within 16 bits.
            put16(payload, static_cast<std::uint16_t>(body->size() + 2));
            payload.insert(payload.end(), body->begin(), body->end());
        }
        return FocasFrame{2, FrameKind::data_response(), std::move(payload)};
    }

    // One client session; returns an error text, or nothing after a close.
    std::optional<std::string> serve_session(TcpStream& stream) {
        // Lives as long as the session, so bytes that read_focas_frame leaves in it are there for
        // the next call.
        Bytes buffer;
        for (;;) {
            auto frame = read_focas_frame(stream, buffer);
            if (!frame) return frame.error().display();
            FocasFrame reply;
            switch (frame->kind.tag) {
                case FrameKindTag::OpenRequest:
                    // Another channel is only logged; the open is still confirmed. Nor is an open
                    // required first: a data request is answered at any time.
                    if (frame->payload != Bytes{0x00, 0x02}) {
                        spdlog::debug("open request for channel {}: only the control stream is simulated",
                                      frame->payload.size() == 2 ? fmt::format("Some({})", be16(frame->payload.data()))
                                                                 : std::string("None"));
                    }
                    reply = FocasFrame{2, FrameKind::open_response(), {}};
                    break;
                case FrameKindTag::CloseRequest: {
                    // The close is confirmed before the session ends, and returning nothing marks
                    // this as a normal end that is not logged.
                    if (auto sent = write_frame(stream, FocasFrame{2, FrameKind::close_response(), {}}); !sent) {
                        return sent.error().text();
                    }
                    return std::nullopt;
                }
                case FrameKindTag::DataRequest: {
                    auto answer = data_answer(*frame);
                    if (!answer) return answer.error();
                    reply = std::move(*answer);
                    break;
                }
                default: return fmt::format("unsupported frame type {:04x}", kind_word(frame->kind));
            }
            if (auto sent = write_frame(stream, reply); !sent) {
                return sent.error().text();
            }
        }
    }

    void accept_loop() {
        // A list, because each session thread keeps a reference to its entry, which must stay
        // valid while others are added and erased.
        std::list<Session> sessions;
        // Out of descriptors or memory a connection stays queued and poll
        // reports it again at once: a run of such failures is logged once
        // and each is followed by a pause, which a stop still cuts short.
        bool accept_failing = false;
        const auto failed = [&](int error) {
            if (!accept_failing) spdlog::warn("FOCAS accept failed: {}", std::strerror(error));
            accept_failing = true;
            // Only polled, never read, so a stop signal seen here is still pending for the main
            // poll, which then leaves the loop.
            pollfd wake{wake_fd, POLLIN, 0};
            (void)::poll(&wake, 1, 100);
        };
        for (;;) {
            // Joins the sessions that have finished. done is the last thing a session thread sets,
            // so the join hardly waits.
            for (auto it = sessions.begin(); it != sessions.end();) {
                if (it->done) {
                    it->thread.join();
                    it = sessions.erase(it);
                } else {
                    ++it;
                }
            }
            pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
            // The one second timeout lets finished sessions be joined even when no new client
            // arrives. An interrupted poll leaves both revents at zero and simply starts the next
            // pass.
            const int n = ::poll(fds, 2, 1000);
            if (n < 0 && errno != EINTR) {
                failed(errno);
                continue;
            }
            // Looked at before the listening socket, so a stop wins over a client that is waiting.
            if (fds[1].revents != 0) break;
            // A quiet second ends a run of failures too, so the next failure is logged again.
            if (n == 0) accept_failing = false;
            if (n <= 0 || fds[0].revents == 0) continue;
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                // The client may be gone between poll and accept, which the non-blocking socket
                // reports as one of these codes. They call for neither a warning nor a pause.
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) failed(errno);
                continue;
            }
            accept_failing = false;
            auto& session = sessions.emplace_back();
            session.stream = std::make_shared<TcpStream>(fd);
            session.stream->set_nodelay();
            const std::string peer_text = sockaddr_text(peer);
            try {
                // The entry is taken by reference, as it stays in the list until this thread is
                // joined, but peer_text by copy, because it ends with this pass of the loop.
                session.thread = std::thread([this, &session, peer_text] {
                    if (auto error = serve_session(*session.stream)) {
                        spdlog::debug("FOCAS session {} ended: {}", peer_text, *error);
                    }
                    session.stream->shutdown();
                    session.done = true;
                });
            } catch (const std::system_error& e) {
                // Out of threads: turn this one client away rather than take the whole process down.
                // The entry is the last one and no thread refers to it, so dropping it is safe and keeps
                // the final join loop from meeting a thread that never started.
                spdlog::warn("FOCAS session from {} refused: {}", peer_text, e.what());
                session.stream->shutdown();
                sessions.pop_back();
            }
        }
        // Ending the accept loop ends every open session with it.
        for (auto& session : sessions) session.stream->shutdown();
        // Joined only after every stream is shut down, so the sessions wind down side by side
        // instead of one after another.
        for (auto& session : sessions) session.thread.join();
    }

    // The first pass is due at once and mostly sets the starting point. stop_mutex is released
    // while waiting but held during a tick, so a stop waits for the running tick to finish.
    void tick_loop() {
        auto last = std::chrono::steady_clock::now();
        auto next = last;
        std::unique_lock lock(stop_mutex);
        for (;;) {
            if (stop_cv.wait_until(lock, next, [this] { return stopping; })) return;
            const auto now = std::chrono::steady_clock::now();
            const double elapsed = std::chrono::duration<double>(now - last).count();
            last = now;
            // After a long gap, such as a suspended process, the machine moves on by one second at
            // most; a gap of 5 seconds loses the other 4.
            const double dt = std::min(elapsed, 1.0);
            if (dt > 0) {
                std::lock_guard state_lock(state_mutex);
                sim_tick(state, dt);
            }
            // Missed ticks are skipped: the next one is the next multiple of the period.
            while (next <= now) next += kTickPeriod;
        }
    }

    // May be called again: later calls return at once, without waiting for the joins of the first.
    // It must not run on the accept or tick thread, which would then join itself.
    void stop() {
        {
            std::lock_guard lock(stop_mutex);
            if (stopping) return;
            stopping = true;
        }
        stop_cv.notify_all();
        // An eventfd takes exactly eight bytes. Nothing reads the counter back, so the descriptor
        // stays readable and no later poll can miss the stop.
        const std::uint64_t one = 1;
        (void)!::write(wake_fd, &one, sizeof one);
        if (accept_thread.joinable()) accept_thread.join();
        // Not joinable when the simulator was started without ticking.
        if (tick_thread.joinable()) tick_thread.join();
    }
};

SimulatorHandle::SimulatorHandle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The threads must be gone before impl_ is freed, since they use it through a plain pointer and
// destroying a joinable std::thread ends the process. After an earlier stop this does nothing.
SimulatorHandle::~SimulatorHandle() {
    impl_->stop();
}
const std::string& SimulatorHandle::address() const {
    return impl_->address;
}
std::uint16_t SimulatorHandle::port() const {
    return impl_->port;
}

// The pointer may be used only while the returned lock is held. Release the lock before stopping:
// the tick and session threads may be waiting for it, and the stop waits for them.
std::pair<std::unique_lock<std::mutex>, SimState*> SimulatorHandle::lock_state() {
    return {std::unique_lock(impl_->state_mutex), &impl_->state};
}

// Everything the threads use is ready before the first one starts. On an earlier failure the error
// text is returned, and the unique_ptr closes what was already opened.
std::expected<std::unique_ptr<SimulatorHandle>, std::string> start_focas_simulator(const SimulatorConfig& config) {
    auto impl = std::make_unique<SimulatorHandle::Impl>();
    impl->state = build_sim_state(config.profile);

    std::string name = config.bind;
    // getaddrinfo wants the bare address, so "[::1]" becomes "::1".
    if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(config.port);
    if (int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found); rc != 0) {
        return std::unexpected(std::string(::gai_strerror(rc)));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    std::string last_error = "no address to bind";
    // The first address that can be bound and listened on is taken and the rest are not tried, so
    // a name with several addresses is served on one of them. If none works, the last error is
    // reported.
    for (addrinfo* ai = found; ai != nullptr && impl->listen_fd < 0; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last_error = std::strerror(errno);
            continue;
        }
        // Lets a restarted simulator bind its port while old connections are still in TIME_WAIT.
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
            // Read before close, which may overwrite errno.
            last_error = std::strerror(errno);
            ::close(fd);
            continue;
        }
        impl->listen_fd = fd;
    }
    if (impl->listen_fd < 0) {
        return std::unexpected(last_error);
    }
    // Asks for the address really bound: with port 0 in the configuration the system picks one,
    // and callers need that number.
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&local), &len);
    impl->address = sockaddr_text(local);
    impl->port = sockaddr_port(local);
    impl->wake_fd = ::eventfd(0, EFD_CLOEXEC);
    if (impl->wake_fd < 0) {
        return std::unexpected(std::string(std::strerror(errno)));
    }
    if (config.run_demo) {
        // Needs no lock, as no thread is running yet.
        start_cycle(impl->state);
    }
    // Stays valid after the move below, which hands over the pointer and leaves the object where
    // it is.
    auto* raw = impl.get();
    impl->accept_thread = std::thread([raw] { raw->accept_loop(); });
    // Without this thread the machine changes only through requests and through lock_state.
    if (config.ticking) impl->tick_thread = std::thread([raw] { raw->tick_loop(); });
    spdlog::info("FOCAS simulator listening on {}", impl->address);
    return std::make_unique<SimulatorHandle>(std::move(impl));
}

// Ends the threads but keeps the handle, so the address and the final state can still be read.
void stop_focas_simulator(SimulatorHandle& handle) {
    handle.impl_->stop();
}

}  // namespace kelm::focas

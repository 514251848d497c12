// A scripted CNC peer for client tests: it listens on loopback, reads each
// frame a client sends and answers with whatever bytes the test's handler
// returns (nothing to stay silent), so tests can break the protocol on purpose.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "focas/codec.hpp"
#include "focas/sim_state.hpp"
#include "focas/tcp.hpp"

namespace kelm::focas::test {

// One worker thread accepts, reads, calls the handler and writes, so clients are served one at a
// time and a second one waits in the backlog until the first connection ends. The handler runs on
// that thread, so state it shares with the test body needs its own synchronisation.
class FakeControl {
public:
    using Handler = std::function<std::optional<Bytes>(const FocasFrame&)>;

    explicit FakeControl(Handler handler) : handler_(std::move(handler)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_fd_, 8);
        // The address was bound with port 0, which lets the kernel pick a free port; getsockname
        // reads back which one it chose.
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
        // Started last, because run() uses both descriptors at once. The socket already listens by
        // now, so a client may connect as soon as the constructor returns.
        thread_ = std::thread([this] { run(); });
    }

    // The eventfd is written but never read, so it stays readable and ends both the inner and the
    // outer wait in run(). Joining before the closes keeps the thread from polling closed
    // descriptors.
    ~FakeControl() {
        const std::uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
        thread_.join();
        ::close(listen_fd_);
        ::close(wake_fd_);
    }

    std::uint16_t port() const { return port_; }
    // The frames received so far, in order.
    std::vector<FocasFrame> frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }

private:
    bool wait_readable(int fd) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0) {
        }
        // Any event on fd counts, a hang-up included, and the accept or read that follows finds
        // out what happened. A pending stop wins even when fd is ready too.
        return fds[1].revents == 0;
    }

    void run() {
        while (wait_readable(listen_fd_)) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            TcpStream stream(fd);
            Bytes buffer;
            while (wait_readable(fd)) {
                auto frame = read_focas_frame(stream, buffer);
                if (!frame) break;
                {
                    // Recorded before the handler runs, so a client that has its answer can rely
                    // on frames() holding the request. The lock ends first because the handler may
                    // call frames() itself and std::mutex isn't recursive.
                    std::lock_guard lock(mutex_);
                    frames_.push_back(*frame);
                }
                // An empty reply keeps the connection open and silent, which lets a test provoke a
                // client timeout; a failed write goes back to accepting the next client.
                if (auto reply = handler_(*frame)) {
                    if (!stream.write_all(*reply)) break;
                }
            }
        }
    }

    Handler handler_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::vector<FocasFrame> frames_;
    std::thread thread_;
};

inline Bytes frame_bytes(FrameKind kind, Bytes payload = {}) {
    return encode_frame(FocasFrame{2, kind, std::move(payload)}).value();
}

// Answers the way the simulator does, after `tamper` may change the answers.
inline Bytes sim_answer(SimState& state, const FocasFrame& frame,
                        const std::function<void(std::vector<ResponseSubPacket>&)>& tamper = {}) {
    if (frame.kind == FrameKind::open_request()) return frame_bytes(FrameKind::open_response());
    if (frame.kind == FrameKind::close_request()) return frame_bytes(FrameKind::close_response());
    std::vector<ResponseSubPacket> answers;
    const auto bodies_in = split_subpackets(frame.payload).value();
    for (const auto& body : bodies_in) {
        answers.push_back(handle_request(state, decode_request_subpacket(body).value()));
    }
    // Runs before anything is encoded, so a test changes fields or removes whole answers without
    // editing bytes.
    if (tamper) tamper(answers);
    std::vector<Bytes> bodies;
    for (const auto& a : answers) bodies.push_back(encode_response_subpacket(a).value());
    return frame_bytes(FrameKind::data_response(), join_subpackets(std::span<const Bytes>(bodies)).value());
}

// The function words of a data request, in order.
inline std::vector<std::uint32_t> called_functions(const FocasFrame& frame) {
    std::vector<std::uint32_t> out;
    const auto bodies = split_subpackets(frame.payload).value();
    for (const auto& body : bodies) {
        out.push_back(decode_request_subpacket(body).value().function);
    }
    return out;
}

}  // namespace kelm::focas::test

// A blocking TCP stream with a deadline, under the client and the simulator.
// Reads and writes wait with poll() so that no call outlives its deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <host_lookup/host_lookup.hpp>

#include "focas/codec.hpp"

namespace kelm::focas {

class TcpStream : public ByteStream {
public:
    using Clock = std::chrono::steady_clock;

    explicit TcpStream(int fd) : fd_(fd) {}
    ~TcpStream() override;
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;

    std::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> into) override;
    std::expected<void, std::string> write_all(ByteView bytes) override;

    // Every read and write fails with "timed out" once the deadline passes;
    // timed_out() then tells it from other failures.
    void set_deadline(std::optional<Clock::time_point> deadline) {
        deadline_ = deadline;
        timed_out_ = false;
    }
    bool timed_out() const { return timed_out_; }
    void set_nodelay();
    void shutdown();
    int fd() const { return fd_; }

    // Waits until the socket is ready for `events` (poll flags) or the deadline passes.
    std::expected<void, std::string> wait(short events);

private:
    int fd_;
    std::optional<Clock::time_point> deadline_;
    bool timed_out_ = false;
};

// "host:port", IPv6 literals in brackets.
std::string address_text(const std::string& host, std::uint16_t port);

struct ConnectError {
    std::string text;
    bool timed_out = false;
};

// The host name's lookup counts against `timeout` too.
std::expected<std::unique_ptr<TcpStream>, ConnectError> connect_tcp(
    const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
    const net::HostLookup& lookup = net::system_host_lookup);

}  // namespace kelm::focas

// A TCP connection whose every wait ends at a deadline: non-blocking
// sockets, each wait a poll() on the time left.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include <host_lookup/host_lookup.hpp>

#include "opcua/tcp.hpp"

namespace kelm::opcua {

using Deadline = std::chrono::steady_clock::time_point;

// "opc.tcp://host[:port][/path]", the host possibly a bracketed IPv6 address.
struct EndpointAddress {
    std::string host;
    std::string port;
};
UaResult<EndpointAddress> parse_endpoint_url(std::string_view url);

class TcpSocket {
public:
    TcpSocket() = default;
    ~TcpSocket();
    TcpSocket(TcpSocket&& other) noexcept;
    TcpSocket& operator=(TcpSocket&& other) noexcept;
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // The host name's lookup counts against the deadline too.
    static UaResult<TcpSocket> connect(const EndpointAddress& address, Deadline deadline,
                                       const net::HostLookup& lookup = net::system_host_lookup);
    // Takes over an accepted connection (made non-blocking here).
    static TcpSocket adopt(int fd);
    // Waits until bytes can be read or the deadline passes; false on time-out.
    bool wait_readable(Deadline deadline) const;

    UaResult<void> send_all(std::span<const std::uint8_t> bytes, Deadline deadline);
    // Fills `out` completely; the peer closing first is BadConnectionClosed,
    // the deadline passing is BadTimeout.
    UaResult<void> receive_exact(std::span<std::uint8_t> out, Deadline deadline);
    // True once bytes (or the peer's close) wait to be read; false at the deadline.
    bool wait_readable(Deadline deadline);
    void close();
    bool is_open() const { return fd_ >= 0; }
    // Every wait of this socket ends, as at its deadline, once `fd` is
    // readable: a server's stop, which must not wait out a peer's time-out.
    void interrupt_with(int fd) { interrupt_fd_ = fd; }
    int native_handle() const { return fd_; }

private:
    explicit TcpSocket(int fd) : fd_(fd) {}
    int fd_ = -1;
    int interrupt_fd_ = -1;
};

}  // namespace kelm::opcua

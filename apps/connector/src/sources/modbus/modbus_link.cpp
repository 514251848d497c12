// The libmodbus links. Name lookup and the TCP connect are ours, so that both
// are bounded by the device's time-out; libmodbus then gets the socket.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <host_lookup/host_lookup.hpp>
#include <modbus.h>

#include "core/steady_after.hpp"
#include "core/text.hpp"
#include "sources/kept_link.hpp"
#include "sources/modbus/modbus_adapter.hpp"

namespace kelm::sources::modbus {

namespace {

class LibmodbusLink final : public ModbusLink {
public:
    LibmodbusLink(modbus_t* ctx, bool tcp) : ctx_(ctx), tcp_(tcp) {}
    ~LibmodbusLink() override { close(); }

    ModbusReply read(std::uint8_t function, std::uint16_t start, std::uint16_t quantity) override {
        ModbusReply reply;
        int n = -1;
        if (function == 1 || function == 2) {
            reply.coils.resize(quantity);
            n = function == 1 ? modbus_read_bits(ctx_, start, quantity, reply.coils.data())
                              : modbus_read_input_bits(ctx_, start, quantity, reply.coils.data());
        } else {
            reply.words.resize(quantity);
            n = function == 3 ? modbus_read_registers(ctx_, start, quantity, reply.words.data())
                              : modbus_read_input_registers(ctx_, start, quantity, reply.words.data());
        }
        if (n >= 0) {
            if (function == 1 || function == 2)
                reply.coils.resize(static_cast<std::size_t>(n));
            else
                reply.words.resize(static_cast<std::size_t>(n));
            return reply;
        }
        const int err = errno;
        reply.words.clear();
        reply.coils.clear();
        reply.text = modbus_strerror(err);
        if (err == ETIMEDOUT)
            reply.kind = ModbusReply::Kind::timeout;
        // libmodbus names the eleven codes of the protocol and files any
        // other code a device answers with (a vendor's own) as "invalid
        // exception code": an exception all the same, not a broken link.
        // Code 0 comes back as the base of its numbers itself.
        else if ((err >= MODBUS_ENOBASE && err <= EMBXGTAR) || err == EMBBADEXC)
            reply.kind = ModbusReply::Kind::exception;
        else
            reply.kind = ModbusReply::Kind::transport;
        return reply;
    }

    // A serial line has no peer to close it.
    bool went_stale() const override {
        return ctx_ == nullptr || (tcp_ && kept_link_state(modbus_get_socket(ctx_)) != KeptLinkState::open);
    }

    void close() override {
        if (ctx_ == nullptr) return;
        modbus_close(ctx_);
        modbus_free(ctx_);
        ctx_ = nullptr;
    }

private:
    modbus_t* ctx_;
    bool tcp_;
};

void set_timeouts(modbus_t* ctx, std::chrono::milliseconds timeout) {
    const auto ms = timeout.count();
    // Held to what libmodbus takes: wrapped, a long time-out could come out
    // as none at all, which it refuses, keeping its short default.
    const auto secs =
        static_cast<std::uint32_t>(std::min<std::int64_t>(ms / 1000, std::numeric_limits<std::uint32_t>::max()));
    modbus_set_response_timeout(ctx, secs, static_cast<std::uint32_t>(ms % 1000) * 1000);
    // No wait between bytes: with one, the response time-out covers only the
    // first byte, and a device trickling its reply could hold the adapter
    // (and every device after it) far past the limit.
    modbus_set_byte_timeout(ctx, 0, 0);
}

// The lookup, waited for at most `timeout`; one still running then finishes
// on its own thread.
Result<net::AddressList> resolve(const std::string& host, const std::string& port, std::chrono::milliseconds timeout,
                                 const std::string& address, const std::string& id) {
    auto found = net::lookup_host(host, port, core::steady_after(timeout));
    if (!found && found.error().timed_out) return fail(fmt::format("Timeout resolving {} for {}", address, id));
    if (!found) return fail(fmt::format("Cannot resolve {} for {}: {}", address, id, found.error().reason));
    if (!*found) return fail(fmt::format("No address resolved for {} ({})", address, id));
    return std::move(*found);
}

Result<int> connect_bounded(const addrinfo& ai, std::chrono::milliseconds timeout, const std::string& id) {
    const int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
    if (fd < 0) return fail(fmt::format("Connect failed for {}: {}", id, std::strerror(errno)));
    auto give_up = [fd](std::string text) -> Result<int> {
        ::close(fd);
        return fail(std::move(text));
    };
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return give_up(fmt::format("Connect failed for {}: {}", id, std::strerror(errno)));
        pollfd p{fd, POLLOUT, 0};
        // poll() takes an int; the kernel gives up on the connect long before.
        const int wait_ms =
            static_cast<int>(std::min<std::int64_t>(timeout.count(), std::numeric_limits<int>::max()));
        int rc = 0;
        do {
            rc = ::poll(&p, 1, wait_ms);
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) return give_up(fmt::format("Timeout connecting to {}", id));
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (rc < 0)
            so_error = errno;
        else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0)
            so_error = errno;
        if (so_error != 0) return give_up(fmt::format("Connect failed for {}: {}", id, std::strerror(so_error)));
    }
    // libmodbus waits with select() itself; it wants a blocking socket.
    const int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

char parity_letter(Parity p) {
    switch (p) {
        case Parity::even: return 'E';
        case Parity::odd: return 'O';
        case Parity::none: break;
    }
    return 'N';
}

// libmodbus waits on its descriptor with select(), whose sets end at
// FD_SETSIZE: a descriptor past it would end the process at the first read.
// Such a link fails instead, with the descriptor closed.
Result<void> check_selectable(int fd, const std::string& id) {
    if (fd < FD_SETSIZE) return {};
    ::close(fd);
    return fail(fmt::format("Connect failed for {}: descriptor {} is past the {} the Modbus client can wait on", id,
                            fd, FD_SETSIZE));
}

class LibmodbusDialer final : public ModbusDialer {
public:
    explicit LibmodbusDialer(std::function<bool(const sockaddr*, socklen_t)> accept_peer = nullptr)
        : accept_peer_(std::move(accept_peer)) {}

    Result<std::unique_ptr<ModbusLink>> connect(const ModbusDevice& device,
                                                std::chrono::milliseconds timeout) override {
        if (core::eq_ignore_ascii_case(core::trim_unicode(device.transport), "rtu"))
            return connect_rtu(device, timeout);
        return connect_tcp(device, timeout, accept_peer_);
    }

private:
    static Result<std::unique_ptr<ModbusLink>> connect_rtu(const ModbusDevice& device,
                                                           std::chrono::milliseconds timeout) {
        auto line = parse_serial_line(device);
        if (!line) return std::unexpected(std::move(line.error()));
        const std::string port = device.serial_port.value_or("");
        auto open_failed = [&](int err) {
            return fail(fmt::format("Open serial {} for {}: {}", port, device.id, modbus_strerror(err)));
        };
        modbus_t* ctx = modbus_new_rtu(port.c_str(), static_cast<int>(device.baud_rate.value_or(9600)),
                                       parity_letter(line->parity), line->data_bits, line->stop_bits);
        if (ctx == nullptr) return open_failed(errno);
        if (modbus_connect(ctx) != 0) {
            const int err = errno;
            modbus_free(ctx);
            return open_failed(err);
        }
        if (auto usable = check_selectable(modbus_get_socket(ctx), device.id); !usable) {
            modbus_free(ctx);
            return std::unexpected(std::move(usable.error()));
        }
        auto link = std::make_unique<LibmodbusLink>(ctx, false);
        if (modbus_set_slave(ctx, device.unit_id) != 0) return open_failed(errno);
        set_timeouts(ctx, timeout);
        return std::unique_ptr<ModbusLink>(std::move(link));
    }

    static Result<std::unique_ptr<ModbusLink>> connect_tcp(
        const ModbusDevice& device, std::chrono::milliseconds timeout,
        const std::function<bool(const sockaddr*, socklen_t)>& accept_peer) {
        const std::string address = modbus_tcp_address(device);
        std::string host(core::trim_unicode(device.host));
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        auto resolved = resolve(host, std::to_string(device.port), timeout, address, device.id);
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        if (accept_peer && !accept_peer((**resolved).ai_addr, (**resolved).ai_addrlen))
            return fail(
                fmt::format("Connect refused for {}: {} resolves to an address it may not reach", device.id, address));
        auto fd = connect_bounded(**resolved, timeout, device.id);
        if (!fd) return std::unexpected(std::move(fd.error()));
        if (auto usable = check_selectable(*fd, device.id); !usable) return std::unexpected(std::move(usable.error()));
        modbus_t* ctx = modbus_new_tcp(nullptr, device.port);
        if (ctx == nullptr) {
            ::close(*fd);
            return fail(fmt::format("Connect failed for {}: {}", device.id, modbus_strerror(errno)));
        }
        modbus_set_socket(ctx, *fd);
        auto link = std::make_unique<LibmodbusLink>(ctx, true);
        if (modbus_set_slave(ctx, device.unit_id) != 0)
            return fail(fmt::format("Connect failed for {}: {}", device.id, modbus_strerror(errno)));
        set_timeouts(ctx, timeout);
        return std::unique_ptr<ModbusLink>(std::move(link));
    }

    std::function<bool(const sockaddr*, socklen_t)> accept_peer_;
};

}  // namespace

std::shared_ptr<ModbusDialer> libmodbus_dialer() {
    static const auto dialer = std::make_shared<LibmodbusDialer>();
    return dialer;
}

std::shared_ptr<ModbusDialer> libmodbus_dialer(std::function<bool(const sockaddr*, socklen_t)> accept_peer) {
    return std::make_shared<LibmodbusDialer>(std::move(accept_peer));
}

}  // namespace kelm::sources::modbus

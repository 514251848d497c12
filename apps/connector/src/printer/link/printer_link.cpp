/*
 * Opens a TCP or serial stream and moves bytes over it, racing the network waits, writes and reads
 * against timers. Opening picks the transport and wraps the ready stream in a link, labelled with
 * the address or path that later errors name. The framed reads share one reply buffer: read_chunk
 * appends to it and they cut replies from its front, so bytes past one reply wait for the next
 * call. Nothing locks that buffer, so operations on a link must run one after another. I/O
 * failures come back as values with a kind, not as exceptions.
 */
#include "printer/link/printer_link.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/ioctl.h>
#include <termios.h>

#include "core/steady_after.hpp"
#include "net/host_lookup_await.hpp"

namespace kelm::printer::link {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

namespace {

// Makes an I/O error part of the result instead of an exception. The || operator waits for the
// first side that succeeds, and a throw counts as failure: with plain use_awaitable a refused
// connect would sit there until the timer fired.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

long long ms_of(std::chrono::milliseconds d) {
    return static_cast<long long>(d.count());
}

}  // namespace

// Declared but not defined in the header, which therefore needs no socket types. The variant holds
// whichever transport was opened, and std::visit runs the same call on either.
struct PrinterLink::Stream {
    std::variant<tcp::socket, asio::serial_port> io;

    // Completes as soon as some bytes are there, perhaps fewer than the buffer holds. The buffer
    // only points at the caller's memory, which must live until this ends.
    template <class Buffer>
    asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(Buffer buffer) {
        co_return co_await std::visit([&](auto& s) { return s.async_read_some(buffer, tuple_awaitable); }, io);
    }
    // Unlike read_some, goes on until the whole buffer is written or an error occurs.
    asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> write_all(asio::const_buffer buffer) {
        co_return co_await std::visit([&](auto& s) { return asio::async_write(s, buffer, tuple_awaitable); }, io);
    }
    void cancel() {
        boost::system::error_code ignored;
        std::visit([&](auto& s) { s.cancel(ignored); }, io);
    }
};

PrinterLink::PrinterLink(std::unique_ptr<Stream> stream, std::string label, std::chrono::milliseconds io_timeout)
    : stream_(std::move(stream)), label_(std::move(label)), io_timeout_(io_timeout) {}
// The moves and the destructor are defaulted here because unique_ptr needs the complete Stream to
// delete it. A moved-from link has a null stream and must not do I/O.
PrinterLink::PrinterLink(PrinterLink&&) noexcept = default;
PrinterLink& PrinterLink::operator=(PrinterLink&&) noexcept = default;
PrinterLink::~PrinterLink() = default;

namespace {

// Holds its first two parameters by reference across suspensions, so the caller must keep them
// alive until the result is in, as open() does by awaiting at once.
asio::awaitable<PrinterResult<tcp::socket>> connect_tcp(const TcpTransport& tcp_cfg, const std::string& address,
                                                        std::chrono::milliseconds connect_timeout,
                                                        net::HostLookup lookup) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    // Timers are set by time point: a timeout of centuries would overflow
    // the clock's nanoseconds as a span and fire at once.
    const auto deadline = core::steady_after(connect_timeout);
    const auto timed_out = [&] {
        return printer_fail(PrinterErrorKind::timeout,
                            fmt::format("connect to {} timed out after {}ms", address, ms_of(connect_timeout)));
    };
    // The lookup counts against the connect time-out too.
    auto found = co_await net::await_host_lookup(tcp_cfg.host, std::to_string(tcp_cfg.port), deadline,
                                                 std::move(lookup));
    // The time-out is picked out first, or a slow lookup would be reported as a transport error.
    if (!found && found.error().timed_out) co_return timed_out();
    if (!found) co_return printer_fail(PrinterErrorKind::transport, fmt::format("connect to {}: {}", address,
                                                                                found.error().reason));
    const auto endpoints = net::tcp_endpoints(*found);
    // Same time point as the lookup's: with 1000 ms in all and 300 ms spent on the name, the
    // connect has 700 ms left.
    asio::steady_timer timer(ex, deadline);
    // Tries the endpoints in turn. Index 0 means the connect finished, with or without error, and
    // index 1 that the timer did. The losing side is cancelled and has ended before this returns,
    // so nothing still uses the socket.
    auto outcome = co_await (asio::async_connect(socket, endpoints, tuple_awaitable) || timer.async_wait(tuple_awaitable));
    if (outcome.index() == 1) co_return timed_out();
    if (auto err = std::get<0>(std::get<0>(outcome))) {
        co_return printer_fail(PrinterErrorKind::transport, fmt::format("connect to {}: {}", address, err.message()));
    }
    boost::system::error_code ignored;
    // Small commands go out at once instead of waiting to be merged with later ones. The
    // connection works without the option, so a failure is ignored.
    socket.set_option(tcp::no_delay(true), ignored);
    co_return std::move(socket);
}

PrinterResult<asio::serial_port> open_serial(asio::any_io_executor ex, const SerialTransport& cfg) {
    asio::serial_port port(ex);
    boost::system::error_code err;
    // Captures err by reference, so it reports whichever call below failed last.
    auto failed = [&] {
        return printer_fail(PrinterErrorKind::transport, fmt::format("open serial {}: {}", cfg.path, err.message()));
    };
    if (port.open(cfg.path, err)) return failed();
    using sp = asio::serial_port_base;
    // Sizes 5 to 7 are kept and anything else becomes 8, so 0 or 9 opens as 8 without an error.
    const unsigned bits = cfg.data_bits >= 5 && cfg.data_bits <= 7 ? cfg.data_bits : 8;
    const auto parity = cfg.parity == Parity::even  ? sp::parity::even
                        : cfg.parity == Parity::odd ? sp::parity::odd
                                                    : sp::parity::none;
    const auto flow = cfg.flow_control == FlowControl::software   ? sp::flow_control::software
                      : cfg.flow_control == FlowControl::hardware ? sp::flow_control::hardware
                                                                  : sp::flow_control::none;
    // The chain stops at the first option refused, leaving its error in err. Any stop bit count
    // but 2 means one. On failure the port closes as it goes out of scope.
    if (port.set_option(sp::baud_rate(cfg.baud), err) || port.set_option(sp::character_size(bits), err) ||
        port.set_option(sp::stop_bits(cfg.stop_bits == 2 ? sp::stop_bits::two : sp::stop_bits::one), err) ||
        port.set_option(sp::parity(parity), err) || port.set_option(sp::flow_control(flow), err)) {
        return failed();
    }
    // DTR first, then RTS; a port without modem lines (a pty) refuses both.
    const int fd = port.native_handle();
    // TIOCMBIS takes a pointer to a mask and raises just those lines, leaving the others as they
    // are.
    int dtr = TIOCM_DTR;
    int rts = TIOCM_RTS;
    (void)::ioctl(fd, TIOCMBIS, &dtr);
    (void)::ioctl(fd, TIOCMBIS, &rts);
    return port;
}

}  // namespace

// Keeps a reference to the transport, which must outlive the awaited call. The connect time-out
// and the lookup matter to TCP only.
asio::awaitable<PrinterResult<PrinterLink>> PrinterLink::open(const TransportConfig& transport,
                                                              std::chrono::milliseconds connect_timeout,
                                                              std::chrono::milliseconds io_timeout,
                                                              net::HostLookup lookup) {
    auto ex = co_await asio::this_coro::executor;
    if (const auto* tcp_cfg = std::get_if<TcpTransport>(&transport)) {
        std::string address = fmt::format("{}:{}", tcp_cfg->host, tcp_cfg->port);
        auto socket = co_await connect_tcp(*tcp_cfg, address, connect_timeout, std::move(lookup));
        if (!socket) co_return std::unexpected(socket.error());
        auto stream = std::make_unique<Stream>(Stream{std::move(*socket)});
        co_return PrinterLink(std::move(stream), std::move(address), io_timeout);
    }
    const auto& serial = std::get<SerialTransport>(transport);
    auto port = open_serial(ex, serial);
    if (!port) co_return std::unexpected(port.error());
    auto stream = std::make_unique<Stream>(Stream{std::move(*port)});
    co_return PrinterLink(std::move(stream), serial.path, io_timeout);
}

// Views the same bytes without copying, so the characters must stay valid until the write ends.
asio::awaitable<PrinterResult<void>> PrinterLink::write(std::string_view bytes) {
    co_return co_await write(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// One timer covers the whole write. After a time-out or error part of the bytes may already have
// gone out, so sending them again on this link could repeat them.
asio::awaitable<PrinterResult<void>> PrinterLink::write(std::span<const std::uint8_t> bytes) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, core::steady_after(io_timeout_));
    auto outcome =
        co_await (stream_->write_all(asio::buffer(bytes.data(), bytes.size())) || timer.async_wait(tuple_awaitable));
    if (outcome.index() == 1) {
        co_return printer_fail(PrinterErrorKind::timeout,
                               fmt::format("write to {} blocked for {}ms", label_, ms_of(io_timeout_)));
    }
    auto [err, written] = std::get<0>(outcome);
    // A short count without an error is turned into one, so success means that all bytes were
    // handed over.
    if (!err && written != bytes.size()) err = asio::error::eof;
    if (err) co_return printer_fail(PrinterErrorKind::transport, fmt::format("write to {}: {}", label_, err.message()));
    co_return PrinterResult<void>{};
}

asio::awaitable<PrinterResult<void>> PrinterLink::read_chunk(std::chrono::steady_clock::time_point deadline) {
    // Checked before reading, not after: with 65535 bytes held, one more read of up to 1024 is
    // allowed, so the buffer can reach 66559.
    if (buffer_.size() >= kMaxBuffered) {
        co_return printer_fail(PrinterErrorKind::transport,
                               fmt::format("{}: more than {} unexpected bytes buffered", label_, kMaxBuffered));
    }
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, deadline);
    std::array<std::uint8_t, kReadChunk> chunk{};
    // The read keeps its own bytes: when the timer's completion is taken
    // first, a read that had completed too loses the race, and what it read
    // would go with `chunk`.
    std::size_t kept = 0;
    auto read = [&]() -> asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> {
        auto got = co_await stream_->read_some(asio::buffer(chunk));
        if (const auto [err, n] = got; !err) {
            buffer_.insert(buffer_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
            kept = n;
        }
        co_return got;
    };
    auto outcome = co_await (read() || timer.async_wait(tuple_awaitable));
    // Comes before the look at the winner, so bytes that arrived count as success even if the
    // timer won.
    if (kept > 0) co_return PrinterResult<void>{};
    if (outcome.index() == 1) {
        co_return printer_fail(PrinterErrorKind::timeout,
                               fmt::format("no reply from {} within {}ms", label_, ms_of(io_timeout_)));
    }
    // Nothing kept: an error, or a read of no bytes.
    const auto err = std::get<0>(std::get<0>(outcome));
    if (!err || err == asio::error::eof) {
        co_return printer_fail(PrinterErrorKind::transport, fmt::format("{} closed the connection", label_));
    }
    co_return printer_fail(PrinterErrorKind::transport, fmt::format("read from {}: {}", label_, err.message()));
}

asio::awaitable<PrinterResult<Bytes>> PrinterLink::read_until(std::uint8_t terminator, std::size_t max_len) {
    // Fixed once before the loop; setting it per chunk would restart the wait with every piece.
    const auto deadline = core::steady_after(io_timeout_);
    for (;;) {
        auto at = std::find(buffer_.begin(), buffer_.end(), terminator);
        if (at != buffer_.end()) {
            // The reply is copied before the erase, which invalidates the iterator. From "ACK\rAB"
            // this returns "ACK" and leaves "AB".
            Bytes reply(buffer_.begin(), at);
            buffer_.erase(buffer_.begin(), at + 1);
            co_return reply;
        }
        // Strictly greater, since the terminator may still follow exactly max_len bytes: with a
        // limit of 4, "ABCD" reads on and "ABCDE" fails. The bytes stay buffered.
        if (buffer_.size() > max_len) {
            co_return printer_fail(
                PrinterErrorKind::transport,
                fmt::format("{}: reply longer than {} bytes without terminator 0x{:02X}", label_, max_len, terminator));
        }
        if (auto more = co_await read_chunk(deadline); !more) co_return std::unexpected(more.error());
    }
}

// Asking for 0 bytes returns an empty result without reading. On failure, what has arrived so far
// stays buffered for the next read. A count beyond what read_chunk agrees to buffer, such as
// 70000, cannot succeed.
asio::awaitable<PrinterResult<Bytes>> PrinterLink::read_exact(std::size_t n) {
    const auto deadline = core::steady_after(io_timeout_);
    while (buffer_.size() < n) {
        if (auto more = co_await read_chunk(deadline); !more) co_return std::unexpected(more.error());
    }
    Bytes out(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return out;
}

asio::awaitable<PrinterResult<std::uint8_t>> PrinterLink::read_byte() {
    if (buffer_.empty()) {
        if (auto more = co_await read_chunk(core::steady_after(io_timeout_)); !more)
            co_return std::unexpected(more.error());
    }
    // Not empty here: read_chunk reports success only after adding at least one byte.
    const std::uint8_t b = buffer_.front();
    buffer_.erase(buffer_.begin());
    co_return b;
}

// Reads from the stream directly, not through read_chunk, so discarded input does not enter the
// buffer or meet its limit.
asio::awaitable<DrainEnd> PrinterLink::drain() {
    buffer_.clear();
    auto ex = co_await asio::this_coro::executor;
    const auto give_up = core::steady_after(io_timeout_);
    std::size_t discarded = 0;
    std::array<std::uint8_t, kDrainChunk> chunk{};
    for (;;) {
        if (discarded >= kDrainMaxBytes || std::chrono::steady_clock::now() >= give_up) co_return DrainEnd::capped;
        // A new timer each round measures quiet from the last piece: bytes every 2 ms keep the
        // loop going until one of the caps above ends it.
        asio::steady_timer timer(ex, kDrainQuiet);
        auto outcome = co_await (stream_->read_some(asio::buffer(chunk)) || timer.async_wait(tuple_awaitable));
        // Bytes that a losing read took are dropped, which is fine here, so this needs no count of
        // kept bytes.
        if (outcome.index() == 1) co_return DrainEnd::quiet;
        auto [err, n] = std::get<0>(outcome);
        // End of stream is an error code too, so it is told apart before the general failure
        // below.
        if (err == asio::error::eof || (!err && n == 0)) co_return DrainEnd::peer_closed;
        if (err) co_return DrainEnd::read_failed;
        discarded += n;
    }
}

}  // namespace kelm::printer::link

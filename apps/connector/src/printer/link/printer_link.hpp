// One open byte connection to a printer or a code scanner, over TCP or a
// serial line: bounded writes and reads with a reply buffer. It knows no
// protocol and never reconnects; its owner drops it after a transport or
// timeout error and opens a fresh one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host_lookup/host_lookup.hpp"
#include "printer/link/printer_error.hpp"
#include "printer/transport_settings.hpp"

namespace kelm::printer::link {

using Bytes = std::vector<std::uint8_t>;

// How a drain ended. Drivers ignore it; the worker reads `peer_closed` and
// `read_failed` on an idle link as the sign that the link went stale.
enum class DrainEnd : std::uint8_t { quiet, capped, peer_closed, read_failed };

class PrinterLink {
public:
    // Reads are refused once this many unread bytes are buffered.
    static constexpr std::size_t kMaxBuffered = 65536;
    static constexpr std::size_t kReadChunk = 1024;
    static constexpr std::size_t kDrainChunk = 256;
    static constexpr std::chrono::milliseconds kDrainQuiet{5};
    // A peer that never pauses would hold a drain forever: it stops after
    // this many discarded bytes or one io timeout, whichever comes first.
    static constexpr std::size_t kDrainMaxBytes = 65536;

    // The connect time-out bounds the name lookup and the connect together;
    // `lookup` is the system resolver but in tests.
    static boost::asio::awaitable<PrinterResult<PrinterLink>> open(
        const TransportConfig& transport, std::chrono::milliseconds connect_timeout,
        std::chrono::milliseconds io_timeout, net::HostLookup lookup = net::system_host_lookup);

    PrinterLink(PrinterLink&&) noexcept;
    PrinterLink& operator=(PrinterLink&&) noexcept;
    ~PrinterLink();

    boost::asio::awaitable<PrinterResult<void>> write(std::span<const std::uint8_t> bytes);
    boost::asio::awaitable<PrinterResult<void>> write(std::string_view bytes);
    // The reads below each wait `io_timeout` for the whole reply, not for
    // each of its pieces: a peer that trickles a byte now and then would
    // otherwise hold its worker for hours.
    // The bytes before the terminator; the terminator is consumed.
    boost::asio::awaitable<PrinterResult<Bytes>> read_until(std::uint8_t terminator, std::size_t max_len);
    boost::asio::awaitable<PrinterResult<Bytes>> read_exact(std::size_t n);
    boost::asio::awaitable<PrinterResult<std::uint8_t>> read_byte();
    // Discards buffered and pending input; never fails.
    boost::asio::awaitable<DrainEnd> drain();
    // One read into the buffer, bounded by `deadline`; the reads above are
    // built on it.
    boost::asio::awaitable<PrinterResult<void>> read_chunk(std::chrono::steady_clock::time_point deadline);

    const std::string& label() const { return label_; }
    std::chrono::milliseconds io_timeout() const { return io_timeout_; }
    std::size_t buffered() const { return buffer_.size(); }

private:
    struct Stream;
    PrinterLink(std::unique_ptr<Stream> stream, std::string label, std::chrono::milliseconds io_timeout);

    std::unique_ptr<Stream> stream_;
    std::string label_;
    std::chrono::milliseconds io_timeout_;
    Bytes buffer_;
};

}  // namespace kelm::printer::link

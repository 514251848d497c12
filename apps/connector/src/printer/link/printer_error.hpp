// The error value of the whole printer subsystem: a kind that tells the
// caller whether a job may be tried again, and a message naming the peer.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace kelm::printer::link {

// In this order; the API maps each to its status word and HTTP status.
enum class PrinterErrorKind : std::uint8_t { transport, timeout, rejected, invalid, unavailable };

struct PrinterError {
    PrinterErrorKind kind = PrinterErrorKind::transport;
    std::string message;

    // "{word}: {message}".
    std::string text() const;
    bool operator==(const PrinterError&) const = default;
};

template <class T>
using PrinterResult = std::expected<T, PrinterError>;

// "transport", "timeout", "rejected", "invalid", "unavailable".
std::string_view status_word(PrinterErrorKind kind);
// 502, 504, 502, 422, 404.
int http_status(PrinterErrorKind kind);

inline std::unexpected<PrinterError> printer_fail(PrinterErrorKind kind, std::string message) {
    return std::unexpected<PrinterError>(PrinterError{kind, std::move(message)});
}

}  // namespace kelm::printer::link

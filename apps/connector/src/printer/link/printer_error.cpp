/*
 * Gives each error kind the word and the HTTP status it is reported with, and puts that word
 * before the message for the printable text.
 */
#include "printer/link/printer_error.hpp"

namespace kelm::printer::link {

std::string_view status_word(PrinterErrorKind kind) {
    switch (kind) {
        case PrinterErrorKind::transport: return "transport";
        case PrinterErrorKind::timeout: return "timeout";
        case PrinterErrorKind::rejected: return "rejected";
        case PrinterErrorKind::invalid: return "invalid";
        case PrinterErrorKind::unavailable: return "unavailable";
    }
    // Both switches name all the kinds, so this return and the 502 below serve only a value cast
    // from outside the enum.
    return "transport";
}

int http_status(PrinterErrorKind kind) {
    switch (kind) {
        case PrinterErrorKind::transport:
        case PrinterErrorKind::rejected: return 502;
        case PrinterErrorKind::timeout: return 504;
        case PrinterErrorKind::invalid: return 422;
        case PrinterErrorKind::unavailable: return 404;
    }
    return 502;
}

std::string PrinterError::text() const {
    std::string out(status_word(kind));
    out += ": ";
    out += message;
    return out;
}

}  // namespace kelm::printer::link

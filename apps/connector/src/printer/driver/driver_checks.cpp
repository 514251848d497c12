/*
 * Scans text for bytes that may not go to a printer; the first offending byte ends the scan and is
 * named in the error. Field names use the same scan with | and = excluded.
 */
#include "printer/driver/driver_checks.hpp"

#include <fmt/format.h>

namespace kelm::printer::driver {

link::PrinterResult<void> check_printable(std::string_view label, std::string_view value, std::string_view excluded) {
    for (const char c : value) {
        // Where char is signed, 0xC3 would be negative; the cast makes it compare and print as C3.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte <= 0x7E && excluded.find(c) == std::string_view::npos) continue;
        std::string exclusion;
        for (const char e : excluded) {
            exclusion += exclusion.empty() ? ", excluding " : " ";
            exclusion += fmt::format("'{}'", e);
        }
        return link::printer_fail(
            link::PrinterErrorKind::invalid,
            fmt::format("{}: character 0x{:02X} is not allowed (printable ASCII only{})", label, byte, exclusion));
    }
    return {};
}

link::PrinterResult<void> zipher_check_field_name(std::string_view name) {
    // The scan passes an empty value, so emptiness is tested first.
    if (name.empty()) return link::printer_fail(link::PrinterErrorKind::invalid, "empty field name");
    return check_printable(fmt::format("field name '{}'", name), name, "|=");
}

}  // namespace kelm::printer::driver

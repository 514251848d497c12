/*
 * Decides whether one printer's settings can be used, stopping at the first rule they break and
 * returning that rule's message. The printer's own fields are tested first, then the link, then
 * the options of whichever family the protocol variant holds. Family messages leave the printer
 * out, so validate_printer_config puts its id in front of them. The settings are only read: values
 * trimmed or lowered for a comparison are local copies.
 */
#include "printer/printer_checks.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/char_cut.hpp"
#include "core/text.hpp"

namespace kelm::printer {

namespace {

// Bytes of a multi-byte UTF-8 character fail each range whether char is signed or not, so accented
// letters are refused.
bool is_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

// True for an empty text as well, so callers test for emptiness themselves.
bool only_name_bytes(std::string_view text) {
    return std::all_of(text.begin(), text.end(), is_name_byte);
}

Result<void> check_markem(const proto::MarkemImajeOptions& o) {
    if (o.head < 1 || o.head > 2) return fail(fmt::format("markem head must be 1..=2, got {}", o.head));
    if (o.jet < 1 || o.jet > 4) return fail(fmt::format("markem jet must be 1..=4, got {}", o.jet));
    return {};
}

Result<void> check_hitachi(const proto::HitachiOptions& o) {
    if (o.count_block < 1 || o.count_block > 8) {
        return fail(fmt::format("hitachi count_block must be 1..=8, got {}", o.count_block));
    }
    // The explicit empty test is needed because all_of accepts an empty range. Leading zeros pass,
    // since only length and digits count.
    const auto& start = o.counter_start;
    if (start.empty() || start.size() > 20 ||
        !std::all_of(start.begin(), start.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return fail(fmt::format("{} '{}' must be 1..={} digits", "counter_start", start, 20));
    }
    return {};
}

Result<void> check_domino(const proto::DominoOptions& o) {
    // The size test must come first, as it keeps the index off an empty string. The range leaves
    // out space (0x20) and DEL (0x7F).
    if (o.delimiter.size() != 1 || o.delimiter[0] < 0x21 || o.delimiter[0] > 0x7E) {
        return fail(fmt::format("domino delimiter must be one printable ASCII character, got '{}'", o.delimiter));
    }
    return {};
}

Result<void> check_zebra(const proto::ZebraOptions& o) {
    // Case and outer blanks are forgiven, so " e: " passes as "e:", but the colon is required. The
    // settings and the message keep the drive as written.
    const std::string drive = core::ascii_lower(core::trim_unicode(o.drive));
    if (drive != "r:" && drive != "e:" && drive != "b:" && drive != "a:") {
        return fail(fmt::format("zebra drive '{}' must be R:, E:, B: or A:", o.drive));
    }
    // Zero times matter only with confirm on; with it off they pass.
    if (o.confirm && (o.confirm_timeout_ms == 0 || o.confirm_poll_ms == 0)) {
        return fail("zebra confirm_timeout_ms and confirm_poll_ms must be non-zero");
    }
    return {};
}

// The family's own option rules; the template and reply-pattern checks run
// after them, when the driver is built from the settings.
Result<void> check_protocol(const proto::ProtocolSettings& settings) {
    if (const auto* markem = std::get_if<proto::MarkemImajeOptions>(&settings)) return check_markem(*markem);
    if (const auto* hitachi = std::get_if<proto::HitachiOptions>(&settings)) return check_hitachi(*hitachi);
    if (const auto* domino = std::get_if<proto::DominoOptions>(&settings)) return check_domino(*domino);
    if (const auto* zebra = std::get_if<proto::ZebraOptions>(&settings)) return check_zebra(*zebra);
    // A family without a branch above has no rules here and passes.
    return {};
}

Result<void> check_transport(const printer::PrinterConfig& printer) {
    if (const auto* tcp = std::get_if<printer::TcpTransport>(&printer.transport)) {
        if (core::is_blank(tcp->host) || tcp->port == 0) {
            return fail(fmt::format("printer '{}': tcp transport needs host and port", printer.id));
        }
        return {};
    }
    // With TCP ruled out the variant must hold the serial link; std::get would throw on a third
    // alternative.
    const auto& serial = std::get<printer::SerialTransport>(printer.transport);
    if (core::is_blank(serial.path) || serial.baud == 0) {
        return fail(fmt::format("printer '{}': serial transport needs path and baud", printer.id));
    }
    if (serial.data_bits < 5 || serial.data_bits > 8) {
        return fail(fmt::format("printer '{}': data_bits must be 5..=8", printer.id));
    }
    if (serial.stop_bits != 1 && serial.stop_bits != 2) {
        return fail(fmt::format("printer '{}': stop_bits must be 1 or 2", printer.id));
    }
    return {};
}

}  // namespace

Result<void> validate_printer_protocol(const proto::ProtocolSettings& settings) {
    return check_protocol(settings);
}

Result<void> validate_printer_config(const printer::PrinterConfig& printer) {
    const auto& id = printer.id;
    // The limit counts characters as written, not their UTF-8 bytes.
    if (core::is_blank(id) || core::truncate_chars(id, 64).size() < id.size()) {
        // Cutting 65 letters to 64 characters leaves 64 bytes, fewer than 65, so the id is
        // refused; 64 letters come back whole.
        return fail("printer id must be 1\u201364 characters");
    }
    if (!only_name_bytes(id)) {
        return fail(fmt::format("printer id '{}' may only contain letters, digits, '-', '_' and '.'", id));
    }
    // An absent line is fine, an empty one is not. Counting bytes is enough here because accepted
    // names are pure ASCII.
    if (printer.line && (printer.line->empty() || printer.line->size() > 64 || !only_name_bytes(*printer.line))) {
        return fail(
            fmt::format("printer '{}': line '{}' must be 1\u201364 characters of letters, digits, '-', '_' or '.'", id,
                        *printer.line));
    }
    if (printer.timeout_ms == 0 || printer.connect_timeout_ms == 0) {
        return fail(fmt::format("printer '{}': timeouts must be non-zero", id));
    }
    if (printer.verify) {
        if (printer.verify->window_ms < 1 || printer.verify->window_ms > 3'600'000) {
            return fail(fmt::format("printer '{}': verify.window_ms must be 1..=3600000", id));
        }
        if (printer.verify->scanner && printer.verify->method != printer::VerifyMethod::scan) {
            return fail(fmt::format("printer '{}': verify.scanner needs verify.method: scan", id));
        }
    }
    // Transport messages already name the printer, so they are returned unchanged.
    if (auto transport = check_transport(printer); !transport) return transport;
    if (auto protocol = validate_printer_protocol(printer.protocol); !protocol) {
        return fail(fmt::format("printer '{}': {}", id, protocol.error().message));
    }
    return {};
}

}  // namespace kelm::printer

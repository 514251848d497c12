/*
 * Pins which printer settings validate_printer_config accepts and the exact message for those it
 * refuses. Both tests are tables of small edits: each edit changes a fresh, valid TCP printer with
 * Zebra options, and the result is then validated. Because validation stops at the first failure,
 * a refused case must keep every earlier check satisfied to reach the message it is after. The
 * refused cases follow the order of the checks, from id to family options.
 */
#include "printer/printer_checks.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace kelm::printer {
namespace {

using P = printer::PrinterConfig;

// The baseline has to pass every check by itself, otherwise an edit's result would say nothing
// about the edit.
P tcp_printer() {
    P p;
    p.id = "line1.zebra-01";
    p.transport = printer::TcpTransport{"10.0.0.20", 9100};
    p.protocol = proto::ZebraOptions{};
    return p;
}

// Framing and speed stay at their defaults, which the accepting test shows to be valid, so a case
// can spoil one of them alone.
printer::SerialTransport serial() {
    printer::SerialTransport s;
    s.path = "/dev/ttyUSB0";
    return s;
}

TEST(ValidatePrinterConfig, AcceptsSoundPrinters) {
    // Mostly values on the edge of a rule, such as a 64-character id and a 20-digit counter. The
    // first edit changes nothing and so tests the baseline itself.
    const std::function<void(P&)> edits[] = {
        [](P&) {},
        [](P& p) { p.id = std::string(64, 'a'); },
        [](P& p) { p.line = "L-1_a.b"; },
        [](P& p) {
            // The longest window allowed, together with the one method that may name a scanner.
            p.verify = printer::VerifyOptions{printer::VerifyMethod::scan, 3'600'000, "scanner-1"};
        },
        [](P& p) {
            // The shortest window allowed; without a scanner the printer method passes.
            p.verify = printer::VerifyOptions{printer::VerifyMethod::printer, 1, std::nullopt};
        },
        [](P& p) { p.transport = serial(); },
        [](P& p) {
            proto::ZebraOptions z;
            // Passes because the check trims and lowers a copy before comparing.
            z.drive = " e: ";
            p.protocol = z;
        },
        [](P& p) {
            proto::HitachiOptions h;
            h.counter_start = std::string(20, '9');
            p.protocol = h;
        },
        [](P& p) {
            // Head 2 and jet 4 are the upper limits.
            p.protocol = proto::MarkemImajeOptions{2, 4, true};
        },
    };
    for (std::size_t i = 0; i < std::size(edits); ++i) {
        auto p = tcp_printer();
        edits[i](p);
        auto valid = validate_printer_config(p);
        // The index tells which edit failed, since lambdas have no name to print.
        EXPECT_TRUE(valid.has_value()) << i << ": " << valid.error().message;
    }
}

TEST(ValidatePrinterConfig, RefusesWithEachMessageInOrder) {
    struct Case {
        std::function<void(P&)> edit;
        std::string message;
    };
    // Must equal the id set by tcp_printer, as the expected messages are built from it.
    const std::string id = "line1.zebra-01";
    // 40 characters in 80 bytes: within the length, refused for its letters.
    std::string accented;
    // Each pass adds one two-byte character.
    for (int i = 0; i < 40; ++i) accented += "\xC3\xA9";
    const Case cases[] = {
        {[](P& p) { p.id = " "; }, "printer id must be 1\u201364 characters"},
        {[](P& p) { p.id = std::string(65, 'a'); }, "printer id must be 1\u201364 characters"},
        {[&](P& p) { p.id = accented; },
         "printer id '" + accented + "' may only contain letters, digits, '-', '_' and '.'"},
        {[](P& p) { p.id = "a b"; }, "printer id 'a b' may only contain letters, digits, '-', '_' and '.'"},
        {[](P& p) {
             // The literal is split because a hex escape takes every hex digit after it, and the
             // "c" of "cker" would be read as part of it.
             p.id =
                 "dr\xC3\xBC"
                 "cker";
         },
         "printer id 'dr\xC3\xBC"
         "cker' may only contain letters, digits, '-', '_' and '.'"},
        {[](P& p) { p.line = ""; },
         "printer '" + id + "': line '' must be 1\u201364 characters of letters, digits, '-', '_' or '.'"},
        {[](P& p) { p.line = "line 1"; },
         "printer '" + id + "': line 'line 1' must be 1\u201364 characters of letters, digits, '-', '_' or '.'"},
        {[](P& p) { p.timeout_ms = 0; }, "printer '" + id + "': timeouts must be non-zero"},
        {[](P& p) { p.connect_timeout_ms = 0; }, "printer '" + id + "': timeouts must be non-zero"},
        {[](P& p) {
             p.verify = printer::VerifyOptions{printer::VerifyMethod::scan, 0, std::nullopt};
         },
         "printer '" + id + "': verify.window_ms must be 1..=3600000"},
        {[](P& p) {
             // One millisecond over the limit; the case before is one below the minimum.
             p.verify = printer::VerifyOptions{printer::VerifyMethod::scan, 3'600'001, std::nullopt};
         },
         "printer '" + id + "': verify.window_ms must be 1..=3600000"},
        {[](P& p) {
             // The window is in range so that the scanner rule is the one reached.
             p.verify = printer::VerifyOptions{printer::VerifyMethod::printer, 100, "scanner-1"};
         },
         "printer '" + id + "': verify.scanner needs verify.method: scan"},
        {[](P& p) {
             p.transport = printer::TcpTransport{" ", 9100};
         },
         "printer '" + id + "': tcp transport needs host and port"},
        {[](P& p) {
             p.transport = printer::TcpTransport{"host", 0};
         },
         "printer '" + id + "': tcp transport needs host and port"},
        {[](P& p) {
             // Two settings are wrong on purpose: the message must be about the baud rate, which
             // is checked before data_bits.
             auto s = serial();
             s.baud = 0;
             s.data_bits = 9;
             p.transport = s;
         },
         "printer '" + id + "': serial transport needs path and baud"},
        {[](P& p) {
             auto s = serial();
             s.data_bits = 9;
             p.transport = s;
         },
         "printer '" + id + "': data_bits must be 5..=8"},
        {[](P& p) {
             auto s = serial();
             s.stop_bits = 0;
             p.transport = s;
         },
         "printer '" + id + "': stop_bits must be 1 or 2"},
        {[](P& p) {
             p.protocol = proto::MarkemImajeOptions{3, 1, true};
         },
         "printer '" + id + "': markem head must be 1..=2, got 3"},
        {[](P& p) {
             p.protocol = proto::MarkemImajeOptions{1, 5, true};
         },
         "printer '" + id + "': markem jet must be 1..=4, got 5"},
        {[](P& p) {
             proto::HitachiOptions h;
             h.count_block = 9;
             p.protocol = h;
         },
         "printer '" + id + "': hitachi count_block must be 1..=8, got 9"},
        {[](P& p) {
             proto::HitachiOptions h;
             // One digit over the limit, and all digits, so only the length can be the reason.
             h.counter_start = std::string(21, '1');
             p.protocol = h;
         },
         "printer '" + id + "': counter_start '" + std::string(21, '1') + "' must be 1..=20 digits"},
        {[](P& p) {
             proto::HitachiOptions h;
             h.counter_start = "12a";
             p.protocol = h;
         },
         "printer '" + id + "': counter_start '12a' must be 1..=20 digits"},
        {[](P& p) {
             proto::DominoOptions d;
             // A space is 0x20, just below the first accepted byte, 0x21.
             d.delimiter = " ";
             p.protocol = d;
         },
         "printer '" + id + "': domino delimiter must be one printable ASCII character, got ' '"},
        {[](P& p) {
             proto::ZebraOptions z;
             z.drive = "E";
             p.protocol = z;
         },
         "printer '" + id + "': zebra drive 'E' must be R:, E:, B: or A:"},
        {[](P& p) {
             proto::ZebraOptions z;
             // Without this the zero poll time would be accepted.
             z.confirm = true;
             z.confirm_poll_ms = 0;
             p.protocol = z;
         },
         "printer '" + id + "': zebra confirm_timeout_ms and confirm_poll_ms must be non-zero"},
    };
    for (const auto& c : cases) {
        auto p = tcp_printer();
        c.edit(p);
        auto valid = validate_printer_config(p);
        // Ends the test when a printer is wrongly accepted, so the next line reads an error only
        // from a failed result.
        ASSERT_FALSE(valid.has_value()) << c.message;
        EXPECT_EQ(valid.error().message, c.message);
    }
}

}  // namespace
}  // namespace kelm::printer

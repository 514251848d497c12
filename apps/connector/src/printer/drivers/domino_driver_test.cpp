/*
 * Runs DominoDriver against a scripted Codenet peer and checks the bytes it sends, the jobs it
 * refuses, how it judges command replies and the JSON it builds from reports. Each test adjusts a
 * CodenetPrinter, hands it to a PeerEmulator and drives the real link code in a coroutine under
 * run_co. The refusal test needs no peer, because planning happens before any I/O.
 */
#include "printer/drivers/domino_driver.hpp"

#include <gtest/gtest.h>

#include "printer/drivers/drivers_test_support.hpp"

namespace kelm::printer::drivers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace testing;

// Reads ESC ... EOT commands; answers queries from `reports` by their
// identifier and commands with `command_reply`.
struct CodenetPrinter {
    // Starts with an unrelated report and only then sends the ACK, so a test that keeps this
    // default also proves that the driver skips reports. The literal is split after \x1B because
    // the digits that follow would otherwise join the hex escape.
    std::string command_reply =
        "\x1B"
        "1000\x04\x06";
    // Keyed by the text between ESC and EOT, question mark included. Removing an entry makes the
    // peer stay silent on that query.
    std::map<std::string, std::string> reports = {{"A?",
                                                   "\x1B"
                                                   "A12345678901\x04"},
                                                  {"1C?",
                                                   "\x1B"
                                                   "1C10812345\x04"},
                                                  {"OP?",
                                                   "\x1B"
                                                   "OP1,2\x04"}};
    void operator()(PeerConn& c) {
        for (;;) {
            auto frame = c.read_through(0x04);
            if (!frame) return;
            // read_through returns the frame with its first byte and the EOT, and both are cut off
            // here to get the lookup key.
            const std::string text(frame->begin() + 1, frame->end() - 1);
            if (auto it = reports.find(text); it != reports.end()) {
                // A query without an entry falls through both branches and gets no answer at all,
                // which is how a missing feature is simulated.
                c.write(it->second);
            } else if (!text.ends_with("?")) {
                c.write(command_reply);
            }
        }
    }
};

TEST(DominoDriver, SlotAndExternalDataByteForByte) {
    CodenetPrinter printer;
    // std::ref makes the emulator use this very object instead of a copy. The printer is declared
    // first, so it is destroyed after the emulator that refers to it.
    PeerEmulator peer(std::ref(printer));
    const DominoDriver driver(',', false);
    run_co([&]() -> asio::awaitable<void> {
        auto link = co_await must_open(peer.transport());
        // Covers two conversions at once: the spaces around 7 are accepted and the slot is padded
        // to 007, while the missing field 2 leaves an empty position between A and C.
        const JobPlan job{{{"1", "A"}, {"3", "C"}}, " 7 ", {}};
        driver::PrintProgress progress;
        auto notes = co_await driver.print(link, job, progress);
        // The ASSERT macros of GoogleTest leave with a plain return, which a coroutine may not
        // contain, so coroutine bodies use this macro instead.
        KELM_CO_ASSERT(notes);
        EXPECT_EQ(*notes,
                  (driver::StepNotes{"select label slot 007: ACK", "send external data (2 field(s), 4 byte(s)): ACK"}));
    }());
    // Compares the whole session, so an extra byte, a missing one or a changed command order fails
    // the test.
    EXPECT_EQ(peer.sessions().at(0), bytes_of("\x1BP1007\x04\x1BOE0004A,,C\x04"));
}

// Each case breaks one rule of the planner, and both the error kind and the exact text are
// compared. The last case has a valid slot and a valid field, which shows that a counter request
// alone is enough to refuse a job.
TEST(DominoDriver, PlanningRefusals) {
    const DominoDriver driver(',', false);
    struct Case {
        JobPlan job;
        std::string error;
    };
    const Case cases[] = {
        {{{}, "0", {}}, "domino message must be a label slot number 1-255, got '0'"},
        {{{}, "256", {}}, "domino message must be a label slot number 1-255, got '256'"},
        {{{}, "A1", {}}, "domino message must be a label slot number 1-255, got 'A1'"},
        {{{{"17", "x"}}, std::nullopt, {}}, "domino field address must be an index 1-16, got '17'"},
        {{{{"2", "a,b"}}, std::nullopt, {}},
         "field 2: character 0x2C is not allowed (printable ASCII only, excluding ',')"},
        {{{{"01", "a"}, {"1", "b"}}, std::nullopt, {}}, "two fields use index 1"},
        {{{{"1", ""}}, std::nullopt, {}}, "external data block is 0 bytes (allowed 1-1024)"},
        {{{}, std::nullopt, driver::CounterReset{}},
         "domino counter reset is not supported: Codenet documents no counter command; use a field the label reads, or "
         "reset it on the printer"},
        {{{{"1", "a"}}, "3", driver::CounterSet{"5"}},
         "domino counter set is not supported: Codenet documents no counter command; use a field the label reads, or "
         "reset it on the printer"},
    };
    for (const auto& c : cases) {
        auto checked = driver.check_job(c.job);
        ASSERT_FALSE(checked) << c.error;
        EXPECT_EQ(checked.error(), (PrinterError{PrinterErrorKind::invalid, c.error}));
    }
    // The counterpart to the refusals: a space inside a value is printable and must be accepted.
    EXPECT_TRUE(driver.check_job({{{"1", "a b"}}, std::nullopt, {}}));
}

// Sends one slot selection per case and varies only the reply and the ACK format. The same digits
// 017 mean different things: after an ACK they break the fixed-length form and give a transport
// error, after a NAK they are a reason code and give a rejection.
TEST(DominoDriver, AnswersToCommands) {
    struct Case {
        bool fixed;
        std::string reply;
        std::optional<PrinterError> error;
    };
    const Case cases[] = {
        {true,
         "\x06"
         "000",
         std::nullopt},
        {true,
         "\x06"
         "017",
         PrinterError{PrinterErrorKind::transport,
                      "select label slot 017: fixed-length ACK should be 06 30 30 30, got 06 30 31 37"}},
        {false,
         "\x15"
         "017",
         PrinterError{PrinterErrorKind::rejected,
                      "select label slot 017: NAK 017 (specified print label number is invalid)"}},
        {false,
         "\x15"
         "099",
         PrinterError{PrinterErrorKind::rejected,
                      "select label slot 017: NAK 099 (see the Codenet NAK table (part 8))"}},
        {false, "x",
         PrinterError{PrinterErrorKind::transport, "select label slot 017: unexpected byte 0x78 instead of ACK/NAK"}},
    };
    for (const auto& c : cases) {
        CodenetPrinter printer;
        // Replaced before the emulator is created, so the peer never serves the default reply.
        printer.command_reply = c.reply;
        PeerEmulator peer(std::ref(printer));
        const DominoDriver driver(',', c.fixed);
        run_co([&]() -> asio::awaitable<void> {
            auto link = co_await must_open(peer.transport());
            const JobPlan job{{}, "17", {}};
            driver::PrintProgress progress;
            auto notes = co_await driver.print(link, job, progress);
            if (c.error) {
                KELM_CO_ASSERT(!notes);
                EXPECT_EQ(notes.error(), *c.error);
            } else {
                EXPECT_TRUE(notes);
            }
        }());
    }
}

TEST(DominoDriver, IdentityStatusAndFifo) {
    CodenetPrinter printer;
    PeerEmulator peer(std::ref(printer));
    CodenetPrinter quiet_fifo;
    quiet_fifo.reports.erase("OP?");
    PeerEmulator no_fifo(std::ref(quiet_fifo));
    CodenetPrinter bad;
    // Carries the right identifier but only three digits after it, so the frame passes the
    // matching in the query and fails in the parser, where eight are required.
    bad.reports["1C?"] =
        "\x1B"
        "1C108\x04";
    PeerEmulator bad_status(std::ref(bad));
    const DominoDriver driver(',', false);
    run_co([&]() -> asio::awaitable<void> {
        auto link = co_await must_open(peer.transport());
        EXPECT_TRUE(co_await driver.on_connect(link));
        auto status = co_await driver.status(link);
        KELM_CO_ASSERT(status);
        EXPECT_EQ(*status, (nlohmann::json{{"protocol", "domino"},
                                           {"printer_type", "12"},
                                           {"firmware_part", "34567"},
                                           {"firmware_issue", "89"},
                                           {"status", "108"},
                                           {"status_class", "warning"},
                                           {"status_text", "24 hours to sump expires"},
                                           {"ready", false},
                                           {"ink_jet", 1},
                                           {"status_time", "23:45"},
                                           {"fifo_config", "OP1,2"}}));

        // This peer never answers the OP query. The status call has to get over that failed read
        // and still succeed, just without the fifo_config key.
        auto link2 = co_await must_open(no_fifo.transport(), 200ms);
        auto without = co_await driver.status(link2);
        KELM_CO_ASSERT(without);
        EXPECT_FALSE(without->contains("fifo_config"));

        auto link3 = co_await must_open(bad_status.transport());
        auto failed = co_await driver.status(link3);
        KELM_CO_ASSERT(!failed);
        EXPECT_EQ(failed.error(), (PrinterError{PrinterErrorKind::transport,
                                                "status: status reply is not sss+jet+HHMM digits: '108'"}));
    }());
}

}  // namespace
}  // namespace kelm::printer::drivers

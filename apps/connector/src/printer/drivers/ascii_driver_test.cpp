/*
 * Runs the line-based driver against an emulated printer and compares the result of a print or
 * status call, the step notes and the bytes the printer received. The emulated printer gives one
 * fixed reply to each line it reads. Exchanges run inside run_co, and the received bytes are
 * looked at after it returns.
 */
#include "printer/drivers/ascii_driver.hpp"

#include <gtest/gtest.h>

#include "printer/drivers/drivers_test_support.hpp"

namespace kelm::printer::drivers {
namespace {

namespace asio = boost::asio;
using namespace testing;

// Reads one command line per `line_end` and answers with `reply`.
struct LinePrinter {
    // The byte that ends a command for this printer; it must occur in what the driver sends, or no
    // reply is written.
    std::uint8_t line_end = '\n';
    std::string reply = "OK 12\r\n";
    void operator()(PeerConn& c) {
        while (c.read_through(line_end)) c.write(reply);
    }
};

// The driver does not compile the patterns in its options, so they are passed both as text and
// compiled.
AsciiDriver make(std::optional<std::string> ack, std::optional<std::string> nak, std::string terminator = "\r\n") {
    proto::AsciiOptions o;
    o.select = "SEL {message}";
    o.status = "ST";
    o.terminator = std::move(terminator);
    o.ack = ack;
    o.nak = nak;
    return AsciiDriver(o, compile_reply_pattern("ack", ack).value(), compile_reply_pattern("nak", nak).value());
}

TEST(AsciiDriver, RepliesJudgedByThePatterns) {
    struct Case {
        std::string reply;
        std::optional<PrinterError> error;
    };
    // "OK ERR" matches both patterns and passes because ack is tried first. The last reply is
    // seventeen line feeds, then seventeen spaces: each line feed ends one blank line, and the
    // seventeenth uses up the limit before the spaces matter.
    const Case cases[] = {
        {"OK 12\r\n", std::nullopt},
        {"\r\n\r\nOK\r\n", std::nullopt},
        {"OK ERR\r\n", std::nullopt},
        {"ERR 3\r\n", PrinterError{PrinterErrorKind::rejected, "select message P1: ERR 3"}},
        {"BUSY\r\n", PrinterError{PrinterErrorKind::rejected, "select message P1: unexpected reply 'BUSY'"}},
        {std::string(17 * 2, ' ').replace(0, 34, std::string(17, '\n') + std::string(17, ' ')),
         PrinterError{PrinterErrorKind::transport, "no reply line after 16 blank lines"}},
    };
    const auto driver = make("^OK", "ERR");
    EXPECT_EQ(driver.confirm_level(), driver::ConfirmLevel::acked);
    for (const auto& c : cases) {
        LinePrinter printer;
        printer.reply = c.reply;
        // std::ref hands over a reference, so the printer is declared first and outlives the
        // emulator.
        PeerEmulator peer(std::ref(printer));
        run_co([&]() -> asio::awaitable<void> {
            auto link = co_await must_open(peer.transport());
            const JobPlan job{{}, "P1", {}};
            driver::PrintProgress progress;
            auto notes = co_await driver.print(link, job, progress);
            if (c.error) {
                // gtest's ASSERT macros hold a plain return, which a coroutine may not contain.
                KELM_CO_ASSERT(!notes);
                EXPECT_EQ(notes.error(), *c.error);
            } else {
                KELM_CO_ASSERT(notes);
                EXPECT_EQ(*notes, driver::StepNotes{"select message P1: ACK"});
            }
        }());
        // Exactly one command goes out whatever the reply, so neither blank lines nor a refusal
        // cause a resend.
        EXPECT_EQ(peer.sessions().at(0), bytes_of("SEL P1\r\n"));
    }
}

TEST(AsciiDriver, TerminatorsAndNoReply) {
    struct Case {
        std::string terminator;
        std::optional<std::string> ack;
        std::uint8_t line_end;
        std::string reply;
        std::string sent;
        std::string note;
    };
    // With no terminator the driver sends a bare "SEL P1" and expects a reply ending in LF. The
    // printer has no line end to wait for, so it answers at the P, perhaps before the 1 arrives.
    // In the last case the printer's reply is not awaited.
    const Case cases[] = {
        {";", "^OK", ';', "OK;", "SEL P1;", "select message P1: ACK"},
        {"", "^OK", 'P', "OK\n", "SEL P", "select message P1: ACK"},
        {"\r\n", std::nullopt, '\n', "ignored\r\n", "SEL P1\r\n", "select message P1: sent data (no reply expected)"},
    };
    for (const auto& c : cases) {
        LinePrinter printer;
        printer.line_end = c.line_end;
        printer.reply = c.reply;
        PeerEmulator peer(std::ref(printer));
        const auto driver = make(c.ack, std::nullopt, c.terminator);
        run_co([&]() -> asio::awaitable<void> {
            auto link = co_await must_open(peer.transport());
            const JobPlan job{{}, "P1", {}};
            driver::PrintProgress progress;
            auto notes = co_await driver.print(link, job, progress);
            KELM_CO_ASSERT(notes);
            EXPECT_EQ(*notes, driver::StepNotes{c.note});
        }());
        const auto sent = peer.sessions().at(0);
        // Only the start is compared, since the session may or may not hold the 1 after "SEL P".
        EXPECT_EQ(std::string(sent.begin(), sent.end()).substr(0, c.sent.size()), c.sent);
    }
}

// A value holding the terminator would end its command early and send the
// rest as a command of its own.
TEST(AsciiDriver, ValuesMayNotCarryTheTerminator) {
    struct Case {
        std::string terminator;
        JobPlan job;
        std::optional<std::string> error;
    };
    // Each printable byte of the terminator is refused on its own: with "|#" the value "A#B" fails
    // though it lacks the full pair. CR LF adds no exclusions, control bytes being refused
    // already, so ; and | pass there.
    const Case cases[] = {
        {";",
         {{{"LOT", "X;PURGE"}}, std::nullopt, {}},
         "field 'LOT': character 0x3B is not allowed (printable ASCII only, excluding ';')"},
        {";", {{}, "P1;RUN", {}}, "message: character 0x3B is not allowed (printable ASCII only, excluding ';')"},
        {"|#",
         {{{"LOT", "A#B"}}, std::nullopt, {}},
         "field 'LOT': character 0x23 is not allowed (printable ASCII only, excluding '|' '#')"},
        {"\r\n", {{{"LOT", "A;B"}}, "P1|2", {}}, std::nullopt},
        {"", {{{"LOT", "A;B"}}, std::nullopt, {}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.terminator);
        proto::AsciiOptions o;
        o.select = "SEL {message}";
        o.data = "SET {LOT}";
        o.terminator = c.terminator;
        const AsciiDriver driver(o, nullptr, nullptr);
        const auto checked = driver.check_job(c.job);
        if (!c.error) {
            EXPECT_TRUE(checked) << checked.error().message;
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), (PrinterError{PrinterErrorKind::invalid, *c.error}));

        // Printing refuses it before a byte goes out.
        LinePrinter printer;
        PeerEmulator peer(std::ref(printer));
        run_co([&]() -> asio::awaitable<void> {
            auto link = co_await must_open(peer.transport());
            driver::PrintProgress progress;
            auto notes = co_await driver.print(link, c.job, progress);
            KELM_CO_ASSERT(!notes);
            EXPECT_EQ(notes.error().kind, PrinterErrorKind::invalid);
            EXPECT_FALSE(progress.job_bytes_started);
        }());
        // Opening the link creates the session, so index 0 exists and must hold no bytes.
        EXPECT_TRUE(peer.sessions().at(0).empty());
    }
}

TEST(AsciiDriver, StatusAndPatternErrors) {
    LinePrinter printer;
    PeerEmulator peer(std::ref(printer));
    run_co([&]() -> asio::awaitable<void> {
        auto link = co_await must_open(peer.transport());
        // The temporary driver lives to the end of the whole co_await expression, so it outlasts
        // the coroutine that uses it.
        auto acked = co_await make("^OK", std::nullopt).status(link);
        KELM_CO_ASSERT(acked);
        EXPECT_EQ(*acked, (nlohmann::json{{"protocol", "ascii"}, {"reply", "OK 12"}}));
    }());
    proto::AsciiOptions bare;
    const AsciiDriver no_status(bare, nullptr, nullptr);
    // This printer never reads or answers, so the status result below cannot come from a reply.
    PeerEmulator unused([](PeerConn&) {});
    run_co([&]() -> asio::awaitable<void> {
        auto link = co_await must_open(unused.transport());
        auto open = co_await no_status.status(link);
        KELM_CO_ASSERT(open);
        EXPECT_EQ(*open, (nlohmann::json{{"protocol", "ascii"}, {"link", "open"}}));
    }());
    auto bad = compile_reply_pattern("nak", std::string("(ERR"));
    ASSERT_FALSE(bad);
    // Only the prefix is compared; the rest is RE2's own wording.
    EXPECT_TRUE(bad.error().message.starts_with("ascii nak regex '(ERR': ")) << bad.error().message;
    // An absent pattern is a success holding a null pointer, not an error.
    EXPECT_EQ(compile_reply_pattern("ack", std::nullopt).value(), nullptr);
}

}  // namespace
}  // namespace kelm::printer::drivers

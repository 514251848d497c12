/*
 * Runs the driver against an emulated printer and compares the exact bytes it sent, its notes and
 * its errors. V24Printer parses the incoming stream and answers as its fields say, so each test
 * sets up a behaviour, lets the driver talk to it through a PeerEmulator, and then looks at the
 * recorded session. Framing and planning refusals are tested without a connection.
 */
#include "printer/drivers/markem_driver.hpp"

#include <gtest/gtest.h>

#include "printer/drivers/drivers_test_support.hpp"

namespace kelm::printer::drivers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace testing;

// With its defaults it acknowledges everything, reports jet state 7 and sends three zero fault
// bytes. Tests change single fields to get a refusal, an odd answer, silence or a dropped link.
struct V24Printer {
    std::uint8_t enq_reply = 0x06;
    std::uint8_t command_reply = 0x06;
    // Frames answered before the printer stops answering or hangs up.
    std::size_t answer_frames = 1000;
    // Matters only once answer_frames is used up: true ends the session at once, false keeps it
    // open without an answer until the driver closes it.
    bool hang_up = false;
    std::chrono::milliseconds ack_delay{0};
    // Complete reply frames, checksum included, so a test can also put in a wrong id or checksum.
    Bytes jet_reply = {0x32, 0x00, 0x01, 0x07, 0x34};
    Bytes fault_reply = {0x3B, 0x00, 0x03, 0x00, 0x00, 0x00, 0x38};
    // Wrong checksums are counted and the exchange goes on, leaving it to the test to check the
    // total.
    std::atomic<int> bad_checksums{0};

    // Parses what the driver sends as the printer would: ENQ or V24 frames.
    void operator()(PeerConn& c) {
        std::size_t frames = 0;
        for (;;) {
            auto first = c.read_byte();
            if (!first) return;
            // ENQ is a single byte without length or checksum, so it has to be caught before a
            // length is read. It does not count towards answer_frames.
            if (*first == 0x05) {
                c.write(Bytes{enq_reply});
                continue;
            }
            auto len = c.read_exact(2);
            if (!len) return;
            auto rest = c.read_exact(((std::size_t{(*len)[0]} << 8) | (*len)[1]) + 1);
            if (!rest) return;
            std::uint8_t sum = *first ^ (*len)[0] ^ (*len)[1];
            // The bound leaves out the last byte, which is the checksum to compare with.
            for (std::size_t i = 0; i + 1 < rest->size(); ++i) sum ^= (*rest)[i];
            if (sum != rest->back()) ++bad_checksums;
            // The frame has been read in full by now, so it counts as received even when
            // unanswered. With answer_frames at 1, frame 0 is answered and frame 1 is not.
            if (frames++ >= answer_frames) {
                if (hang_up) return;
                c.wait_closed();
                return;
            }
            std::this_thread::sleep_for(ack_delay);
            c.write(Bytes{command_reply});
            // The data frame goes out after the reply byte, the order in which the driver reads
            // them.
            if (*first == 0x32) c.write(jet_reply);
            if (*first == 0x3B) c.write(fault_reply);
        }
    }
};

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// In the first frame the length 03 and the payload bytes 01 and 02 cancel out under XOR, so the
// checksum equals the command byte 5A.
TEST(MarkemDriver, GoldenFrames) {
    const std::uint8_t two[] = {0x01, 0x00, 0x02};
    EXPECT_EQ(markem_frame(0x5A, two), (Bytes{0x5A, 0x00, 0x03, 0x01, 0x00, 0x02, 0x5A}));
    EXPECT_EQ(markem_frame(0x3B, {}), (Bytes{0x3B, 0x00, 0x00, 0x3B}));
}

TEST(MarkemDriver, PrintsSelectFieldsCounterByteForByte) {
    V24Printer printer;
    PeerEmulator peer(std::ref(printer));
    const MarkemDriver driver({.head = 1, .jet = 1, .enq = true});
    // The message number " +2 " also shows that white space and a plus sign are accepted and that
    // the note prints the plain number.
    const JobPlan job{{{"1", "L1"}, {"2", "B7"}}, " +2 ", driver::CounterSet{"42"}};
    run_co([&]() -> asio::awaitable<void> {
        auto link = co_await must_open(peer.transport());
        driver::PrintProgress progress;
        auto notes = co_await driver.print(link, job, progress);
        KELM_CO_ASSERT(notes);
        EXPECT_TRUE(progress.job_bytes_started);
        EXPECT_EQ(*notes, (driver::StepNotes{"dialog request: ACK", "select message 2: ACK", "set 2 field(s): ACK",
                                             "set counter: ACK"}));
    }());
    const auto sessions = peer.sessions();
    ASSERT_EQ(sessions.size(), 1u);
    // The length 0x0A is the jet byte plus nine digits, "42" being padded with seven zeros. The
    // checksum 6C is the XOR of all the bytes before it.
    const Bytes counter = {0x51, 0x00, 0x0A, 0x01, '0', '0', '0', '0', '0', '0', '0', '4', '2', 0x6C};
    EXPECT_EQ(sessions[0], concat({{0x05},
                                   {0x5A, 0x00, 0x03, 0x01, 0x00, 0x02, 0x5A},
                                   {0x5B, 0x00, 0x09, 0x01, 0x12, 0x4C, 0x31, 0x12, 0x12, 0x42, 0x37, 0x12, 0x5B},
                                   counter}));
    EXPECT_EQ(printer.bad_checksums, 0);
}

// Covers the parts the full job leaves out: no dialog, no message, a gap before the only variable,
// and a counter reset.
TEST(MarkemDriver, SlotsResetAndNoDialog) {
    V24Printer printer;
    PeerEmulator peer(std::ref(printer));
    const MarkemDriver driver({.head = 1, .jet = 1, .enq = false});
    run_co([&]() -> asio::awaitable<void> {
        auto link = co_await must_open(peer.transport());
        driver::PrintProgress progress;
        const JobPlan job{{{"3", "X"}}, std::nullopt, driver::CounterReset{}};
        auto notes = co_await driver.print(link, job, progress);
        KELM_CO_ASSERT(notes);
        // No dialog or select note appears, and the field count is 1 although three slots are
        // sent.
        EXPECT_EQ(*notes, (driver::StepNotes{"set 1 field(s): ACK", "reset counter: ACK"}));
    }());
    const auto sent = peer.sessions().at(0);
    // Never an ENQ; three slots, the first two empty; then 3A 00 01 01 3A.
    const Bytes fields_payload = {0x01, 0x12, 0x12, 0x12, 0x12, 0x12, 0x58, 0x12};
    EXPECT_EQ(sent, concat({markem_frame(0x5B, fields_payload), {0x3A, 0x00, 0x01, 0x01, 0x3A}}));
}

TEST(MarkemDriver, PlanningRefusals) {
    // check_job needs no link, so no printer is set up here.
    const MarkemDriver driver({});
    struct Case {
        JobPlan job;
        std::string error;
    };
    // The message cases differ in how they fail: 0 and 128 parse but are out of range, while 70000
    // does not fit in 16 bits and gets the same message as plain text.
    const Case cases[] = {
        {{{}, "0", {}}, "message number 0 outside 1..=127"},
        {{{}, "128", {}}, "message number 128 outside 1..=127"},
        {{{}, "70000", {}}, "message '70000' is not a library message number"},
        {{{}, "abc", {}}, "message 'abc' is not a library message number"},
        {{{}, "-2", {}}, "message '-2' is not a library message number"},
        {{{}, "", {}}, "message '' is not a library message number"},
        {{{{"11", "x"}}, std::nullopt, {}}, "field address 11 outside 1..=10"},
        {{{{"0", "x"}}, std::nullopt, {}}, "field address 0 outside 1..=10"},
        {{{{"A", "x"}}, std::nullopt, {}}, "field address 'A' is not a variable number"},
        {{{{"1", std::string(100, 'v')}}, std::nullopt, {}}, "field 1: 100 characters, maximum 99"},
        {{{{"1", "a\tb"}}, std::nullopt, {}}, "field 1: character 0x09 is not allowed (printable ASCII only)"},
        // Other spellings of one variable number.
        {{{{"01", "a"}, {"1", "b"}}, std::nullopt, {}}, "two fields use variable 1"},
        {{{{" 2", "a"}, {"+2", "b"}}, std::nullopt, {}}, "two fields use variable 2"},
        {{{}, std::nullopt, driver::CounterSet{"1234567890"}}, "counter value '1234567890' has more than 9 digits"},
        {{{}, std::nullopt, driver::CounterSet{"12a"}}, "counter value '12a' must be digits"},
    };
    for (const auto& c : cases) {
        auto checked = driver.check_job(c.job);
        ASSERT_FALSE(checked) << c.error;
        EXPECT_EQ(checked.error(), (PrinterError{PrinterErrorKind::invalid, c.error}));
    }
    // The largest accepted values, 99 characters and message 127, lie just inside the limits that
    // the table steps over.
    EXPECT_TRUE(driver.check_job({{{"1", std::string(99, 'v')}}, "127", {}}));
}

// Each case breaks the exchange at a different point and checks three things: the error, whether
// job bytes had started, and exactly what had been sent by then.
TEST(MarkemDriver, RefusalsAndBrokenExchanges) {
    V24Printer nak_dialog;
    nak_dialog.enq_reply = 0x15;
    V24Printer nak_select;
    nak_select.command_reply = 0x15;
    V24Printer odd_reply;
    // 0x41 is neither ACK nor NAK, so it must be a transport error and not a refusal.
    odd_reply.command_reply = 0x41;
    // The select is acknowledged, then the printer drops the link.
    V24Printer drops;
    // The select uses up the one answer, so the fields frame is received but gets no reply.
    drops.answer_frames = 1;
    drops.hang_up = true;
    // The ACK comes after the reply time-out: the job is in the printer.
    V24Printer slow;
    // Twice the 300ms that the link is opened with below, so the driver gives up before the ACK
    // arrives.
    slow.ack_delay = 600ms;
    const Bytes select = {0x5A, 0x00, 0x03, 0x01, 0x00, 0x02, 0x5A};
    const std::uint8_t fields_payload[] = {0x01, 0x12, 0x41, 0x12};
    const Bytes fields = markem_frame(0x5B, fields_payload);
    // Each row holds name, printer, error kind, message, the expected job_bytes_started and the
    // bytes sent. A "{}" in a message is filled with the peer's address. Only the refused dialog
    // expects false, as no command has gone out by then.
    std::vector<std::tuple<std::string, V24Printer*, PrinterErrorKind, std::string, bool, Bytes>> cases = {
        {"nak dialog",
         &nak_dialog,
         PrinterErrorKind::rejected,
         "printer refused the V24 dialog (security code or keyboard edit mode active)",
         false,
         {0x05}},
        {"nak select", &nak_select, PrinterErrorKind::rejected, "select message 2: NACK", true,
         concat({{0x05}, select})},
        {"odd reply", &odd_reply, PrinterErrorKind::transport, "select message 2: unexpected reply 0x41", true,
         concat({{0x05}, select})},
        {"drops", &drops, PrinterErrorKind::transport, "{} closed the connection", true,
         concat({{0x05}, select, fields})},
        {"slow ack", &slow, PrinterErrorKind::timeout, "no reply from {} within 300ms", true, concat({{0x05}, select})},
    };
    // The expected bytes show what default options mean here: the ENQ is sent and head 1 is
    // addressed.
    const MarkemDriver driver({});
    for (auto& [name, printer, kind, message, started, sent] : cases) {
        PeerEmulator peer(std::ref(*printer));
        // The port is known only once the emulator exists, so the address is put into the messages
        // at run time.
        const auto label = fmt::format("127.0.0.1:{}", peer.port());
        run_co([&]() -> asio::awaitable<void> {
            auto link = co_await must_open(peer.transport(), 300ms);
            driver::PrintProgress progress;
            // The job has a select and a fields step, but only the "drops" case gets as far as
            // sending the second.
            const JobPlan job{{{"1", "A"}}, "2", {}};
            auto notes = co_await driver.print(link, job, progress);
            KELM_CO_ASSERT(!notes);
            EXPECT_EQ(notes.error(), (PrinterError{kind, fmt::format(fmt::runtime(message), label)})) << name;
            EXPECT_EQ(progress.job_bytes_started, started) << name;
        }());
        const auto sessions = peer.sessions();
        ASSERT_EQ(sessions.size(), 1u) << name;
        EXPECT_EQ(sessions[0], sent) << name;
    }
}

TEST(MarkemDriver, StatusReadsJetStateAndFaults) {
    struct Case {
        Bytes jet;
        Bytes faults;
        nlohmann::json expected;  // or an error message
        std::string error;
    };
    // The second row uses code 9, beyond the named states, and a non-zero fault byte. The wrong id
    // 0x33 comes with a matching checksum 0x35, so only the id can fail there. The error rows
    // leave the faults empty because status stops before asking for them.
    const Case cases[] = {
        {{0x32, 0x00, 0x01, 0x07, 0x34},
         {0x3B, 0x00, 0x03, 0x00, 0x00, 0x00, 0x38},
         {{"protocol", "markem_imaje"},
          {"jet_state", "running"},
          {"jet_state_code", 7},
          {"faults", "000000"},
          {"fault_free", true}},
         ""},
        {{0x32, 0x00, 0x01, 0x09, 0x3A},
         {0x3B, 0x00, 0x02, 0x00, 0x04, 0x3D},
         {{"protocol", "markem_imaje"},
          {"jet_state", "unknown"},
          {"jet_state_code", 9},
          {"faults", "0004"},
          {"fault_free", false}},
         ""},
        {{0x33, 0x00, 0x01, 0x07, 0x35}, {}, {}, "jet state: reply id 0x33, expected 0x32"},
        {{0x32, 0x00, 0x01, 0x07, 0x99}, {}, {}, "jet state: bad checksum 0x99, expected 0x34"},
        {{0x32, 0x00, 0x00, 0x32}, {}, {}, "jet state: empty reply"},
    };
    for (const auto& c : cases) {
        V24Printer printer;
        printer.jet_reply = c.jet;
        printer.fault_reply = c.faults;
        PeerEmulator peer(std::ref(printer));
        // Head and jet differ, so a request carrying the head in place of the jet would show up in
        // the bytes below.
        const MarkemDriver driver({.head = 1, .jet = 2, .enq = true});
        run_co([&]() -> asio::awaitable<void> {
            auto link = co_await must_open(peer.transport(), 300ms);
            auto status = co_await driver.status(link);
            if (c.error.empty()) {
                KELM_CO_ASSERT(status);
                EXPECT_EQ(*status, c.expected);
            } else {
                KELM_CO_ASSERT(!status);
                EXPECT_EQ(status.error(), (PrinterError{PrinterErrorKind::transport, c.error}));
            }
        }());
        // The jet-state request names jet 2.
        const auto sent = peer.sessions().at(0);
        // Slicing six bytes from a shorter session would run past its end, so the size is asserted
        // first.
        ASSERT_GE(sent.size(), 6u);
        // These are the ENQ and the first request; its checksum is 32 ^ 01 ^ 02 = 31.
        EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 6), (Bytes{0x05, 0x32, 0x00, 0x01, 0x02, 0x31}));
    }
}

}  // namespace
}  // namespace kelm::printer::drivers

/*
 * Runs the driver against an emulated printer and compares the exact bytes it sent and the notes
 * or errors it returned. FramePrinter plays the device: it sends noise on connect, then checks the
 * sum of each frame and answers from a script. open_after_noise holds a test back until that noise
 * is written, so the driver's drain has something to discard. Expected traffic is built with
 * eotsum_frame, which the first test pins to literal bytes.
 */
#include "printer/drivers/eotsum_driver.hpp"

#include <gtest/gtest.h>

#include "core/peer_script_test_support.hpp"
#include "printer/drivers/drivers_test_support.hpp"

namespace kelm::printer::drivers {
namespace {

namespace asio = boost::asio;
using namespace testing;

TEST(EotsumDriver, FramesCarryTheSum) {
    // 0x02 + 0x41 + 0x04 = 0x47: STX and EOT count towards the sum as well as the text.
    EXPECT_EQ(eotsum_frame("A"), (Bytes{0x02, 0x41, 0x04, 0x47}));
    EXPECT_EQ(eotsum_frame("ABC"), (Bytes{0x02, 0x41, 0x42, 0x43, 0x04, 0xCC}));
    // Empty text still makes a full frame, whose sum is 0x02 + 0x04.
    EXPECT_EQ(eotsum_frame(""), (Bytes{0x02, 0x04, 0x06}));
    // 0x02 + 3 x 0x7E + 0x04 = 0x180: the sum wraps.
    EXPECT_EQ(eotsum_frame("~~~").back(), 0x80);
}

// Shared templates: {message} takes the job's message and the other names take field values, so
// message P1 with L42 and 12.5 gives "SEL P1" and "L42|12.5".
proto::EotsumOptions options() {
    proto::EotsumOptions o;
    o.select = "SEL {message}";
    o.data = "{BATCH}|{WEIGHT}";
    o.status = "ST?";
    return o;
}

// Reads STX ... EOT sum frames, checks the sum and answers with `replies`
// in turn (ACK once they run out). Noise before a frame tests the drain.
struct FramePrinter {
    std::vector<std::uint8_t> replies;
    // Atomic, like noise_sent, because the peer's handler writes it while the test body is
    // running.
    std::atomic<int> bad_frames{0};
    std::atomic<bool> noise_sent{false};
    void operator()(PeerConn& c) {
        c.write(std::string_view("noise"));
        noise_sent = true;
        std::size_t n = 0;
        for (;;) {
            auto frame = c.read_through(0x04);
            if (!frame) return;
            // Read apart from the frame because the sum may take any byte value, 0x04 included,
            // and so cannot be searched for as a delimiter.
            auto sum = c.read_byte();
            if (!sum) return;
            std::uint8_t total = 0;
            for (auto b : *frame) total = static_cast<std::uint8_t>(total + b);
            // A wrong frame is counted but still answered, so the exchange goes on and the test
            // checks the counter at the end.
            if (frame->front() != 0x02 || total != *sum) ++bad_frames;
            c.write(Bytes{n < replies.size() ? replies[n] : std::uint8_t{0x06}});
            ++n;
        }
    }
};

// The noise must be waiting on the link when the driver starts, or a loaded
// machine could deliver it after the drain, as the reply to the first frame.
asio::awaitable<link::PrinterLink> open_after_noise(PeerEmulator& peer, const FramePrinter& printer) {
    auto link = co_await must_open(peer.transport());
    EXPECT_TRUE(core::test_support::wait_until([&] { return printer.noise_sent.load(); }, 10s));
    co_return link;
}

TEST(EotsumDriver, PrintsEveryCommandAsAFrame) {
    FramePrinter printer;
    // Passed by reference so that the test sees the counters of the very object the peer runs.
    PeerEmulator peer(std::ref(printer));
    const EotsumDriver driver(options());
    const JobPlan job{{{"BATCH", "L42"}, {"WEIGHT", "12.5"}}, "P1", {}};
    run_co([&]() -> asio::awaitable<void> {
        auto link = co_await open_after_noise(peer, printer);
        driver::PrintProgress progress;
        auto notes = co_await driver.print(link, job, progress);
        KELM_CO_ASSERT(notes);
        EXPECT_EQ(*notes, (driver::StepNotes{"select message P1: ACK", "set 2 field(s): ACK"}));
        EXPECT_TRUE(progress.job_bytes_started);
    }());
    // The session holds what the driver sent, so the printer's own noise is not part of the
    // expected bytes.
    Bytes expected = eotsum_frame("SEL P1");
    const auto data = eotsum_frame("L42|12.5");
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(peer.sessions().at(0), expected);
    EXPECT_EQ(printer.bad_frames, 0);
}

// NAK is a refusal by the printer (rejected), while a byte that is neither ACK nor NAK means the
// exchange itself went wrong (transport). The label in front names the step that failed.
TEST(EotsumDriver, AnswersOtherThanAck) {
    struct Case {
        std::uint8_t reply;
        PrinterError error;
    };
    const Case cases[] = {
        {0x15, {PrinterErrorKind::rejected, "select message P1: NAK"}},
        {0x41, {PrinterErrorKind::transport, "select message P1: unexpected byte 0x41 instead of ACK/NAK"}},
    };
    for (const auto& c : cases) {
        FramePrinter printer;
        printer.replies = {c.reply};
        PeerEmulator peer(std::ref(printer));
        const EotsumDriver driver(options());
        run_co([&]() -> asio::awaitable<void> {
            auto link = co_await open_after_noise(peer, printer);
            driver::PrintProgress progress;
            const JobPlan job{{{"BATCH", "1"}, {"WEIGHT", "2"}}, "P1", {}};
            auto notes = co_await driver.print(link, job, progress);
            KELM_CO_ASSERT(!notes);
            EXPECT_EQ(notes.error(), c.error);
        }());
        // The first refusal ends the job: the data frame is never sent.
        EXPECT_EQ(peer.sessions().at(0), eotsum_frame("SEL P1"));
    }
}

TEST(EotsumDriver, RefusesUnframeableTextBeforeSending) {
    auto o = options();
    // The tab sits in the template, not in a field value, so this shows that the check covers the
    // finished text. No link is opened here.
    o.data = "{BATCH}\t{WEIGHT}";
    const EotsumDriver driver(o);
    auto checked = driver.check_job(JobPlan{{{"BATCH", "1"}, {"WEIGHT", "2"}}, std::nullopt, {}});
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), (PrinterError{PrinterErrorKind::invalid,
                                             "set 2 field(s): character 0x09 is not allowed (printable ASCII only)"}));
    EXPECT_TRUE(driver.resends_all_fields());
    EXPECT_EQ(driver.confirm_level(), driver::ConfirmLevel::acked);
}

TEST(EotsumDriver, Status) {
    FramePrinter printer;
    PeerEmulator peer(std::ref(printer));
    auto without = options();
    // With no status command configured the driver reports only that the link is open and sends
    // nothing. Both calls share one link, so the single "ST?" frame in the session must come from
    // the second.
    without.status.reset();
    run_co([&]() -> asio::awaitable<void> {
        auto link = co_await open_after_noise(peer, printer);
        auto open = co_await EotsumDriver(without).status(link);
        KELM_CO_ASSERT(open);
        EXPECT_EQ(*open, (nlohmann::json{{"protocol", "eotsum"}, {"link", "open"}}));
        auto acked = co_await EotsumDriver(options()).status(link);
        KELM_CO_ASSERT(acked);
        EXPECT_EQ(*acked, (nlohmann::json{{"protocol", "eotsum"}, {"ack", true}}));
    }());
    // Only the status frame went out.
    EXPECT_EQ(peer.sessions().at(0), eotsum_frame("ST?"));
}

}  // namespace
}  // namespace kelm::printer::drivers

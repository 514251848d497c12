/*
 * Drives HitachiDriver against a scripted printer and compares the bytes that reached it, the step
 * notes and the errors. HitachiPrinter splits the incoming stream into commands and takes one
 * scripted answer for each, so a script lists the answers in the order the driver sends its
 * commands. The cases cover the exact frames, the pause after a recall, refusals at planning time,
 * NAK handling with the one retry, going online and the clock query.
 */
#include "printer/drivers/hitachi_driver.hpp"

#include <deque>

#include <gtest/gtest.h>

#include "printer/drivers/drivers_test_support.hpp"

namespace kelm::printer::drivers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace testing;

// Joins control bytes and text, so that expected frames can be written part by part.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Reads commands as the printer frames them (US pairs, STX..ETX frames,
// DC2, the clock acknowledgement) and answers each with the next scripted
// byte, ACK once the script runs out.
struct HitachiPrinter {
    // Used up from the front, one for each command that gets a one-byte answer. The clock query is
    // answered from clock_reply and takes none.
    std::deque<std::uint8_t> answers;
    // Default is a valid reply: STX, US, 0x7F, 14 digits, ETX. The clock cases replace it with
    // broken ones.
    Bytes clock_reply = concat({{0x02, 0x1F, 0x7F}, bytes_of("20260515143005"), {0x03}});
    // One time stamp for each command, taken at its first byte. The handler appends while the test
    // body runs, hence the mutex.
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    std::mutex mutex;

    std::uint8_t next() {
        if (answers.empty()) return 0x06;
        const auto b = answers.front();
        answers.pop_front();
        return b;
    }
    // Loops until a read fails, so one connection can carry a whole job.
    void operator()(PeerConn& c) {
        for (;;) {
            auto first = c.read_byte();
            if (!first) return;
            {
                std::lock_guard lock(mutex);
                arrivals.push_back(std::chrono::steady_clock::now());
            }
            // US commands are two bytes long. Only 0x75 gets the clock reply; others, such as go
            // online (0x73), fall through to a scripted answer.
            if (*first == 0x1F) {
                auto cmd = c.read_byte();
                if (!cmd) return;
                if (*cmd == 0x75) {
                    c.write(clock_reply);
                    continue;
                }
            } else if (*first == 0x02) {
                // Skips to the end of the frame, so a recall, counter or items frame counts as one
                // command whatever it contains. A lone DC2 matches no branch and is answered
                // straight away.
                if (!c.read_through(0x03)) return;
            } else if (*first == 0x06) {
                continue;  // acknowledges the clock reply; not answered
            }
            c.write(Bytes{next()});
        }
    }
};

// Drops the pause after a recall, so only the test that measures it has to wait.
proto::HitachiOptions fast() {
    proto::HitachiOptions o;
    o.recall_delay_ms = 0;
    return o;
}

TEST(HitachiDriver, PrintsRecallCounterItemsByteForByte) {
    HitachiPrinter printer;
    PeerEmulator peer(std::ref(printer));
    auto options = fast();
    options.count_block = 3;
    const HitachiDriver driver(options);
    run_co([&]() -> asio::awaitable<void> {
        auto link = co_await must_open(peer.transport());
        // Items 1 and 10 show that the address is a single byte: 0x31 and 0x3A, not the text "10".
        // Message 12 is padded to "0012", and counter block 3 appears as 0x33 before the value
        // 0x37.
        const JobPlan job{{{"1", "L42"}, {"10", "2026-05"}}, "12", driver::CounterSet{"7"}};
        driver::PrintProgress progress;
        auto notes = co_await driver.print(link, job, progress);
        KELM_CO_ASSERT(notes);
        EXPECT_TRUE(progress.job_bytes_started);
        EXPECT_EQ(*notes, (driver::StepNotes{"select message 12: ACK", "set counter: ACK", "set 2 field(s): ACK"}));
    }());
    EXPECT_EQ(peer.sessions().at(0), concat({{0x02, 0x1F, 0x20, 0x31, 0x30, 0x30, 0x31, 0x32, 0x03},
                                             {0x02, 0x1F, 0x2C, 0x31, 0x33, 0x37, 0x03},
                                             {0x02, 0x10, 0x31},
                                             bytes_of("L42"),
                                             {0x10, 0x3A},
                                             bytes_of("2026-05"),
                                             {0x03}}));
}

// Times the gap as the printer sees it, from the first byte of the recall to the first byte of the
// counter command.
TEST(HitachiDriver, WaitsAfterTheRecall) {
    HitachiPrinter printer;
    PeerEmulator peer(std::ref(printer));
    auto options = fast();
    options.recall_delay_ms = 500;
    const HitachiDriver driver(options);
    run_co([&]() -> asio::awaitable<void> {
        auto link = co_await must_open(peer.transport());
        // No fields, so the counter command is the only one after the recall and its arrival marks
        // the end of the pause.
        const JobPlan job{{}, "1", driver::CounterReset{}};
        driver::PrintProgress progress;
        auto notes = co_await driver.print(link, job, progress);
        KELM_CO_ASSERT(notes);
    }());
    // A reset sends the configured start value to count block 1.
    EXPECT_EQ(peer.sessions().at(0), concat({{0x02, 0x1F, 0x20, 0x31, 0x30, 0x30, 0x30, 0x31, 0x03},
                                             {0x02, 0x1F, 0x2C, 0x31, 0x31, 0x31, 0x03}}));
    std::lock_guard lock(printer.mutex);
    // Must stop the test when it fails, because the next line indexes both entries.
    ASSERT_EQ(printer.arrivals.size(), 2u);
    // The pause starts only after the recall's ACK, so the gap should be at least 500 ms; 10 ms
    // are allowed for timer and scheduling differences.
    EXPECT_GE(printer.arrivals[1] - printer.arrivals[0], 490ms);
}

// Each case breaks one rule and must yield exactly that message, with kind invalid. The long texts
// and the number limits lie just past the allowed range: 61 characters, 21 digits, item 101,
// message 2001.
TEST(HitachiDriver, PlanningRefusalsBeforeAnyByte) {
    const HitachiDriver driver(fast());
    std::vector<std::pair<std::string, std::string>> fifty;
    // Every field is valid alone, with 60 characters and an item from 1 to 50. Together they take
    // 50 x (2 + 60) + 2 = 3102 bytes, so only the frame limit can refuse them.
    for (int i = 1; i <= 50; ++i) fifty.emplace_back(std::to_string(i), std::string(60, 'x'));
    struct Case {
        JobPlan job;
        std::string error;
    };
    const Case cases[] = {
        {{{}, "2001", {}}, "message number 2001 outside 1..=2000"},
        {{{}, "0", {}}, "message number 0 outside 1..=2000"},
        {{{}, "M12", {}}, "message 'M12' is not a print-data number"},
        {{{{"101", "x"}}, std::nullopt, {}}, "item number 101 outside 1..=100"},
        {{{{"A", "x"}}, std::nullopt, {}}, "field address 'A' is not an item number"},
        {{{{"1", "a{b"}}, std::nullopt, {}},
         "item 1: character 0x7B is not allowed (printable ASCII only, excluding '\\' '{' '|' '}' '~')"},
        {{{{"1", "~"}}, std::nullopt, {}},
         "item 1: character 0x7E is not allowed (printable ASCII only, excluding '\\' '{' '|' '}' '~')"},
        {{{{"1", std::string(61, 'x')}}, std::nullopt, {}}, "item 1: 61 characters, maximum 60"},
        {{fifty, std::nullopt, {}}, "print items frame is 3102 bytes, maximum 3000"},
        // Other spellings of one item number.
        {{{{"01", "a"}, {"1", "b"}}, std::nullopt, {}}, "two fields use item 1"},
        {{{{" 2", "a"}, {"+2", "b"}}, std::nullopt, {}}, "two fields use item 2"},
        {{{}, std::nullopt, driver::CounterSet{std::string(21, '1')}},
         "counter value '111111111111111111111' must be 1..=20 digits"},
    };
    for (const auto& c : cases) {
        auto checked = driver.check_job(c.job);
        ASSERT_FALSE(checked) << c.error;
        EXPECT_EQ(checked.error(), (PrinterError{PrinterErrorKind::invalid, c.error}));
    }
    // The top of the message range is still accepted.
    EXPECT_TRUE(driver.check_job({{}, "2000", {}}));

    // The oversized frame is refused by print too, before the link sees a byte.
    HitachiPrinter printer;
    PeerEmulator peer(std::ref(printer));
    run_co([&]() -> asio::awaitable<void> {
        auto link = co_await must_open(peer.transport());
        const JobPlan job{fifty, std::nullopt, {}};
        driver::PrintProgress progress;
        auto notes = co_await driver.print(link, job, progress);
        KELM_CO_ASSERT(!notes);
        EXPECT_EQ(notes.error().message, "print items frame is 3102 bytes, maximum 3000");
        // Planning failed before print reached the flag, so it keeps its initial false: the caller
        // can tell that no part of the job went out.
        EXPECT_FALSE(progress.job_bytes_started);
    }());
    // The link was opened, so there is a session, but it is empty.
    EXPECT_EQ(peer.sessions().at(0), Bytes{});
}

// Follows each NAK to its outcome. Recall and counter fail at once; items get a DC2 release and
// one more try.
TEST(HitachiDriver, RefusedStepsAndTheItemsRetry) {
    struct Case {
        std::string name;
        // For items the answers belong to the frame, the DC2 and the repeated frame, in that
        // order: 15 06 15 means refused, released, refused again.
        std::deque<std::uint8_t> answers;
        JobPlan job;
        // Each case fills either notes or error, never both; the check below picks its branch by
        // notes.
        std::optional<driver::StepNotes> notes;
        std::optional<PrinterError> error;
    };
    const JobPlan items{{{"1", "A"}, {"2", "B"}}, std::nullopt, {}};
    const Case cases[] = {
        {"release then ack",
         {0x15, 0x06, 0x06},
         items,
         driver::StepNotes{"release reception (DC2): ACK", "set 2 field(s): ACK"},
         std::nullopt},
        {"second nak",
         {0x15, 0x06, 0x15},
         items,
         std::nullopt,
         PrinterError{PrinterErrorKind::rejected,
                      "printer rejected the print items (check item numbers/characters; "
                      "printer shows communication warning)"}},
        {"release nak",
         {0x15, 0x15},
         items,
         std::nullopt,
         PrinterError{PrinterErrorKind::rejected, "release reception (DC2): NAK"}},
        {"recall nak",
         {0x15},
         {{}, "5", {}},
         std::nullopt,
         PrinterError{PrinterErrorKind::rejected, "select message 5: NAK"}},
        {"counter nak",
         {0x15},
         {{}, std::nullopt, driver::CounterSet{"7"}},
         std::nullopt,
         PrinterError{PrinterErrorKind::rejected, "set counter: NAK (check count block 3)"}},
        {"odd byte",
         {0x41},
         {{}, "5", {}},
         std::nullopt,
         PrinterError{PrinterErrorKind::transport, "select message 5: unexpected reply 0x41"}},
    };
    auto options = fast();
    // Differs from the default block 1, so the counter error proves that it quotes the configured
    // block.
    options.count_block = 3;
    const HitachiDriver driver(options);
    for (const auto& c : cases) {
        HitachiPrinter printer;
        // Copied because the printer uses up its script, while the case table is const.
        printer.answers = c.answers;
        PeerEmulator peer(std::ref(printer));
        run_co([&]() -> asio::awaitable<void> {
            auto link = co_await must_open(peer.transport());
            driver::PrintProgress progress;
            auto notes = co_await driver.print(link, c.job, progress);
            if (c.notes) {
                KELM_CO_ASSERT(notes);
                EXPECT_EQ(*notes, *c.notes) << c.name;
            } else {
                KELM_CO_ASSERT(!notes);
                EXPECT_EQ(notes.error(), *c.error) << c.name;
            }
        }());
    }
}

// Two tables: the first covers on_connect with the option on, refused and off, the second the
// replies to status.
TEST(HitachiDriver, GoOnlineAndClock) {
    struct Case {
        bool go_online;
        std::deque<std::uint8_t> answers;
        std::optional<PrinterError> error;
        Bytes sent;
    };
    // An empty script means ACK. With go_online off nothing may be sent, yet the call still
    // succeeds.
    const Case cases[] = {
        {true, {}, std::nullopt, {0x1F, 0x73}},
        {true,
         {0x15},
         PrinterError{PrinterErrorKind::rejected, "printer refused to go online (operator screen open?)"},
         {0x1F, 0x73}},
        {false, {}, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        HitachiPrinter printer;
        printer.answers = c.answers;
        PeerEmulator peer(std::ref(printer));
        auto options = fast();
        options.go_online = c.go_online;
        run_co([&]() -> asio::awaitable<void> {
            auto link = co_await must_open(peer.transport());
            auto ok = co_await HitachiDriver(options).on_connect(link);
            if (c.error) {
                KELM_CO_ASSERT(!ok);
                EXPECT_EQ(ok.error(), *c.error);
            } else {
                EXPECT_TRUE(ok);
            }
        }());
        // The refused case sends the same two bytes as the accepted one: going online is not tried
        // again.
        EXPECT_EQ(peer.sessions().at(0), c.sent);
    }

    struct ClockCase {
        Bytes reply;
        std::optional<PrinterError> error;
    };
    // Each broken reply trips a different check: 13 digits make 15 bytes instead of 16, 0x75
    // stands where 0x7F belongs, and an "x" as the last digit keeps the length right but fails the
    // digit test. The last two replies are single bytes that never start a frame.
    const ClockCase clocks[] = {
        {concat({{0x02, 0x1F, 0x7F}, bytes_of("20260515143005"), {0x03}}), std::nullopt},
        {concat({{0x02, 0x1F, 0x7F}, bytes_of("2026051514300"), {0x03}}),
         PrinterError{PrinterErrorKind::transport, "status: not a date/time reply"}},
        {concat({{0x02, 0x1F, 0x75}, bytes_of("20260515143005"), {0x03}}),
         PrinterError{PrinterErrorKind::transport, "status: not a date/time reply"}},
        {concat({{0x02, 0x1F, 0x7F}, bytes_of("2026051514300x"), {0x03}}),
         PrinterError{PrinterErrorKind::transport, "status: date/time digits expected"}},
        {{0x15}, PrinterError{PrinterErrorKind::rejected, "printer is offline"}},
        {{0x41}, PrinterError{PrinterErrorKind::transport, "status: unexpected reply 0x41"}},
    };
    for (const auto& c : clocks) {
        HitachiPrinter printer;
        // Written as is in answer to the query, so a lone NAK or stray byte goes through the same
        // path as a full frame.
        printer.clock_reply = c.reply;
        PeerEmulator peer(std::ref(printer));
        run_co([&]() -> asio::awaitable<void> {
            auto link = co_await must_open(peer.transport());
            auto status = co_await HitachiDriver(fast()).status(link);
            if (c.error) {
                KELM_CO_ASSERT(!status);
                EXPECT_EQ(status.error(), *c.error);
            } else {
                KELM_CO_ASSERT(status);
                EXPECT_EQ(*status, (nlohmann::json{
                                       {"protocol", "hitachi"}, {"online", true}, {"clock", "2026-05-15 14:30:05"}}));
            }
        }());
        // The reply is acknowledged only when it was a clock.
        EXPECT_EQ(peer.sessions().at(0), (c.error ? Bytes{0x1F, 0x75} : Bytes{0x1F, 0x75, 0x06}));
    }
}

}  // namespace
}  // namespace kelm::printer::drivers

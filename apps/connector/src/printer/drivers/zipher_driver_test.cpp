/*
 * Runs the driver against an emulated printer that speaks over a real link, and compares the exact
 * bytes sent, the notes returned and the error texts. Each case sets TextCommsPrinter's canned
 * reply, starts a PeerEmulator with it, drives the driver in a coroutine through run_co, and then
 * looks at what the peer's first session received. Plans that check_job refuses are tested without
 * a peer.
 */
#include "printer/drivers/zipher_driver.hpp"

#include <gtest/gtest.h>

#include "printer/drivers/drivers_test_support.hpp"

namespace kelm::printer::drivers {
namespace {

namespace asio = boost::asio;
using namespace testing;

// Reads CR-ended command lines and answers each with `reply`.
struct TextCommsPrinter {
    std::string reply = "ACK\r\n";
    void operator()(PeerConn& c) {
        while (auto line = c.read_through('\r')) {
            // The line read includes its CR, so size 1 is a bare CR, which gets no answer.
            // Answering it would put an extra reply ahead of the one to GST.
            if (line->size() > 1) c.write(reply);
        }
    }
};

proto::ZipherOptions counted() {
    proto::ZipherOptions o;
    o.counter_field = "COUNT";
    return o;
}

// A plan with a message becomes an SLA line and one without becomes a JDA line; fields follow as
// name=value, each closed by '|'. The counter travels as one more field and is counted in the
// note: A plus COUNT=17 gives "set 2 field(s)". A reset is sent as COUNT=1.
TEST(ZipherDriver, CommandLinesByteForByte) {
    struct Case {
        JobPlan job;
        std::string line;
        std::string note;
    };
    const Case cases[] = {
        {{{{"BATCH", "L42"}, {"EXP", "2026-05"}}, "FMT3", {}},
         "SLA|FMT3|BATCH=L42|EXP=2026-05|\r",
         "select message FMT3 + 2 field(s): ACK"},
        {{{{"BATCH", "L42"}, {"EXP", "2026-05"}}, std::nullopt, {}},
         "JDA|BATCH=L42|EXP=2026-05|\r",
         "set 2 field(s): ACK"},
        {{{}, "FMT3", {}}, "SLA|FMT3|\r", "select message FMT3: ACK"},
        {{{{"A", "x=y"}}, std::nullopt, driver::CounterSet{"17"}}, "JDA|A=x=y|COUNT=17|\r", "set 2 field(s): ACK"},
        {{{}, std::nullopt, driver::CounterReset{}}, "JDA|COUNT=1|\r", "set 1 field(s): ACK"},
    };
    const ZipherDriver driver(counted());
    for (const auto& c : cases) {
        // Declared before the peer, which holds a reference to it, so it is destroyed after the
        // peer.
        TextCommsPrinter printer;
        // Other lines, blank ones and an STS line come before the ACK.
        printer.reply = "OK\r\n\r\nSTS|3|0|J|1|2\rack\r\nACK\r";
        PeerEmulator peer(std::ref(printer));
        // The closure is a temporary that lives until run_co returns, which keeps the captured
        // references usable inside the coroutine.
        run_co([&]() -> asio::awaitable<void> {
            auto link = co_await must_open(peer.transport());
            driver::PrintProgress progress;
            auto notes = co_await driver.print(link, c.job, progress);
            // GoogleTest's own ASSERT macros use a plain return, which a coroutine may not
            // contain.
            KELM_CO_ASSERT(notes);
            EXPECT_EQ(*notes, driver::StepNotes{c.note});
        }());
        // Compares the whole session, so any extra byte fails the case. print is called here
        // without on_connect, hence no leading CR.
        EXPECT_EQ(peer.sessions().at(0), bytes_of(c.line));
    }
}

// First the plans check_job refuses as invalid, then the printer replies that make print fail. '='
// is barred in names only, as the first '=' ends the name, while '|' is barred in names and
// values.
TEST(ZipherDriver, RefusalsAndReplies) {
    struct Case {
        JobPlan job;
        std::string error;
    };
    // An empty message is an error, unlike an absent one, which selects the JDA form.
    const Case cases[] = {
        {{{}, "", {}}, "empty job name"},
        {{{{"A=B", "x"}}, std::nullopt, {}},
         "field name 'A=B': character 0x3D is not allowed (printable ASCII only, excluding '|' '=')"},
        {{{{"A|B", "x"}}, std::nullopt, {}},
         "field name 'A|B': character 0x7C is not allowed (printable ASCII only, excluding '|' '=')"},
        {{{{"", "x"}}, std::nullopt, {}}, "empty field name"},
        {{{{"A", "x|y"}}, std::nullopt, {}},
         "field 'A': character 0x7C is not allowed (printable ASCII only, excluding '|')"},
        {{{}, std::nullopt, driver::CounterSet{"1"}}, "zipher counter needs counter_field"},
    };
    // Default options name no counter field, which the last case needs to be refused.
    const ZipherDriver driver{proto::ZipherOptions{}};
    for (const auto& c : cases) {
        auto checked = driver.check_job(c.job);
        ASSERT_FALSE(checked) << c.error;
        EXPECT_EQ(checked.error(), (PrinterError{PrinterErrorKind::invalid, c.error}));
    }
    struct Reply {
        std::string reply;
        PrinterError error;
    };
    // Nine other lines use up the driver's limit, so the ACK on the tenth is not reached and the
    // result is a transport error. ERR is an answer, and gives rejected instead.
    std::string nine;
    for (int i = 0; i < 9; ++i) nine += "BUSY\r";
    const Reply replies[] = {
        {"ERR\r", {PrinterErrorKind::rejected, "select message F: ERR"}},
        {nine + "ACK\r", {PrinterErrorKind::transport, "select message F: no ACK/ERR within 9 reply lines"}},
    };
    for (const auto& r : replies) {
        TextCommsPrinter printer;
        printer.reply = r.reply;
        PeerEmulator peer(std::ref(printer));
        run_co([&]() -> asio::awaitable<void> {
            auto link = co_await must_open(peer.transport());
            const JobPlan job{{}, "F", {}};
            driver::PrintProgress progress;
            auto notes = co_await driver.print(link, job, progress);
            KELM_CO_ASSERT(!notes);
            EXPECT_EQ(notes.error(), r.error);
        }());
    }
}

// An unknown state code such as 7 is still reported, a count that is no number stays text, and a
// surplus part is ignored. A state that is no number, or too few parts, is an error.
TEST(ZipherDriver, GreetingAndStatus) {
    struct Case {
        std::string reply;
        nlohmann::json expected;  // or {"error": message}
    };
    const Case cases[] = {
        {"\nSTS|3|0|FMT3|120|4500\r",
         {{"protocol", "zipher"},
          {"state", "running"},
          {"state_code", 3},
          {"error_state", "none"},
          {"error_code", 0},
          {"job", "FMT3"},
          {"batch_count", 120},
          {"total_count", 4500}}},
        {"STS|7|2|X|n/a|5|extra\r",
         {{"protocol", "zipher"},
          {"state", "unknown"},
          {"state_code", 7},
          {"error_state", "faults"},
          {"error_code", 2},
          {"job", "X"},
          {"batch_count", "n/a"},
          {"total_count", 5}}},
        {"STS|x|0|J|1|2\r", {{"error", "status: bad state 'x'"}}},
        {"STS|3|0\r", {{"error", "status: not an STS line: 'STS|3|0'"}}},
        {"ERR\r", {{"error", "status: ERR"}}},
    };
    const ZipherDriver driver{proto::ZipherOptions{}};
    for (const auto& c : cases) {
        TextCommsPrinter printer;
        printer.reply = c.reply;
        PeerEmulator peer(std::ref(printer));
        run_co([&]() -> asio::awaitable<void> {
            auto link = co_await must_open(peer.transport());
            // The peer stays silent on the greeting's bare CR, so on_connect has to succeed
            // without a reply.
            auto greeted = co_await driver.on_connect(link);
            EXPECT_TRUE(greeted);
            auto status = co_await driver.status(link);
            if (c.expected.contains("error")) {
                KELM_CO_ASSERT(!status);
                EXPECT_EQ(status.error().message, c.expected["error"].get<std::string>());
            } else {
                KELM_CO_ASSERT(status);
                EXPECT_EQ(*status, c.expected);
            }
        }());
        // Also holds for the error cases: a bad status reply does not make the driver send GST
        // again.
        EXPECT_EQ(peer.sessions().at(0), bytes_of("\rGST\r"));
    }
}

}  // namespace
}  // namespace kelm::printer::drivers

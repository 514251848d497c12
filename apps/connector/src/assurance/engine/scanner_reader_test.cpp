/*
 * Runs the scanner reader against emulated TCP peers and a pseudo-terminal pair, and checks what
 * arrives in the engine's journal, scanner state and log. The reader runs on its own loop thread
 * while the test thread polls for the expected effect, so conditions are awaited rather than
 * assumed. A test stops the engine's tasks before it returns, because the reader does not end by
 * itself. Where reconnects matter, the wait function is replaced so that the back-off can be
 * recorded without real delays.
 */
#include "assurance/engine/scanner_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "assurance/engine/engine_test_support.hpp"
#include "assurance/engine/service_test_support.hpp"
#include "core/log_capture_test_support.hpp"
#include "printer/link/link_test_support.hpp"

namespace kelm::assurance {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using printer::link::testing::PeerConn;
using printer::link::testing::PeerEmulator;
using printer::link::testing::SocatPair;
using testing::EngineBench;
using testing::eventually;
using testing::reads_of;
using testing::TaskRuntime;

// Terminator, longest line and prefix keep their defaults; the tests below count on a newline
// terminator and a limit of 512 bytes.
ScannerConfig scanner_on(printer::TransportConfig transport) {
    ScannerConfig s;
    s.id = "S1";
    s.printer = "P";
    s.transport = std::move(transport);
    return s;
}

// The codes the engine was handed, in order, from the scan journal.
std::vector<std::string> journal_codes(const EngineBench& bench) {
    std::vector<std::string> out;
    const auto rows = bench.job_log->list_scans(std::nullopt, 1000).value();
    // The journal lists the newest scan first, so inserting at the front restores the order of
    // reading.
    for (const auto& row : rows) out.insert(out.begin(), row.code);
    return out;
}

// The captured line begins with its level, so the text looked for has to include it, such as
// "warning: ".
bool has_line(const core::test_support::LogCapture& log, const std::string& line) {
    const auto lines = log.lines();
    return std::ranges::find(lines, line) != lines.end();
}

TEST(ScannedCode, DecodesTrimsAndStripsThePrefixOnce) {
    struct Case {
        std::string line;
        std::optional<std::string> prefix;
        std::string code;
    };
    // Covers a line that is only the prefix, a prefix in the middle, a doubled prefix, bytes that
    // are not UTF-8 (each becomes one U+FFFD) and white space outside ASCII. The split literals
    // keep the hex escapes from swallowing the letters and digits that follow.
    const std::vector<Case> cases = {
        {"A1\r", std::nullopt, "A1"},
        {"  \t", std::nullopt, ""},
        {"", std::nullopt, ""},
        {"]C1", std::string("]C1"), ""},
        {"]C1 B2 ", std::string("]C1"), "B2"},
        {"C3]C1", std::string("]C1"), "C3]C1"},
        {"]C1]C1D4", std::string("]C1"), "]C1D4"},
        {"\xff\xfe" "E5", std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD" "E5"},
        {"\xE2\x80\x83" "F6\xC2\xA0", std::nullopt, "F6"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scanned_code(printer::link::testing::bytes_of(c.line), c.prefix), c.code) << c.line;
    }
}

TEST(ScannerReader, HandsEachCodeOnInOrderAndSkipsEmptyLines) {
    EngineBench bench;
    PeerEmulator scanner([](PeerConn& conn) {
        // Eight lines go out and five codes come back: the empty line, the blank one and the one
        // holding only the prefix yield nothing.
        conn.write(std::string_view("A1\r\n\r\n  \r\n]C1\r\n]C1B2\r\nC3]C1\r\n]C1]C1D4\r\n\xff" "E5\r\n"));
        // Holds the connection open, so that the state checked below is still connected.
        conn.wait_closed();
    });
    auto config = scanner_on(scanner.transport());
    config.strip_prefix = "]C1";
    TaskRuntime rt;
    bench.engine->tasks().start(rt.runtime().runtime,
                                run_scanner_reader(config, bench.engine, rt.runtime().blocking));
    ASSERT_TRUE(eventually([&] { return journal_codes(bench).size() == 5; }));
    EXPECT_EQ(journal_codes(bench),
              (std::vector<std::string>{"A1", "B2", "C3]C1", "]C1D4", "\xEF\xBF\xBD" "E5"}));
    const auto state = bench.engine->scanner_state("S1").value();
    // Skipped lines are not counted as reads.
    EXPECT_EQ(state.reads, 5u);
    EXPECT_EQ(state.last_code, "\xEF\xBF\xBD" "E5");
    EXPECT_TRUE(state.connected);
    EXPECT_FALSE(state.error);
    ASSERT_TRUE(state.last_at);
    EXPECT_TRUE(state.last_at->ends_with("Z")) << *state.last_at;
    bench.engine->stop_tasks();
}

TEST(ScannerReader, ANonWhiteSpaceTerminatorDoesNotStayOnTheCode) {
    EngineBench bench;
    // The job waits for exactly ABC. The terminator is a control character that trimming would not
    // remove, so the job is verified only if the link has cut it off.
    const auto job = bench.expect({.printer = "P", .code = "ABC"}, bench.t0);
    PeerEmulator scanner([](PeerConn& conn) {
        conn.write(std::string_view("ABC\x03"));
        conn.wait_closed();
    });
    auto config = scanner_on(scanner.transport());
    config.terminator = 0x03;
    TaskRuntime rt;
    bench.engine->tasks().start(rt.runtime().runtime,
                                run_scanner_reader(config, bench.engine, rt.runtime().blocking));
    ASSERT_TRUE(eventually([&] { return bench.verdict(job.job_id).starts_with("verified"); }))
        << bench.verdict(job.job_id);
    bench.engine->stop_tasks();
}

TEST(ScannerReader, DropsAnOverLongReadAndKeepsTheLink) {
    EngineBench bench;
    core::test_support::LogCapture log("kelm_loom::assurance::scanner");
    const std::string dropped = "warning: scanner 'S1': dropped a line longer than 512 bytes";
    PeerEmulator scanner([&](PeerConn& conn) {
        // 600 bytes with no newline, past the limit of 512.
        conn.write(std::string(600, 'x'));
        if (!eventually([&] { return has_line(log, dropped); })) return;
        // The drain after that warning throws away whatever comes before
        // the line goes quiet, and a peer cannot see when that was: like an
        // operator scanning again, the next read is sent until one is taken.
        const auto taken = [&] { return reads_of(*bench.engine, "S1") > 0; };
        // Gives up after 600 sends with five looks of 10 ms each, about 30 seconds, so a reader
        // that takes nothing cannot keep the peer here forever.
        for (int sent = 0; sent < 600 && !taken(); ++sent) {
            conn.write(std::string_view("OK1\n"));
            for (int look = 0; look < 5 && !taken(); ++look) std::this_thread::sleep_for(10ms);
        }
        conn.wait_closed();
    });
    TaskRuntime rt;
    bench.engine->tasks().start(rt.runtime().runtime,
                                run_scanner_reader(scanner_on(scanner.transport()), bench.engine, rt.runtime().blocking));
    ASSERT_TRUE(eventually([&] { return !journal_codes(bench).empty(); }));
    bench.engine->stop_tasks();
    // Never a read made of what was left of the long line.
    EXPECT_EQ(bench.engine->scanner_state("S1")->last_code, "OK1");
    // More than one OK1 may have been sent before the first was seen to be taken, so the number of
    // entries is left open and only their content is checked.
    for (const auto& code : journal_codes(bench)) EXPECT_EQ(code, "OK1");
    // One warning and one connection: the rest of the long line is neither reported again nor
    // answered with a reconnect.
    EXPECT_EQ(std::ranges::count(log.lines(), dropped), 1);
    EXPECT_EQ(scanner.connections(), 1u);
}

TEST(ScannerReader, ASilentScannerStaysConnectedAndQuiet) {
    EngineBench bench;
    core::test_support::LogCapture log("kelm_loom::assurance::scanner");
    PeerEmulator scanner([](PeerConn& conn) {
        // Silent for many read time-outs of the reader: the peer's own pause.
        pollfd p{-1, 0, 0};
        (void)::poll(&p, 0, 300);
        conn.write(std::string_view("LATE\n"));
        conn.wait_closed();
    });
    TaskRuntime rt;
    bench.engine->tasks().start(rt.runtime().runtime,
                                run_scanner_reader(scanner_on(scanner.transport()), bench.engine,
                                                   rt.runtime().blocking, {}, 20ms));
    ASSERT_TRUE(eventually([&] { return reads_of(*bench.engine, "S1") == 1; }));
    EXPECT_EQ(scanner.connections(), 1u);
    EXPECT_TRUE(bench.engine->scanner_state("S1")->connected);
    // A time-out must not be logged as a warning, or an idle scanner would fill the log.
    for (const auto& line : log.lines()) EXPECT_TRUE(line.starts_with("debug: ")) << line;
    bench.engine->stop_tasks();
}

TEST(ScannerReader, ALostLinkIsReportedAndReconnected) {
    EngineBench bench;
    core::test_support::LogCapture log("kelm_loom::assurance::scanner");
    std::atomic<int> sessions{0};
    PeerEmulator scanner([&](PeerConn& conn) {
        // The first connection sends ONE and is dropped on return; the second sends TWO and stays
        // open.
        conn.write(++sessions == 1 ? std::string_view("ONE\n") : std::string_view("TWO\n"));
        if (sessions == 1) return;  // drops the link
        conn.wait_closed();
    });
    // Filled on the loop thread without a lock, which is why it is read only after the tasks have
    // been stopped.
    std::vector<std::chrono::seconds> waits;
    const ScannerWait no_wait = [&](std::chrono::seconds d) -> asio::awaitable<void> {
        waits.push_back(d);
        co_return;
    };
    TaskRuntime rt;
    bench.engine->tasks().start(rt.runtime().runtime, run_scanner_reader(scanner_on(scanner.transport()), bench.engine,
                                                                         rt.runtime().blocking, no_wait));
    ASSERT_TRUE(eventually([&] { return reads_of(*bench.engine, "S1") == 2; }));
    bench.engine->stop_tasks();
    // A single wait of one second: one break, one reconnect that worked at once.
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{1s}));
    const auto lines = log.lines();
    EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) {
                  return l.starts_with("warning: scanner 'S1': transport: ") && l.ends_with("; reconnecting");
              }),
              1);
    EXPECT_EQ(journal_codes(bench), (std::vector<std::string>{"ONE", "TWO"}));
}

// A serial scanner switched off and back on: the waits between attempts,
// the state when it is back, and the first wait after the next break.
TEST(ScannerReader, SerialScannerBacksOffAndComesBack) {
    EngineBench bench;
    auto pty = std::make_unique<SocatPair>();
    ASSERT_TRUE(pty->ready()) << "socat did not create the pty pair";
    // Nothing exists at this path yet, so each open fails until the wait function creates the
    // link.
    const auto path = bench.dir / "scanner-tty";
    std::mutex mu;
    std::vector<std::chrono::seconds> waits;
    const ScannerWait fake_clock = [&](std::chrono::seconds d) -> asio::awaitable<void> {
        {
            std::lock_guard lock(mu);
            waits.push_back(d);
            // Switched on after the seventh wait.
            if (waits.size() == 7) std::filesystem::create_symlink(pty->link_end(), path);
        }
        // A short real pause, so that the failing opens do not run back to back on the loop.
        asio::steady_timer yield(co_await asio::this_coro::executor, 1ms);
        co_await yield.async_wait(asio::use_awaitable);
    };
    // Copies under the lock, because the reader may be adding a wait on the loop thread at the
    // same moment.
    const auto waited = [&] {
        std::lock_guard lock(mu);
        return waits;
    };
    auto config = scanner_on(printer::SerialTransport{.path = path.string(), .baud = 9600});
    TaskRuntime rt;
    bench.engine->tasks().start(rt.runtime().runtime,
                                run_scanner_reader(config, bench.engine, rt.runtime().blocking, fake_clock));
    ASSERT_TRUE(eventually([&] {
        const auto s = bench.engine->scanner_state("S1");
        return s && s->connected;
    }));
    // Seven opens fail, and the eighth succeeds because the seventh wait has put the device in
    // place. The doubling stops at 30 seconds.
    EXPECT_EQ(waited(), (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
    EXPECT_FALSE(bench.engine->scanner_state("S1")->error);

    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process.
    const int far_end = ::open(pty->printer_end().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(far_end, 0);
    ASSERT_EQ(::write(far_end, "PTY1\r\n", 6), 6);
    ASSERT_TRUE(eventually([&] { return reads_of(*bench.engine, "S1") == 1; }));
    EXPECT_EQ(bench.engine->scanner_state("S1")->last_code, "PTY1");
    ::close(far_end);

    pty.reset();  // switched off again
    // At least eight, not exactly: the device stays away, so further attempts keep adding waits
    // while the test looks.
    ASSERT_TRUE(eventually([&] { return waited().size() >= 8; }));
    // The eighth wait is back at one second, because the successful open in between reset the
    // back-off.
    EXPECT_EQ(waited()[7], 1s);
    // The state is set before the wait begins, so it is already in place once the eighth wait has
    // been seen.
    EXPECT_FALSE(bench.engine->scanner_state("S1")->connected);
    bench.engine->stop_tasks();
}

}  // namespace
}  // namespace kelm::assurance

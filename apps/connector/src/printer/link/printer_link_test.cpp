#include "printer/link/printer_link.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/peer_script_test_support.hpp"
#include "host_lookup/testing/held_lookup.hpp"

#include "printer/link/link_test_support.hpp"

namespace kelm::printer::link {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::bytes_of;
using testing::must_open;
using testing::PeerConn;
using testing::PeerEmulator;
using testing::run_co;
using testing::SocatPair;

std::string label_of(const PeerEmulator& peer) {
    return fmt::format("127.0.0.1:{}", peer.port());
}

TEST(PrinterLink, ReadUntilSplitsRepliesAndKeepsTheRest) {
    PeerEmulator peer([](PeerConn& c) {
        c.write("\rACK\rACK\rABCD");
        c.wait_closed();
    });
    run_co([&]() -> asio::awaitable<void> {
        auto link = co_await must_open(peer.transport(), 300ms);
        // A terminator first gives an empty reply and is consumed.
        auto first = co_await link.read_until('\r', 16);
        EXPECT_EQ(first, Bytes{});
        auto ack1 = co_await link.read_until('\r', 16);
        EXPECT_EQ(ack1, bytes_of("ACK"));
        // The second reply came in the same segment: no further read.
        EXPECT_GE(link.buffered(), 4u);
        auto ack2 = co_await link.read_until('\r', 16);
        EXPECT_EQ(ack2, bytes_of("ACK"));
        // Exactly the maximum without terminator reads again (and times out
        // here); one more byte than the maximum fails at once.
        auto exact = co_await link.read_until('\r', 4);
        KELM_CO_ASSERT(!exact);
        EXPECT_EQ(exact.error().kind, PrinterErrorKind::timeout);
        auto too_long = co_await link.read_until('\r', 3);
        KELM_CO_ASSERT(!too_long);
        EXPECT_EQ(too_long.error(),
                  (PrinterError{PrinterErrorKind::transport,
                                label_of(peer) + ": reply longer than 3 bytes without terminator 0x0D"}));
        // A failed read keeps what was buffered.
        auto three = co_await link.read_exact(3);
        EXPECT_EQ(three, bytes_of("ABC"));
        EXPECT_EQ(link.buffered(), 1u);
        auto last = co_await link.read_byte();
        EXPECT_EQ(last, 'D');
    }());
}

TEST(PrinterLink, ReadFailuresNameThePeer) {
    std::atomic<bool> closed{false};
    PeerEmulator closing([&](PeerConn& c) {
        c.close();
        closed = true;
    });
    PeerEmulator silent([](PeerConn& c) { c.wait_closed(); });
    run_co([&]() -> asio::awaitable<void> {
        auto link = co_await must_open(closing.transport(), 2000ms);
        auto closed = co_await link.read_byte();
        KELM_CO_ASSERT(!closed);
        EXPECT_EQ(closed.error(),
                  (PrinterError{PrinterErrorKind::transport, label_of(closing) + " closed the connection"}));

        auto quiet = co_await must_open(silent.transport(), 200ms);
        const auto started = std::chrono::steady_clock::now();
        auto none = co_await quiet.read_byte();
        KELM_CO_ASSERT(!none);
        EXPECT_EQ(none.error(),
                  (PrinterError{PrinterErrorKind::timeout, "no reply from " + label_of(silent) + " within 200ms"}));
        EXPECT_GE(std::chrono::steady_clock::now() - started, 190ms);
        EXPECT_EQ(none.error().text(), "timeout: no reply from " + label_of(silent) + " within 200ms");
    }());
}

// A peer that trickles a byte now and then, each well within the time-out,
// does not stretch a reply's wait: the whole reply has the time-out.
TEST(PrinterLink, ATrickledReplyIsBoundedAsAWhole) {
    std::atomic<bool> stop{false};
    PeerEmulator trickling([&](PeerConn& c) {
        while (!stop.load()) {
            c.write("x");
            std::this_thread::sleep_for(40ms);
        }
    });
    run_co([&]() -> asio::awaitable<void> {
        auto link = co_await must_open(trickling.transport(), 150ms);
        auto exact = co_await link.read_exact(50);
        KELM_CO_ASSERT(!exact);
        EXPECT_EQ(exact.error().kind, PrinterErrorKind::timeout);
        auto line = co_await link.read_until('\r', 100);
        KELM_CO_ASSERT(!line);
        EXPECT_EQ(line.error().kind, PrinterErrorKind::timeout);
    }());
    stop.store(true);
}

// A reader that reads again after a time-out (a scanner) must get every line
// whole even when bytes land just as the time-out fires. Run on a strand over
// several threads, as links run in the service: there a read that completed
// can still lose the race to the timer's completion.
TEST(PrinterLink, BytesThatArriveAsAReadTimesOutAreKept) {
    constexpr int kCodes = 300;
    std::atomic<bool> sent_all{false};
    PeerEmulator peer([&](PeerConn& c) {
        int piece = 0;
        for (int i = 0; i < kCodes; ++i) {
            const std::string code = fmt::format("CODE-{:04}\n", i);
            // In pieces of three bytes, the pauses around the reader's 1 ms
            // time-out, so arrivals fall on either side of it.
            for (std::size_t at = 0; at < code.size(); at += 3) {
                c.write(std::string_view(code).substr(at, 3));
                std::this_thread::sleep_for(std::chrono::microseconds(700 + 100 * (piece++ % 7)));
            }
        }
        sent_all = true;
        c.wait_closed();
    });
    std::vector<std::string> want;
    for (int i = 0; i < kCodes; ++i) want.push_back(fmt::format("CODE-{:04}", i));
    std::vector<std::string> got;
    asio::thread_pool threads(4);
    asio::co_spawn(
        asio::make_strand(threads.get_executor()),
        [&]() -> asio::awaitable<void> {
            auto link = co_await must_open(peer.transport(), 1ms);
            // Ends on the last code, or once the peer is done and the line
            // stayed quiet for a while: with bytes lost, fewer lines end.
            int quiet_after_end = 0;
            while (got.size() < want.size() && quiet_after_end < 200) {
                auto line = co_await link.read_until('\n', 64);
                if (line) {
                    got.emplace_back(line->begin(), line->end());
                    continue;
                }
                KELM_CO_ASSERT(line.error().kind == PrinterErrorKind::timeout);
                if (sent_all) ++quiet_after_end;
            }
        },
        asio::use_future)
        .get();
    const auto differs = std::ranges::mismatch(got, want).in1;
    EXPECT_TRUE(got == want) << got.size() << " lines read; the first wrong one: "
                             << (differs == got.end() ? std::string("(none)") : *differs);
}

TEST(PrinterLink, RefusesToBufferMoreThanTheLimit) {
    PeerEmulator flood([](PeerConn& c) {
        c.write(Bytes(PrinterLink::kMaxBuffered + 10, 'x'));
        c.wait_closed();
    });
    run_co([&]() -> asio::awaitable<void> {
        auto link = co_await must_open(flood.transport(), 2000ms);
        auto reply = co_await link.read_until('\r', 1'000'000);
        KELM_CO_ASSERT(!reply);
        EXPECT_EQ(reply.error(), (PrinterError{PrinterErrorKind::transport,
                                               label_of(flood) + ": more than 65536 unexpected bytes buffered"}));
        EXPECT_GE(link.buffered(), PrinterLink::kMaxBuffered);
        // 65,535 buffered bytes still read: a fresh read below the limit
        // succeeds after the reader removed one byte.
        auto one = co_await link.read_byte();
        KELM_CO_ASSERT(one);
    }());
}

TEST(PrinterLink, DrainEndsOnQuietCloseOrCap) {
    PeerEmulator silent([](PeerConn& c) { c.wait_closed(); });
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> chattered{0};
    PeerEmulator chatter([&](PeerConn& c) {
        // No pause between writes: a full socket buffer blocks the writer.
        const Bytes chunk(4096, 'z');
        while (!stop) {
            c.write(chunk);
            chattered += chunk.size();
        }
    });
    std::atomic<bool> closed{false};
    PeerEmulator closing([&](PeerConn& c) {
        c.close();
        closed = true;
    });
    run_co([&]() -> asio::awaitable<void> {
        auto quiet = co_await must_open(silent.transport(), 2000ms);
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(co_await quiet.drain(), DrainEnd::quiet);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);

        // A peer that never pauses cannot hold the drain past its cap.
        auto busy = co_await must_open(chatter.transport(), 300ms);
        // Twice the cap already sent: the drain finds more than it may
        // discard waiting on the link, however slowly the writer runs on.
        EXPECT_TRUE(core::test_support::wait_until(
            [&] { return chattered.load() >= 2 * PrinterLink::kDrainMaxBytes; }, 10s));
        started = std::chrono::steady_clock::now();
        EXPECT_EQ(co_await busy.drain(), DrainEnd::capped);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
        stop = true;

        auto gone = co_await must_open(closing.transport(), 2000ms);
        // On a loaded machine the peer may close only after a quiet spell
        // as long as the drain's; the drain must find the close.
        EXPECT_TRUE(core::test_support::wait_until([&] { return closed.load(); }, 10s));
        EXPECT_EQ(co_await gone.drain(), DrainEnd::peer_closed);
    }());
}

// A timeout past the clock's range in nanoseconds means "never": the connect,
// a write, a slow reply and a drain all complete instead of timing out at once.
TEST(PrinterLink, AHugeTimeoutNeverFiresEarly) {
    constexpr std::chrono::milliseconds huge{10'000'000'000'000'000};
    PeerEmulator peer([](PeerConn& c) {
        if (!c.read_through('\r')) return;
        std::this_thread::sleep_for(50ms);
        c.write("OK\r");
        c.wait_closed();
    });
    run_co([&]() -> asio::awaitable<void> {
        const TransportConfig tcp = peer.transport();
        auto opened = co_await PrinterLink::open(tcp, huge, huge);
        KELM_CO_ASSERT(opened);
        auto wrote = co_await opened->write(std::string_view("PING\r"));
        KELM_CO_ASSERT(wrote);
        auto reply = co_await opened->read_until('\r', 16);
        EXPECT_EQ(reply, bytes_of("OK"));
        EXPECT_EQ(co_await opened->drain(), DrainEnd::quiet);
    }());
    EXPECT_EQ(peer.sessions().at(0), bytes_of("PING\r"));
}

TEST(PrinterLink, ConnectFailureNamesTheAddress) {
    std::uint16_t port = 0;
    {
        PeerEmulator gone([](PeerConn&) {});
        port = gone.port();
    }
    run_co([&]() -> asio::awaitable<void> {
        // Named: gcc 12 mishandles temporaries inside a co_await expression.
        const TransportConfig refused = TcpTransport{"127.0.0.1", port};
        auto opened = co_await PrinterLink::open(refused, 1000ms, 1000ms);
        KELM_CO_ASSERT(!opened);
        EXPECT_EQ(opened.error().kind, PrinterErrorKind::transport);
        EXPECT_TRUE(opened.error().message.starts_with(fmt::format("connect to 127.0.0.1:{}: ", port)))
            << opened.error().message;

        const TransportConfig missing = SerialTransport{.path = "/nonexistent/tty"};
        auto serial = co_await PrinterLink::open(missing, 1000ms, 1000ms);
        KELM_CO_ASSERT(!serial);
        EXPECT_EQ(serial.error().kind, PrinterErrorKind::transport);
        EXPECT_TRUE(serial.error().message.starts_with("open serial /nonexistent/tty: ")) << serial.error().message;
    }());
}

// A name the resolver never answers must not hold the worker past the
// connect time-out, and a name it refuses fails with the resolver's words.
TEST(PrinterLink, TheConnectTimeOutBoundsTheNameLookup) {
    net::testing::HeldLookup held;
    const net::HostLookup refused = [](const std::string&, const std::string&, addrinfo**) { return EAI_NONAME; };
    const struct {
        const char* name;
        net::HostLookup lookup;
        PrinterErrorKind kind;
        std::string message;
    } cases[] = {
        {"never answered", held.lookup(), PrinterErrorKind::timeout, "connect to cnc-7:9100 timed out after 200ms"},
        {"refused", refused, PrinterErrorKind::transport,
         std::string("connect to cnc-7:9100: ") + ::gai_strerror(EAI_NONAME)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = held.returns_within(5000ms, [&] {
            std::optional<PrinterError> error;
            run_co([&]() -> asio::awaitable<void> {
                const TransportConfig named = TcpTransport{"cnc-7", 9100};
                auto opened = co_await PrinterLink::open(named, 200ms, 1000ms, c.lookup);
                if (!opened) error = opened.error();
            }());
            return error;
        });
        ASSERT_TRUE(answer) << "the connect was still waiting for the lookup";
        ASSERT_TRUE(*answer);
        EXPECT_EQ((*answer)->kind, c.kind);
        EXPECT_EQ((*answer)->message, c.message);
    }
}

TEST(PrinterLink, SerialLineCarriesBothWays) {
    SocatPair pty;
    ASSERT_TRUE(pty.ready()) << "socat did not create the pty pair";
    const int printer = ::open(pty.printer_end().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(printer, 0);
    run_co([&]() -> asio::awaitable<void> {
        for (const std::uint8_t stop_bits : {1, 2}) {
            const TransportConfig serial =
                SerialTransport{.path = pty.link_end(), .baud = 9600, .data_bits = 8, .stop_bits = stop_bits};
            auto link = co_await must_open(serial, 2000ms);
            EXPECT_EQ(link.label(), pty.link_end());
            auto wrote = co_await link.write(std::string_view("PING\r"));
            KELM_CO_ASSERT(wrote);
            char got[5] = {};
            std::size_t have = 0;
            while (have < sizeof got) {
                const auto n = ::read(printer, got + have, sizeof got - have);
                KELM_CO_ASSERT(n > 0);
                have += static_cast<std::size_t>(n);
            }
            EXPECT_EQ(std::string_view(got, 5), "PING\r");
            KELM_CO_ASSERT(::write(printer, "OK\r", 3) == 3);
            auto reply = co_await link.read_until('\r', 16);
            EXPECT_EQ(reply, bytes_of("OK"));
        }
    }());
    ::close(printer);
}

}  // namespace
}  // namespace kelm::printer::link

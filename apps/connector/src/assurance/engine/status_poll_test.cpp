// The status poll against running printers: a healthy one, one reporting a
// fault, one that cannot be reached and one switched off.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "assurance/engine/assurance_service.hpp"
#include "assurance/engine/engine_test_support.hpp"
#include "assurance/engine/service_test_support.hpp"
#include "printer/drivers/drivers_test_support.hpp"
#include "printer/drivers/printer_driver_factory.hpp"
#include "printer/registry/load_printers.hpp"
#include "printer/registry/printer_registry.hpp"

namespace kelm::assurance {
namespace {

using namespace std::chrono_literals;
using printer::drivers::testing::Hs;
using printer::drivers::testing::PeerConn;
using printer::drivers::testing::PeerEmulator;
using printer::drivers::testing::ZplPrinter;
using testing::EngineBench;
using testing::eventually;
using testing::TaskRuntime;

// Builds a config for a printer on the local host, with both time-outs at 500 ms so that one that
// cannot be reached is settled quickly. The doubled braces are literal braces to fmt. A config
// that does not parse makes value() throw and fails the test.
printer::PrinterConfig zebra(const std::string& id, std::uint16_t port, bool enabled = true) {
    return printer::PrinterConfig::from_json_text(
               fmt::format(R"({{"id":"{}","line":"L-{}","enabled":{},"protocol":"zebra","timeout_ms":500,)"
                           R"("connect_timeout_ms":500,"transport":{{"kind":"tcp","host":"127.0.0.1","port":{}}}}})",
                           id, id, enabled, port))
        .value();
}

TEST(StatusPoll, RecordsEachEnabledPrinterAndNeverAsksADisabledOne) {
    // The peers below hold references to these printers, so the printers are declared first and
    // destroyed last.
    ZplPrinter healthy, faulty, off;
    // This printer answers the status request with its head up, which the poll has to record as a
    // fault.
    faulty.statuses = {Hs{.head_up = true}.text()};
    PeerEmulator healthy_peer(std::ref(healthy)), faulty_peer(std::ref(faulty)), off_peer(std::ref(off));
    AssuranceConfig settings;
    settings.status_poll_secs = 1;
    EngineBench bench(settings);
    TaskRuntime rt;
    const auto runtime = rt.runtime();
    // The third printer points at port 1, where no emulator listens. The fourth has a working
    // peer, so a request sent to it by mistake would show up as a connection.
    auto registry = printer::start_printers(
        {zebra("a-ok", healthy_peer.port()), zebra("b-fault", faulty_peer.port()), zebra("c-down", 1),
         zebra("d-off", off_peer.port(), false)},
        bench.dir.path(), nullptr, false, runtime.runtime, runtime.blocking, &printer::drivers::make_printer_driver);
    bench.engine->tasks().start(runtime.runtime, run_printer_status_poll(bench.engine, runtime.blocking));

    // A dash stands for a printer the engine holds no state for, which sets it apart from one
    // recorded as down.
    const auto state_of = [&](const std::string& id) {
        const auto s = bench.engine->printer_state(id);
        return s ? std::string(printer_state_text(s->state)) : std::string("-");
    };
    // Waits for all three states together, since the printers answer at different speeds. The
    // healthy one must also carry the time of a status, not just count as up.
    ASSERT_TRUE(eventually([&] {
        return state_of("a-ok") == "up" && state_of("b-fault") == "fault" && state_of("c-down") == "down" &&
               bench.engine->printer_state("a-ok")->status_at.has_value();
    })) << state_of("a-ok") << " " << state_of("b-fault") << " " << state_of("c-down");
    bench.engine->stop_tasks();
    // Checked after the others have been recorded, so the missing state is not merely one that has
    // yet to arrive.
    EXPECT_EQ(state_of("d-off"), "-");
    EXPECT_EQ(off_peer.connections(), 0u);
    // A closed port may be refused or may run into the time-out, depending on the host, so both
    // beginnings are accepted.
    EXPECT_TRUE(bench.engine->printer_state("c-down")->reason.starts_with("transport: ")
                || bench.engine->printer_state("c-down")->reason.starts_with("timeout: "))
        << bench.engine->printer_state("c-down")->reason;
    // The poll is started without being handed a registry, so the process-wide one is cleared here
    // to keep these printers out of the next test.
    printer::set_printer_registry(nullptr);
}

// A period beyond what the clock can span polls once at the start and then
// waits, rather than wrapping into one that ticks back to back.
TEST(StatusPoll, AHugePeriodPollsOnceThenWaits) {
    std::atomic<int> asked{0};
    PeerEmulator peer([&](PeerConn& c) {
        // A request is a tilde and two more bytes, and each counts once. Anything else ends the
        // handler, and with it the connection.
        while (auto first = c.read_byte()) {
            if (*first != '~' || !c.read_exact(2)) return;
            ++asked;
            c.write(Hs{}.text());
        }
    });
    AssuranceConfig settings;
    // Ten billion seconds are 10^19 nanoseconds, more than the roughly 9.22 * 10^18 that a signed
    // 64-bit count can hold, so a plain conversion would overflow.
    settings.status_poll_secs = 10'000'000'000;
    EngineBench bench(settings);
    TaskRuntime rt;
    const auto runtime = rt.runtime();
    auto registry = printer::start_printers({zebra("a-ok", peer.port())}, bench.dir.path(), nullptr, false,
                                            runtime.runtime, runtime.blocking, &printer::drivers::make_printer_driver);
    bench.engine->tasks().start(runtime.runtime, run_printer_status_poll(bench.engine, runtime.blocking));
    ASSERT_TRUE(eventually([&] {
        const auto s = bench.engine->printer_state("a-ok");
        return s && s->status_at.has_value();
    }));
    // By now the first poll is recorded. Had the period wrapped, further requests would arrive
    // within this pause and raise the count above 1.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(asked.load(), 1);
    bench.engine->stop_tasks();
    printer::set_printer_registry(nullptr);
}

TEST(StatusPoll, ADisabledPrinterAnswersInTheRegistrysWords) {
    TaskRuntime rt;
    const auto runtime = rt.runtime();
    secrets::testing::TempDir dir;
    auto registry = printer::start_printers({zebra("z9", 1, false)}, dir.path(), nullptr, false, runtime.runtime,
                                            runtime.blocking, &printer::drivers::make_printer_driver);
    // Asks for one printer's status directly, without the poll loop or an engine, and blocks the
    // test thread until the loop has the report.
    auto report = boost::asio::co_spawn(runtime.runtime, poll_printer_status(registry, "z9", "L9"),
                                        boost::asio::use_future)
                      .get();
    EXPECT_EQ(report.printer_id, "z9");
    // The line is the one passed in the call, not the L-z9 of the printer's config.
    EXPECT_EQ(report.line, "L9");
    ASSERT_FALSE(report.outcome);
    // The error is one text, with its kind before the colon and the registry's message after it.
    EXPECT_EQ(report.outcome.error(), "unavailable: printer 'z9' is disabled");
    printer::set_printer_registry(nullptr);
}

}  // namespace
}  // namespace kelm::assurance

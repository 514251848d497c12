/*
 * Runs the engine's background work: a deadline sweep, a printer status poll and one reader per
 * configured scanner, all started by restore. The sweep and the poll are endless coroutines on the
 * runtime's executor that hand engine calls to the blocking executor, so a slow database does not
 * stall other coroutines. Both pace themselves with a ticker that stays on a fixed grid. Restore
 * may be called again: it stops the earlier tasks before it starts new ones.
 */
#include "assurance/engine/assurance_service.hpp"

#include <exception>
#include <limits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "assurance/engine/engine_slot.hpp"
#include "assurance/engine/executor_reject_sink.hpp"
#include "assurance/engine/restart_recovery.hpp"
#include "assurance/engine/scanner_reader.hpp"
#include "core/blocking_call.hpp"
#include "core/module_logger.hpp"
#include "core/steady_after.hpp"
#include "printer/registry/printer_registry.hpp"

namespace kelm::assurance {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> service_log() {
    static const auto log = core::module_logger("kelm_loom::assurance");
    return log;
}

// A ticker: the first tick at once, then on whole multiples of the period.
class Ticker {
public:
    Ticker(asio::any_io_executor executor, Clock::duration period)
        : timer_(std::move(executor)), period_(period), first_(Clock::now()), next_(first_) {}
    // Called as a cycle ends: a tick that fell due during the cycle is
    // dropped, not run late.
    asio::awaitable<void> tick() {
        next_ = next_tick(first_, next_, period_, Clock::now());
        timer_.expires_at(next_);
        co_await timer_.async_wait(asio::use_awaitable);
    }

private:
    asio::steady_timer timer_;
    Clock::duration period_;
    // first_ must stay declared before next_, which is initialised from it.
    Clock::time_point first_, next_;
};

// `at + span`, held to the clock's range: the latest time point is "never".
Clock::time_point later(Clock::time_point at, Clock::duration span) {
    // Compares with the room left, so the overflowing sum is never formed. The check that `at` is
    // positive keeps the subtraction itself from overflowing.
    if (span > Clock::duration::zero() && at > Clock::time_point{} && span > Clock::time_point::max() - at) {
        return Clock::time_point::max();
    }
    return at + span;
}

}  // namespace

Clock::time_point next_tick(Clock::time_point first, Clock::time_point next, Clock::duration period,
                            Clock::time_point now) {
    const auto candidate = later(next, period);
    // A tick equal to now counts as missed. The test of the period also keeps a zero away from the
    // division below.
    if (candidate > now || period <= Clock::duration::zero()) return candidate;
    // With first 0, period 10, next 10 and now 35, the candidate 20 has passed; 35 / 10 is 3, so
    // the result is 10 * 4 = 40. A period too long for the clock has already returned above as
    // "never".
    return first + period * ((now - first) / period + 1);
}

asio::awaitable<void> run_assurance_sweep(std::shared_ptr<AssuranceEngine> engine, asio::any_io_executor blocking) {
    // A setting of 0 becomes 1ms, as a zero period would make each tick due at once and the loop
    // spin.
    Ticker ticker(co_await asio::this_coro::executor,
                  core::steady_span(std::max<std::uint64_t>(engine->settings().sweep_ms, 1)));
    for (;;) {
        // The first cycle runs at once, before any wait.
        if (engine->pending_count() > 0) {
            try {
                // The time is read when the call runs, not when it is queued, so a wait in the
                // pool does not make the sweep judge by an old time.
                auto expire = [engine] { engine->expire_overdue(Clock::now()); };
                co_await core::call_blocking(blocking, std::move(expire));
            } catch (const std::exception& e) {
                service_log()->error("assurance sweep failed: {}", e.what());
            }
        }
        // Kept outside the try: an aborted wait throws, and that must end the loop instead of
        // being logged as a failed sweep.
        co_await ticker.tick();
    }
}

// The id and line are taken by value because the operation starts later, when the snapshot they
// came from is out of scope.
asio::awaitable<PrinterStatusReport> poll_printer_status(std::shared_ptr<printer::PrinterRegistry> registry,
                                                         std::string printer_id, std::optional<std::string> line) {
    auto answer = co_await registry->request(printer_id);
    PrinterStatusReport report{.printer_id = std::move(printer_id), .line = std::move(line), .outcome = {}};
    if (answer) {
        report.outcome = std::move(*answer);
    } else {
        report.outcome = std::unexpected(answer.error().text());
    }
    co_return report;
}

asio::awaitable<void> run_printer_status_poll(std::shared_ptr<AssuranceEngine> engine,
                                              asio::any_io_executor blocking) {
    const auto executor = co_await asio::this_coro::executor;
    // Seconds to milliseconds saturates; the ticker holds the period to the
    // clock's span, so a period of centuries waits rather than spins.
    const std::uint64_t poll_secs = engine->settings().status_poll_secs;
    const std::uint64_t max_ms = std::numeric_limits<std::uint64_t>::max();
    Ticker ticker(executor, core::steady_span(poll_secs > max_ms / 1000 ? max_ms : poll_secs * 1000));
    for (;;) {
        // Looked up anew in each cycle, so a registry set or replaced later is picked up; without
        // one the cycle only waits.
        if (auto slot = printer::printer_registry()) {
            auto registry = std::move(*slot);
            using Op = decltype(asio::co_spawn(executor, poll_printer_status(registry, {}, {}), asio::deferred));
            // The group needs one element type for a number of printers known only at run time.
            // Deferred operations do not start until the group is awaited, so the requests run
            // together.
            std::vector<Op> ops;
            for (const auto& snapshot : registry->snapshots()) {
                if (!snapshot.config.enabled) continue;
                ops.push_back(asio::co_spawn(
                    executor, poll_printer_status(registry, snapshot.config.id, snapshot.config.line), asio::deferred));
            }
            std::vector<PrinterStatusReport> cycle;
            if (!ops.empty()) {
                auto [order, errors, reports] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                                    .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
                (void)order;
                for (std::size_t i = 0; i < reports.size(); ++i) {
                    // Results stand in the order of the operations, so the indexes match. A poll
                    // that threw is left out and the others are kept.
                    if (!errors[i]) cycle.push_back(std::move(reports[i]));
                }
            }
            // Let go before the engine call and the wait, so this loop does not keep a replaced
            // registry alive until the next tick.
            registry.reset();
            try {
                auto apply = [engine, cycle = std::move(cycle)] { engine->on_printer_status(cycle); };
                co_await core::call_blocking(blocking, std::move(apply));
            } catch (const std::exception&) {
                // A failed cycle is dropped without a word; the next one runs.
            }
        }
        co_await ticker.tick();
    }
}

void AssuranceEngine::restore(std::shared_ptr<pipeline::PipelineExecutor> executor, const AssuranceRuntime& runtime) {
    auto engine = assurance_engine();
    if (!engine) return;
    // Must come first: otherwise a second restore would leave two sweeps running and two readers
    // on one scanner.
    engine->stop_tasks();
    engine->set_reject_sink(std::make_shared<ExecutorRejectSink>(std::move(executor), runtime.runtime));
    // Runs to its end before any task starts, so the first sweep and the first scan already find
    // the recovered jobs.
    recover_pending(*engine, Clock::now(), core::Instant::now());
    engine->tasks_.start(runtime.runtime, run_assurance_sweep(engine, runtime.blocking));
    // A period of 0 switches the poll off; the sweep runs regardless.
    if (engine->settings().status_poll_secs != 0) {
        engine->tasks_.start(runtime.runtime, run_printer_status_poll(engine, runtime.blocking));
    }
    for (const auto& scanner : engine->settings().scanners) {
        engine->tasks_.start(runtime.runtime, run_scanner_reader(scanner, engine, runtime.blocking));
    }
}

}  // namespace kelm::assurance

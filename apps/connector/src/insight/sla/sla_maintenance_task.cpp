/*
 * Runs the periodic upkeep of the insight store as a coroutine loop: wait for a tick, decide
 * whether an evaluation is due, run one step on the blocking executor, then log and dispatch on
 * the coroutine's side. The incident state is moved into each step and comes back with its result,
 * so only one side holds it at a time. A step that throws loses that state, and the loop goes on
 * with a fresh one.
 */
#include "insight/sla/sla_maintenance_task.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking_call.hpp"
#include "core/module_logger.hpp"
#include "core/steady_after.hpp"
#include "insight/sla/insight_recorder.hpp"

namespace kelm::insight {
namespace asio = boost::asio;

namespace {

const std::shared_ptr<spdlog::logger>& sla_log() {
    static const auto log = core::module_logger("kelm_loom::insight::sla");
    return log;
}

// Seconds as milliseconds, held to the signed count's range: a setting of
// centuries must not wrap into a period of none.
std::int64_t sla_secs_to_ms(std::uint64_t secs) {
    // The test comes before the multiplication, which could wrap: 10^13 s become 10^16 ms, while
    // 10^16 s exceed the limit and are held at the largest count.
    constexpr std::uint64_t longest = std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(secs > longest / 1000 ? longest : secs * 1000);
}

}  // namespace

// The slack absorbs tick jitter. With 10 s ticks and a 60 s period, a tick at 59.9 s would
// otherwise put the evaluation off to about 70 s.
bool sla_evaluation_due(std::int64_t now_ms, std::int64_t last_eval_ms, std::int64_t eval_period_ms) {
    return now_ms - last_eval_ms >= eval_period_ms - 500;
}

// Errors are returned side by side, so a failed maintenance hides neither the evaluation's alerts
// nor its error. If `evaluate` throws, the whole result is lost, a maintenance error included.
SlaStepResult sla_step(InsightStore& store, std::int64_t now_ms, bool due, SlaTaskState state,
                       const SlaEvaluate& evaluate) {
    SlaStepResult out;
    if (auto maintained = store.maintain(now_ms); !maintained) out.maintenance = std::move(maintained.error());
    if (due && evaluate) {
        auto evaluated = evaluate(store, now_ms, state);
        out.alerts = std::move(evaluated.alerts);
        out.evaluation = std::move(evaluated.error);
    }
    out.state = std::move(state);
    return out;
}

SlaTicker::SlaTicker(asio::any_io_executor executor, std::chrono::milliseconds period)
    : timer_(std::move(executor)), period_(period) {}

asio::awaitable<bool> SlaTicker::wait() {
    if (!first_) {
        timer_.expires_at(next_);
        // Cancellation arrives as an error code instead of an exception, so it can end the loop
        // quietly.
        auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
    }
    first_ = false;
    // Counted from now, not from the old `next_`, so a late tick shifts the later ones instead of
    // bunching them.
    next_ = core::steady_after(period_);
    co_return true;
}

asio::awaitable<void> sla_maintenance_task(SlaTaskParts parts) {
    const SlaConfig& settings = parts.store->settings();
    std::shared_ptr<SlaTicker> ticker;
    if (!parts.next_tick) {
        const std::chrono::milliseconds period(sla_secs_to_ms(std::max<std::uint64_t>(settings.flush_secs, 1)));
        ticker = std::make_shared<SlaTicker>(co_await asio::this_coro::executor, period);
        // The slot shares ownership of the ticker, which keeps it alive for as long as the loop
        // can wait on it.
        parts.next_tick = [ticker] { return ticker->wait(); };
    }
    if (!parts.wall_ms) parts.wall_ms = wall_clock_ms;
    const std::int64_t eval_period_ms = sla_secs_to_ms(std::max<std::uint64_t>(settings.evaluate_secs, 5));
    std::int64_t last_eval_ms = 0;
    SlaTaskState state;

    while (co_await parts.next_tick()) {
        const std::int64_t now = parts.wall_ms();
        const bool due = sla_evaluation_due(now, last_eval_ms, eval_period_ms);
        // Set before the step runs, so a failing or throwing evaluation is also retried only after
        // a full period.
        if (due) last_eval_ms = now;
        std::optional<SlaStepResult> result;
        try {
            auto step = [store = parts.store, now, due, lent = std::move(state), evaluate = parts.evaluate]() mutable {
                return sla_step(*store, now, due, std::move(lent), evaluate);
            };
            result = co_await core::call_blocking(parts.blocking, std::move(step));
        } catch (...) {
            result.reset();
        }
        if (!result) {
            sla_log()->error("SLA maintenance task panicked; restarting its state");
            // A moved-from state may still say `loaded` although its map was given away, so it is
            // replaced as a whole.
            state = SlaTaskState{};
            continue;
        }
        state = std::move(result->state);
        if (result->maintenance) sla_log()->warn("SLA flush failed: {}", result->maintenance->chain());
        if (result->evaluation) sla_log()->warn("SLA evaluation failed: {}", result->evaluation->chain());
        for (auto& alert : result->alerts) {
            // Logged first, because the dispatch takes the alert's strings with it.
            sla_log()->warn("{}: {}", alert.title, alert.message);
            if (parts.dispatch) parts.dispatch(std::move(alert));
        }
    }
}

}  // namespace kelm::insight

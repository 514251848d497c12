/*
 * Works out which month's service report is owed and runs the coroutine that mails it.
 * start_report_schedule takes the installed store and settings and spawns report_mail_schedule,
 * which on a tick reads the store's mark, asks report_due_month for a month, and has the report
 * built and sent away from its own executor. Apart from the seeding on a first start, the mark
 * moves only after a successful send, so progress survives a restart; the retry spacing lives in
 * the coroutine and does not.
 */
#include "insight/report/report_schedule.hpp"

#include <atomic>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <date/tz.h>

#include "core/blocking_call.hpp"
#include "core/module_logger.hpp"
#include "insight/report/report_calendar.hpp"
#include "insight/sla/insight_recorder.hpp"
#include "insight/sla/sla_maintenance_task.hpp"
#include "insight/store/installed_store.hpp"
#include "scheduler/cron_expr.hpp"

namespace kelm::insight {
namespace asio = boost::asio;

namespace {

const std::shared_ptr<spdlog::logger>& report_log() {
    static const auto log = core::module_logger("kelm_loom::insight::report");
    return log;
}

// Seeds the mark on a first start. No local time means no month, and then nothing is written.
std::optional<std::string> previous_local_month(const date::time_zone& zone, std::int64_t now_ms) {
    LocalTime local;
    if (!local_time_of(zone, now_ms, local)) return std::nullopt;
    return month_text(previous_month({local.year, local.month}));
}

// What one attempt ended in; the build and the send run on the pool.
struct Attempt {
    // Set means the mark stays where it is and the month comes up again; unset means the mail went
    // out.
    std::optional<std::string> failure;  // the whole warn line
    std::optional<std::string> sent;
};

}  // namespace

std::optional<std::string> report_due_month(const date::time_zone& zone, std::uint32_t day, std::uint32_t hour,
                                            std::int64_t now_ms, const std::optional<std::string>& mark) {
    LocalTime local;
    if (!local_time_of(zone, now_ms, local)) return std::nullopt;
    // With day 1 and hour 6, 1 April 05:59 is still early and 06:00 is due; from the 2nd on the
    // hour no longer matters.
    const bool this_months_due = local.day > day || (local.day == day && local.hour >= hour);
    const ReportMonth previous = previous_month({local.year, local.month});
    // A missing mark and one that does not parse both take the branch below, which looks at the
    // calendar alone.
    const auto marked = mark ? parse_report_month(*mark) : Result<ReportMonth>(fail("no mark"));
    if (!marked) {
        if (!this_months_due) return std::nullopt;
        return month_text(previous);
    }
    // The latest month whose moment has come.
    const ReportMonth latest = this_months_due ? previous : previous_month(previous);
    const ReportMonth candidate = next_month(*marked);
    const auto order = [](ReportMonth m) { return std::pair(m.year, m.month); };
    // Mark 2025-03, day 28, hour 23, asked on 28 April at 22:00: the latest due month is 2025-02
    // and the candidate 2025-04, so nothing is owed. A mark set in the future waits here too.
    if (order(candidate) > order(latest)) return std::nullopt;
    // One month caught up at most: a mark older than that (a schedule off
    // for months, a standby's own store) would mail history.
    if (order(candidate) < order(previous_month(latest))) return month_text(latest);
    // Mark 2025-01 with 2025-03 the latest due gives 2025-02; once that is marked, the next call
    // gives 2025-03.
    return month_text(candidate);
}

// Takes the parts by value so that the coroutine frame owns them; the references to settings and
// schedule below point into that frame. The loop runs until next_tick yields false.
asio::awaitable<void> report_mail_schedule(ReportScheduleParts parts) {
    const ReportSettings& settings = parts.settings;
    const date::time_zone* zone = scheduler::find_zone(settings.report.timezone);
    if (zone == nullptr) co_return;
    const telemetry::EmailAlertConfig* found = report_smtp(settings);
    if (found == nullptr) co_return;
    const telemetry::EmailAlertConfig smtp = *found;
    const std::vector<std::string> recipients = report_recipients(settings, smtp);
    std::shared_ptr<SlaTicker> ticker;
    // The three callables are filled in only when empty, which lets a test bring its own clock,
    // ticks and sender.
    if (!parts.next_tick) {
        ticker = std::make_shared<SlaTicker>(co_await asio::this_coro::executor, std::chrono::seconds(60));
        parts.next_tick = [ticker] { return ticker->wait(); };
    }
    if (!parts.wall_ms) parts.wall_ms = wall_clock_ms;
    if (!parts.send) parts.send = send_service_report_mail;

    // A first start on 15 March 2026 writes 2026-02, so with day 1 and hour 6 the first mail is
    // March's, on 1 April at 06:00.
    if (!parts.store->report_sent()) {
        // Switching the schedule on never mails history.
        if (auto previous = previous_local_month(*zone, parts.wall_ms()))
            (void)parts.store->set_report_sent(*previous);
    }

    const ReportSchedule& schedule = settings.report.schedule;
    // Zero lets the first due month through at once, since the clock counts milliseconds from
    // 1970.
    std::int64_t last_attempt = 0;
    while (co_await parts.next_tick()) {
        const std::int64_t now = parts.wall_ms();
        const auto mark = parts.store->report_sent();
        const auto month = report_due_month(*zone, schedule.day_of_month, schedule.hour, now, mark);
        if (!month) continue;
        if (mark && *mark >= *month) continue;
        if (now - last_attempt < kReportRetryMs) continue;
        // Taken before the attempt, so the spacing runs from its start whatever its outcome. When
        // two months are owed, the second also waits the 15 minutes after the first.
        last_attempt = now;

        Attempt attempt;
        // An exception from the build, the send or the wait for the pool becomes a failed attempt,
        // so it does not end the schedule.
        try {
            // Everything by value: shutdown may drop this frame while the
            // pool still works.
            auto build_and_mail = [store = parts.store, zone_name = settings.report.timezone, title = settings.title,
                                   month = *month, now, send = parts.send, smtp, recipients]() -> Attempt {
                auto report = build_monthly_report(*store, zone_name, title, month, now);
                if (!report) return {"monthly report " + month + ": " + report.error().chain(), std::nullopt};
                auto sent = send(smtp, recipients, service_report_mail(*report));
                if (!sent) return {"monthly report " + month + " not mailed: " + sent.error().chain(), std::nullopt};
                return {std::nullopt, std::move(*sent)};
            };
            // The pool is held only while the attempt runs: its end at
            // shutdown waits for it, and no later attempt starts on it.
            if (const auto peers = parts.peers.lock())
                attempt = co_await core::call_blocking_cancellable(*peers, std::move(build_and_mail));
            else
                attempt = co_await core::call_blocking(parts.blocking, std::move(build_and_mail));
        } catch (const std::exception& e) {
            attempt.failure = "monthly report " + *month + ": " + e.what();
        } catch (...) {
            attempt.failure = "monthly report " + *month + ": unknown failure";
        }
        if (attempt.failure) {
            report_log()->warn("{}", *attempt.failure);
            continue;
        }
        report_log()->info("monthly report {} mailed to {} recipient(s)", *month, recipients.size());
        // A mark that does not write mails the same month again in 15 minutes.
        (void)parts.store->set_report_sent(*month);
    }
}

void start_report_schedule(asio::any_io_executor runtime, asio::any_io_executor blocking,
                           std::weak_ptr<core::BlockingPool> peers) {
    // One schedule per process, however often this instance becomes active.
    static std::atomic<bool> started{false};
    auto store = installed_insight_store();
    if (!store) return;
    ReportSettings settings = report_settings();
    // The enabled check comes first so that a switched-off schedule does not use up the flag.
    // exchange returns the old value, so of several callers at once just one goes on.
    if (!settings.report.schedule.enabled || started.exchange(true)) return;
    ReportScheduleParts parts;
    parts.store = std::move(store);
    parts.settings = std::move(settings);
    parts.blocking = std::move(blocking);
    parts.peers = std::move(peers);
    asio::co_spawn(runtime, report_mail_schedule(std::move(parts)), asio::detached);
}

}  // namespace kelm::insight

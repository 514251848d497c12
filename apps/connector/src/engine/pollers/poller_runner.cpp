/*
 * Keeps a polling loop running for each SFTP or IMAP source of the deployed flow and records how
 * the polls went. After a deploy the runner compares the wanted specs with the running loops,
 * stops those gone or changed and starts the missing ones. A loop calls `run_source_poll`, which
 * takes the node's turn, calls the installed poll function and writes the report to a process-wide
 * status board. The IMAP function delivers through `PollerTask::run`, which submits records and
 * waits for their verdicts. Poll functions must be installed first, or a poll ends with an error.
 * No mutex is held across a `co_await`.
 */
#include "engine/pollers/poller_runner.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <date/tz.h>
#include "core/ack.hpp"
#include "core/instant.hpp"
#include "core/json_writer.hpp"
#include "core/module_logger.hpp"
#include "core/text.hpp"
#include "engine/executor/ack_wait.hpp"
#include "engine/executor/executor.hpp"
#include "flow/node_env/async_semaphore.hpp"
#include "flow/records/frame.hpp"

#include "scheduler/cron_upcoming.hpp"

namespace kelm::pipeline::pollers {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Statuses by node id, shared by the loops, polls started elsewhere and readers; `mu` must be held
// for any access to `entries`.
struct StatusBoard {
    std::mutex mu;
    std::map<std::string, PollerStatus> entries;
};

StatusBoard& status_board() {
    static StatusBoard instance;
    return instance;
}

// The installed poll functions; `mu` guards their replacement against a poll that is copying one.
struct SourcesSlot {
    std::mutex mu;
    PolledSources sources;
};

SourcesSlot& sources_slot() {
    static SourcesSlot instance;
    return instance;
}

// One poll of a node at a time: a poll asked for through the API while the
// loop's poll of the same node runs would read the same unsettled items from
// the ledger and deliver them twice.
std::shared_ptr<const node_env::AsyncSemaphore> poll_turn(const std::string& node_id) {
    // Static, so that callers from different places share the same turns; a set of turns per
    // caller would exclude nobody.
    static node_env::NamedTurns turns;
    return turns.turn(node_id);
}

// A status for a node that has not been polled yet. Callers pass it to `try_emplace`, which drops
// it when the node already has an entry.
PollerStatus fresh_status(const PollSpec& spec) {
    return PollerStatus{.node_id = spec.node_id,
                        .id = spec.source_id,
                        .schedule = schedule_description(spec),
                        .kind = std::string(poll_kind_text(spec.kind()))};
}

// Decides whether a loop survives a redeploy. Variants holding different alternatives compare
// unequal, so a node switched from SFTP to IMAP settings counts as changed.
bool same_spec(const PollSpec& a, const PollSpec& b) {
    return a.node_id == b.node_id && a.source_id == b.source_id && a.timing == b.timing && a.settings == b.settings;
}

// The spec a loop was started with, kept to compare with the next deploy, and the handle that
// stops it.
struct RunningPoller {
    PollSpec spec;
    schedule::LoopHandle handle;
};

}  // namespace

std::string_view poll_kind_text(sources::poll::PollKind kind) {
    return kind == sources::poll::PollKind::sftp ? "sftp" : "imap";
}

// A cron expression takes precedence over the interval: cron "0 6 * * *" with timezone "UTC" reads
// "cron '0 6 * * *' (UTC)", and without cron an interval of 300 reads "every 300s".
std::string schedule_description(const PollSpec& spec) {
    if (spec.timing.cron) return fmt::format("cron '{}' ({})", spec.timing.cron->cron, spec.timing.cron->timezone);
    return fmt::format("every {}s", spec.timing.interval_secs);
}

// Returns a copy made under the lock, so the caller can read it while polls go on.
std::map<std::string, PollerStatus> poller_statuses() {
    std::lock_guard lock(status_board().mu);
    return status_board().entries;
}

// Finds pollable nodes through the route summary, whose keys start with the source kind. A node
// that fails the check or yields no spec is left out, so it gets no loop.
std::vector<PollSpec> collect_poll_specs(const PipelineExecutor& executor) {
    // Holding the shared pointer keeps this flow alive while its nodes are read, even if a deploy
    // replaces it meanwhile.
    const std::shared_ptr<const executor::LiveFlow> live = executor.flow_state().live();
    std::vector<PollSpec> specs;
    if (!live->flow) return specs;
    for (const auto& [key, node_id] : live->route_summary) {
        if (!key.starts_with("sftp:") && !key.starts_with("imap:")) continue;
        const auto node = std::find_if(live->flow->nodes.begin(), live->flow->nodes.end(),
                                       [&](const auto& n) { return n.id == node_id; });
        if (node == live->flow->nodes.end()) continue;
        auto spec = sources::poll::check_poll_source(*node, key);
        if (spec && *spec) specs.push_back(std::move(**spec));
    }
    return specs;
}

// Submits the records in order, then waits for their verdicts, so they can be processed side by
// side. The first refused submit ends the submitting, but records already accepted are still
// waited for before the refusal is returned.
asio::awaitable<Result<DeliveryTally>> PollerTask::run(std::vector<nlohmann::json> records,
                                                       std::shared_ptr<PipelineExecutor> executor, std::string kind,
                                                       std::string id, std::chrono::milliseconds settle_limit) {
    std::vector<std::shared_ptr<executor::AckWait>> waits;
    std::optional<std::string> refusal;
    for (auto& record : records) {
        auto [ack, receiver] = core::Ack::create();
        // The wait takes its copy of the ack before the frame takes the original, and exists
        // before the submit, so a verdict that comes at once is not missed.
        auto wait = std::make_shared<executor::AckWait>(ack, std::move(receiver));
        records::Frame frame = records::Frame::make(std::move(record), kind, id);
        frame.ack = std::move(ack);
        auto submitted = co_await executor->submit(std::move(frame));
        if (!submitted) {
            refusal = submitted.error() == ExecutorError::ShutDown
                          ? std::string("pipeline executor is shut down")
                          : fmt::format("no deployed source matches {}:{} (redeploy in progress?)", kind, id);
            break;
        }
        waits.push_back(std::move(wait));
    }
    // The limits all count from here; waiting in turn costs no more than the
    // slowest record, since an already settled one answers at once.
    const auto start = std::chrono::steady_clock::now();
    DeliveryTally tally;
    for (const auto& wait : waits) {
        // What is left of the shared limit, never below zero. With a limit of 600 s and a first
        // record settling after 590 s, the second gets 10 s; once the limit is used up, later
        // waits get 0 ms and can still pick up a verdict already there.
        const auto left = std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            start + settle_limit - std::chrono::steady_clock::now()));
        const auto verdict = co_await wait->wait(left);
        // No verdict in time counts as a retry, not as a failure.
        const core::AckOutcome outcome = verdict ? verdict->outcome : core::AckOutcome::Retry;
        std::optional<std::string> message =
            verdict ? verdict->error
                    : std::optional<std::string>("the pipeline did not settle the record in 10 minutes");
        switch (outcome) {
            // `continue` goes on with the next wait and skips the message step below, so
            // `first_message` comes only from a failed or retried record.
            case core::AckOutcome::Done: ++tally.done; continue;
            case core::AckOutcome::Failed: ++tally.failed; break;
            case core::AckOutcome::Retry: ++tally.retry; break;
        }
        if (!tally.first_message && message) tally.first_message = std::move(message);
    }
    // A refusal replaces the tally, so the caller gets no counts for the records that were
    // accepted.
    if (refusal) co_return fail(std::move(*refusal));
    co_return tally;
}

// Replaces both poll functions at once. Running loops pick up the change at their next poll, while
// a poll under way keeps the copy it took.
void install_polled_sources(PolledSources sources) {
    std::lock_guard lock(sources_slot().mu);
    sources_slot().sources = std::move(sources);
}

// Does one poll from taking the turn to updating the board. Failures of the poll function come
// back in the report's `error`, so a loop can simply carry on with its next round.
asio::awaitable<PollReport> run_source_poll(std::shared_ptr<PipelineExecutor> executor, PollSpec spec) {
    const std::string kind(poll_kind_text(spec.kind()));
    const auto turn = poll_turn(spec.node_id);
    // Held until the coroutine returns, so the final board update also happens inside the turn.
    const node_env::SemaphorePermit my_turn = co_await turn->acquire();
    // Cancelled while it waited, or given the turn just as a redeploy
    // stopped it: the board's entry is the new loop's by now.
    const bool stopped = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    if (!my_turn || stopped) {
        PollReport cancelled;
        cancelled.error = "the poll was stopped";
        co_return cancelled;
    }
    {
        std::lock_guard lock(status_board().mu);
        // Keeps an existing entry with its poll count and last report; a new one is made only when
        // the node has none.
        auto& entry = status_board().entries.try_emplace(spec.node_id, fresh_status(spec)).first->second;
        entry.schedule = schedule_description(spec);
        entry.running = true;
    }
    PollReport report;
    report.at = core::format_rfc3339_seconds(core::Instant::now());
    PolledSources::Poll poll;
    {
        std::lock_guard lock(sources_slot().mu);
        // Copied out so that the lock is released before the poll is awaited, and so that the
        // function object outlives the coroutine it starts.
        poll = spec.kind() == sources::poll::PollKind::sftp ? sources_slot().sources.sftp : sources_slot().sources.imap;
    }
    if (!poll) {
        report.error = fmt::format("{} sources cannot be polled in this build", kind);
    } else if (auto polled = co_await poll(spec, executor, report); !polled) {
        report.error = polled.error().message;
    }
    if (report.error) {
        core::module_logger("kelm_loom::pipeline::pollers")
            ->warn("{} source '{}': {}", kind, spec.source_id, *report.error);
    } else if (report.items_seen > 0) {
        core::module_logger("kelm_loom::pipeline::pollers")
            ->info("{} source '{}': {} new, {} done, {} failed, {} to retry, {} record(s)", kind, spec.source_id,
                   report.items_seen, report.items_done, report.items_failed, report.items_retry, report.records);
    }
    // A loop a redeploy stopped while it polled leaves the board as the
    // redeploy made it: the entry is gone with its source, or the new loop's.
    const bool ended_by_stop =
        (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    {
        std::lock_guard lock(status_board().mu);
        auto& entries = status_board().entries;
        if (ended_by_stop) {
            // Uses `find` so that an entry removed by the redeploy is not created again. Clearing
            // `running` cannot hide a poll of the new loop, because that loop is still waiting for
            // this turn. The stopped poll is neither counted nor kept as the last report.
            if (auto it = entries.find(spec.node_id); it != entries.end()) it->second.running = false;
        } else {
            auto& entry = entries.try_emplace(spec.node_id, fresh_status(spec)).first->second;
            entry.schedule = schedule_description(spec);
            entry.running = false;
            ++entry.polls;
            entry.last = report;
        }
    }
    co_return report;
}

// The time from `now` to the next poll. A cron expression that does not parse, an unknown timezone
// or a schedule with no coming fire time gives the fallback delay, so the loop goes on instead of
// ending or spinning.
std::chrono::milliseconds PollerRunner::next_delay(const PollSpec& spec, std::chrono::system_clock::time_point now) {
    if (!spec.timing.cron) return std::chrono::seconds(spec.timing.interval_secs);
    auto expr = scheduler::CronExpr::parse(spec.timing.cron->cron);
    const date::time_zone* zone = nullptr;
    try {
        // `locate_zone` throws for a name it does not know; the handler turns that into a null
        // zone, which is treated like a bad expression.
        zone = date::locate_zone(std::string(core::trim_unicode(spec.timing.cron->timezone)));
    } catch (const std::exception&) {
        zone = nullptr;
    }
    if (!expr || zone == nullptr) return kFallbackDelay;
    const auto upcoming = scheduler::cron_upcoming(*expr, zone, now, 1);
    if (upcoming.empty()) return kFallbackDelay;
    // Rounded up, since waking a fraction of a millisecond before the fire time would find the
    // same instant again and poll twice.
    return std::max(0ms, std::chrono::ceil<std::chrono::milliseconds>(upcoming.front().instant - now));
}

// Runs until it is aborted. Spec, executor and options are taken by value, so they live in the
// coroutine and do not depend on the runner's map.
asio::awaitable<void> PollerRunner::poll_loop(PollSpec spec, std::shared_ptr<PipelineExecutor> executor,
                                              PollerRunnerOptions options) {
    co_await options.clock->sleep(kFirstPollDelay);
    while (true) {
        co_await run_source_poll(executor, spec);
        // Taken after the poll, so polls do not pile up. With an interval of 60 s and polls of 10
        // s, starts are about 70 s apart; a cron time that passes during a long poll is skipped.
        const auto now = options.clock->now();
        const auto delay = next_delay(spec, now);
        // A fire time is a wall-clock instant, kept through a clock stepped
        // on or a suspended host, and brought forward by one stepped back;
        // an interval is time waited.
        if (spec.timing.cron)
            co_await schedule::sleep_until(
                *options.clock, now + delay,
                [&spec](std::chrono::system_clock::time_point at) { return at + next_delay(spec, at); });
        else
            co_await options.clock->sleep(delay);
    }
}

// Owns the loops. They are spawned on the executor this coroutine runs on, a strand when started
// by `spawn_poller_runner`.
asio::awaitable<void> PollerRunner::run(std::shared_ptr<PipelineExecutor> executor, PollerRunnerOptions options) {
    const auto strand = co_await asio::this_coro::executor;
    std::map<std::string, RunningPoller> running;
    // Brings the loops in line with the live flow. Stopping comes before starting: a changed
    // source is first removed from `running`, so the second pass finds it missing and starts it
    // with the new spec.
    auto sync = [&] {
        std::map<std::string, PollSpec> desired;
        // Keyed by node, so two routes to the same node give one loop, with the later spec
        // winning.
        for (auto& spec : collect_poll_specs(*executor)) desired.insert_or_assign(spec.node_id, std::move(spec));
        for (auto it = running.begin(); it != running.end();) {
            const auto want = desired.find(it->first);
            if (want != desired.end() && same_spec(want->second, it->second.spec)) {
                // An unchanged source keeps its loop, so a redeploy does not restart its waiting
                // time.
                ++it;
                continue;
            }
            it->second.handle.abort();
            // The board changes before the line says so: whoever reads the
            // line finds the board as it describes.
            {
                std::lock_guard lock(status_board().mu);
                status_board().entries.erase(it->first);
            }
            core::module_logger("kelm_loom::pipeline::pollers")
                ->info("{} source '{}' stopped", poll_kind_text(it->second.spec.kind()), it->second.spec.source_id);
            it = running.erase(it);
        }
        for (auto& [node_id, spec] : desired) {
            if (running.contains(node_id)) continue;
            {
                std::lock_guard lock(status_board().mu);
                auto [entry, inserted] = status_board().entries.try_emplace(node_id, fresh_status(spec));
                // The entry may already exist; its history is then kept and only the schedule text
                // is renewed.
                if (!inserted) entry->second.schedule = schedule_description(spec);
            }
            core::module_logger("kelm_loom::pipeline::pollers")
                ->info("{} source '{}' polling {}", poll_kind_text(spec.kind()), spec.source_id,
                       schedule_description(spec));
            // The loop gets a copy of the spec, which must be made before the original is moved
            // into `running` on the next line.
            auto handle = schedule::LoopHandle::spawn(strand, poll_loop(spec, executor, options));
            running.insert_or_assign(node_id, RunningPoller{std::move(spec), std::move(handle)});
        }
    };
    co_await schedule::follow_deploys(executor->flow_state().deploy_notifications(), sync);
    // Once deploys are no longer followed nothing would stop the loops, so they are aborted here.
    for (auto& [node_id, poller] : running) poller.handle.abort();
}

// Starts the runner detached: the caller gets no handle, and the coroutine shares ownership of the
// executor.
void spawn_poller_runner(const asio::any_io_executor& runtime, std::shared_ptr<PipelineExecutor> executor) {
    asio::co_spawn(asio::make_strand(runtime), PollerRunner::run(std::move(executor)), asio::detached);
}

}  // namespace kelm::pipeline::pollers

#include "sinks/push/push_worker.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/health_counters.hpp"
#include "core/instant.hpp"
#include "core/module_logger.hpp"
#include "core/thread_name.hpp"
#include "sinks/push/page_ahead.hpp"
#include "sinks/push/requests_ahead.hpp"

namespace kelm::sinks::push {
namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

constexpr milliseconds kQueueTroubleDelay{5000};
constexpr milliseconds kIdlePoll{5000};
constexpr std::size_t kDeadReasonChars = 500;

spdlog::logger& log() {
    static const auto logger = core::module_logger("kelm_loom::pusher");
    return *logger;
}

// The first `max_chars` UTF-8 characters of `text`.
std::string_view first_chars(std::string_view text, std::size_t max_chars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars++ == max_chars) return text.substr(0, i);
    }
    return text;
}

void note_delivered(PushWorkerState& state, PushWorkerCounters& counters) {
    core::health_counters().add(core::HealthCounter::push_ok_total);
    state.sent_total.fetch_add(1);
    state.last_success_ms.store(core::Instant::now().unix_millis());
    state.consecutive_failures.store(0);
    state.set_last_error(std::nullopt);
    counters.failures = 0;
    counters.rejections = 0;
}

PushOutcome send_prepared(const PushWorkerContext& ctx, RequestsAhead::Prepared prepared) {
    if (auto* refused = std::get_if<PushOutcome>(&prepared)) return std::move(*refused);
    auto& request = std::get<net::HttpRequest>(prepared);
    request.max_body_bytes = kPushAnswerMaxBytes;
    request.timeout = push_request_timeout(request.body ? request.body->size() : 0);
    // An answer counts by its status: once that has come, the endpoint has
    // taken the row, whatever becomes of the body after it.
    return classify_answer(net::answer_header_as_response(ctx.http->send(request)));
}

// The next page in id order: the one read ahead, unless it came back empty
// or failed, or a row turned ready below its end meanwhile (released records
// keep their ids, so they can turn ready below it or between its rows); then
// the page is read again from the first ready row.
Result<std::vector<QueuedPush>> next_page(PushQueueOps& queue, std::optional<PageAhead>& ahead) {
    if (ahead) {
        auto rows = ahead->take();
        ahead.reset();
        if (rows && !rows->empty()) {
            auto ready = queue.ready_through(rows->back().id);
            if (ready && *ready == rows->size()) return rows;
        }
    }
    return queue.fetch_ready(kPushPageRows, 0);
}

}  // namespace

milliseconds record_push_failure(PushWorkerState& state, std::uint32_t& failures, std::int64_t row_id,
                                 std::optional<milliseconds> delay, std::string_view reason) {
    const std::uint32_t f = failures;
    const milliseconds wait = delay ? *delay : backoff_delay(row_id, f);
    if (f < std::numeric_limits<std::uint32_t>::max()) failures = f + 1;
    state.consecutive_failures.fetch_add(1);
    core::health_counters().add(core::HealthCounter::push_error_total);
    log().warn("Push failed: {}; next attempt in {}", reason, format_delay(wait));
    state.set_last_error(std::string(reason));
    return wait;
}

std::optional<milliseconds> push_cycle(const PushWorkerContext& ctx, PushWorkerCounters& counters, bool final) {
    PushWorkerState& state = *ctx.state;
    std::optional<milliseconds> result;
    std::optional<PageAhead> ahead;
    for (;;) {
        auto rows = next_page(*ctx.queue, ahead);
        if (!rows) {
            log().warn("push queue read failed: {}", rows.error().chain());
            return final ? std::nullopt : std::optional(kQueueTroubleDelay);
        }
        if (rows->empty()) return std::nullopt;
        // A full page may have more behind it: read that while this one is sent.
        if (rows->size() == kPushPageRows) ahead.emplace(*ctx.queue, rows->back().id, kPushPageRows);
        const std::shared_ptr<const PushSettings> settings = ctx.settings->current();
        std::vector<std::int64_t> delivered;
        RequestsAhead requests(*rows, *settings);
        for (std::size_t index = 0; index < rows->size(); ++index) {
            const QueuedPush& row = (*rows)[index];
            PushOutcome outcome = send_prepared(ctx, requests.take(index));
            if (outcome.kind == PushOutcome::Kind::delivered || outcome.kind == PushOutcome::Kind::already_known) {
                if (outcome.kind == PushOutcome::Kind::already_known)
                    log().info("push row {} already known to the cloud (409); acked", row.id);
                delivered.push_back(row.id);
                note_delivered(state, counters);
                continue;
            }
            if (outcome.kind == PushOutcome::Kind::retry) {
                result = record_push_failure(state, counters.failures, row.id, outcome.delay, outcome.reason);
                break;
            }
            // Rejected for good. After a long run of refusals the endpoint is more
            // likely misconfigured than the data bad: hold the row instead.
            if (counters.rejections >= kMaxConsecutiveRejections) {
                const std::string reason = fmt::format(
                    "{} consecutive rows rejected (last HTTP {}: {}); pausing delivery \u2014 check "
                    "endpoint/credentials",
                    kMaxConsecutiveRejections, outcome.status, outcome.reason);
                result = record_push_failure(state, counters.failures, row.id, std::nullopt, reason);
                break;
            }
            // Rows delivered before this one leave the queue first, so the dead
            // letter never overtakes them. A failure here only means they are
            // sent again later.
            if (!delivered.empty()) {
                (void)ctx.queue->ack(delivered);
                delivered.clear();
            }
            log().warn("Push row {} permanently rejected (HTTP {}: {}); moved to dead letters", row.id, outcome.status,
                       outcome.reason);
            const std::int64_t ids[] = {row.id};
            if (auto moved =
                    ctx.queue->move_to_dead(ids, outcome.status, first_chars(outcome.reason, kDeadReasonChars));
                !moved) {
                log().error("dead-letter move failed: {}", moved.error().chain());
                result = kQueueTroubleDelay;
                break;
            }
            core::health_counters().add(core::HealthCounter::push_dead_total);
            state.dead_total.fetch_add(1);
            if (ctx.report_dead_letter) {
                PushDeadLetterEvent event;
                event.error = fmt::format("push row {} rejected by the endpoint (HTTP {}): {}", row.id, outcome.status,
                                          outcome.reason);
                ctx.report_dead_letter(event);
            }
            ++counters.rejections;
        }
        if (!delivered.empty()) {
            if (auto acked = ctx.queue->ack(delivered); !acked) {
                log().warn("failed to delete acked push rows ({}); they will be re-sent", acked.error().chain());
                // Reading the next page now would send the same rows again at
                // once, over and over while the store refuses; pause instead.
                if (!result) result = kQueueTroubleDelay;
            }
        }
        if (result) return final ? std::nullopt : result;
    }
}

// ---- The worker's thread ----

struct PushWorker::Shared {
    PushWorkerContext ctx;
    std::mutex mutex;
    std::condition_variable changed;
    bool wake = false;
    // A settings change or dead letters put back: the back-off ends and its
    // failure count starts afresh.
    bool restart_back_off = false;
    bool shutdown = false;
    bool finished = false;

    struct Signals {
        bool restart_back_off = false;
    };

    // Waits up to `timeout` for any signal; takes the wake-up and back-off
    // signals, leaves the shutdown flag set.
    Signals wait(milliseconds timeout) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, timeout, [&] { return wake || restart_back_off || shutdown; });
        Signals got{restart_back_off};
        wake = false;
        restart_back_off = false;
        return got;
    }

    bool shutting_down() {
        std::lock_guard lock(mutex);
        return shutdown;
    }

    void run() {
        PushWorkerCounters counters;
        Steady::time_point deadline = Steady::now();
        for (;;) {
            const bool stopping = shutting_down();
            if (Steady::now() >= deadline || stopping) {
                if (auto delay = push_cycle(ctx, counters, stopping)) {
                    deadline = Steady::now() + *delay;
                    ctx.state->next_attempt_ms.store(core::Instant::now().unix_millis() + delay->count());
                } else {
                    ctx.state->next_attempt_ms.store(0);
                }
            }
            if (stopping) break;
            const auto now = Steady::now();
            const milliseconds pause =
                deadline > now ? std::min(std::chrono::ceil<milliseconds>(deadline - now), kIdlePoll) : kIdlePoll;
            if (wait(pause).restart_back_off) {
                deadline = Steady::now();
                counters.failures = 0;
            }
        }
        std::lock_guard lock(mutex);
        finished = true;
        changed.notify_all();
    }
};

PushWorker::PushWorker(PushWorkerContext ctx) : shared_(std::make_shared<Shared>()) {
    shared_->ctx = std::move(ctx);
    // The thread holds the shared part, so a worker left running past a stop
    // deadline still has everything it uses.
    thread_ = std::thread([shared = shared_] {
        core::name_this_thread("kelm-push");
        shared->run();
    });
}

PushWorker::~PushWorker() {
    if (thread_.joinable()) {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->shutdown = true;
        }
        shared_->changed.notify_all();
        thread_.join();
    }
}

void PushWorker::wake() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->wake = true;
    }
    shared_->changed.notify_all();
}

void PushWorker::settings_changed() {
    restart_back_off();
}

void PushWorker::dead_letters_replayed() {
    restart_back_off();
}

void PushWorker::restart_back_off() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->restart_back_off = true;
    }
    shared_->changed.notify_all();
}

bool PushWorker::finished() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->finished;
}

bool PushWorker::stop(milliseconds limit) {
    if (!thread_.joinable()) return true;
    std::unique_lock lock(shared_->mutex);
    shared_->shutdown = true;
    shared_->changed.notify_all();
    const bool done = shared_->changed.wait_for(lock, limit, [&] { return shared_->finished; });
    lock.unlock();
    if (done)
        thread_.join();
    else
        thread_.detach();
    return done;
}

}  // namespace kelm::sinks::push

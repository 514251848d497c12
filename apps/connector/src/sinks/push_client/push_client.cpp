/*
 * Runs the path of a record from producer to stored row, and the start and stop of the two threads
 * behind it. Each producer call serialises first, then reserves the bytes against the quota, then
 * gives rows and reservation to the writer; a hand-off the writer channel turns down gives its
 * reservation back here. The writer's hooks do the batching and wake the worker under
 * `worker_mu_`. Shutdown goes in the same direction as the data: the writer is closed and waited
 * for before the worker is stopped.
 */
#include "sinks/push_client/push_client.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/health_counters.hpp"
#include "core/instant.hpp"
#include "core/module_logger.hpp"
#include "flow/model/record_loss_alert.hpp"
#include "sinks/push/push_batch.hpp"
#include "sinks/push_client/queue_ops.hpp"

namespace kelm::sinks::push_client {
namespace {

using Steady = std::chrono::steady_clock;

spdlog::logger& pusher_log() {
    static const auto logger = core::module_logger("kelm_loom::pusher");
    return *logger;
}

std::int64_t now_ms() {
    return std::max<std::int64_t>(0, core::Instant::now().unix_millis());
}

// Rounds up, so a deadline 0.4 ms away still waits 1 ms instead of polling with zero; a deadline
// already past gives 0, never a negative wait.
std::chrono::milliseconds until(Steady::time_point deadline) {
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()),
                    std::chrono::milliseconds(0));
}

bool is_batching(const push::PushSettings& settings) {
    return settings.batch && settings.batch->enabled;
}

// All or nothing: the first record that can't be encoded fails the whole call, before quota is
// reserved or a row reaches the writer.
Result<std::vector<std::string>> serialise(const std::vector<core::CanonicalMachineData>& records) {
    std::vector<std::string> rows;
    rows.reserve(records.size());
    for (const auto& record : records) {
        auto text = core::encode_record_json(record);
        if (!text) return fail(std::move(text.error()));
        rows.push_back(std::move(*text));
    }
    return rows;
}

}  // namespace

// The order matters here: queue, settings, state, capacity watch and worker are all in place
// before the writer starts at the end, because its hooks reach every one of them through the
// client.
Result<std::shared_ptr<PushClient>> PushClient::start(push::PushSettings settings,
                                                      std::shared_ptr<push_queue::PushQueue> durable,
                                                      PushClientOptions options) {
    net::HttpClientRef http = options.http;
    if (!http) {
        // Without its time-outs a stalled endpoint would hold the sender for
        // ever, and a followed redirect would carry signed data elsewhere.
        auto built = net::HttpClient::build(push::push_http_client_options());
        if (!built) return fail(Error("Client::new()").caused_by(built.error().chain()));
        http = std::move(*built);
    }

    // The constructor is private, which rules out `make_shared`.
    std::shared_ptr<PushClient> client(new PushClient());
    client->queue_ = durable ? std::move(durable) : push_queue::open_volatile_push_queue();
    if (is_batching(settings) && !client->queue_->durable())
        pusher_log().warn(
            "connector.batch.enabled requires connector.push_queue.enabled — falling back to "
            "single-record push");
    // The settings are moved away here, so the batching check above has to come first. From now on
    // they are read through the cell, which lets a reload reach the hooks and the worker.
    client->settings_ = std::make_shared<push::PushSettingsCell>(std::move(settings));
    client->state_ = std::make_shared<push::PushWorkerState>();
    client->capacity_ = std::make_unique<QueueCapacity>(
        "push", options.capacity_alert ? std::move(options.capacity_alert) : QueueCapacity::AlertFn(emit_queue_alert));

    push::PushWorkerContext ctx;
    ctx.queue = std::make_shared<SenderQueue>(client->queue_);
    ctx.http = std::move(http);
    ctx.settings = client->settings_;
    ctx.state = client->state_;
    ctx.report_dead_letter = std::move(options.report_dead_letter);
    client->worker_ = std::make_unique<push::PushWorker>(std::move(ctx));

    // The writer's hooks run on its thread, which the client outlives.
    PushClient* self = client.get();
    // The hooks hold a plain pointer: a `shared_ptr` kept by the writer, which the client itself
    // owns, would be a cycle that keeps the client alive for ever.
    push_queue::PushWriterHooks hooks;
    hooks.batching_enabled = [self] { return is_batching(*self->settings_->current()); };
    hooks.batching_step = [self](push_queue::PushQueue& queue, std::optional<push_queue::WaitStart>& first_pending_at,
                                 bool force) {
        // One snapshot serves the whole step, so a reload in the middle can't mix the old batch
        // settings with a new name.
        const auto settings = self->settings_->current();
        BatchingQueue ops(queue, [self] {
            std::lock_guard lock(self->worker_mu_);
            if (self->worker_) self->worker_->wake();
        });
        push::run_batching_step(ops, settings->batch, settings->name, first_pending_at, force, Steady::now());
    };
    hooks.release_step = [](push_queue::PushQueue& queue, std::optional<push_queue::WaitStart>& first_pending_at) {
        BatchingQueue ops(queue, {});
        push::run_release_step(ops, first_pending_at);
    };
    hooks.wake_sender = [self] {
        std::lock_guard lock(self->worker_mu_);
        if (self->worker_) self->worker_->wake();
    };
    hooks.report_fill = [self](const push_queue::QueueFill& fill) { self->report_fill(fill); };
    client->writer_ = std::make_unique<push_queue::PushQueueWriter>(client->queue_, std::move(hooks), options.writer);
    client->writer_->start();
    return client;
}

// The writer gets up to 5 s to finish before the worker is stopped, so rows it stores last are in
// the queue for the worker's final cycle. The persist waiter uses the writer through a raw pointer
// and must be joined before `writer_` is reset; that join has no time limit.
PushClient::~PushClient() {
    begin_shutdown();
    if (writer_) {
        writer_->close();
        writer_->wait_finished(std::chrono::seconds(5));
    }
    stop_worker(Steady::now() + std::chrono::seconds(5));
    {
        std::lock_guard lock(persist_mu_);
        if (persist_waiter_.joinable()) persist_waiter_.join();
    }
    // The writer's thread calls back into this object: it ends first.
    writer_.reset();
}

void PushClient::report_fill(const push_queue::QueueFill& fill) {
    capacity_->update(FillReport{"bytes", fill.used_bytes, fill.quota_bytes, fill.lost_or_refused, fill.blocking},
                      now_ms());
}

// Returns 0 when no quota applies, which `release` later treats as nothing to give back. With a
// quota of 1000, 600 bytes stored and 300 in transit, a request for 150 is refused (1050) and one
// for 100 is admitted (exactly 1000).
std::optional<std::uint64_t> PushClient::admit(std::uint64_t bytes) {
    auto& flow = queue_->flow_stats();
    const std::uint64_t quota = queue_->quota_bytes();
    if (quota == 0 || !queue_->block_on_full()) return 0;
    // Reserving before checking lets producers on different threads see each other's bytes;
    // checking first would let two of them both take the last free space.
    const auto before = static_cast<std::int64_t>(flow.bytes_in_transit.fetch_add(bytes));
    const std::int64_t stored = queue_->counters().bytes.load();
    const std::int64_t used = stored + before;
    // With nothing stored or in transit, even a row larger than the quota is admitted; otherwise
    // it could never enter the queue.
    if (used > 0 && static_cast<std::uint64_t>(used) + bytes > quota) {
        flow.bytes_in_transit.fetch_sub(bytes);
        flow.refused_or_evicted_since_report.fetch_add(1);
        flow.blocked_total.fetch_add(1);
        flow.last_blocked_ms.store(now_ms());
        return std::nullopt;
    }
    return bytes;
}

void PushClient::release(std::uint64_t reserved) {
    if (reserved > 0) queue_->flow_stats().bytes_in_transit.fetch_sub(reserved);
}

// For empty input, a failed encoding or a refusal, `done` runs on the caller's thread before this
// returns, so the caller must not hold a lock that `done` takes.
std::uint64_t PushClient::enqueue_push(std::vector<core::CanonicalMachineData> records,
                                       std::function<void(EnqueueResult)> done) {
    if (records.empty()) {
        done({});
        return 0;
    }
    auto rows = serialise(records);
    if (!rows) {
        done(std::unexpected(EnqueueError{false, rows.error().message}));
        return 0;
    }
    std::uint64_t total = 0;
    for (const auto& row : *rows) total += row.size();
    const auto reserved = admit(total);
    if (!reserved) {
        done(std::unexpected(EnqueueError{true, std::string(kPushBlockedText)}));
        return 0;
    }
    return writer_->async_store(std::move(*rows), *reserved, [done = std::move(done)](Result<void> stored) {
        if (stored) return done({});
        done(std::unexpected(EnqueueError{false, stored.error().message}));
    });
}

bool PushClient::withdraw_push(std::uint64_t ticket) {
    return writer_->withdraw(ticket);
}

EnqueueResult PushClient::enqueue_push_wait(const std::vector<core::CanonicalMachineData>& records) {
    if (records.empty()) return {};
    auto rows = serialise(records);
    if (!rows) return std::unexpected(EnqueueError{false, rows.error().message});
    std::uint64_t total = 0;
    for (const auto& row : *rows) total += row.size();
    const auto reserved = admit(total);
    if (!reserved) return std::unexpected(EnqueueError{true, std::string(kPushBlockedText)});
    auto stored = writer_->store_wait(std::move(*rows), *reserved);
    if (!stored) return std::unexpected(EnqueueError{false, stored.error().message});
    return {};
}

// On `sent` the reservation stays with the writer; both failed sends release it here, or those
// bytes would count against the quota for good.
HandOff PushClient::hand_off(const core::CanonicalMachineData& record) {
    if (shutting_down()) return HandOff::shut_down;
    auto text = core::encode_record_json(record);
    if (!text) {
        pusher_log().error("Failed to serialize record for push: {}", text.error().message);
        core::health_counters().add(core::HealthCounter::push_error_total);
        return HandOff::not_serialised;
    }
    const auto reserved = admit(text->size());
    if (!reserved) return HandOff::refused;
    std::vector<std::string> rows;
    rows.push_back(std::move(*text));
    switch (writer_->hand_off(rows, *reserved)) {
        case push_queue::SendStatus::sent: return HandOff::sent;
        case push_queue::SendStatus::closed:
            release(*reserved);
            core::health_counters().add(core::HealthCounter::push_dropped_total);
            return HandOff::channel_closed;
        case push_queue::SendStatus::full: break;
    }
    release(*reserved);
    // `fetch_add` returns the old value, so `n` counts this loss too. The alert is raised for
    // every loss, the log line only for losses 1, 1000, 2000 and so on.
    const std::uint64_t n = refused_channel_sends_.fetch_add(1) + 1;
    pipeline::model::raise_record_loss_alert("push queue writer", n,
                                             "the writer channel is full: the local queue write is stalled");
    if (n == 1 || n % 1000 == 0)
        pusher_log().warn("Push writer channel full ({}) — local queue write is stalled; dropped {} record(s) so far",
                          push_queue::kWriterChannelCapacity, n);
    core::health_counters().add(core::HealthCounter::push_dropped_total);
    return HandOff::channel_full;
}

// Bytes in transit count as used: with a quota of 1000, 700 stored plus 300 in transit reads as
// blocked.
bool PushClient::blocked_now() const {
    const std::uint64_t quota = queue_->quota_bytes();
    if (quota == 0 || !queue_->block_on_full()) return false;
    const auto& flow = queue_->flow_stats();
    const std::int64_t used = queue_->counters().bytes.load() + static_cast<std::int64_t>(flow.bytes_in_transit.load());
    if (used >= 0 && static_cast<std::uint64_t>(used) >= quota) return true;
    // A clock set back gives 0 here, which counts as a recent refusal. A refusal at 12000 ms reads
    // as blocked up to 16999 ms; a last time of 0 means there was none.
    const std::int64_t since = std::max<std::int64_t>(0, now_ms() - flow.last_blocked_ms.load());
    return flow.last_blocked_ms.load() > 0 && since < kBlockedWindowMs;
}

std::optional<std::chrono::milliseconds> PushClient::full_retry_in() const {
    const std::uint64_t quota = queue_->quota_bytes();
    if (quota == 0 || !queue_->block_on_full()) return std::nullopt;
    const auto& flow = queue_->flow_stats();
    const std::int64_t used = queue_->counters().bytes.load() + static_cast<std::int64_t>(flow.bytes_in_transit.load());
    const std::int64_t now = now_ms();
    const std::int64_t last = flow.last_blocked_ms.load();
    const bool full = (used >= 0 && static_cast<std::uint64_t>(used) >= quota) ||
                      (last > 0 && std::max<std::int64_t>(0, now - last) < kBlockedWindowMs);
    if (!full) return std::nullopt;
    // Zero means the queue is full but the next attempt is already due, unlike the empty answer,
    // which means not full. An attempt set for 20000 ms gives 1500 ms at 18500.
    return std::chrono::milliseconds(std::max<std::int64_t>(0, state_->next_attempt_ms.load() - now));
}

std::optional<QueueStats> PushClient::push_queue_stats() const {
    if (!queue_->durable()) return std::nullopt;
    // Two levels of absence: a failed query gives no stats at all, while a query that finds no age
    // still gives the depth and leaves the age unset.
    auto age = queue_->oldest_age_ms();
    if (!age) return std::nullopt;
    QueueStats stats;
    stats.depth = push_queue::PushQueueCounters::clamped(queue_->counters().queued) +
                  push_queue::PushQueueCounters::clamped(queue_->counters().pending);
    if (*age) stats.oldest_age_secs = static_cast<double>(**age) / 1000.0;
    return stats;
}

void PushClient::publish_settings(push::PushSettings settings) {
    // Published before the worker is told, so it finds the new settings when it reacts.
    settings_->publish(std::move(settings));
    std::lock_guard lock(worker_mu_);
    if (worker_) worker_->settings_changed();
}

void PushClient::dead_letters_replayed() {
    // The back-off is cleared before the worker is notified; the other way round it could wake and
    // still see the old wait.
    state_->next_attempt_ms.store(0);
    state_->consecutive_failures.store(0);
    std::lock_guard lock(worker_mu_);
    if (worker_) worker_->dead_letters_replayed();
}

bool PushClient::begin_shutdown() {
    return shutting_down_.exchange(true);
}

// Waits on a thread of its own, so a first call returns without waiting for the writer. A second
// call joins the earlier waiter first and so blocks until the writer has finished.
void PushClient::persist_in_flight(std::promise<void> reply) {
    writer_->close();
    std::lock_guard lock(persist_mu_);
    if (persist_waiter_.joinable()) persist_waiter_.join();
    persist_waiter_ = std::thread([writer = writer_.get(), reply = std::move(reply)]() mutable {
        while (!writer->wait_finished(std::chrono::seconds(1))) {
        }
        reply.set_value();
    });
}

bool PushClient::wait_writer(Steady::time_point deadline) {
    return writer_->wait_finished(until(deadline));
}

// `worker_mu_` is held for the whole wait, so the writer's wake hook, `publish_settings` and
// `worker_finished` wait too. `worker_stopped_` is set even when the deadline passes with the
// worker still busy: it records the stop, not the thread's end.
bool PushClient::stop_worker(Steady::time_point deadline) {
    std::lock_guard lock(worker_mu_);
    if (!worker_) return true;
    const bool done = worker_->stop(until(deadline));
    worker_stopped_.store(true);
    return done;
}

bool PushClient::worker_finished() const {
    std::lock_guard lock(worker_mu_);
    return !worker_ || worker_->finished();
}

// The counters are read one after the other, so a row changing state in between can make the sum
// briefly inexact.
std::int64_t PushClient::waiting_rows() const {
    return queue_->counters().queued.load() + queue_->counters().pending.load();
}

}  // namespace kelm::sinks::push_client

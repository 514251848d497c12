// Batching, retry and the shutdown drain of one sink.
#include "siem/siem_worker.hpp"

#include <algorithm>
#include <thread>

#include <spdlog/logger.h>

#include "core/steady_after.hpp"
#include "core/module_logger.hpp"
#include "privacy/masking.hpp"

namespace kelm::siem {
namespace {

auto& siem_log() {
    static const auto log = core::module_logger("kelm_loom::siem");
    return log;
}

bool stopping(const SiemStopFlag& stop) {
    return stop && stop->load(std::memory_order_seq_cst);
}

}  // namespace

std::uint64_t event_size_estimate(const SiemEvent& event) {
    return 256 + event.message.size();
}

void drain_siem_queue(SiemQueue& queue, std::vector<SiemEventPtr>& pending) {
    for (;;) {
        if (auto event = queue.try_pop()) {
            pending.push_back(std::move(*event));
            continue;
        }
        if (!queue.closed() || queue.queued() == 0) return;
        // Closed, with a producer between its reservation and its link.
        std::this_thread::yield();
    }
}

void send_with_retry(SiemSink& sink, std::span<const SiemEventPtr> batch, const std::string& label,
                     SiemSinkStats& stats, const RetryConfig& retry, SiemClock& clock) {
    const std::uint64_t n = batch.size();
    const std::uint32_t limit = std::max<std::uint32_t>(retry.max_attempts, 1);
    std::uint64_t delay_ms = retry.initial_ms;
    for (std::uint32_t attempt = 1;; ++attempt) {
        auto failure = sink.send(batch);
        if (!failure) {
            stats.sent.fetch_add(n, std::memory_order_relaxed);
            stats.batches.fetch_add(1, std::memory_order_relaxed);
            stats.last_ok_at.store(clock.unix_millis(), std::memory_order_relaxed);
            stats.set_last_error(std::nullopt);
            return;
        }
        // Reply bodies and library texts may carry a token; the status shows
        // this text to viewers.
        std::string text = privacy::redact_text(std::move(failure->text));
        if (failure->kind == SiemSendError::Kind::permanent) {
            stats.failed.fetch_add(n, std::memory_order_relaxed);
            siem_log()->warn("SIEM sink '{}': {} event(s) dropped, not retryable: {}", label, n, text);
            stats.set_last_error(std::move(text));
            return;
        }
        if (attempt >= limit) {
            stats.failed.fetch_add(n, std::memory_order_relaxed);
            siem_log()->warn("SIEM sink '{}': {} event(s) dropped after {} attempt(s): {}", label, n, attempt, text);
            stats.set_last_error(std::move(text));
            return;
        }
        stats.set_last_error(std::move(text));
        stats.retried.fetch_add(1, std::memory_order_relaxed);
        clock.sleep_for(std::chrono::milliseconds(delay_ms));
        delay_ms = delay_ms > retry.max_ms / 2 ? retry.max_ms : std::min(delay_ms * 2, retry.max_ms);
    }
}

void send_in_chunks(SiemSink& sink, std::span<const SiemEventPtr> events, std::size_t max_events,
                    std::uint64_t max_bytes, const std::string& label, SiemSinkStats& stats, const RetryConfig& retry,
                    SiemClock& clock) {
    // Cut by bytes as well as by count: a collector that refuses a body
    // over its limit refused the whole drained backlog at the stop.
    std::size_t from = 0;
    std::uint64_t estimate = 0;
    for (std::size_t at = 0; at < events.size(); ++at) {
        estimate += event_size_estimate(*events[at]);
        if (at + 1 - from < max_events && estimate < max_bytes && at + 1 < events.size()) continue;
        send_with_retry(sink, events.subspan(from, at + 1 - from), label, stats, retry, clock);
        from = at + 1;
        estimate = 0;
    }
}

void run_siem_worker(SiemWorkerInputs in) {
    SiemClock& clock = in.clock ? *in.clock : system_siem_clock();
    SiemQueue& queue = *in.queue;
    SiemDoorbell& bell = queue.doorbell();
    const std::size_t event_limit = static_cast<std::size_t>(std::max<std::uint64_t>(in.batch.max_events, 1));
    const auto flush = core::held_seconds(in.batch.flush_secs);
    // Closed before the drain: an event emitted while the last batches are
    // sent is refused and counted as dropped, never left behind unsent.
    auto shutdown = [&](std::vector<SiemEventPtr> pending) {
        queue.close();
        drain_siem_queue(queue, pending);
        if (!pending.empty())
            send_in_chunks(*in.sink, pending, event_limit, in.batch.max_bytes, in.label, *in.stats, in.retry, clock);
    };

    std::vector<SiemEventPtr> batch;
    for (;;) {
        // Idle: wait for an event, the queue's end or the stop.
        const std::uint32_t seen = bell.value();
        if (stopping(in.stop)) return shutdown({});
        auto first = queue.try_pop();
        if (!first) {
            if (queue.closed()) return;
            clock.wait(bell, seen, std::nullopt);
            continue;
        }
        // Collecting: the deadline is fixed by the batch's first event.
        const auto deadline = clock.now() + flush;
        std::uint64_t estimate = event_size_estimate(**first);
        batch.push_back(std::move(*first));
        bool stop = false;
        while (batch.size() < event_limit && estimate < in.batch.max_bytes) {
            const std::uint32_t now_seen = bell.value();
            if (stopping(in.stop)) {
                stop = true;
                break;
            }
            if (auto next = queue.try_pop()) {
                estimate += event_size_estimate(**next);
                batch.push_back(std::move(*next));
                continue;
            }
            if (queue.closed() || clock.now() >= deadline) break;
            clock.wait(bell, now_seen, deadline);
        }
        if (stop) return shutdown(std::move(batch));
        send_with_retry(*in.sink, batch, in.label, *in.stats, in.retry, clock);
        batch.clear();
    }
}

}  // namespace kelm::siem

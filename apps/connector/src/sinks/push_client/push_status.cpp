/*
 * Builds the status record by copying figures out of the client's queue, its worker state and its
 * flow statistics. The one query comes first; the rest are in-memory reads made one after another
 * without a common lock here, so figures in one record may belong to slightly different moments.
 */
#include "sinks/push_client/push_status.hpp"

#include <algorithm>

#include "core/instant.hpp"
#include "sinks/push/push_batch.hpp"

namespace kelm::core {
template void write_value<sinks::push_client::PushQueueStatus>(JsonWriter&, const sinks::push_client::PushQueueStatus&);
}  // namespace kelm::core

namespace kelm::sinks::push_client {

PushQueueStatus push_status(const PushClient& client) {
    using Counters = push_queue::PushQueueCounters;
    const auto settings = client.settings();
    auto& queue = client.queue();
    // A failed query still gives a status, without the age.
    std::optional<std::int64_t> age_ms;
    if (auto age = queue.oldest_age_ms()) age_ms = *age;
    // Taken after the query, so that time spent in the database does not lengthen the retry
    // countdown below.
    const std::int64_t now = core::Instant::now().unix_millis();

    PushQueueStatus s;
    s.mode = queue.durable() ? "durable" : "volatile";
    s.batching = push::batching_in_effect(settings->batch, queue.durable());
    const auto& c = queue.counters();
    s.queued = Counters::clamped(c.queued);
    s.pending_batch_records = Counters::clamped(c.pending);
    s.queue_bytes = Counters::clamped(c.bytes);
    s.dead = Counters::clamped(c.dead);
    const auto& w = client.worker_state();
    s.consecutive_failures = w.consecutive_failures.load();
    // A due time already reached leaves the field empty instead of negative: 1500 ms ahead gives
    // 1.5, 200 ms ago gives nothing.
    if (const std::int64_t d = w.next_attempt_ms.load() - now; d > 0) s.retry_in_secs = static_cast<double>(d) / 1000.0;
    s.last_error = w.last_error();
    if (const std::int64_t ms = w.last_success_ms.load(); ms > 0) s.last_success_unix = ms / 1000;
    s.sent_total = w.sent_total.load();
    s.dropped_total = client.write_losses();
    s.dead_total = w.dead_total.load();
    s.on_full = queue.block_on_full() ? "block" : "evict_oldest";
    s.quota_bytes = queue.quota_bytes();
    const auto& flow = queue.flow_stats();
    // A quota of 0 skips this block, which also avoids dividing by zero; fill_pct stays empty and
    // blocking false.
    if (s.quota_bytes != 0) {
        // Bytes admitted but not yet stored count as used: 600 stored and 150 in transit under a
        // quota of 1000 give 75 percent. The sum is floored at 0 but not capped at the quota.
        const std::int64_t used =
            std::max<std::int64_t>(0, c.bytes.load() + static_cast<std::int64_t>(flow.bytes_in_transit.load()));
        s.fill_pct = static_cast<double>(used) * 100.0 / static_cast<double>(s.quota_bytes);
        s.blocking = client.blocked_now();
    }
    s.blocked_total = flow.blocked_total.load();
    s.evicted_total = flow.evicted_total.load();
    s.capacity_level = std::string(capacity_level_as_str(client.capacity_level()));
    if (age_ms) s.oldest_age_secs = static_cast<double>(*age_ms) / 1000.0;
    return s;
}

}  // namespace kelm::sinks::push_client

#include "sinks/sql/batch_sink.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/instant.hpp"
#include "core/module_logger.hpp"

namespace kelm::sinks::sql {
namespace {

void settle_head(std::vector<SinkRow>& rows, std::size_t n, core::AckOutcome outcome) {
    n = std::min(n, rows.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (rows[i].ack) rows[i].ack->settle(outcome);
    }
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace

BatchPlan effective_batch(const SinkBatchConfig& c) {
    BatchPlan p;
    const bool both_zero = c.sink_batch_rows == 0 && c.sink_batch_interval_ms == 0;
    p.batch_rows = std::max<std::uint64_t>(c.sink_batch_rows, 1);
    // Longer intervals count as a century: a wait of the setting's own 64-bit
    // count turns negative, or passes the clock's range, and returns at once,
    // so the flush task would spin and retry without pause.
    const std::uint64_t interval_ms = std::clamp<std::uint64_t>(c.sink_batch_interval_ms, 1, core::kCenturyMs);
    p.interval = both_zero ? std::chrono::milliseconds(100)
                           : std::chrono::milliseconds(static_cast<std::int64_t>(interval_ms));
    // Saturated: twenty batches must never wrap round to a small limit.
    constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t twenty_batches = p.batch_rows > kMost / 20 ? kMost : 20 * p.batch_rows;
    p.row_limit = c.max_backlog_rows ? std::max<std::uint64_t>(*c.max_backlog_rows, 1)
                                     : std::max<std::uint64_t>(twenty_batches, 10000);
    if (c.on_full != OverflowPolicy::Block) p.eviction_limit = p.row_limit;
    return p;
}

std::chrono::milliseconds batch_backoff(std::chrono::milliseconds interval, std::uint32_t failures) {
    constexpr std::int64_t kCap = 30000;
    const std::uint32_t shift = std::min<std::uint32_t>(failures, 8);
    // Compared before doubling, which a long interval would overflow.
    if (interval.count() > (kCap >> shift)) return std::chrono::milliseconds(kCap);
    return std::chrono::milliseconds(interval.count() << shift);
}

std::shared_ptr<SinkBacklog> new_sink_backlog(const std::string& name, const BatchPlan& plan) {
    SinkBacklogOptions s;
    s.flush_rows = plan.batch_rows;
    s.max_backlog_rows = plan.row_limit;
    s.block = !plan.eviction_limit;
    return std::make_shared<SinkBacklog>(name, s);
}

BatchSink::BatchSink(BatchPlan plan, std::shared_ptr<SinkBacklog> backlog, BatchWriter writer)
    : plan_(plan), backlog_(std::move(backlog)), writer_(std::move(writer)) {
    task_ = std::thread([this] { run(); });
}

BatchSink::~BatchSink() {
    close();
}

void BatchSink::close() {
    closing_.store(true);
    backlog_->wake();
    if (task_.joinable()) task_.join();
}

void BatchSink::run() {
    auto log = core::module_logger(writer_.log_target);
    const auto& kind = writer_.kind;
    std::vector<SinkRow> retained;
    std::uint32_t failures = 0;
    auto publish = [&] {
        retained_count_.store(retained.size());
        backlog_->held.store(retained.size());
    };
    bool wait_interval = true;
    for (;;) {
        if (wait_interval) backlog_->wait_signal(plan_.interval);
        const bool closing_seen = closing_.load();
        for (auto& row : backlog_->drain()) retained.push_back(std::move(row));
        publish();
        std::optional<std::string> error;
        while (!retained.empty()) {
            auto written = writer_.insert(std::span<const SinkRow>(retained.data(), retained.size()));
            if (!written) {
                error = written.error().message;
                break;
            }
            // Counted before the records hear of it: whoever sees a row
            // acknowledged then sees the status that includes it.
            backlog_->clear_last_error(*written);
            settle_head(retained, *written, core::AckOutcome::Done);
            log->debug("{} flush: {} rows", kind, *written);
            publish();
        }
        if (!error) {
            failures = 0;
            publish();
        } else {
            if (plan_.eviction_limit && retained.size() > *plan_.eviction_limit) {
                const auto drop = retained.size() - *plan_.eviction_limit;
                // Evicted rows are not stored: their sources may send them
                // again. Counted first, so a source told to retry already
                // finds the drop in the sink's status.
                backlog_->dropped_total.fetch_add(drop);
                settle_head(retained, drop, core::AckOutcome::Retry);
                if (writer_.forget_attempt) writer_.forget_attempt();
                log->warn("{} sink backlog full: dropped {} oldest rows", kind, drop);
            }
            if (failures < UINT32_MAX) ++failures;
            publish();
            log->warn("{} flush failed ({} rows retained, attempt {}): {}", kind, retained.size(), failures, *error);
            backlog_->set_last_error(*error);
        }
        backlog_->capacity_report();
        if (closing_seen) {
            if (!retained.empty()) {
                log->warn("{} sink shutdown: {} rows not flushed", kind, retained.size());
                settle_head(retained, retained.size(), core::AckOutcome::Retry);
                publish();
            }
            return;
        }
        if (failures == 0) {
            wait_interval = true;
            continue;
        }
        // Back-off: only a close cuts it short.
        const auto until = std::chrono::steady_clock::now() + batch_backoff(plan_.interval, failures);
        while (!closing_.load()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= until) break;
            backlog_->wait_signal(std::chrono::duration_cast<std::chrono::milliseconds>(until - now) +
                                  std::chrono::milliseconds(1));
        }
        wait_interval = false;
    }
}

}  // namespace kelm::sinks::sql

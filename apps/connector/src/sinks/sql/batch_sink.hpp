// The flush task the ClickHouse and PostgreSQL sinks share: it drains the
// backlog into retained rows, writes them in batches, keeps them on a
// failed insert and tries again after a growing back-off, evicts the oldest
// under evict_oldest, and on close makes one last attempt. A row's
// acknowledgement part settles done only when its batch is committed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "core/error.hpp"
#include "flow/sinks/sink_backlog.hpp"
#include "flow/sinks/sink_batch.hpp"

namespace kelm::sinks::sql {

// The values a sink derives once from its `sink_batch`.
struct BatchPlan {
    std::uint64_t batch_rows = 1;
    std::chrono::milliseconds interval{100};
    std::uint64_t row_limit = 1;
    // The row limit under evict_oldest; none under block.
    std::optional<std::uint64_t> eviction_limit;
    bool operator==(const BatchPlan&) const = default;
};

BatchPlan effective_batch(const SinkBatchConfig& config);

// The back-off after `failures` failed cycles: the interval doubled up to
// 8 times, at most 30 s.
std::chrono::milliseconds batch_backoff(std::chrono::milliseconds interval, std::uint32_t failures);

// A backlog built from the plan: wakes the writer at the batch rows,
// bounded by the row limit, refusing under block.
std::shared_ptr<SinkBacklog> new_sink_backlog(const std::string& name, const BatchPlan& plan);

struct BatchWriter {
    // "clickhouse" or "postgres": the word of the log texts.
    std::string kind;
    std::string log_target;
    // Writes one batch from the head of the retained rows; the number of
    // rows written, or the error text.
    std::function<Result<std::size_t>(std::span<const SinkRow> retained)> insert;
    // After an eviction: the next insert forms a new batch.
    std::function<void()> forget_attempt;
};

class BatchSink {
public:
    // Starts the flush task.
    BatchSink(BatchPlan plan, std::shared_ptr<SinkBacklog> backlog, BatchWriter writer);
    ~BatchSink();
    BatchSink(const BatchSink&) = delete;
    BatchSink& operator=(const BatchSink&) = delete;

    // Ends the flush task after one last attempt; rows still retained are
    // lost (logged) and their acknowledgements ask for a retry.
    void close();
    const std::shared_ptr<SinkBacklog>& backlog() const { return backlog_; }
    std::uint64_t retained() const { return retained_count_.load(); }

private:
    void run();

    BatchPlan plan_;
    std::shared_ptr<SinkBacklog> backlog_;
    BatchWriter writer_;
    std::atomic<bool> closing_{false};
    std::atomic<std::uint64_t> retained_count_{0};
    std::thread task_;
};

}  // namespace kelm::sinks::sql

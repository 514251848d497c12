// A database batch sink (ClickHouse or PostgreSQL) as a sink: each record one
// row on its backlog, written by the sink's flush task.
#pragma once

#include <memory>

#include "sinks/sink.hpp"

namespace kelm::sinks {
class SinkBacklog;
}

namespace kelm::sinks::sql {

class BatchSink;

class BacklogSink final : public Sink {
public:
    // `kind` is clickhouse or postgres. The running sink: delivery, status,
    // fullness and drain.
    BacklogSink(SinkKind kind, std::shared_ptr<BatchSink> running);
    // Delivery, status and fullness of a backlog alone.
    BacklogSink(SinkKind kind, std::shared_ptr<SinkBacklog> backlog);

    SinkKind kind() const override { return kind_; }
    boost::asio::awaitable<SinkOutcome> deliver(SinkRecord record) override;
    std::optional<SinkHealth> status() const override;
    std::optional<std::chrono::milliseconds> full_retry_in() const override;
    // The flush task's last attempt, off the caller.
    std::optional<std::future<void>> drain() override;

    const std::shared_ptr<SinkBacklog>& backlog() const { return backlog_; }

private:
    SinkKind kind_;
    std::shared_ptr<BatchSink> running_;
    std::shared_ptr<SinkBacklog> backlog_;
};

}  // namespace kelm::sinks::sql

/*
 * Turns deliveries into rows on a backlog and reads status and fullness back from it. An accepted
 * record answers "queued", since the flush task writes it later. Draining alone goes through the
 * running sink.
 */
#include "sinks/sql/backlog_sink.hpp"

#include <fmt/format.h>

#include "flow/sinks/sink_backlog.hpp"
#include "sinks/sql/batch_sink.hpp"

namespace kelm::sinks::sql {

// Reads the backlog through `running_`, which is set first because it is declared before
// `backlog_`; the parameter is already moved from.
BacklogSink::BacklogSink(SinkKind kind, std::shared_ptr<BatchSink> running)
    : kind_(kind), running_(std::move(running)), backlog_(running_ ? running_->backlog() : nullptr) {}

BacklogSink::BacklogSink(SinkKind kind, std::shared_ptr<SinkBacklog> backlog)
    : kind_(kind), backlog_(std::move(backlog)) {}

boost::asio::awaitable<SinkOutcome> BacklogSink::deliver(SinkRecord in) {
    const std::string name(sink_kind_word(kind_));
    if (!backlog_) co_return SinkOutcome{name, "unconfigured", fmt::format("{} not configured", name)};
    if (backlog_->push(SinkRow{in.record, std::string(in.source), std::nullopt}, in.ack) == SinkBacklog::Push::queued)
        co_return SinkOutcome{name, "queued", std::nullopt};
    co_return SinkOutcome{name, backlog_->full_now() ? "blocked" : "error", std::string(kBacklogFullText)};
}

std::optional<SinkHealth> BacklogSink::status() const {
    if (!backlog_) return std::nullopt;
    const auto s = backlog_->status(std::string(sink_kind_word(kind_)));
    SinkHealth h;
    h.name = s.name;
    h.published = s.rows_written;
    h.dropped = s.dropped_total;
    h.connected = s.healthy;
    h.last_error = s.last_error;
    // Rows waiting plus rows the flush task retains: 3 queued and 10 held give 13.
    h.backlog = backlog_->queued() + s.held.value_or(0);
    h.blocked = s.refused_total;
    return h;
}

std::optional<std::chrono::milliseconds> BacklogSink::full_retry_in() const {
    if (backlog_ && backlog_->full_now()) return std::chrono::milliseconds(0);
    return std::nullopt;
}

std::optional<std::future<void>> BacklogSink::drain() {
    if (!running_) return std::nullopt;
    // `close()` joins the flush thread, so it runs on another one; the captured pointer keeps the
    // sink alive until it returns.
    return std::async(std::launch::async, [sink = running_] { sink->close(); });
}

}  // namespace kelm::sinks::sql

#include "flow/sinks/sink_backlog.hpp"

#include "core/instant.hpp"

namespace kelm::sinks {

SinkBacklog::SinkBacklog(std::string queue_name, SinkBacklogOptions settings, QueueCapacity::AlertFn alert)
    : capacity_(std::move(queue_name), alert ? std::move(alert) : QueueCapacity::AlertFn(emit_queue_alert)),
      settings_(settings) {}

bool SinkBacklog::full_now() const {
    return settings_.block && settings_.max_backlog_rows > 0 &&
           held.load() + queued_.load() >= settings_.max_backlog_rows;
}

SinkBacklog::Push SinkBacklog::push(SinkRow row, const core::Ack* ack) {
    // Read without the list lock: concurrent producers may end a few rows
    // above the bound.
    if (full_now()) {
        refused_total_.fetch_add(1);
        refused_since_report_.fetch_add(1);
        capacity_report();
        return Push::refused;
    }
    if (ack) row.ack = ack->add_part();
    bool wake = false;
    std::optional<SinkRow> evicted;
    {
        std::lock_guard lock(rows_mu_);
        // Under evict_oldest the queued rows keep to the bound while the
        // writer is away (an insert, a back-off): the oldest makes room.
        // Rows the writer holds for a retry are its to evict, oldest first,
        // together with what it takes next: newer rows win as the policy says,
        // and memory stays within twice the bound.
        if (!settings_.block && settings_.max_backlog_rows > 0 && rows_.size() >= settings_.max_backlog_rows) {
            evicted = std::move(rows_.front());
            rows_.pop_front();
            // Counted first, so a source told to retry already finds the
            // drop in the sink's status.
            dropped_total.fetch_add(1);
        }
        rows_.push_back(std::move(row));
        queued_.store(rows_.size());
        wake = settings_.flush_rows > 0 && rows_.size() >= settings_.flush_rows;
        if (wake) signalled_ = true;
    }
    if (wake) signal_cv_.notify_one();
    if (evicted) {
        // Not stored: its source may send it again.
        if (evicted->ack) evicted->ack->settle(core::AckOutcome::Retry);
        capacity_report();
    }
    return Push::queued;
}

std::vector<SinkRow> SinkBacklog::drain() {
    std::lock_guard lock(rows_mu_);
    queued_.store(0);
    std::vector<SinkRow> out(std::make_move_iterator(rows_.begin()), std::make_move_iterator(rows_.end()));
    rows_.clear();
    return out;
}

bool SinkBacklog::wait_signal(std::chrono::milliseconds timeout) {
    std::unique_lock lock(rows_mu_);
    const bool got = signal_cv_.wait_for(lock, timeout, [&] { return signalled_; });
    signalled_ = false;
    return got;
}

void SinkBacklog::wake() {
    {
        std::lock_guard lock(rows_mu_);
        signalled_ = true;
    }
    signal_cv_.notify_one();
}

void SinkBacklog::set_last_error(std::string message) {
    failing_.store(true);
    std::lock_guard lock(status_mu_);
    last_error_ = std::move(message);
}

void SinkBacklog::clear_last_error(std::uint64_t rows_written) {
    rows_written_.fetch_add(rows_written);
    failing_.store(false);
    std::lock_guard lock(status_mu_);
    last_error_.reset();
}

SinkStatus SinkBacklog::status(std::string name) const {
    SinkStatus s;
    s.held = held.load();
    s.name = std::move(name);
    s.rows_written = rows_written_.load();
    s.dropped_total = dropped_total.load();
    s.refused_total = refused_total_.load();
    s.healthy = !failing_.load();
    std::lock_guard lock(status_mu_);
    s.last_error = last_error_;
    return s;
}

void SinkBacklog::capacity_report() {
    const std::uint64_t dropped = dropped_total.load();
    const std::uint64_t before = dropped_at_last_report_.exchange(dropped);
    const std::uint64_t shed = refused_since_report_.exchange(0) + (dropped > before ? dropped - before : 0);
    capacity_.update(
        FillReport{"rows", held.load() + queued_.load(), settings_.max_backlog_rows, shed, settings_.block},
        core::Instant::now().unix_millis());
}

}  // namespace kelm::sinks

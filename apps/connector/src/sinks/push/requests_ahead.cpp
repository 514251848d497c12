#include "sinks/push/requests_ahead.hpp"

#include <algorithm>
#include <system_error>

#include "core/instant.hpp"
#include "core/thread_name.hpp"
#include "core/thread_start.hpp"

namespace kelm::sinks::push {

namespace {

bool holds_batch(std::span<const QueuedPush> rows) {
    return std::ranges::any_of(rows, [](const QueuedPush& row) { return row.kind != PushRowKind::single; });
}

}  // namespace

RequestsAhead::RequestsAhead(std::span<const QueuedPush> rows, const PushSettings& settings)
    : rows_(rows), settings_(settings) {
    if (rows_.size() < 2 || !holds_batch(rows_)) return;
    built_.resize(rows_.size());
    // Row 0 is built by the first take; the thread starts on row 1 at once.
    try {
        thread_ = core::start_thread([this] {
            core::name_this_thread("kelm-pushahead");
            build_ahead();
        });
    } catch (const std::system_error&) {
        // No thread to spare: each take builds its row itself.
    }
}

RequestsAhead::~RequestsAhead() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

RequestsAhead::Prepared RequestsAhead::build(std::size_t index) const {
    // Signed afresh for every attempt, so a retry carries a new timestamp.
    return build_push_request(rows_[index], settings_, core::Instant::now().seconds);
}

void RequestsAhead::build_ahead() {
    std::unique_lock lock(mu_);
    while (next_ < rows_.size()) {
        cv_.wait(lock, [&] { return stop_ || next_ < wanted_; });
        if (stop_) return;
        const std::size_t index = next_;
        lock.unlock();
        Built done;
        try {
            done.request = build(index);
        } catch (...) {
            done.failed = std::current_exception();
        }
        lock.lock();
        built_[index] = std::move(done);
        ++next_;
        cv_.notify_all();
    }
}

RequestsAhead::Prepared RequestsAhead::take(std::size_t index) {
    if (!thread_.joinable() || index == 0) return build(index);
    std::unique_lock lock(mu_);
    // While this row is sent, the thread builds the next one.
    wanted_ = std::max(wanted_, index + 2);
    cv_.notify_all();
    cv_.wait(lock, [&] { return next_ > index; });
    Built done = std::move(built_[index]);
    lock.unlock();
    if (done.failed) std::rethrow_exception(done.failed);
    return std::move(*done.request);
}

}  // namespace kelm::sinks::push

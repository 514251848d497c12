// The writer thread: its channel (bounded, with producers that must not wait
// parked in order behind it), the main loop and one pass.
#include "sinks/push_queue/push_queue_writer.hpp"

#include <algorithm>
#include <exception>
#include <future>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/health_counters.hpp"
#include "core/thread_name.hpp"
#include "flow/model/record_loss_alert.hpp"
#include "sinks/push_queue/push_queue_log.hpp"

namespace kelm::sinks::push_queue {

// Moves rows from many producers onto one thread that stores them, merging the requests it finds
// waiting into a single queue write per pass. Producers enter through a bounded channel: they are
// turned away when it is full, wait for room, or park behind it in order. Confirmed writes and
// flushes carry a one-shot reply, answered by the pass, by a refusal or withdrawal, or at the
// latest when the reply is destroyed. Bytes reserved by a request count as in transit until its
// pass or answer_gone gives them back. close() refuses new and parked requests, yet the thread
// still works through what the channel holds before it finishes.
StoreReply& StoreReply::operator=(StoreReply&& other) noexcept {
    if (this != &other) {
        // An unanswered reply about to be overwritten is failed first, otherwise its caller would
        // wait for an answer that no longer has an owner.
        if (callback_) answer(fail(std::string(kWriteDroppedText)));
        callback_ = std::move(other.callback_);
        other.callback_ = nullptr;
    }
    return *this;
}

// Last resort for a request dropped without an answer: the caller gets a failure, so a store_wait
// or flush_wait blocked on it is released.
StoreReply::~StoreReply() {
    if (callback_) answer(fail(std::string(kWriteDroppedText)));
}

// The callback is taken out and cleared before it runs. A second answer, or the destructor
// afterwards, then finds nothing to call, which callers such as store_wait need because a promise
// can be set only once.
void StoreReply::answer(Result<void> outcome) {
    if (!callback_) return;
    auto callback = std::move(callback_);
    callback_ = nullptr;
    callback(std::move(outcome));
}

// Carries no reply, so the producer never hears the outcome; a failed store shows up only in the
// log, the loss alert and the drop counts.
PushWriteRequest PushWriteRequest::write(std::vector<std::string> rows, std::uint64_t reserved_bytes) {
    return PushWriteRequest{Kind::write, std::move(rows), reserved_bytes, {}};
}

PushWriteRequest PushWriteRequest::write_confirmed(std::vector<std::string> rows, std::uint64_t reserved_bytes,
                                                   StoreReply reply) {
    return PushWriteRequest{Kind::write_confirmed, std::move(rows), reserved_bytes, std::move(reply)};
}

PushWriteRequest PushWriteRequest::flush(StoreReply reply) {
    return PushWriteRequest{Kind::flush, {}, 0, std::move(reply)};
}

// Bounded by message count. A producer that must not wait parks its
// request behind the full channel; parked requests move in, in order, as
// the writer takes messages, so nobody overtakes a parked producer.
struct PushQueueWriter::Channel {
    // A capacity of 0 is raised to 1. With 0 there would never be room: send_wait would block
    // until close, and parked requests would never move up.
    explicit Channel(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

    enum class Taken : std::uint8_t { message, none, closed };

    std::mutex mu;
    std::condition_variable readable;
    std::condition_variable writable;
    std::deque<PushWriteRequest> items;
    // Holds requests only while items is full: every removal from items moves a parked request up
    // under the same lock. It has no size limit of its own.
    std::deque<PushWriteRequest> parked;
    std::size_t capacity;
    // Incremented before use, so the first ticket is 1 and 0 remains free to mean that nothing was
    // accepted.
    std::uint64_t last_ticket = 0;
    bool closed = false;

    bool has_room() const { return items.size() < capacity && parked.empty(); }

    // The request is moved from only on success. On full or closed it is left intact, which
    // hand_off relies on to give the rows back.
    SendStatus try_send(PushWriteRequest& request) {
        {
            std::lock_guard lock(mu);
            if (closed) return SendStatus::closed;
            if (!has_room()) return SendStatus::full;
            items.push_back(std::move(request));
        }
        readable.notify_one();
        return SendStatus::sent;
    }

    // Blocks until there is room or the channel closes. Closing wins even if there is room, and
    // the request then stays with the caller to be answered.
    bool send_wait(PushWriteRequest& request) {
        {
            std::unique_lock lock(mu);
            writable.wait(lock, [&] { return closed || has_room(); });
            if (closed) return false;
            items.push_back(std::move(request));
        }
        readable.notify_one();
        return true;
    }

    // False when closed; the request then stays with the caller. The request
    // gets a ticket, given back in `ticket`.
    bool send_or_park(PushWriteRequest& request, std::uint64_t& ticket) {
        {
            std::lock_guard lock(mu);
            if (closed) return false;
            // The ticket is set under the lock, before the writer can see the request, so a later
            // withdraw can find it in whichever line it went to.
            ticket = request.ticket = ++last_ticket;
            if (has_room())
                items.push_back(std::move(request));
            else
                parked.push_back(std::move(request));
        }
        readable.notify_one();
        return true;
    }

    // The request of `ticket` the writer has not taken yet, out of the line.
    std::optional<PushWriteRequest> withdraw(std::uint64_t ticket) {
        // Stays empty when the writer has already taken the request, since from then on its
        // outcome belongs to the pass.
        std::optional<PushWriteRequest> out;
        bool room = false;
        {
            std::lock_guard lock(mu);
            for (auto* line : {&items, &parked}) {
                const auto it =
                    std::find_if(line->begin(), line->end(), [&](const auto& r) { return r.ticket == ticket; });
                if (it == line->end()) continue;
                out = std::move(*it);
                line->erase(it);
                // Room in the channel moves the first parked request up, or
                // lets a producer waiting for room in.
                if (line == &items && !parked.empty()) {
                    // With capacity 2, items [1, 2] and parked [3], withdrawing 1 leaves items [2,
                    // 3] and nothing parked. The order is kept, and room stays false because the
                    // channel is full again.
                    items.push_back(std::move(parked.front()));
                    parked.pop_front();
                }
                // Removing a parked request frees nothing, as items is still full, so a waiting
                // producer is woken only for a slot that really opened.
                room = line == &items && has_room();
                break;
            }
        }
        if (room) writable.notify_one();
        return out;
    }

    // Expects the lock to be held and releases it itself when it returns a message. Closed is
    // reported only once items is empty, so messages accepted before the close are still
    // delivered.
    Taken take_front(std::unique_lock<std::mutex>& lock, PushWriteRequest& out) {
        if (items.empty()) return closed ? Taken::closed : Taken::none;
        out = std::move(items.front());
        items.pop_front();
        // Refilling before the lock is released gives the freed slot to the longest parked request
        // rather than to a producer that arrives in between.
        while (!parked.empty() && items.size() < capacity) {
            items.push_back(std::move(parked.front()));
            parked.pop_front();
        }
        lock.unlock();
        writable.notify_one();
        return Taken::message;
    }

    // A deadline already in the past does not skip messages: the wait returns at once and
    // take_front still hands out whatever is there. None therefore means that the time is up and
    // the channel is empty.
    Taken pop_until(std::chrono::steady_clock::time_point deadline, PushWriteRequest& out) {
        std::unique_lock lock(mu);
        readable.wait_until(lock, deadline, [&] { return closed || !items.empty(); });
        return take_front(lock, out);
    }

    Taken try_pop(PushWriteRequest& out) {
        std::unique_lock lock(mu);
        return take_front(lock, out);
    }

    // Only parked requests are handed back, so the caller can answer them without holding the
    // lock; those in items stay for the writer. A second call returns an empty list.
    std::deque<PushWriteRequest> close() {
        std::deque<PushWriteRequest> refused;
        {
            std::lock_guard lock(mu);
            closed = true;
            refused.swap(parked);
        }
        readable.notify_all();
        writable.notify_all();
        return refused;
    }
};

namespace {

// The writer outlives any failure of the hooks it calls.
template <class Fn>
void guarded(std::string_view step, Fn&& fn) {
    // An exception leaving the thread function would end the whole process, so it stops here and
    // the pass goes on with its next step.
    try {
        fn();
    } catch (const std::exception& e) {
        push_log()->error("push queue writer: {} failed: {}", step, e.what());
    } catch (...) {
        push_log()->error("push queue writer: {} failed", step);
    }
}

// Turns exceptions into a failed result, so that run_pass has one failure path that counts the
// loss and answers the producers. On success the value is the number of rows evicted.
Result<std::uint64_t> store_rows(PushQueue& queue, std::span<const std::string> rows, bool pending) {
    try {
        return queue.enqueue(rows, PushRowKind::single, pending);
    } catch (const std::exception& e) {
        return fail(e.what());
    } catch (...) {
        return fail("the queue write failed");
    }
}

}  // namespace

PushQueueWriter::PushQueueWriter(std::shared_ptr<PushQueue> queue, PushWriterHooks hooks, PushWriterOptions options)
    : queue_(std::move(queue)),
      hooks_(std::move(hooks)),
      options_(options),
      channel_(std::make_unique<Channel>(options.channel_capacity)) {}

PushQueueWriter::~PushQueueWriter() {
    // Closing has to come before the join, because the loop ends only on a closed channel.
    // Requests already in the channel are stored before the join returns, so destruction can take
    // as long as those writes.
    close();
    if (thread_.joinable()) thread_.join();
}

void PushQueueWriter::start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] {
        core::name_this_thread("kelm-pushwriter");
        run();
    });
}

// Ends a request that will not be stored. The reservation is zeroed after it is returned, so a
// repeated call cannot subtract it twice.
void PushQueueWriter::answer_gone(PushWriteRequest& request, std::string_view why) {
    if (request.reserved_bytes > 0) queue_->flow_stats().bytes_in_transit.fetch_sub(request.reserved_bytes);
    request.reserved_bytes = 0;
    request.reply.answer(fail(std::string(why)));
}

SendStatus PushQueueWriter::hand_off(std::vector<std::string>& rows, std::uint64_t reserved_bytes) {
    auto request = PushWriteRequest::write(std::move(rows), reserved_bytes);
    const auto status = channel_->try_send(request);
    // The rows go back to the caller unless they were sent, so it can retry or count them. The
    // reservation is not released here in that case.
    if (status != SendStatus::sent) rows = std::move(request.rows);
    return status;
}

// On a closed channel, done has already run with a failure by the time 0 is returned. Otherwise
// done normally runs on the writer thread, possibly before the caller has seen the ticket.
std::uint64_t PushQueueWriter::async_store(std::vector<std::string> rows, std::uint64_t reserved_bytes,
                                           StoreCallback done) {
    auto request = PushWriteRequest::write_confirmed(std::move(rows), reserved_bytes, StoreReply(std::move(done)));
    std::uint64_t ticket = 0;
    if (!channel_->send_or_park(request, ticket)) answer_gone(request);
    return ticket;
}

// True means the rows will not be stored and the callback has already run on this thread with the
// withdrawn text. False means that the ticket is 0 or that the request is no longer in the
// channel.
bool PushQueueWriter::withdraw(std::uint64_t ticket) {
    if (ticket == 0) return false;
    auto request = channel_->withdraw(ticket);
    if (!request) return false;
    answer_gone(*request, kWithdrawnText);
    return true;
}

void PushQueueWriter::store_with_ack(std::vector<std::string> rows, std::uint64_t reserved_bytes, core::Ack ack) {
    async_store(std::move(rows), reserved_bytes, [ack = std::move(ack)](Result<void> stored) mutable {
        if (stored) {
            ack.settle(core::AckOutcome::Done);
            return;
        }
        // Nothing was stored: a source that can redeliver should.
        ack.set_error(stored.error().message);
        ack.settle(core::AckOutcome::Retry);
    });
}

// Must not be called from the writer thread, for instance inside a hook: the thread would wait for
// an answer that only it can give. The reply refers to a local promise, which works because get()
// does not return before the answer is set.
Result<void> PushQueueWriter::store_wait(std::vector<std::string> rows, std::uint64_t reserved_bytes) {
    std::promise<Result<void>> answered;
    auto outcome = answered.get_future();
    auto request = PushWriteRequest::write_confirmed(
        std::move(rows), reserved_bytes,
        StoreReply([&answered](Result<void> r) mutable { answered.set_value(std::move(r)); }));
    if (!channel_->send_wait(request)) answer_gone(request);
    return outcome.get();
}

// A flush travels in the same line as the writes, so writes accepted before it are handled in the
// same pass or an earlier one.
void PushQueueWriter::async_flush(StoreCallback done) {
    auto request = PushWriteRequest::flush(StoreReply(std::move(done)));
    std::uint64_t ticket = 0;
    if (!channel_->send_or_park(request, ticket)) answer_gone(request);
}

Result<void> PushQueueWriter::flush_wait() {
    std::promise<Result<void>> answered;
    auto outcome = answered.get_future();
    auto request =
        PushWriteRequest::flush(StoreReply([&answered](Result<void> r) mutable { answered.set_value(std::move(r)); }));
    if (!channel_->send_wait(request)) answer_gone(request);
    return outcome.get();
}

// Does not wait for the writer; wait_finished or the destructor does that. Parked requests are
// failed on the calling thread.
void PushQueueWriter::close() {
    auto refused = channel_->close();
    for (auto& request : refused) answer_gone(request);
}

bool PushQueueWriter::wait_finished(std::chrono::milliseconds timeout) {
    // The flag is checked under the lock before waiting, so a writer that has already finished
    // gives true at once. False means the timeout passed first.
    std::unique_lock lock(state_mu_);
    return finished_cv_.wait_for(lock, timeout, [&] { return finished_; });
}

bool PushQueueWriter::finished() const {
    std::lock_guard lock(state_mu_);
    return finished_;
}

std::uint64_t PushQueueWriter::dropped_total() const {
    std::lock_guard lock(state_mu_);
    return dropped_total_;
}

PushWriterStats PushQueueWriter::stats() const {
    std::lock_guard lock(state_mu_);
    return stats_;
}

void PushQueueWriter::run() {
    using Clock = std::chrono::steady_clock;
    // Rows already waiting in the queue have no start time here, so their wait is measured from
    // the start of this thread.
    if (queue_->counters().pending.load() > 0) first_pending_at_ = std::chrono::steady_clock::now();
    // The first tick is due at once, so a pass runs at startup even without messages and can deal
    // with rows already in the queue.
    auto next_tick = Clock::now();
    bool open = true;
    std::vector<PushWriteRequest> taken;
    while (open) {
        taken.clear();
        PushWriteRequest message;
        switch (channel_->pop_until(next_tick, message)) {
            case Channel::Taken::message: {
                std::size_t rows = 0;
                auto absorb = [&] {
                    // A flush counts as one row, so a stream of flushes also reaches the limit and
                    // the pass gets to run.
                    rows += message.kind == PushWriteRequest::Kind::flush ? 1 : message.rows.size();
                    taken.push_back(std::move(message));
                };
                absorb();
                // The limit is tested before each take and messages are never split, so a pass can
                // exceed it: one row below the limit, a message of 500 rows is still taken whole.
                while (rows < kMaxPassRows) {
                    const auto more = channel_->try_pop(message);
                    if (more == Channel::Taken::message) {
                        absorb();
                        continue;
                    }
                    // Closed is reported only when the channel is drained, so the messages in
                    // taken are the last ones. They are still stored by the pass below, which also
                    // sees open as false.
                    if (more == Channel::Taken::closed) open = false;
                    break;
                }
                break;
            }
            case Channel::Taken::closed: open = false; break;
            case Channel::Taken::none:
                // Missed ticks are delayed, not run in a burst.
                next_tick = Clock::now() + options_.interval;
                break;
        }
        run_pass(taken, open);
    }
    {
        std::lock_guard lock(state_mu_);
        finished_ = true;
    }
    finished_cv_.notify_all();
}

void PushQueueWriter::run_pass(std::vector<PushWriteRequest>& taken, bool channel_open) {
    auto& queue = *queue_;
    auto& flow = queue.flow_stats();
    // Stays false if the settings hook is missing or throws, so rows are then stored as ready to
    // send instead of waiting. A queue that is not durable never batches.
    bool batching = false;
    guarded("reading the batch settings",
            [&] { batching = queue.durable() && hooks_.batching_enabled && hooks_.batching_enabled(); });

    std::vector<std::string> rows;
    // Both lists point into the requests in taken, so that vector must not grow or be cleared
    // until the last reply of this pass is answered.
    std::vector<StoreReply*> confirmations;
    std::vector<StoreReply*> flushes;
    std::uint64_t reserved = 0;
    for (auto& request : taken) {
        if (request.kind == PushWriteRequest::Kind::flush) {
            flushes.push_back(&request.reply);
            continue;
        }
        reserved += request.reserved_bytes;
        if (rows.empty()) {
            // The first request's rows are moved over whole and later ones appended, so the stored
            // order is the order in which requests were taken.
            rows = std::move(request.rows);
        } else {
            rows.insert(rows.end(), std::make_move_iterator(request.rows.begin()),
                        std::make_move_iterator(request.rows.end()));
        }
        if (request.kind == PushWriteRequest::Kind::write_confirmed) confirmations.push_back(&request.reply);
    }

    if (!rows.empty()) {
        // All rows go in one call, so the confirmed writes of a pass succeed or fail together. The
        // batching flag decides whether the rows are stored as waiting or as ready.
        auto stored = store_rows(queue, rows, batching);
        if (!stored) {
            const std::string text = stored.error().chain();
            const auto count = rows.size();
            push_log()->error("Push queue write failed ({}); {} record(s) lost", text, count);
            std::uint64_t before = 0;
            std::uint64_t lost = 0;
            {
                // The before and after totals are read under one lock so that they differ by
                // exactly this loss: with 4 dropped earlier and 6 rows now, 4 and 10. The alert is
                // raised after the lock is released.
                std::lock_guard lock(state_mu_);
                before = dropped_total_;
                dropped_total_ += count;
                lost = dropped_total_;
            }
            pipeline::model::raise_record_loss_alert("push queue", before, lost,
                                                     fmt::format("the local queue write failed: {}", text));
            core::health_counters().add(core::HealthCounter::push_dropped_total);
            for (auto* reply : confirmations) reply->answer(fail(text));
        } else {
            // Here the stored value counts old rows evicted to fit the quota, not rows written;
            // the new rows were accepted.
            if (*stored > 0) {
                flow.refused_or_evicted_since_report.fetch_add(*stored);
                flow.evicted_total.fetch_add(*stored);
                core::health_counters().add(core::HealthCounter::queue_gaps_total, *stored);
                push_log()->warn("Push queue over quota: evicted {} oldest payload(s) — data gap reported", *stored);
            }
            for (auto* reply : confirmations) reply->answer({});
            // Set only when empty, so the time stays that of the earliest waiting rows and later
            // writes do not push it forward.
            if (batching && !first_pending_at_) first_pending_at_ = std::chrono::steady_clock::now();
            std::lock_guard lock(state_mu_);
            stats_.write_transactions += 1;
            stats_.rows_stored += rows.size();
        }
    }
    // Released after the store attempt, whether it worked or not, so the bytes remain counted as
    // in transit until the queue has taken them or they are lost.
    if (reserved > 0) flow.bytes_in_transit.fetch_sub(reserved);

    // A flush or the final pass asks the batching step not to hold rows back for a fuller or older
    // batch.
    const bool force = !flushes.empty() || !channel_open;
    if (batching) {
        if (hooks_.batching_step)
            guarded("the batching step", [&] { hooks_.batching_step(queue, first_pending_at_, force); });
    } else if (queue.counters().pending.load() >= 1 && hooks_.release_step) {
        guarded("releasing waiting records", [&] { hooks_.release_step(queue, first_pending_at_); });
    }
    if (queue.counters().queued.load() > 0 && hooks_.wake_sender) guarded("waking the sender", hooks_.wake_sender);
    // Flushes are answered after the batching or release step and the wake-up, so the caller knows
    // those have run. The answer does not carry a store failure; confirmed writes get that through
    // their own replies.
    for (auto* reply : flushes) reply->answer({});

    if (hooks_.report_fill) {
        const QueueFill fill{PushQueueCounters::clamped(queue.counters().bytes), queue.quota_bytes(),
                             flow.refused_or_evicted_since_report.exchange(0), queue.block_on_full()};
        guarded("the fill report", [&] { hooks_.report_fill(fill); });
    }
    std::lock_guard lock(state_mu_);
    // Ticks without messages count here too, whereas write_transactions grows only when rows were
    // stored.
    stats_.passes += 1;
}

}  // namespace kelm::sinks::push_queue

#include "engine/executor/step_watch.hpp"

#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kelm::pipeline::executor {

namespace asio = boost::asio;

namespace {

template <typename Executor>
bool strand_over(const asio::any_io_executor& runtime, asio::any_io_executor& strand) {
    const auto* inner = runtime.target<Executor>();
    if (inner != nullptr) strand = asio::make_strand(*inner);
    return inner != nullptr;
}

asio::any_io_executor strand_of(const asio::any_io_executor& runtime) {
    using Plain = asio::io_context::executor_type;
    using Tracked =
        std::decay_t<decltype(asio::prefer(std::declval<Plain>(), asio::execution::outstanding_work.tracked))>;
    asio::any_io_executor strand;
    if (strand_over<Plain>(runtime, strand) || strand_over<Tracked>(runtime, strand)) return strand;
    return asio::make_strand(runtime);
}

}  // namespace

StepWatch::StepWatch(const asio::any_io_executor& runtime, SteadyTime deadline)
    : strand_(strand_of(runtime)), deadline_(deadline) {}

asio::awaitable<std::vector<TraceEntry>> StepWatch::run(std::shared_ptr<StepWatch> watch,
                                                        asio::awaitable<std::vector<TraceEntry>> walk) {
    // The spawned run starts at once on this thread, on its strand, and is
    // back here when it has ended or suspended for the first time. Its
    // completion handler keeps the watch, and with it the signal the run's
    // cancellation state hangs on, till the spawned coroutine is done.
    asio::co_spawn(watch->strand_, carry(*watch, std::move(walk)),
                   asio::bind_cancellation_slot(watch->signal_.slot(), [keep = watch](std::exception_ptr) {}));
    if (!watch->delivered()) {
        // Only a suspended run can wait past a bound.
        asio::dispatch(watch->strand_, [watch] { watch->start_watching(); });
        co_await watch->wait();
    }
    if (watch->thrown_) std::rethrow_exception(watch->thrown_);
    co_return std::move(*watch->trace_);
}

asio::awaitable<void> StepWatch::carry(StepWatch& watch, asio::awaitable<std::vector<TraceEntry>> walk) {
    std::optional<std::vector<TraceEntry>> trace;
    std::exception_ptr thrown;
    try {
        trace = co_await std::move(walk);
    } catch (...) {
        thrown = std::current_exception();
    }
    watch.deliver(std::move(trace), thrown);
    // A yield that resumes at once: a spawned coroutine that never yielded
    // has its end posted through the scheduler, which would cost every run
    // that never suspends a trip through the queue.
    co_await asio::dispatch(asio::use_awaitable);
}

bool StepWatch::delivered() {
    std::lock_guard lock(mu_);
    return delivered_;
}

void StepWatch::deliver(std::optional<std::vector<TraceEntry>> trace, std::exception_ptr thrown) {
    stopped_ = true;
    due_.reset();
    armed_.reset();
    // A pending wait ends aborted; its handler holds the watch till then.
    timer_.reset();
    std::move_only_function<void()> waiter;
    {
        std::lock_guard lock(mu_);
        trace_ = std::move(trace);
        thrown_ = thrown;
        delivered_ = true;
        waiter = std::move(waiter_);
    }
    if (waiter) waiter();
}

// Resumes the caller on its own executor once the run has delivered, never
// inline on the run's strand.
asio::awaitable<void> StepWatch::wait() {
    return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [this](auto handler) {
            auto outer = asio::get_associated_cancellation_slot(handler);
            if (outer.is_connected()) {
                outer.assign([w = shared_from_this()](asio::cancellation_type type) {
                    asio::dispatch(w->strand_, [w, type] { w->signal_.emit(type); });
                });
            }
            auto resume = [h = std::move(handler)]() mutable {
                auto ex = asio::get_associated_executor(h);
                asio::post(ex, std::move(h));
            };
            std::unique_lock lock(mu_);
            if (!delivered_) {
                waiter_ = std::move(resume);
                return;
            }
            lock.unlock();
            resume();
        },
        asio::use_awaitable);
}

void StepWatch::begin(SteadyTime until) {
    due_ = until;
    expired_ = false;
    // Before the run first suspends, nothing can wait past a bound; after
    // it, the timer only has to be brought forward, never back.
    if (watching_ && (!armed_ || until < *armed_)) arm(until);
}

bool StepWatch::end() {
    due_.reset();
    return std::exchange(expired_, false);
}

void StepWatch::start_watching() {
    if (watching_ || stopped_) return;
    watching_ = true;
    arm(due_ ? *due_ : deadline_);
}

void StepWatch::arm(SteadyTime at) {
    if (!timer_) timer_.emplace(strand_);
    timer_->expires_at(at);
    armed_ = at;
    timer_->async_wait([self = shared_from_this(), generation = ++generation_](const boost::system::error_code& ec) {
        if (!ec) self->on_expiry(generation);
    });
}

void StepWatch::on_expiry(std::uint64_t generation) {
    if (generation != generation_ || stopped_) return;
    armed_.reset();
    const auto now = std::chrono::steady_clock::now();
    if (due_) {
        if (now >= *due_) {
            expired_ = true;
            signal_.emit(asio::cancellation_type::all);
        } else {
            arm(*due_);
        }
        return;
    }
    // Between steps: a later step bounded by the deadline finds the timer
    // already set for it.
    if (now < deadline_) arm(deadline_);
}

}  // namespace kelm::pipeline::executor

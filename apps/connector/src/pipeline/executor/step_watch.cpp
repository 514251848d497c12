#include "pipeline/executor/step_watch.hpp"

#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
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
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::vector<TraceEntry>)>(
        [](auto handler, std::shared_ptr<StepWatch> w, asio::awaitable<std::vector<TraceEntry>> body) {
            auto outer = asio::get_associated_cancellation_slot(handler);
            if (outer.is_connected()) outer.assign([w](asio::cancellation_type type) { w->signal_.emit(type); });
            // The spawned run starts at once on this thread, and is back here
            // when it has ended or suspended for the first time. Only in the
            // second case can a bound pass while a step waits. The strand
            // serialises the timer's handler with the run.
            asio::co_spawn(w->strand_, std::move(body),
                           asio::bind_cancellation_slot(w->signal_.slot(), std::move(handler)));
            if (!w->stopped_.load(std::memory_order_acquire)) asio::dispatch(w->strand_, [w] { w->start_watching(); });
        },
        asio::use_awaitable, std::move(watch), std::move(walk));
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

void StepWatch::stop() {
    stopped_.store(true, std::memory_order_release);
    due_.reset();
    armed_.reset();
    // A pending wait ends aborted; its handler holds the watch till then.
    timer_.reset();
}

void StepWatch::start_watching() {
    if (watching_ || stopped_.load(std::memory_order_relaxed)) return;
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
    if (generation != generation_ || stopped_.load(std::memory_order_relaxed)) return;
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

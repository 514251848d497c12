// The time bound of an invocation's steps. The run goes on a strand of its
// own, spawned once with a cancellation signal; a step still suspended when
// its bound passes is cancelled through that signal, so it stops at its next
// suspension point. One timer serves the whole run, and it is made and armed
// only once the run first suspends: a run whose steps all complete at once
// never touches a timer.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "engine/executor/invocation.hpp"

namespace kelm::pipeline::executor {

// `begin` and `end` are called by the run, on its strand; so are the
// timer's handlers, which share the watch and may outlive the run by a
// cancelled wait.
class StepWatch : public std::enable_shared_from_this<StepWatch> {
public:
    StepWatch(const boost::asio::any_io_executor& runtime, SteadyTime deadline);

    // Runs `walk` on the watch's strand and hands back its result, or
    // rethrows what it threw. The run starts at once on the caller's thread;
    // a run that never suspends ends there too, and the caller goes on
    // without waiting. A cancellation of a waiting caller reaches the steps.
    static boost::asio::awaitable<std::vector<TraceEntry>> run(std::shared_ptr<StepWatch> watch,
                                                               boost::asio::awaitable<std::vector<TraceEntry>> walk);

    // Around one bounded step's wait: `begin` before it, `end` after it,
    // whether it answered or threw. `end` is true when the bound passed and
    // the step was cancelled: the step's answer no longer counts, and the
    // run must reset its cancellation state before it awaits anything else.
    void begin(SteadyTime until);
    bool end();

private:
    static boost::asio::awaitable<void> carry(StepWatch& watch, boost::asio::awaitable<std::vector<TraceEntry>> walk);
    // The run has ended: no step is cancelled from now on, and the caller
    // gets what the run gave.
    void deliver(std::optional<std::vector<TraceEntry>> trace, std::exception_ptr thrown);
    bool delivered();
    boost::asio::awaitable<void> wait();
    void start_watching();
    void arm(SteadyTime at);
    void on_expiry(std::uint64_t generation);

    // A strand of the runtime's own executor where that is an io_context's:
    // small enough to be copied without an allocation.
    boost::asio::any_io_executor strand_;
    boost::asio::cancellation_signal signal_;
    SteadyTime deadline_;
    // Made when the run first suspends.
    std::optional<boost::asio::steady_timer> timer_;
    // The expiry of the pending wait, if one is pending.
    std::optional<SteadyTime> armed_;
    // Tells a superseded wait's handler from the current one's.
    std::uint64_t generation_ = 0;
    // The running step's bound.
    std::optional<SteadyTime> due_;
    bool expired_ = false;
    // The run has suspended once: from now on the timer keeps up with the
    // running step's bound.
    bool watching_ = false;
    bool stopped_ = false;

    // The run's end, handed from the strand to the caller.
    std::mutex mu_;
    bool delivered_ = false;
    std::optional<std::vector<TraceEntry>> trace_;
    std::exception_ptr thrown_;
    std::move_only_function<void()> waiter_;
};

}  // namespace kelm::pipeline::executor

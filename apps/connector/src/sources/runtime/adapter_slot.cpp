// The adapter's worker thread, bounded calls, the poll loop and its crash
// recovery.
#include "sources/runtime/adapter_slot.hpp"

#include "core/health_counters.hpp"
#include "core/module_logger.hpp"
#include "core/thread_name.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace kelm::connector {

// Below one second the value stays in ms, whole seconds lose the fraction, and the rest lose
// trailing zeros: 999 gives 999ms, 2000 gives 2s, 1500 gives 1.5s.
std::string format_duration_ms(std::uint64_t ms) {
    if (ms < 1000) return fmt::format("{}ms", ms);
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    // The padding keeps the place value: 1050 gives 050, then 05, so 1.05s and not 1.5s. Exact
    // seconds have returned above, so a nonzero digit ends the trimming before the text is empty.
    std::string frac = fmt::format("{:03}", ms % 1000);
    while (frac.back() == '0') frac.pop_back();
    return fmt::format("{}.{}s", ms / 1000, frac);
}

void PollTiming::set_poll_interval_ms(std::uint64_t ms) {
    // Stored before the notify, so that a loop woken by it reads the new interval. Holding the
    // lock through the calls keeps a listener from being removed while it is notified.
    poll_interval_ms_.store(ms);
    std::lock_guard lock(mu_);
    for (Wakeup* w : listeners_) w->notify();
}

void PollTiming::listen(Wakeup* w) {
    std::lock_guard lock(mu_);
    listeners_.push_back(w);
}

void PollTiming::unlisten(Wakeup* w) {
    std::lock_guard lock(mu_);
    std::erase(listeners_, w);
}

// One thread per adapter runs its calls in order. It is detached: a call
// that never returns keeps only this thread, never the loop or a shutdown.
struct AdapterSlot::Worker {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    bool in_job = false;
    bool stop = false;
    // Reads waiting for the worker to have nothing left to do.
    std::vector<std::shared_ptr<Wakeup>> idle_waiters;

    bool free() const { return !in_job && jobs.empty(); }
    // Under `mu`, once a job has ended.
    void tell_if_idle() {
        if (!free()) return;
        for (const auto& w : idle_waiters) w->notify();
        idle_waiters.clear();
    }

    // The thread holds its own share of the Worker, so the mutex and queue outlive the slot when
    // it is destroyed during a hanging call.
    static void run(std::shared_ptr<Worker> self) {
        std::unique_lock lock(self->mu);
        for (;;) {
            self->cv.wait(lock, [&] { return self->stop || !self->jobs.empty(); });
            // Stop alone does not end the thread: jobs already queued still run first, for example
            // an adapter's stop call waiting behind a slow read.
            if (self->jobs.empty()) return;
            auto job = std::move(self->jobs.front());
            self->jobs.pop_front();
            self->in_job = true;
            // Running the job unlocked lets callers queue more work, or find out that the worker
            // is busy, while a call hangs.
            lock.unlock();
            job();
            lock.lock();
            self->in_job = false;
        }
    }
};

AdapterSlot::AdapterSlot(std::unique_ptr<sources::SourceAdapter> adapter, RecordHandoff handoff,
                         std::shared_ptr<PollTiming> timing, std::shared_ptr<Clock> clock)
    : adapter_(std::move(adapter)),
      handoff_(std::move(handoff)),
      timing_(std::move(timing)),
      clock_(std::move(clock)),
      worker_(std::make_shared<Worker>()) {
    // The adapter is called directly here, on the constructing thread, before the worker exists.
    // Later calls go through run_bounded, so that they run one at a time on the worker.
    name_ = adapter_->name();
    schedule_ = adapter_->schedule();
    status_ = adapter_->descriptor();
    sources_ = adapter_->device_descriptors();
    std::thread(&Worker::run, worker_).detach();
}

AdapterSlot::~AdapterSlot() {
    // The loop must be gone before the worker is told to stop, since it queues jobs there and uses
    // the slot's members. The worker is not joined; it finishes its queue on its own shares of the
    // Worker and the adapter.
    ask_stop();
    if (loop_thread_.joinable()) loop_thread_.join();
    {
        std::lock_guard lock(worker_->mu);
        worker_->stop = true;
    }
    worker_->cv.notify_all();
}

sources::AdapterStatus AdapterSlot::status() const {
    std::shared_lock lock(status_mu_);
    return status_;
}

std::vector<sources::SourceStatus> AdapterSlot::sources() const {
    std::shared_lock lock(sources_mu_);
    return sources_;
}

PollLoopState AdapterSlot::loop_state() const {
    PollLoopState s;
    s.panics = panics_.load();
    {
        std::lock_guard lock(panic_mu_);
        s.last_panic = last_panic_;
    }
    s.restarting = restarting_.load();
    s.last_cycle_ms = last_cycle_ms_.load();
    return s;
}

bool AdapterSlot::busy() const {
    std::lock_guard lock(worker_->mu);
    return worker_->in_job || !worker_->jobs.empty();
}

void AdapterSlot::ask_stop() {
    // The flag is set before the wakeups, so a wait that wakes finds it set. Besides the loop's
    // own wakeup, this reaches calls to run_bounded that asked to end on stop.
    stop_.store(true);
    wake_->notify();
    std::lock_guard lock(stop_waits_.mu);
    for (Wakeup* w : stop_waits_.waits) w->notify();
}

// Runs a job on the worker and waits for it, at most until the bound. True means the job ended,
// with `crash` set if it threw; false means the caller gave up. Giving up does not cancel a queued
// job, which may still run after this returns, so a job must share ownership of whatever it writes
// to. `queued` tells the caller whether such a late result can come.
bool AdapterSlot::run_bounded(std::function<void(sources::SourceAdapter&)> job, std::uint64_t bound_ms,
                              std::optional<std::string>& crash, Queueing queueing, bool* queued, bool ends_on_stop) {
    if (queued != nullptr) *queued = false;
    struct Pending {
        std::mutex mu;
        bool done = false;
        std::optional<std::string> crash;
        Wakeup wake;
    };
    // Both are shared because they can outlive this call: a late job still reports into `pending`,
    // and the worker's waiter list may still hold `idle`.
    auto pending = std::make_shared<Pending>();
    auto idle = std::make_shared<Wakeup>();
    // Watched before `stop_` is read, so that a stop in between still
    // wakes the wait.
    struct Watch {
        // Stays null unless the call ends on stop, and then the destructor has nothing to undo.
        // The object is declared after `pending` and `idle`, so it is destroyed first and its raw
        // pointers leave the list while both still exist.
        StopWaits* waits = nullptr;
        std::array<Wakeup*, 2> mine{};
        ~Watch() {
            if (waits == nullptr) return;
            std::lock_guard lock(waits->mu);
            for (Wakeup* w : mine) std::erase(waits->waits, w);
        }
    } watch;
    if (ends_on_stop) {
        std::lock_guard lock(stop_waits_.mu);
        watch.waits = &stop_waits_;
        watch.mine = {idle.get(), &pending->wake};
        stop_waits_.waits.insert(stop_waits_.waits.end(), watch.mine.begin(), watch.mine.end());
    }
    const auto stopped = [&] { return ends_on_stop && stop_.load(); };
    // One deadline covers the wait for a free worker and the job itself: with a bound of 5000 ms,
    // 3000 spent waiting leaves 2000 for the call.
    const std::int64_t deadline = deadline_after(clock_->now_ms(), bound_ms);
    if (queueing == Queueing::when_free) {
        for (;;) {
            {
                std::lock_guard lock(worker_->mu);
                // Removes the entry of an earlier round, so that a wakeup for another reason does
                // not register this waiter twice.
                std::erase(worker_->idle_waiters, idle);
                if (worker_->free()) break;
                // Tested after the free check, so a free worker gets the job even with a bound of
                // 0. Returning here leaves `queued` false: the job will not run.
                if (clock_->now_ms() >= deadline || stopped()) return false;
                worker_->idle_waiters.push_back(idle);
            }
            clock_->wait_until(deadline, *idle);
        }
    }
    if (queued != nullptr) *queued = true;
    {
        std::lock_guard lock(worker_->mu);
        // The job takes a share of the adapter, which keeps it alive if the slot goes away first.
        // The plain Worker pointer is enough because the thread running the job holds a share.
        worker_->jobs.push_back([pending, adapter = adapter_, worker = worker_.get(), job = std::move(job)] {
            // Exceptions are turned into text here, since one that left the detached thread's
            // function would end the process. An empty message is replaced, so the caller's log
            // line still says something.
            std::optional<std::string> text;
            try {
                job(*adapter);
            } catch (const std::exception& e) {
                text = *e.what() != '\0' ? std::string(e.what()) : std::string("unknown panic");
            } catch (...) {
                text = "unknown panic";
            }
            // Free before the caller hears it is done, so that a call made
            // right after is not told the source is still busy.
            {
                std::lock_guard lock(worker->mu);
                worker->in_job = false;
                worker->tell_if_idle();
            }
            {
                std::lock_guard lock(pending->mu);
                pending->done = true;
                pending->crash = std::move(text);
            }
            pending->wake.notify();
        });
    }
    worker_->cv.notify_all();
    for (;;) {
        {
            std::lock_guard lock(pending->mu);
            // Looked at before the deadline, so a job that ended just in time counts as finished
            // even if this thread wakes late.
            if (pending->done) {
                crash = pending->crash;
                return true;
            }
        }
        if (clock_->now_ms() >= deadline || stopped()) return false;
        clock_->wait_until(deadline, pending->wake);
    }
}

// Takes copies made on the worker as part of a call. Asking the adapter from this thread could
// collide with another call running there.
void AdapterSlot::refresh(const sources::AdapterStatus& own, std::vector<sources::SourceStatus> devices) {
    {
        std::unique_lock lock(status_mu_);
        status_ = own;
    }
    std::unique_lock lock(sources_mu_);
    sources_ = std::move(devices);
}

// Shared by the worker and the loop, because a timed-out call goes on writing to it. The plain
// fields may be read only after the call has ended, and they are complete only if `ready` is set.
struct AdapterSlot::PollOut {
    Result<std::vector<sources::AckedRecord>> records = std::vector<sources::AckedRecord>{};
    sources::AdapterStatus own;
    std::vector<sources::SourceStatus> devices;
    // Set by the call as it returns with all of the above.
    std::atomic<bool> ready{false};
    // Set once the call is over, also when it threw.
    std::atomic<bool> ended{false};
};

// Runs one read on the worker and passes on its result. A read that exceeds the bound is kept in
// `overrun_` and delivered once it ends, so slow reads lose no records. Only an exception counts
// as a crash; an error the adapter returns goes through deliver.
PollOutcome AdapterSlot::poll_once() {
    auto out = std::make_shared<PollOut>();
    const bool read_all = timing_->read_all();
    const std::uint64_t bound = std::max<std::uint64_t>(timing_->read_timeout_ms(), 1);
    std::optional<std::string> crash;
    bool queued = false;
    const bool finished = run_bounded(
        [out, read_all, wake = wake_](sources::SourceAdapter& a) {
            // The destructor also runs when a call below throws, so `ended` is set either way. The
            // notify wakes the loop, which can then deliver a late result without waiting for the
            // next tick. The wakeup is captured as a share because the slot may be gone by then.
            struct Ended {
                PollOut& out;
                Wakeup& wake;
                ~Ended() {
                    out.ended.store(true);
                    wake.notify();
                }
            } ended{*out, *wake};
            out->records = a.read_or_poll(read_all);
            out->own = a.descriptor();
            out->devices = a.device_descriptors();
            // Set last: `ended` without `ready` therefore means that the call threw and the fields
            // may be incomplete.
            out->ready.store(true);
        },
        bound, crash, Queueing::when_free, &queued, true);
    // A call that outlived an earlier poll hands its records on before
    // this one's.
    deliver_overrun();
    auto& counters = core::health_counters();
    // A poll cut short by a stop is not a timeout: no error is counted and the status stays as it
    // was.
    if (!finished && stop_.load()) {
        // Its records, should they still come, go back unconfirmed with
        // the slot.
        if (queued) overrun_ = std::move(out);
        return PollOutcome::timed_out;
    }
    if (!finished) {
        counters.add(core::HealthCounter::poll_errors_total);
        const std::string d = format_duration_ms(bound);
        core::module_logger("kelm_loom::connector")->error("Adapter {} read timed out after {}", name_, d);
        {
            // Only these two fields are changed, as the adapter cannot describe itself while its
            // call is stuck. The next delivered read replaces the whole status with the adapter's
            // own.
            std::unique_lock lock(status_mu_);
            status_.last_error = "read timed out after " + d;
            status_.connected = false;
        }
        // A poll that gave up before its call was queued (the worker still
        // busy with another) has no records coming.
        if (queued) overrun_ = std::move(out);
        return PollOutcome::timed_out;
    }
    if (crash) {
        counters.add(core::HealthCounter::poll_errors_total);
        core::module_logger("kelm_loom::connector")->error("Adapter {} poll loop crashed: {}", name_, *crash);
        {
            std::lock_guard lock(panic_mu_);
            last_panic_ = *crash;
        }
        panics_.fetch_add(1);
        return PollOutcome::crashed;
    }
    return deliver(*out);
}

void AdapterSlot::deliver_overrun() {
    // Waits for `ended` and not `ready`, so that a call that threw also clears the slot. A new
    // poll is queued only once the worker is free, which comes after the earlier call set `ended`;
    // `overrun_` is therefore emptied here before that poll could take its place.
    if (!overrun_ || !overrun_->ended.load()) return;
    const auto late = std::move(overrun_);
    if (!late->ready.load()) return;  // it threw
    core::module_logger("kelm_loom::connector")->info("Adapter {} read finished after its deadline", name_);
    deliver(*late);
}

// Counts, hands over and publishes the result of one finished read, on time or late. A returned
// error hands over nothing but still refreshes the status, so the adapter's own account of the
// failure becomes visible.
PollOutcome AdapterSlot::deliver(PollOut& out) {
    auto& counters = core::health_counters();
    PollOutcome outcome = PollOutcome::ok;
    if (!out.records) {
        counters.add(core::HealthCounter::poll_errors_total);
        core::module_logger("kelm_loom::connector")
            ->error("Adapter {} poll error: {}", name_, out.records.error().chain());
        outcome = PollOutcome::error;
    } else {
        counters.add(core::HealthCounter::records_total, out.records->size());
        // Counted before the hand-over, which moves the records away.
        const auto bad = std::count_if(out.records->begin(), out.records->end(),
                                       [](const auto& r) { return r.record.quality == core::DataQuality::bad; });
        counters.add(core::HealthCounter::bad_quality_total, static_cast<std::uint64_t>(bad));
    }
    if (out.records && handoff_) {
        for (auto& r : *out.records) {
            // A stopping loop hands nothing more to the flow, which may stay
            // full until the engine closes: the rest go back unconfirmed, so
            // a redelivering source sends them again.
            if (stop_.load()) {
                if (r.ack) r.ack->settle(core::AckOutcome::Retry);
                continue;
            }
            handoff_(name_, std::move(r));
        }
    }
    refresh(out.own, std::move(out.devices));
    return outcome;
}

// Reads on demand and returns the records to the caller instead of handing them to the flow. It
// waits for its turn behind a running poll, within the same read timeout. Timeout and crash come
// back as errors and leave the status alone; an error from the adapter itself is returned after
// the refresh. Records that arrive after the timeout are dropped with `out`.
Result<sources::Records> AdapterSlot::read_now() {
    struct Out {
        Result<sources::Records> records = sources::Records{};
        sources::AdapterStatus own;
        std::vector<sources::SourceStatus> devices;
    };
    auto out = std::make_shared<Out>();
    const std::uint64_t bound = std::max<std::uint64_t>(timing_->read_timeout_ms(), 1);
    std::optional<std::string> crash;
    const bool finished = run_bounded(
        [out](sources::SourceAdapter& a) {
            out->records = a.read();
            out->own = a.descriptor();
            out->devices = a.device_descriptors();
        },
        bound, crash, Queueing::when_free);
    if (!finished) return fail("read timed out after " + format_duration_ms(bound));
    if (crash) return fail(*crash);
    refresh(out->own, std::move(out->devices));
    return std::move(out->records);
}

void AdapterSlot::trigger() {
    // Set before the notify, so that the loop finds it on waking.
    triggered_.store(true);
    wake_->notify();
}

void AdapterSlot::loop() {
    timing_->listen(wake_.get());
    while (!stop_.load()) {
        // Cleared before the poll, not after it: a trigger that arrives during the read stays set
        // and starts another cycle right away.
        triggered_.store(false);
        if (poll_once() == PollOutcome::crashed) {
            restarting_.store(true);
            // Only a stop shortens this wait; a trigger or an interval change wakes the thread but
            // it goes back to waiting. The next cycle then starts at once, without the normal
            // interval.
            const std::int64_t until = deadline_after(clock_->now_ms(), kCrashBackoffMs);
            while (!stop_.load() && clock_->now_ms() < until) clock_->wait_until(until, *wake_);
            restarting_.store(false);
            continue;
        }
        last_cycle_ms_.store(clock_->now_ms());
        // Wait for the next tick; an interval change takes effect at once.
        while (!stop_.load() && !triggered_.load()) {
            // An adapter with a schedule keeps this far limit, so just a trigger or a stop ends
            // its wait.
            std::int64_t until = std::numeric_limits<std::int64_t>::max();
            if (!schedule_) {
                // Read again after each wakeup and counted from the end of the last cycle. If that
                // was at 10000 with an interval of 5000, the next poll is due at 15000; lowering
                // it to 1000 at 12000 makes it due at 11000, so it starts immediately. The minimum
                // of 1 keeps an interval of 0 from polling without a pause.
                const auto interval = std::max<std::uint64_t>(timing_->poll_interval_ms(), 1);
                until = deadline_after(last_cycle_ms_.load(), interval);
                if (clock_->now_ms() >= until) break;
            }
            clock_->wait_until(until, *wake_);
            // The wakeup may have come from a late read that just ended; its records go out now
            // and do not wait for the next poll.
            deliver_overrun();
        }
    }
    // Last chance for a late read that has ended. The stop flag is set by now, so its records are
    // settled for retry and not handed over.
    deliver_overrun();
    timing_->unlisten(wake_.get());
    // Set before the notify, because stop_task checks this flag when it wakes and joins only once
    // it is set.
    loop_ended_.store(true);
    loop_end_wake_.notify();
}

// Starts the adapter within a time limit, then the poll loop. A failed, crashed or slow start is
// logged but does not keep the loop from starting, so polling is attempted anyway.
void AdapterSlot::start_task() {
    std::optional<std::string> crash;
    auto own = std::make_shared<std::pair<sources::AdapterStatus, std::vector<sources::SourceStatus>>>();
    auto result = std::make_shared<Result<void>>();
    const bool finished = run_bounded(
        [own, result](sources::SourceAdapter& a) {
            *result = a.start();
            own->first = a.descriptor();
            own->second = a.device_descriptors();
        },
        kStartStopBoundMs, crash);
    if (!finished) {
        core::module_logger("kelm_loom::connector")
            ->error("Adapter {} start did not finish within {}", name_, format_duration_ms(kStartStopBoundMs));
    } else if (crash) {
        core::module_logger("kelm_loom::connector")->error("Failed to start adapter {}: {}", name_, *crash);
    } else {
        if (!*result)
            core::module_logger("kelm_loom::connector")
                ->error("Failed to start adapter {}: {}", name_, result->error().chain());
        // Runs also after a returned error, so the status shows what the adapter says about its
        // failed start.
        refresh(own->first, std::move(own->second));
    }
    // A loop that outlived its stop's bound and has ended since.
    if (loop_thread_.joinable() && loop_ended_.load()) loop_thread_.join();
    // The flags are reset only when no loop thread is left: clearing `stop_` under an old loop
    // would let it carry on. They are reset before the thread is created, or the new loop would
    // see the old stop and end at once.
    if (!loop_thread_.joinable()) {
        stop_.store(false);
        loop_ended_.store(false);
        loop_thread_ = std::thread([this] {
            core::name_this_thread("kelm-adapters");
            loop();
        });
    }
}

// Ends the loop first, then stops the adapter, both within one bound. False means that the loop
// was still running at the deadline; a failed or slow adapter stop is only logged and still gives
// true.
bool AdapterSlot::stop_task(std::uint64_t bound_ms) {
    const std::int64_t deadline = deadline_after(clock_->now_ms(), bound_ms);
    ask_stop();
    std::optional<std::string> crash;
    auto result = std::make_shared<Result<void>>();
    // Shares the result, since the job may run after this function has returned.
    const auto stop = [result](sources::SourceAdapter& a) { *result = a.stop(); };
    if (loop_thread_.joinable()) {
        // A hand-over into a full flow can wait far longer than a stop may;
        // the engine's close releases it later.
        while (!loop_ended_.load() && clock_->now_ms() < deadline) clock_->wait_until(deadline, loop_end_wake_);
        if (!loop_ended_.load()) {
            // Queued behind the adapter's last call, not waited for.
            run_bounded(stop, 0, crash);
            core::module_logger("kelm_loom::connector")->warn("Adapter {} stop timed out", name_);
            return false;
        }
        loop_thread_.join();
    }
    // What the loop's end left of the bound: 5000 ms with 3000 used gives 2000. A deadline already
    // passed gives 0 instead of a negative number that would turn huge as unsigned.
    const auto left = static_cast<std::uint64_t>(std::max<std::int64_t>(deadline - clock_->now_ms(), 0));
    const bool finished = run_bounded(stop, left, crash);
    if (!finished)
        core::module_logger("kelm_loom::connector")->warn("Adapter {} stop timed out", name_);
    else if (crash)
        core::module_logger("kelm_loom::connector")->warn("Failed to stop adapter {}: {}", name_, *crash);
    else if (!*result)
        core::module_logger("kelm_loom::connector")
            ->warn("Failed to stop adapter {}: {}", name_, result->error().chain());
    return true;
}

std::function<void()> trigger_on_fire(const std::shared_ptr<AdapterSlot>& slot) {
    // A weak pointer, so that a callback still held by a scheduler does not keep the slot alive;
    // firing after the slot is gone does nothing.
    return [weak = std::weak_ptr<AdapterSlot>(slot)] {
        if (auto s = weak.lock()) s->trigger();
    };
}

}  // namespace kelm::connector

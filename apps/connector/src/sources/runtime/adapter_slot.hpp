// One running adapter inside the connector: the adapter with its own worker
// thread (its calls run one at a time, bounded, and a call that overruns is
// abandoned rather than waited for), its status records and its poll loop
// with the crash and stall bookkeeping that health reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "sources/source_adapter.hpp"
#include "sources/runtime/clock.hpp"

namespace kelm::connector {

// Shared by every slot: the poll interval (a change wakes every loop), the
// read deadline the loops use for their next reads, and the flag handed to
// `read_or_poll`.
class PollTiming {
public:
    PollTiming(std::uint64_t poll_interval_ms, std::uint64_t read_timeout_ms)
        : poll_interval_ms_(poll_interval_ms), read_timeout_ms_(read_timeout_ms) {}

    std::uint64_t poll_interval_ms() const { return poll_interval_ms_.load(); }
    std::uint64_t read_timeout_ms() const { return read_timeout_ms_.load(); }
    bool read_all() const { return read_all_.load(); }
    void set_poll_interval_ms(std::uint64_t ms);
    void set_read_timeout_ms(std::uint64_t ms) { read_timeout_ms_.store(ms); }

    void listen(Wakeup* w);
    void unlisten(Wakeup* w);

private:
    std::atomic<std::uint64_t> poll_interval_ms_;
    std::atomic<std::uint64_t> read_timeout_ms_;
    std::atomic<bool> read_all_{false};
    std::mutex mu_;
    std::vector<Wakeup*> listeners_;
};

// Where a slot hands each record it read.
using RecordHandoff = std::function<void(const std::string& adapter_name, sources::AckedRecord record)>;

struct PollLoopState {
    std::uint64_t panics = 0;
    std::optional<std::string> last_panic;
    bool restarting = false;
    // Loop-clock ms (`Clock::now_ms`) of the last completed cycle; 0 before
    // the first.
    std::int64_t last_cycle_ms = 0;
};

enum class PollOutcome : std::uint8_t { ok, error, timed_out, crashed };

// "5s", "1.5s", "250ms": how bounds appear in log lines and status texts.
std::string format_duration_ms(std::uint64_t ms);

class AdapterSlot {
public:
    static constexpr std::uint64_t kStartStopBoundMs = 10'000;
    static constexpr std::uint64_t kCrashBackoffMs = 5'000;

    AdapterSlot(std::unique_ptr<sources::SourceAdapter> adapter, RecordHandoff handoff,
                std::shared_ptr<PollTiming> timing, std::shared_ptr<Clock> clock);
    AdapterSlot(const AdapterSlot&) = delete;
    AdapterSlot& operator=(const AdapterSlot&) = delete;
    // Stops the poll loop and waits for its end; an adapter call still
    // running is abandoned.
    ~AdapterSlot();

    const std::string& name() const { return name_; }
    const std::optional<std::string>& schedule() const { return schedule_; }
    // A source added through the API ("rt:<kind>:<id>"), not one the
    // configuration file names.
    bool added_at_run_time() const { return name_.starts_with("rt:"); }

    sources::AdapterStatus status() const;
    std::vector<sources::SourceStatus> sources() const;
    PollLoopState loop_state() const;

    // Starts the adapter within 10 s, then its poll loop.
    void start_task();
    // Ends the poll loop and stops the adapter, both within `bound_ms`
    // (10 s). A loop still handing a record to a full flow is left to end on
    // its own (false); the destructor joins it, so whoever holds the slot
    // then keeps it until `loop_ended`.
    bool stop_task(std::uint64_t bound_ms = kStartStopBoundMs);
    // The poll loop has run its last step.
    bool loop_ended() const { return loop_ended_.load(); }
    // One poll cycle on the calling thread, bounded by the read deadline.
    PollOutcome poll_once();
    // Polls at once (a cron fire for scheduled adapters).
    void trigger();
    // One read on the adapter's worker outside the poll loop (an inject
    // fired through the API), bounded by the read deadline; the status it
    // leaves is shown at once. The records go to the caller, not the handoff.
    Result<sources::Records> read_now();
    // A call of the adapter is running or waiting.
    bool busy() const;

    // Whether a call waits for the adapter's earlier calls to end before it
    // is queued: a read does, within its own bound, so that reads a stuck
    // call outlived never pile up behind it; a start or stop is queued at
    // once and runs after them.
    enum class Queueing { behind, when_free };
    // Runs `job` on the adapter's worker within `bound_ms`; false when the
    // bound passed first. `crash` receives the text of an escaping exception;
    // `queued`, when given, whether the job was handed to the worker at all
    // (a `when_free` call may give up before). With `ends_on_stop`, a stop
    // of the slot ends the wait too (false), the call left to finish alone.
    bool run_bounded(std::function<void(sources::SourceAdapter&)> job, std::uint64_t bound_ms,
                     std::optional<std::string>& crash, Queueing queueing = Queueing::behind, bool* queued = nullptr,
                     bool ends_on_stop = false);

private:
    struct Worker;
    struct PollOut;
    void loop();
    void refresh(const sources::AdapterStatus& own, std::vector<sources::SourceStatus> devices);
    // Hands a finished poll's records to the flow and shows its status.
    PollOutcome deliver(PollOut& out);
    // Delivers the poll that outlived its deadline once it has ended; a poll
    // whose call crashed after its deadline leaves nothing. Loop thread only.
    void deliver_overrun();
    // Sets `stop_` and wakes the loop and every wait a stop ends.
    void ask_stop();

    // The waits of a poll in progress, which a stop ends at once: a read
    // that outlives the stop's bound would otherwise hold the loop, and the
    // slot's end, until the read deadline.
    struct StopWaits {
        std::mutex mu;
        std::vector<Wakeup*> waits;
    };

    std::shared_ptr<sources::SourceAdapter> adapter_;
    std::string name_;
    std::optional<std::string> schedule_;
    RecordHandoff handoff_;
    std::shared_ptr<PollTiming> timing_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<Worker> worker_;

    mutable std::shared_mutex status_mu_;
    sources::AdapterStatus status_;
    mutable std::shared_mutex sources_mu_;
    std::vector<sources::SourceStatus> sources_;

    std::atomic<std::uint64_t> panics_{0};
    mutable std::mutex panic_mu_;
    std::optional<std::string> last_panic_;
    std::atomic<bool> restarting_{false};
    std::atomic<std::int64_t> last_cycle_ms_{0};

    // Shared with the worker, so that an overrun poll ending after the slot
    // is gone wakes nothing freed.
    std::shared_ptr<Wakeup> wake_ = std::make_shared<Wakeup>();
    // A poll given up at its deadline: its records still reach the flow when
    // its call returns, since the adapter has already moved past them.
    std::shared_ptr<PollOut> overrun_;
    std::atomic<bool> stop_{false};
    StopWaits stop_waits_;
    std::atomic<bool> triggered_{false};
    // Set by the loop as its last step, so that a stop can wait for it
    // within its bound.
    std::atomic<bool> loop_ended_{false};
    Wakeup loop_end_wake_;
    std::thread loop_thread_;
};

// What a cron fire of the slot calls. It holds the slot weakly: a fire
// already on its way when the slot is removed finds nothing to trigger.
std::function<void()> trigger_on_fire(const std::shared_ptr<AdapterSlot>& slot);

}  // namespace kelm::connector

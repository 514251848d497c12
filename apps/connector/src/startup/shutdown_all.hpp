// The ordered shutdown: the sources stop producing, the flow engine runs out
// what it has queued, the sinks write out what they hold and the push client
// secures its queue, all under one time budget. Every wait that could hang is
// bounded; what cannot finish in time is logged and left behind, and the
// shutdown always reaches its end.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sources/runtime/adapter_slot.hpp"

namespace kelm::connector {
class Connector;
}
namespace kelm::pipeline {
class PipelineExecutor;
}
namespace kelm::scheduler {
class Scheduler;
}

namespace kelm::startup {

// Starts one sink's shutdown flush. The future is ready once the sink has
// written out what it holds; a promise dropped unanswered counts as done.
using SinkFlush = std::function<std::future<void>()>;

// The sinks handed over, one flush each, started in this order (start-up
// lists them as `sink_flushes` does).
using ShutdownSinks = std::vector<SinkFlush>;

// One worker task of the push client, as the shutdown ends it.
class PushWorker {
public:
    virtual ~PushWorker() = default;
    virtual bool finished() const = 0;
    // True once the task has ended; false when `deadline` came first.
    virtual bool wait_until(std::chrono::steady_clock::time_point deadline) = 0;
    virtual void abort() = 0;
};

struct PushWorkers {
    // Answers the command channel.
    std::unique_ptr<PushWorker> queue_task;
    // Posts queued rows to the endpoint.
    std::unique_ptr<PushWorker> sender_task;
};

// What the shutdown needs of the push client; the client implements it.
class PushShutdown {
public:
    virtual ~PushShutdown() = default;
    // Sets the shutting-down flag; true when it was set already.
    virtual bool begin_shutdown() = 0;
    // Sends `PersistInFlight` carrying `reply` on the command channel,
    // waiting for room until `deadline`. False when the channel is closed
    // (the queue task is gone) or the deadline passed first. The queue task
    // answers once the rows in flight are stored; dropping `reply`
    // unanswered counts as an answer.
    virtual bool send_persist_in_flight(std::promise<void> reply, std::chrono::steady_clock::time_point deadline) = 0;
    // Sets the watched stop flag and wakes everything that watches it.
    virtual void raise_stop() = 0;
    // Both worker handles, leaving none behind; none when the workers never
    // started.
    virtual std::optional<PushWorkers> take_workers() = 0;
    // The queue's two row counters; their sum may dip below 0 while they
    // are updated.
    virtual std::array<std::int64_t, 2> queued_rows() const = 0;
    // A queue on disk, as opposed to one in memory.
    virtual bool durable() const = 0;
};

// Runs blocking work on the pool for it.
using BlockingRun = std::function<void(std::function<void()>)>;

// Everything the shutdown winds down; it owns all of it from then on.
struct ShutdownParts {
    // Its cron jobs are aborted before anything else stops.
    std::shared_ptr<scheduler::Scheduler> scheduler;
    // Its adapters are the sources.
    std::shared_ptr<connector::Connector> connector;
    // None when the flow engine never started. Its deploy notifications end
    // first, which stops the schedule runner and the pollers.
    std::shared_ptr<pipeline::PipelineExecutor> executor;
    // Writes the collaboration room's pending draft (nothing when no room
    // was opened); unset while the engine has not started.
    std::function<void()> save_draft;
    // Where `save_draft` runs; unset: on the calling thread.
    BlockingRun blocking;
    ShutdownSinks sinks;
    // None while the service has no push client.
    std::shared_ptr<PushShutdown> push;
};

struct ShutdownBounds {
    // The whole shutdown's; the engine's drain takes at most half of it.
    std::chrono::milliseconds budget = std::chrono::seconds(30);
    // Each adapter's stop, all running at once.
    std::uint64_t adapter_stop_ms = connector::AdapterSlot::kStartStopBoundMs;
    // The wait for trace writes still running once the lanes are drained.
    std::chrono::milliseconds trace_writes = std::chrono::seconds(5);
};

// Winds everything down in order and ends with "Connector stopped ({})".
// Never fails: every problem is logged and the next step runs. Its waits
// block, so it runs on a thread of its own (the main thread), never on one
// the engine's lanes need.
// What the shutdown left running, which then runs on until the process
// ends; the exit handlers must not tear down what it still uses.
struct ShutdownEnd {
    // False when the drain gave up on some of the engine's lanes.
    bool drained = true;
    // False when a sink's flush was still running at the deadline.
    bool sinks_flushed = true;
};

ShutdownEnd shutdown_all(ShutdownParts parts, const ShutdownBounds& bounds = {});

// How long the engine may drain: what is left of the budget, at most half
// of the whole budget.
std::chrono::nanoseconds drain_bound(std::chrono::nanoseconds budget, std::chrono::nanoseconds elapsed);

// The warning of a drain that overran `bound` (written in whole seconds)
// with `abandoned` frames still queued.
std::string drain_exceeded_text(std::chrono::nanoseconds bound, std::uint64_t abandoned);

// A duration as "12.5s", "1.5ms", "250µs" or "80ns": the largest unit that
// keeps a whole part, and the fraction without trailing zeros.
std::string format_elapsed(std::chrono::nanoseconds d);

}  // namespace kelm::startup

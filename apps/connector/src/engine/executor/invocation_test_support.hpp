// Shared by the invocation tests: node doubles that answer what a test
// scripts (emit on ports, fail, retry, sleep, throw, continue after), a
// builder for hand-wired pipelines, and a run on a real io_context that
// reports the trace and the record's verdict.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/executor/run_invocation.hpp"
#include "nodes/join/join_node_spec.hpp"
#include "flow/records/dry_run_recorder.hpp"

namespace kelm::pipeline::executor::testing {

namespace asio = boost::asio;
using records::NodeOutcome;
using records::PipelineNode;
using records::StepContext;
namespace outcome = records::outcome;

// The order nodes ran in, shared by the doubles of one test.
struct RunLog {
    std::mutex mutex;
    std::vector<std::string> ran;
    void note(std::string id) {
        std::lock_guard lock(mutex);
        ran.push_back(std::move(id));
    }
};

using Behaviour = std::function<asio::awaitable<NodeOutcome>(Frame frame, StepContext& ctx)>;

class ScriptedNode : public PipelineNode {
public:
    ScriptedNode(std::string id, std::string kind, Behaviour behaviour, std::shared_ptr<RunLog> log)
        : id_(std::move(id)), kind_(std::move(kind)), behaviour_(std::move(behaviour)), log_(std::move(log)) {}

    std::string_view kind() const override { return kind_; }
    asio::awaitable<NodeOutcome> process(Frame frame, StepContext& ctx) const override {
        if (log_) log_->note(id_);
        return behaviour_(std::move(frame), ctx);
    }
    std::optional<std::chrono::milliseconds> timeout() const override { return timeout_; }
    bool executor_timeout() const override { return executor_timeout_; }
    bool untimed() const override { return untimed_; }
    const nodes::join::JoinNodeSpec* as_join() const override { return join_ ? &*join_ : nullptr; }

    std::optional<std::chrono::milliseconds> timeout_;
    bool executor_timeout_ = false;
    bool untimed_ = false;
    std::optional<nodes::join::JoinNodeSpec> join_;

private:
    std::string id_;
    std::string kind_;
    Behaviour behaviour_;
    std::shared_ptr<RunLog> log_;
};

// The frame with a step of its node added, as traced nodes do.
inline Frame stepped(Frame frame, std::string_view node_id, std::string_view kind = "map") {
    if (frame.traced)
        frame.trace.push_back(TraceEntry{std::string(node_id), std::string(kind), "out", model::TraceStatus::Ok,
                                         core::Instant::now(), std::nullopt});
    return frame;
}

inline Behaviour pass_on(std::string node_id) {
    return [node_id](Frame f, StepContext&) -> asio::awaitable<NodeOutcome> {
        std::vector<Frame> out;
        out.push_back(stepped(std::move(f), node_id));
        co_return outcome::Continue{std::move(out)};
    };
}

// Sets `key` to the node's id on the record, so joins show who fed them.
inline Behaviour mark(std::string node_id, std::string key = "by") {
    return [node_id, key](Frame f, StepContext&) -> asio::awaitable<NodeOutcome> {
        f.value.edit()[key] = node_id;
        std::vector<Frame> out;
        out.push_back(stepped(std::move(f), node_id));
        co_return outcome::Continue{std::move(out)};
    };
}

inline Behaviour emit_on(std::vector<std::string> ports) {
    return [ports](Frame f, StepContext&) -> asio::awaitable<NodeOutcome> {
        outcome::Emit e;
        for (std::size_t i = 0; i < ports.size(); ++i)
            e.frames.emplace_back(ports[i], i + 1 < ports.size() ? f.clone() : std::move(f));
        co_return e;
    };
}

// Keeps each record it receives, then ends its path.
inline Behaviour collect(std::shared_ptr<std::vector<nlohmann::json>> seen) {
    return [seen](records::Frame f, records::StepContext&) -> boost::asio::awaitable<records::NodeOutcome> {
        seen->push_back(f.value.get());
        co_return records::outcome::Drop{std::move(f.trace)};
    };
}

inline Behaviour drop_it() {
    return [](Frame f, StepContext&) -> asio::awaitable<NodeOutcome> { co_return outcome::Drop{std::move(f.trace)}; };
}

inline Behaviour fail_with(std::string message) {
    return [message](Frame f, StepContext&) -> asio::awaitable<NodeOutcome> {
        co_return outcome::Fail{message, std::move(f.trace)};
    };
}

inline Behaviour retry_with(std::string message) {
    return [message](Frame f, StepContext&) -> asio::awaitable<NodeOutcome> {
        co_return outcome::Retry{message, std::move(f.trace)};
    };
}

// Sleeps, then passes the record on; `finished` counts steps that got past
// the sleep (a cancelled step never does).
inline Behaviour slow(std::chrono::milliseconds nap, std::shared_ptr<int> finished = nullptr) {
    return [nap, finished](Frame f, StepContext&) -> asio::awaitable<NodeOutcome> {
        asio::steady_timer timer(co_await asio::this_coro::executor, nap);
        co_await timer.async_wait(asio::use_awaitable);
        if (finished) ++*finished;
        std::vector<Frame> out;
        out.push_back(std::move(f));
        co_return outcome::Continue{std::move(out)};
    };
}

// Lets the invocation's deadline pass while this step runs: moves it to now
// and waits on a timer till it is behind.
inline Behaviour outlasts_the_deadline() {
    return [](Frame f, StepContext& ctx) -> asio::awaitable<NodeOutcome> {
        ctx.deadline = std::chrono::steady_clock::now();
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_at(ctx.deadline + std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
        std::vector<Frame> out;
        out.push_back(std::move(f));
        co_return outcome::Continue{std::move(out)};
    };
}

// A step held until the test opens its gate.
struct Gate {
    std::mutex mu;
    bool open = false;
    asio::steady_timer* timer = nullptr;
    std::atomic<bool> entered{false};
    std::atomic<bool> passed{false};

    void release() {
        std::lock_guard lock(mu);
        open = true;
        if (timer) asio::post(timer->get_executor(), [this] {
                std::lock_guard again(mu);
                if (timer) timer->cancel();
            });
    }
};

inline Behaviour held(std::shared_ptr<Gate> gate) {
    return [gate](Frame f, StepContext&) -> asio::awaitable<NodeOutcome> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        {
            std::lock_guard lock(gate->mu);
            if (gate->open) timer.expires_at(asio::steady_timer::time_point::min());
            gate->timer = &timer;
        }
        gate->entered = true;
        boost::system::error_code ended;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ended));
        {
            std::lock_guard lock(gate->mu);
            gate->timer = nullptr;
        }
        gate->passed = true;
        std::vector<Frame> out;
        out.push_back(std::move(f));
        co_return outcome::Continue{std::move(out)};
    };
}

inline Behaviour throw_it() {
    return [](Frame, StepContext&) -> asio::awaitable<NodeOutcome> {
        throw std::runtime_error("node blew up");
        co_return outcome::Drop{};
    };
}

inline Behaviour continue_after(std::function<void(core::AckOutcome)> hook) {
    return [hook](Frame f, StepContext&) -> asio::awaitable<NodeOutcome> {
        std::vector<Frame> out;
        out.push_back(std::move(f));
        co_return outcome::ContinueAfter{hook, std::move(out)};
    };
}

// Wires nodes by hand, as the flow compiler would.
class PipelineBuilder {
public:
    PipelineBuilder() : pipeline_(std::make_shared<CompiledPipeline>()), log_(std::make_shared<RunLog>()) {
        pipeline_->input.id = "flow-1";
    }

    ScriptedNode& node(const std::string& id, Behaviour behaviour, std::string kind = "scripted") {
        auto& slot = pipeline_->nodes[id];
        auto node = std::make_unique<ScriptedNode>(id, std::move(kind), std::move(behaviour), log_);
        auto& ref = *node;
        slot.node = std::move(node);
        slot.stats = std::make_shared<model::NodeStats>();
        if (pipeline_->input.entry.empty()) pipeline_->input.entry = id;
        return ref;
    }

    ScriptedNode& join(const std::string& id, nodes::join::JoinNodeSpec spec = {}) {
        auto& n = node(id, drop_it(), "join");
        spec.id = id;
        n.join_ = std::move(spec);
        n.untimed_ = true;
        pipeline_->has_join = true;
        return n;
    }

    PipelineBuilder& wire(const std::string& from, const std::string& port, std::vector<std::string> targets) {
        auto& slot = pipeline_->nodes[from];
        slot.edges.push_back(PortEdges{port, std::move(targets)});
        return *this;
    }

    // The match key of the route the pipeline serves (its name).
    PipelineBuilder& key(std::string match) {
        pipeline_->input.id = std::move(match);
        return *this;
    }

    NodeSlot& slot(const std::string& id) { return pipeline_->nodes[id]; }
    model::NodeStats& stats(const std::string& id) { return *pipeline_->nodes[id].stats; }
    std::shared_ptr<const CompiledPipeline> build() const { return pipeline_; }
    std::vector<std::string> ran() const {
        std::lock_guard lock(log_->mutex);
        return log_->ran;
    }

private:
    std::shared_ptr<CompiledPipeline> pipeline_;
    std::shared_ptr<RunLog> log_;
};

struct RunResult {
    std::vector<TraceEntry> trace;
    std::optional<core::AckVerdict> verdict;
    std::exception_ptr failure;
};

struct RunOptions {
    records::ExecutorLimits limits;
    std::uint64_t invocation_id = 7;
    store::DeadLetterStore* dead_letters = nullptr;
    records::TestRecorder* recorder = nullptr;
    bool with_ack = true;
    bool capture = false;
    // False for a run the trace store did not sample.
    bool traced = true;
    std::optional<std::string> start;
    // The record's time, when not the moment it is made (a machine record's own).
    std::optional<core::Instant> ts;
    // The invocation's deadline when not `total_deadline_ms` from now: a
    // test that has a step move it makes the deadline pass at that step
    // however fast the machine runs the steps before it.
    std::optional<SteadyTime> deadline;
    // Runs once the loop has no more work and before it is destroyed. A step
    // that resumed from another thread may still hold a copy of the loop's
    // executor there for a moment; a test waits here for that thread.
    std::function<void()> before_teardown;
};

inline RunResult run_record(const std::shared_ptr<const CompiledPipeline>& pipeline, nlohmann::json value,
                            RunServices services, RunOptions options = {}) {
    asio::io_context io;
    auto frame = Frame::make(std::move(value), "modbus", "press-1");
    frame.invocation_id = options.invocation_id;
    frame.traced = options.traced;
    if (options.ts) frame.ts = *options.ts;
    std::optional<core::AckReceiver> receiver;
    if (options.with_ack) {
        auto [ack, rx] = core::Ack::create();
        ack.set_capture(options.capture);
        frame.ack = std::move(ack);
        receiver.emplace(std::move(rx));
    }
    StepContext ctx;
    ctx.limits = options.limits;
    ctx.deadline = options.deadline.value_or(std::chrono::steady_clock::now() +
                                             std::chrono::milliseconds(options.limits.total_deadline_ms));
    ctx.dead_letters = options.dead_letters;
    ctx.recorder = options.recorder;
    RunResult result;
    auto runner = make_invocation_runner(std::move(services));
    InvocationJob job{std::move(frame), pipeline, options.start};
    asio::co_spawn(io, runner(std::move(job), ctx), [&](std::exception_ptr e, std::vector<TraceEntry> trace) {
        result.failure = e;
        result.trace = std::move(trace);
    });
    io.run();
    if (options.before_teardown) options.before_teardown();
    if (receiver) result.verdict = receiver->try_get();
    return result;
}

inline RunServices with_stats() {
    RunServices s;
    s.stats = std::make_shared<InvocationStats>();
    return s;
}

// How the record settled: "done", "failed: <error>", "retry: <error>" or
// "unsettled".
inline std::string verdict_of(const RunResult& r) {
    if (!r.verdict) return "unsettled";
    switch (r.verdict->outcome) {
        case core::AckOutcome::Done: return "done";
        case core::AckOutcome::Failed: return "failed: " + r.verdict->error.value_or("");
        case core::AckOutcome::Retry: return "retry: " + r.verdict->error.value_or("");
    }
    return "?";
}

// The first step of the node in the run's trace, or null.
inline const TraceEntry* step_of(const RunResult& r, const std::string& node_id) {
    for (const auto& e : r.trace)
        if (e.node_id == node_id) return &e;
    return nullptr;
}

// The message of the node's first step, or none.
inline std::optional<std::string> message_of(const RunResult& r, const std::string& node_id) {
    const TraceEntry* step = step_of(r, node_id);
    return step != nullptr ? step->message : std::nullopt;
}

// Runs one record with its trace captured, over fresh statistics.
inline RunResult run_captured(const std::shared_ptr<const CompiledPipeline>& pipeline, nlohmann::json value,
                              RunOptions options = {}) {
    options.capture = true;
    return run_record(pipeline, std::move(value), with_stats(), options);
}

// The trace as "node:port:status" words.
inline std::vector<std::string> steps_of(const std::vector<TraceEntry>& trace) {
    std::vector<std::string> out;
    for (const auto& e : trace) {
        static constexpr const char* kWords[] = {"ok", "drop", "fail", "timeout"};
        out.push_back(e.node_id + ":" + e.port + ":" + kWords[e.status.value]);
    }
    return out;
}

}  // namespace kelm::pipeline::executor::testing

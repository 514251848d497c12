// Shared by the engine's tests: a runtime on real threads, hand-built
// pipelines and an invocation run double that records what it ran and can
// hold its lane busy or throw.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/alert.hpp"
#include "engine/executor/executor.hpp"
#include "engine/executor/pipeline_failure.hpp"

namespace kelm::pipeline::executor::testing {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// An io_context run by `threads` threads until the object goes.
class Runtime {
public:
    explicit Runtime(int threads = 2) : guard_(asio::make_work_guard(io_)) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Runtime() {
        guard_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    asio::any_io_executor executor() { return io_.get_executor(); }

    // Runs a coroutine on the runtime and waits for its result here.
    template <typename T>
    T run(asio::awaitable<T> work) {
        return asio::co_spawn(io_, std::move(work), asio::use_future).get();
    }
    template <typename T>
    std::future<T> start(asio::awaitable<T> work) {
        return asio::co_spawn(io_, std::move(work), asio::use_future);
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

// A node that only names its kind: the run double never calls it.
class KindOnlyNode final : public records::PipelineNode {
public:
    explicit KindOnlyNode(std::string kind) : kind_(std::move(kind)) {}
    std::string_view kind() const override { return kind_; }
    asio::awaitable<records::NodeOutcome> process(records::Frame, records::StepContext&) const override {
        co_return records::outcome::Drop{};
    }

private:
    std::string kind_;
};

// A pipeline named `key` whose nodes are only ids (the run double never
// calls them), those named in `kinds` with a node of that kind.
inline std::shared_ptr<const CompiledPipeline> pipeline_with(std::string key, std::vector<std::string> node_ids,
                                                             const std::map<std::string, std::string>& kinds = {}) {
    auto pipeline = std::make_shared<CompiledPipeline>();
    pipeline->input.id = std::move(key);
    if (!node_ids.empty()) pipeline->input.entry = node_ids.front();
    for (auto& id : node_ids) {
        pipeline->order.push_back(id);
        auto& slot = pipeline->nodes.try_emplace(id).first->second;
        if (const auto kind = kinds.find(id); kind != kinds.end())
            slot.node = std::make_unique<KindOnlyNode>(kind->second);
    }
    return pipeline;
}

struct Ran {
    std::string pipeline;
    std::string source;
    std::string machine_id;
    nlohmann::json value;
    std::uint64_t invocation_id = 0;
    std::optional<std::string> start_node;
    bool traced = false;
    bool has_origin = false;
    core::Instant ts;
};

// Records every run; settles the record done. While `hold` is set each run
// waits (its lane stays busy); a record with the member "throw" throws.
class RunDouble : public std::enable_shared_from_this<RunDouble> {
public:
    std::atomic<bool> hold{false};
    std::atomic<int> started{0};

    InvocationRunner runner() {
        return [self = shared_from_this()](InvocationJob job, records::StepContext& ctx) {
            return run(self, std::move(job), ctx);
        };
    }

    std::vector<Ran> runs() const {
        std::lock_guard lock(mu_);
        return runs_;
    }
    bool wait_runs(std::size_t count, std::chrono::milliseconds timeout = 10s) const {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return runs_.size() >= count; });
    }
    bool wait_started(int count, std::chrono::milliseconds timeout = 10s) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (started.load() < count) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

private:
    static asio::awaitable<std::vector<records::TraceEntry>> run(std::shared_ptr<RunDouble> self, InvocationJob job,
                                                                 records::StepContext& ctx) {
        (void)ctx;
        self->started.fetch_add(1);
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (self->hold.load()) {
            timer.expires_after(1ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        if (job.frame.value->contains("throw")) throw std::runtime_error("node blew up");
        Ran ran{job.pipeline->name(),
                job.frame.source,
                job.frame.machine_id,
                job.frame.value.get(),
                job.frame.invocation_id,
                job.start_node,
                job.frame.traced,
                job.frame.origin.has_value(),
                job.frame.ts};
        {
            std::lock_guard lock(self->mu_);
            self->runs_.push_back(std::move(ran));
        }
        self->cv_.notify_all();
        if (job.frame.ack) job.frame.ack->settle(core::AckOutcome::Done);
        records::TraceEntry entry;
        entry.node_id = job.start_node.value_or(job.pipeline->input.entry);
        entry.kind = "pass";
        entry.port = "out";
        co_return std::vector<records::TraceEntry>{entry};
    }

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Ran> runs_;
};

// Keeps the alerts raised while it is installed.
class AlertsKept : public core::AlertSink {
public:
    void take(core::Alert alert) override {
        std::lock_guard lock(mu);
        alerts.push_back(std::move(alert));
    }
    std::mutex mu;
    std::vector<core::Alert> alerts;
};

// Keeps the failures the engine reports while it is installed as the
// engine's failure reporter.
class FailuresKept {
public:
    FailuresKept() {
        std::lock_guard lock(mu());
        kept().clear();
        install_failure_reporter(&keep);
    }
    ~FailuresKept() { install_failure_reporter(nullptr); }
    FailuresKept(const FailuresKept&) = delete;
    FailuresKept& operator=(const FailuresKept&) = delete;
    std::vector<PipelineFailure> failures() const {
        std::lock_guard lock(mu());
        return kept();
    }

private:
    static void keep(const PipelineFailureEvent& failure) {
        std::lock_guard lock(mu());
        kept().push_back(PipelineFailure::from_event(failure));
    }
    static std::mutex& mu() {
        static std::mutex m;
        return m;
    }
    static std::vector<PipelineFailure>& kept() {
        static std::vector<PipelineFailure> k;
        return k;
    }
};

inline records::Frame frame_of(std::string source, std::string machine,
                               nlohmann::json value = nlohmann::json::object()) {
    return records::Frame::make(std::move(value), std::move(source), std::move(machine));
}

// Closes the engine and waits for its lanes, so that no lane outlives the
// runtime of a test.
inline bool close_and_drain(PipelineExecutor& engine, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (const auto& task : engine.close())
        if (!task.wait_until(deadline)) return false;
    return true;
}

}  // namespace kelm::pipeline::executor::testing

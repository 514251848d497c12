// Records through the flow engine: 1,000,000 machine records in all (fewer
// with --records N or KELM_BENCH_RECORDS=N) run through a five-node flow on
// the real executor: 4 lanes (the default settings) on an io_context of 2
// threads (--threads T). The nodes are the bench's own: a map that adds a
// member, a filter that passes every record, a branch by the record's run
// state, a no-op pass and a sink that reads the record back and publishes it
// to a DataHub nobody reads. --real-nodes runs the service's own nodes
// instead: a DSL transform that sets the member, a DSL filter, a DSL branch
// by run state, the pass node, and a map node that fans each record's three
// axes out on a side wire (its children end there), before the same sink.
//
// Records enter by each door in turn:
//   submit    from a producer coroutine on the runtime, each record with an
//             acknowledgement (as a queue message or a webhook call has);
//   dispatch  `dispatch_connector_record` from a plain thread, without one
//             (a polled source).
// Each door runs closed-loop (as fast as its lanes take records; 2/5 of the
// records each) and then at a fixed offered rate below that maximum
// (--offered-share, 0.5 of it; 1/10 of the records each). --untimed makes
// every node ask for no time bound, to show what bounding each step costs.
//
// Per run: records/s; CPU time per record (every thread of the process);
// p50/p99 from the lane handing a record to its run until the run ended with
// every part of the record settled; and per record the allocations
// (operator new, and aligned_alloc, which Asio's frame recycler calls when
// its cache misses), the bytes they asked for and the deep copies of the
// record value. Beside each figure: the ceiling, a bare loop doing the same
// per-record work with no engine on as many threads (what the door's
// producer does to the record, the five node functions and the publish), and
// the ratio engine/ceiling.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "sources/runtime/data_hub.hpp"
#include "core/ack.hpp"
#include "core/machine_record.hpp"
#include "dsl/dsl_program.hpp"
#include "engine/executor/executor.hpp"
#include "engine/executor/executor_test_support.hpp"
#include "engine/executor/run_invocation.hpp"
#include "nodes/branch/branch_node.hpp"
#include "nodes/filter/filter_node.hpp"
#include "nodes/map/map_node.hpp"
#include "nodes/pass/pass_node.hpp"
#include "nodes/transform/transform_node.hpp"
#include "flow/records/shared_value.hpp"

// ---- allocation counting ----
//
// One slot per thread on its own cache line, so that counting adds no
// contention of its own between the lanes' threads.

namespace {

struct alignas(64) AllocSlot {
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::uint64_t> bytes{0};
};

constexpr std::size_t kAllocSlots = 256;
AllocSlot g_alloc_slots[kAllocSlots];
std::atomic<std::size_t> g_next_alloc_slot{0};
thread_local AllocSlot* t_alloc_slot = nullptr;

inline void note_alloc(std::size_t size) {
    if (t_alloc_slot == nullptr)
        t_alloc_slot = &g_alloc_slots[g_next_alloc_slot.fetch_add(1, std::memory_order_relaxed) % kAllocSlots];
    // Slots are shared only past kAllocSlots threads; a lost count there is
    // noise, so plain loads and stores stand in for atomic adds.
    t_alloc_slot->count.store(t_alloc_slot->count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    t_alloc_slot->bytes.store(t_alloc_slot->bytes.load(std::memory_order_relaxed) + size, std::memory_order_relaxed);
}

struct AllocTotals {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
};

AllocTotals alloc_totals() {
    AllocTotals t;
    for (const auto& slot : g_alloc_slots) {
        t.count += slot.count.load(std::memory_order_relaxed);
        t.bytes += slot.bytes.load(std::memory_order_relaxed);
    }
    return t;
}

void* counted_alloc(std::size_t size) {
    note_alloc(size);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void* counted_aligned_alloc(std::size_t size, std::align_val_t align) {
    note_alloc(size);
    void* p = nullptr;
    const auto a = std::max(static_cast<std::size_t>(align), sizeof(void*));
    if (::posix_memalign(&p, a, size == 0 ? 1 : size) == 0) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
    return counted_alloc(size);
}
void* operator new[](std::size_t size) {
    return counted_alloc(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    note_alloc(size);
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    note_alloc(size);
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new(std::size_t size, std::align_val_t align) {
    return counted_aligned_alloc(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
    return counted_aligned_alloc(size, align);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}

// Asio's recycling allocator (coroutine frames, handlers) takes its blocks
// from aligned_alloc, past operator new.
extern "C" void* __libc_memalign(std::size_t alignment, std::size_t size);
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    note_alloc(size);
    return __libc_memalign(alignment, size);
}

namespace {

namespace asio = boost::asio;
using kelm::connector::DataHub;
using kelm::core::CanonicalMachineData;
using kelm::pipeline::ExecutorParts;
using kelm::pipeline::PipelineExecutor;
using kelm::pipeline::executor::CompiledPipeline;
using kelm::pipeline::executor::InvocationJob;
using kelm::pipeline::executor::InvocationRunner;
using kelm::pipeline::executor::PortEdges;
using kelm::pipeline::records::Frame;
using kelm::pipeline::records::NodeOutcome;
using kelm::pipeline::records::PipelineNode;
using kelm::pipeline::records::SharedValue;
using kelm::pipeline::records::StepContext;
using kelm::pipeline::records::TraceEntry;
using nlohmann::json;
namespace outcome = kelm::pipeline::records::outcome;
using Clock = std::chrono::steady_clock;

constexpr const char* kRouteKey = "plc:*";
constexpr std::size_t kDistinctRecords = 1000;
constexpr std::size_t kMachines = 64;

// ---- the records ----

CanonicalMachineData sample_record(std::size_t i) {
    CanonicalMachineData r;
    r.source = "plc";
    r.machine.id = "M-" + std::to_string(i % kMachines);
    r.machine.name = "Lathe " + std::to_string(i % kMachines);
    r.timestamp = kelm::core::Instant::from_unix_millis(1714550400000 + static_cast<std::int64_t>(i) * 250);
    r.status.state = (i % 7 == 0) ? kelm::core::RunState::alarm : kelm::core::RunState::running;
    if (i % 7 == 0) {
        r.status.alarm_code = "E17";
        r.status.alarm_message = "coolant low";
    }
    r.spindle = kelm::core::TelemetrySpindle{37.5 + static_cast<double>(i % 10), 8000.0 + static_cast<double>(i % 100)};
    for (const char* axis : {"X", "Y", "Z"}) r.axes.push_back({axis, static_cast<double>(i % 1000) * 0.125, "mm"});
    r.quality = kelm::core::DataQuality::good;
    r.metadata["counter"] = static_cast<std::uint64_t>(i);
    r.metadata["batch"] = "B-2024-05-01";
    return r;
}

const std::vector<CanonicalMachineData>& record_pool() {
    static const auto pool = [] {
        std::vector<CanonicalMachineData> v;
        v.reserve(kDistinctRecords);
        for (std::size_t i = 0; i < kDistinctRecords; ++i) v.push_back(sample_record(i));
        return v;
    }();
    return pool;
}

// ---- the node work, shared by the engine's nodes and the bare loop ----

// map: the shift the record was made in.
void stamp_shift(json& value) {
    value["metadata"]["shift"] = "early";
}

// filter: records of a turning spindle pass (all of them do here).
bool spindle_turns(const json& value) {
    const auto spindle = value.find("spindle");
    if (spindle == value.end()) return false;
    const auto speed = spindle->find("speed");
    return speed != spindle->end() && speed->is_number() && speed->get<double>() > 0.0;
}

// branch: the port named by the run state.
std::string_view state_port(const json& value) {
    const auto status = value.find("status");
    if (status == value.end()) return "unknown";
    const auto state = status->find("state");
    if (state == status->end() || !state->is_string()) return "unknown";
    return state->get_ref<const std::string&>();
}

// pass: nothing.
void pass_through(const json& value) {
    (void)value;
}

// sink: the record read back and published; false when it is no record.
bool publish_record(const json& value, DataHub& hub) {
    auto record = CanonicalMachineData::deserialize_value(value);
    if (!record) return false;
    hub.publish(std::move(*record));
    return true;
}

// ---- the nodes ----

// With --untimed every node asks for no bound, which leaves out the race of
// each step against the invocation deadline and shows what that race costs.
bool g_untimed = false;

class BenchNode : public PipelineNode {
public:
    bool untimed() const override { return g_untimed; }
};

asio::awaitable<NodeOutcome> continue_with(Frame frame) {
    std::vector<Frame> out;
    out.push_back(std::move(frame));
    co_return outcome::Continue{std::move(out)};
}

class StampNode final : public BenchNode {
public:
    std::string_view kind() const override { return "map"; }
    asio::awaitable<NodeOutcome> process(Frame frame, StepContext&) const override {
        stamp_shift(frame.value.edit());
        return continue_with(std::move(frame));
    }
};

class SpindleFilterNode final : public BenchNode {
public:
    std::string_view kind() const override { return "filter"; }
    asio::awaitable<NodeOutcome> process(Frame frame, StepContext&) const override {
        if (!spindle_turns(*frame.value)) return drop(std::move(frame));
        return continue_with(std::move(frame));
    }

private:
    static asio::awaitable<NodeOutcome> drop(Frame frame) { co_return outcome::Drop{std::move(frame.trace)}; }
};

class StateBranchNode final : public BenchNode {
public:
    std::string_view kind() const override { return "branch"; }
    std::vector<std::string> ports() const override { return {"running", "idle", "alarm", "offline", "unknown"}; }
    asio::awaitable<NodeOutcome> process(Frame frame, StepContext&) const override {
        // Read before the frame is handed on: arguments have no set order.
        std::string port(state_port(*frame.value));
        return emit(std::move(port), std::move(frame));
    }

private:
    static asio::awaitable<NodeOutcome> emit(std::string port, Frame frame) {
        outcome::Emit e;
        e.frames.emplace_back(std::move(port), std::move(frame));
        co_return e;
    }
};

class NoopNode final : public BenchNode {
public:
    std::string_view kind() const override { return "pass"; }
    asio::awaitable<NodeOutcome> process(Frame frame, StepContext&) const override {
        pass_through(*frame.value);
        return continue_with(std::move(frame));
    }
};

class HubSinkNode final : public BenchNode {
public:
    explicit HubSinkNode(DataHub& hub) : hub_(hub) {}
    std::string_view kind() const override { return "sink"; }
    asio::awaitable<NodeOutcome> process(Frame frame, StepContext&) const override {
        const bool sent = publish_record(*frame.value, hub_);
        return end(sent, std::move(frame));
    }

private:
    static asio::awaitable<NodeOutcome> end(bool sent, Frame frame) {
        if (!sent) co_return outcome::Fail{"not a machine record", std::move(frame.trace)};
        co_return outcome::Drop{std::move(frame.trace)};
    }
    DataHub& hub_;
};

std::shared_ptr<const CompiledPipeline> bench_flow(DataHub& hub) {
    auto p = std::make_shared<CompiledPipeline>();
    p->input.id = kRouteKey;
    p->input.entry = "stamp";
    auto add = [&](const std::string& id, std::unique_ptr<PipelineNode> node, std::vector<PortEdges> edges) {
        auto& slot = p->nodes[id];
        slot.node = std::move(node);
        slot.edges = std::move(edges);
        slot.stats = std::make_shared<kelm::pipeline::model::NodeStats>();
        p->order.push_back(id);
    };
    add("stamp", std::make_unique<StampNode>(), {{"out", {"hot"}}});
    add("hot", std::make_unique<SpindleFilterNode>(), {{"out", {"by_state"}}});
    add("by_state", std::make_unique<StateBranchNode>(),
        {{"running", {"noop"}}, {"idle", {"noop"}}, {"alarm", {"noop"}}, {"offline", {"noop"}}, {"unknown", {"noop"}}});
    add("noop", std::make_unique<NoopNode>(), {{"out", {"hub"}}});
    add("hub", std::make_unique<HubSinkNode>(hub), {});
    p->node_count = 5;
    p->edge_count = 8;
    p->depth = 5;
    return p;
}

kelm::dsl::DslProgram compiled_dsl(const std::string& text) {
    auto program = kelm::dsl::dsl_compile(text);
    if (!program) {
        std::fprintf(stderr, "bench program does not compile: %s\n", program.error().message.c_str());
        std::exit(1);
    }
    return std::move(*program);
}

// The same route with the service's nodes; the sink stays the bench's.
std::shared_ptr<const CompiledPipeline> real_flow(DataHub& hub) {
    namespace nodes = kelm::pipeline::nodes;
    auto p = std::make_shared<CompiledPipeline>();
    p->input.id = kRouteKey;
    p->input.entry = "stamp";
    auto add = [&](const std::string& id, std::unique_ptr<PipelineNode> node, std::vector<PortEdges> edges) {
        auto& slot = p->nodes[id];
        slot.node = std::move(node);
        slot.edges = std::move(edges);
        slot.stats = std::make_shared<kelm::pipeline::model::NodeStats>();
        p->order.push_back(id);
    };
    add("stamp",
        std::make_unique<nodes::transform::TransformNode>("stamp", compiled_dsl("set metadata.shift = \"early\""),
                                                          nodes::transform::TransformOnError::fail),
        {{"out", {"hot"}}});
    add("hot", std::make_unique<nodes::filter::FilterNode>("hot", compiled_dsl("when spindle.speed > 0")),
        {{"out", {"by_state"}}});
    std::vector<std::pair<std::string, kelm::dsl::DslProgram>> rules;
    std::vector<std::string> ports;
    for (const char* state : {"running", "idle", "alarm", "offline"}) {
        rules.emplace_back(state, compiled_dsl(std::string("when status.state == \"") + state + "\""));
        ports.emplace_back(state);
    }
    ports.emplace_back("else");
    add("by_state", std::make_unique<nodes::branch::BranchNode>("by_state", std::move(rules), ports),
        {{"running", {"noop"}}, {"idle", {"noop"}}, {"alarm", {"noop"}}, {"offline", {"noop"}}, {"else", {"noop"}}});
    add("noop", std::make_unique<nodes::pass::PassNode>("noop"), {{"out", {"hub", "axes"}}});
    add("axes", std::make_unique<nodes::map::MapNode>("axes", std::vector<std::string>{"axes"}, 8), {});
    add("hub", std::make_unique<HubSinkNode>(hub), {});
    p->node_count = 6;
    p->edge_count = 9;
    p->depth = 5;
    return p;
}

// ---- latency log ----

// Room for every record of a run, filled without locks.
class LatencyLog {
public:
    void reset(std::size_t capacity) {
        ns_.assign(capacity, 0);
        next_.store(0);
    }
    void note(Clock::duration d) {
        const auto i = next_.fetch_add(1, std::memory_order_relaxed);
        if (i < ns_.size()) ns_[i] = static_cast<std::uint64_t>(std::chrono::nanoseconds(d).count());
    }
    // p50 and p99 in microseconds.
    std::pair<double, double> percentiles() {
        const auto n = std::min(next_.load(), ns_.size());
        if (n == 0) return {0, 0};
        auto at = [&](double q) {
            const auto k = std::min(n - 1, static_cast<std::size_t>(q * static_cast<double>(n)));
            std::nth_element(ns_.begin(), ns_.begin() + static_cast<std::ptrdiff_t>(k),
                             ns_.begin() + static_cast<std::ptrdiff_t>(n));
            return static_cast<double>(ns_[k]) / 1000.0;
        };
        const double p50 = at(0.50);
        const double p99 = at(0.99);
        return {p50, p99};
    }

private:
    std::vector<std::uint64_t> ns_;
    std::atomic<std::size_t> next_{0};
};

// The engine's own run, timed from the lane handing it the job until it
// returns, when every part of the record has settled.
// `inner` goes by pointer: a copy per record would add an allocation the
// engine does not make.
asio::awaitable<std::vector<TraceEntry>> timed_run(const InvocationRunner* inner, LatencyLog* log, InvocationJob job,
                                                   StepContext& ctx) {
    const auto started = Clock::now();
    auto entries = co_await (*inner)(std::move(job), ctx);
    log->note(Clock::now() - started);
    co_return entries;
}

// ---- measuring ----

double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

struct Snapshot {
    Clock::time_point wall;
    double cpu = 0;
    AllocTotals allocs;
    std::uint64_t copies = 0;

    static Snapshot now() {
        Snapshot s;
        s.allocs = alloc_totals();
        s.copies = SharedValue::deep_copies().load();
        s.cpu = cpu_seconds();
        s.wall = Clock::now();
        return s;
    }
};

struct Figures {
    double records_per_s = 0;
    double cpu_us = 0;
    double p50_us = 0;
    double p99_us = 0;
    double allocs = 0;
    double bytes = 0;
    double copies = 0;
};

Figures figures_between(const Snapshot& a, const Snapshot& b, std::size_t records, LatencyLog& log) {
    const auto n = static_cast<double>(records);
    Figures f;
    f.records_per_s = n / std::chrono::duration<double>(b.wall - a.wall).count();
    f.cpu_us = (b.cpu - a.cpu) * 1e6 / n;
    std::tie(f.p50_us, f.p99_us) = log.percentiles();
    f.allocs = static_cast<double>(b.allocs.count - a.allocs.count) / n;
    f.bytes = static_cast<double>(b.allocs.bytes - a.allocs.bytes) / n;
    f.copies = static_cast<double>(b.copies - a.copies) / n;
    return f;
}

enum class Door { Submit, Dispatch };

// ---- the ceiling: the same work in a bare loop ----

Figures bare_loop(Door door, std::size_t records, int threads, DataHub& hub, LatencyLog& log) {
    const auto& pool = record_pool();
    log.reset(records);
    std::atomic<std::size_t> lost{0};
    const auto before = Snapshot::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (std::size_t i = static_cast<std::size_t>(t); i < records; i += static_cast<std::size_t>(threads)) {
                const auto& source = pool[i % pool.size()];
                json value;
                if (door == Door::Dispatch) {
                    // The polled record is handed over by value.
                    CanonicalMachineData record = source;
                    value = kelm::core::record_to_json_value(record);
                } else {
                    value = kelm::core::record_to_json_value(source);
                }
                const auto started = Clock::now();
                stamp_shift(value);
                bool ok = spindle_turns(value);
                ok = ok && !state_port(value).empty();
                pass_through(value);
                ok = ok && publish_record(value, hub);
                log.note(Clock::now() - started);
                if (!ok) lost.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    for (auto& w : workers) w.join();
    const auto after = Snapshot::now();
    if (lost.load() != 0) {
        std::fprintf(stderr, "bare loop lost %zu records\n", lost.load());
        std::exit(1);
    }
    return figures_between(before, after, records, log);
}

// ---- the engine ----

struct Bench {
    int threads = 2;
    kelm::pipeline::executor::testing::Runtime runtime;
    DataHub hub;
    LatencyLog log;
    std::shared_ptr<const CompiledPipeline> flow;
    std::shared_ptr<PipelineExecutor> engine;

    Bench(int threads_in, bool real_nodes)
        : threads(threads_in), runtime(threads_in), flow(real_nodes ? real_flow(hub) : bench_flow(hub)) {
        kelm::pipeline::executor::RunServices services;
        services.stats = std::make_shared<kelm::pipeline::executor::InvocationStats>();
        auto inner = std::make_shared<const InvocationRunner>(
            kelm::pipeline::executor::make_invocation_runner(std::move(services)));
        InvocationRunner runner = [inner, log = &log](InvocationJob job, StepContext& ctx) {
            return timed_run(inner.get(), log, std::move(job), ctx);
        };
        engine = PipelineExecutor::create(ExecutorParts{.runtime = runtime.executor(), .runner = std::move(runner)});
        engine->install_pipelines({{kRouteKey, flow}});
    }
    ~Bench() {
        if (!kelm::pipeline::executor::testing::close_and_drain(*engine)) std::fprintf(stderr, "lanes did not drain\n");
    }

    std::uint64_t delivered() const { return flow->slot("hub")->stats->out.load(); }

    // Waits until the lanes have completed `target` jobs since the start.
    void wait_completed(std::uint64_t target) const {
        while (engine->stats().completed.load() < target) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }

    // Sends `count` records by `door`, paced at `rate` records/s (0: as fast
    // as the lanes take them), and waits for every run to end.
    Figures run(Door door, std::size_t count, double rate) {
        log.reset(count);
        const auto done_before = engine->stats().completed.load();
        const auto delivered_before = delivered();
        const auto before = Snapshot::now();
        if (door == Door::Submit) {
            runtime.run(submit_all(*engine, count, rate));
        } else {
            std::thread producer([&] { dispatch_all(*engine, count, rate); });
            producer.join();
        }
        wait_completed(done_before + count);
        const auto after = Snapshot::now();
        const auto arrived = delivered() - delivered_before;
        if (arrived != count) {
            std::fprintf(stderr, "%zu records sent, %" PRIu64 " reached the sink\n", count, arrived);
            std::exit(1);
        }
        return figures_between(before, after, count, log);
    }

private:
    static asio::awaitable<void> submit_all(PipelineExecutor& engine, std::size_t count, double rate) {
        const auto& pool = record_pool();
        asio::steady_timer timer(co_await asio::this_coro::executor);
        const auto start = Clock::now();
        for (std::size_t i = 0; i < count; ++i) {
            if (rate > 0) {
                const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(static_cast<double>(i) / rate));
                if (Clock::now() < due) {
                    timer.expires_at(due);
                    co_await timer.async_wait(asio::use_awaitable);
                }
            }
            const auto& record = pool[i % pool.size()];
            auto frame = Frame::make(kelm::core::record_to_json_value(record), record.source, record.machine.id);
            frame.ts = record.timestamp;
            auto [ack, receiver] = kelm::core::Ack::create();
            frame.ack = std::move(ack);
            auto queued = co_await engine.submit(std::move(frame));
            if (!queued) throw std::runtime_error("submit refused a record");
        }
    }

    static void dispatch_all(PipelineExecutor& engine, std::size_t count, double rate) {
        const auto& pool = record_pool();
        const auto start = Clock::now();
        for (std::size_t i = 0; i < count; ++i) {
            if (rate > 0) {
                const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(static_cast<double>(i) / rate));
                if (Clock::now() < due) std::this_thread::sleep_until(due);
            }
            engine.dispatch_connector_record(pool[i % pool.size()], std::nullopt);
        }
    }
};

// ---- the report ----

std::size_t records_wanted(int argc, char** argv) {
    std::size_t n = 1'000'000;
    if (const char* env = std::getenv("KELM_BENCH_RECORDS")) n = std::strtoull(env, nullptr, 10);
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--records") == 0) n = std::strtoull(argv[i + 1], nullptr, 10);
    return std::max<std::size_t>(n, 1000);
}

double option(int argc, char** argv, const char* name, double fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::strtod(argv[i + 1], nullptr);
    return fallback;
}

void print_door(const char* title, double offered_rate, const Figures& closed, const Figures& ceiling,
                const Figures& offered) {
    std::printf("\n== %s\n", title);
    std::printf("%-28s %12s %12s %9s %14.0f/s\n", "per record", "closed loop", "ceiling", "ratio", offered_rate);
    auto row = [&](const char* name, double Figures::*field, const char* format) {
        char a[32], b[32], c[32];
        std::snprintf(a, sizeof a, format, closed.*field);
        std::snprintf(b, sizeof b, format, ceiling.*field);
        std::snprintf(c, sizeof c, format, offered.*field);
        const double base = ceiling.*field;
        if (base != 0)
            std::printf("%-28s %12s %12s %9.2f %16s\n", name, a, b, closed.*field / base, c);
        else
            std::printf("%-28s %12s %12s %9s %16s\n", name, a, b, "-", c);
    };
    row("records/s", &Figures::records_per_s, "%.0f");
    row("CPU time us", &Figures::cpu_us, "%.2f");
    row("p50 dequeue->settle us", &Figures::p50_us, "%.2f");
    row("p99 dequeue->settle us", &Figures::p99_us, "%.2f");
    row("allocations", &Figures::allocs, "%.1f");
    row("bytes allocated", &Figures::bytes, "%.0f");
    row("deep copies of the value", &Figures::copies, "%.4f");
}

}  // namespace

int main(int argc, char** argv) {
    const auto started = Clock::now();
    const auto records = records_wanted(argc, argv);
    const int threads = std::max(1, static_cast<int>(option(argc, argv, "--threads", 2)));
    const double share = std::clamp(option(argc, argv, "--offered-share", 0.5), 0.05, 0.95);
    g_untimed = std::find_if(argv + 1, argv + argc, [](const char* a) { return std::strcmp(a, "--untimed") == 0; }) !=
                argv + argc;
    // The records are shared out over the four engine runs; the offered-load
    // runs take fewer, as each record costs them twice the time.
    const std::size_t closed_records = records * 2 / 5;
    const std::size_t offered_records = records / 10;
    const std::size_t ceiling_records = records / 5;
    const std::size_t warm_up = std::max<std::size_t>(records / 200, 1000);

    const bool real_nodes = std::find_if(argv + 1, argv + argc, [](const char* a) {
                                return std::strcmp(a, "--real-nodes") == 0;
                            }) != argv + argc;

    Bench bench(threads, real_nodes);
    record_pool();
    if (real_nodes) {
        std::printf(
            "flow: the service's transform (DSL), filter, branch, pass and map (3 axes on a side wire), the "
            "bench's sink (DataHub, no receiver)\n");
    } else {
        std::printf("flow: map, filter, branch, pass, sink (DataHub, no receiver)%s\n",
                    g_untimed ? ", nodes untimed" : "");
    }
    std::printf(
        "%zu records through the engine: %zu per door closed-loop, %zu per door offered-load; ceiling %zu per "
        "door\n",
        2 * (closed_records + offered_records), closed_records, offered_records, ceiling_records);

    const std::pair<Door, const char*> doors[] = {
        {Door::Submit, "submit from a producer coroutine on the runtime, each record with an acknowledgement"},
        {Door::Dispatch, "dispatch_connector_record from a plain thread, no acknowledgement (a polled source)"},
    };
    for (const auto& [door, title] : doors) {
        bench.run(door, warm_up, 0);
        const auto closed = bench.run(door, closed_records, 0);
        const double rate = closed.records_per_s * share;
        const auto offered = bench.run(door, offered_records, rate);
        LatencyLog ceiling_log;
        const auto ceiling = bare_loop(door, ceiling_records, threads, bench.hub, ceiling_log);
        print_door(title, rate, closed, ceiling, offered);
    }
    std::printf("\nlanes: %zu on an io_context of %d threads; ceiling: the bare loop on %d threads; %.1f s in all\n",
                bench.engine->lanes_of(kRouteKey), threads, threads,
                std::chrono::duration<double>(Clock::now() - started).count());
    return 0;
}

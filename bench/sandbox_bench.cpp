// Script transforms: calls per second on a warm pool, and what one crossing
// into the engine and back costs for a 20-field record beside the same
// transform written in C++ on the same record (the ceiling), as a ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_text_reader.hpp"
#include "core/json_writer.hpp"
#include "sandbox/js_pool.hpp"
#include "sandbox/js_sandbox.hpp"

namespace {

using namespace kelm;

constexpr auto scale_script =
    "function transform(r, ctx) { r.temp_f = r.temp * 9 / 5 + 32; r.machine = ctx.machineId; return r; }";

std::string record_of_20_fields() {
    nlohmann::json r = nlohmann::json::object();
    r["temp"] = 21.5;
    for (int i = 1; i < 20; ++i)
        r["field_" + std::to_string(i)] = i % 2 ? nlohmann::json(i * 1.25) : nlohmann::json("v" + std::to_string(i));
    return core::to_json_text(r);
}

const std::string ctx_json = R"({"source":"line-1","timestamp":"2024-01-01T00:00:00Z","machineId":"m-7"})";

// One call, this thread waiting for its answer (the service awaits it).
sandbox::JsReply call_and_wait(const sandbox::JsWorkerPool& pool, const std::string& record) {
    std::promise<sandbox::JsReply> answer;
    auto reply = answer.get_future();
    pool.call_async("m-7", record, ctx_json,
                    [answer = std::move(answer)](sandbox::JsReply r) mutable { answer.set_value(std::move(r)); });
    return reply.get();
}

// The same work in C++: parse the record, add the two members, write it.
std::string scale_in_cxx(const std::string& record_json, const std::string& machine) {
    auto r = *core::parse_json_text(record_json);
    r["temp_f"] = r["temp"].get<double>() * 9 / 5 + 32;
    r["machine"] = machine;
    return core::to_json_text(r);
}

void BM_WarmPoolCalls(benchmark::State& state) {
    auto pool = sandbox::JsWorkerPool::start(scale_script, 8, 100);
    if (!pool) {
        state.SkipWithError(pool.error().message.c_str());
        return;
    }
    const auto record = record_of_20_fields();
    call_and_wait(**pool, record);  // loads the worker's sandbox
    for (auto _ : state) benchmark::DoNotOptimize(call_and_wait(**pool, record));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WarmPoolCalls)->UseRealTime();

void BM_EngineCrossingAgainstCxx(benchmark::State& state) {
    auto sandbox = sandbox::JsSandbox::load_script(scale_script, {8, std::chrono::seconds(5)});
    if (!sandbox) {
        state.SkipWithError(sandbox.error().message.c_str());
        return;
    }
    const auto record = record_of_20_fields();
    using Clock = std::chrono::steady_clock;
    Clock::duration js{}, cxx{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize((*sandbox)->call_transform(record, ctx_json));
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(scale_in_cxx(record, "m-7"));
        const auto t2 = Clock::now();
        js += t1 - t0;
        cxx += t2 - t1;
    }
    const auto n = static_cast<double>(state.iterations());
    const auto js_ns = std::chrono::duration<double, std::nano>(js).count() / n;
    const auto cxx_ns = std::chrono::duration<double, std::nano>(cxx).count() / n;
    state.counters["js_ns_per_call"] = js_ns;
    state.counters["cxx_ns_per_call"] = cxx_ns;
    state.counters["js_to_cxx_ratio"] = cxx_ns > 0 ? js_ns / cxx_ns : 0;
}
BENCHMARK(BM_EngineCrossingAgainstCxx);

}  // namespace

BENCHMARK_MAIN();

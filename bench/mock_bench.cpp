// The mock request engine in-process: a service of 20 endpoints matched at
// the last one with a templated JSON body, with and without a body regex
// condition, beside matching the same request against the same 20 literal
// paths with no template; allocations per call are counted.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "mock/mock_engine.hpp"

namespace {

// Initialised at compile time, so it is ready even for allocations made by other static objects
// before main.
std::atomic<std::size_t> g_allocations{0};

}  // namespace

// Replaces the global operator new for the whole program, libraries linked into it included. The
// default array form calls this one, so it is counted too; direct malloc calls are not. The
// counter only needs a correct total, so relaxed order is enough.
void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // operator new must return a usable pointer for size 0 as well, whereas malloc(0) may return
    // null. One byte is requested instead.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Has to pair with the malloc above. The sized form below does the same and ignores the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using nlohmann::json;

// Paths run from /orders/e0/{id} to /orders/e19/{id}. Each response takes the id from the path and
// the sku from the request body.
kelm::mock::MockService twenty_endpoints(bool with_regex) {
    json endpoints = json::array();
    for (int i = 0; i < 20; ++i) {
        json e = {{"method", "POST"},
                  {"path", "/orders/e" + std::to_string(i) + "/{id}"},
                  {"response",
                   {{"status", 201},
                    {"body", {{"id", "JE-${call}"}, {"order", "${request.path.id}"}, {"sku", "${request.body.lines.0.sku}"}}}}}};
        // Only the last endpoint, the one the request is aimed at, gets the condition. It holds
        // for the body of kRequest, where "sku":"A1" fits the pattern.
        if (with_regex && i == 19) e["body"] = {{"regex", "\"sku\"\\s*:\\s*\"A[0-9]+\""}};
        endpoints.push_back(std::move(e));
    }
    return *kelm::mock::MockService::from_value(json{{"endpoints", endpoints}});
}

// Fits the endpoint with index 19. The path gives the id 42, and the first entry of "lines" gives
// the sku A1.
const kelm::mock::MockRequest kRequest{
    .method = "POST", .path = "/orders/e19/42", .body = R"({"lines":[{"sku":"A1","qty":2}],"note":"bench"})"};

void ServeMockRequest(benchmark::State& state) {
    kelm::mock::MockServices registry;
    registry.install(kelm::mock::MockOrigin::file, {{"erp", twenty_endpoints(state.range(0) != 0)}});
    boost::asio::io_context io;
    // Read after the registry is filled, so its set-up allocations stay out of the count.
    const std::size_t before = g_allocations.load();
    for (auto _ : state) {
        // co_spawn only queues the coroutine; run() carries it through and returns when no work is
        // left. The coroutine's own allocations through operator new count towards the call.
        boost::asio::co_spawn(io, kelm::mock::serve_mock_request(registry, "erp", kRequest), boost::asio::detached);
        io.run();
        // run() leaves the context stopped once it is out of work. Without the restart, the next
        // run() would return at once and serve nothing.
        io.restart();
    }
    state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["allocs/call"] =
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(ServeMockRequest)->ArgName("regex")->Arg(0)->Arg(1);

// Baseline: the same request's path against the 20 literal paths, no
// template, no registry, no record.
void MatchLiteralPaths(benchmark::State& state) {
    std::vector<std::string> paths;
    for (int i = 0; i < 20; ++i) paths.push_back("/orders/e" + std::to_string(i) + "/42");
    const std::size_t before = g_allocations.load();
    for (auto _ : state) {
        // The list's size stands for "not found". Here the match is at index 19, so each iteration
        // compares all 20 paths.
        std::size_t hit = paths.size();
        for (std::size_t i = 0; i < paths.size(); ++i)
            if (paths[i] == kRequest.path) {
                hit = i;
                break;
            }
        benchmark::DoNotOptimize(hit);
    }
    // Uses the same counter names as ServeMockRequest, so the two results can be read side by
    // side.
    state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["allocs/call"] =
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(MatchLiteralPaths);

}  // namespace
BENCHMARK_MAIN();

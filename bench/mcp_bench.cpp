// The MCP tool requests' own work: one tools/list answer built and written
// as each request builds it (µs per request), and the output cap on values
// of 4 MiB and 50 MiB, whose rounds measure arrays from their elements'
// sizes instead of writing the value again.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "api/mcp/tool_call.hpp"
#include "api/mcp/tool_output_cap.hpp"

namespace {

using nlohmann::json;

void BM_ToolsListResponse(benchmark::State& state) {
    const json id = 7;
    for (auto _ : state) {
        std::string text = kelm::api::mcp::tool_list_response_text(id, kelm::iam::Role::Admin, false);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_ToolsListResponse)->Unit(benchmark::kMicrosecond);

// A listing reply of about `bytes`: rows of a few members under "items", a
// smaller array one level down, and a summary.
json listing_of(std::size_t bytes) {
    json items = json::array();
    json events = json::array();
    std::size_t size = 0;
    for (std::size_t i = 0; size < bytes; ++i) {
        json row = {{"id", i}, {"line", "L2"}, {"code", "0104012345678901" + std::to_string(i)}, {"ok", i % 7 != 0}};
        size += row.dump().size() + 1;
        if (i % 4 == 0)
            events.push_back(std::move(row));
        else
            items.push_back(std::move(row));
    }
    return json{{"items", std::move(items)}, {"detail", {{"events", std::move(events)}}}, {"total", size}};
}

void BM_CapToolOutput(benchmark::State& state) {
    const json value = listing_of(static_cast<std::size_t>(state.range(0)) << 20);
    for (auto _ : state) {
        state.PauseTiming();
        json copy = value;
        state.ResumeTiming();
        json result = kelm::api::mcp::cap_tool_output(std::move(copy), false);
        benchmark::DoNotOptimize(result);
        state.PauseTiming();
        result = nullptr;
        state.ResumeTiming();
    }
    state.SetLabel(std::to_string(state.range(0)) + " MiB");
}
BENCHMARK(BM_CapToolOutput)->Arg(4)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

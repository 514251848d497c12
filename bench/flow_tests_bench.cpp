// The offline flow tests: building the offline engine, and test cases per
// second against a 200-node flow (100 sources, each into its own sink), a
// run of 500 cases per iteration, beside the bare dry run of the same record
// that every case makes (what `POST /api/flow/test` runs in the service), so
// the ratio of the two is the cost of the case's own checks.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/record.hpp"
#include "engine/flow_test/case_run.hpp"
#include "lookups/lookup_store_slot.hpp"
#include "startup/offline_engine.hpp"

namespace {

using kelm::pipeline::flow_test::Case;
using kelm::startup::OfflineEngine;
using nlohmann::json;

// Each source gets a sink of its own, so 100 sources make the 200 nodes and 100 edges of the flow.
constexpr int kSources = 100;
constexpr int kCases = 500;

// Builds the flow as JSON and reads it through FlowDoc's own reader, so the document takes the
// form the model accepts. For i = 7 it adds source src7 matching "line7:*", sink keep7, and edge
// e7 from one to the other.
kelm::pipeline::model::FlowDoc wide_flow() {
    json flow{{"nodes", json::array()}, {"edges", json::array()}};
    for (int i = 0; i < kSources; ++i) {
        flow["nodes"].push_back({{"id", fmt::format("src{}", i)}, {"type", "source"}, {"match", fmt::format("line{}:*", i)}});
        flow["nodes"].push_back({{"id", fmt::format("keep{}", i)}, {"type", "sink"}, {"sink", "storage"}});
        flow["edges"].push_back({{"id", fmt::format("e{}", i)}, {"from", fmt::format("src{}", i)}, {"to", fmt::format("keep{}", i)}});
    }
    return kelm::pipeline::model::FlowDoc::from_json_value(flow).value();
}

// The source text must stay in step with the match patterns of wide_flow: record 7 carries
// "line7", the part before the colon in src7's pattern.
json machine_record(int i) {
    return json{{"source", fmt::format("line{}", i)},
                {"timestamp", "2024-05-01T10:00:00Z"},
                {"machine", {{"id", "m1"}}},
                {"status", {{"state", "running"}}}};
}

// Cases go round the sources, so 500 cases reach each source five times: cases 0, 100, 200, 300
// and 400 all start at src0.
std::vector<Case> cases() {
    std::vector<Case> out;
    for (int i = 0; i < kCases; ++i) {
        const int source = i % kSources;
        // The expectation names just the sink behind the case's own source. Case 3 expects
        // {"keep3": "ok"} and a run that did not fail.
        json c{{"source", fmt::format("src{}", source)},
               {"input", machine_record(source)},
               {"expected", {{"nodes", {{fmt::format("keep{}", source), "ok"}}}, {"failed", false}}}};
        out.push_back(kelm::core::read_json_value<Case>(c).value());
    }
    return out;
}

void BM_OfflineEngineBuild(benchmark::State& state) {
    for (auto _ : state) {
        auto engine = OfflineEngine::create({});
        benchmark::DoNotOptimize(engine);
    }
}

void BM_CasesOn200NodeFlow(benchmark::State& state) {
    auto engine = OfflineEngine::create({}).value();
    const auto doc = wide_flow();
    const auto all = cases();
    const auto context = engine->test_context();
    auto store = kelm::lookups::lookup_store();
    for (auto _ : state) {
        for (const auto& c : all) {
            // A set result is the text of a failed case and marks the benchmark as errored, so a
            // rate is not reported for cases that did not hold.
            auto failure = engine->run(kelm::pipeline::flow_test::run_test_case(context, doc, c, *store));
            if (failure) state.SkipWithError(failure->c_str());
        }
    }
    // Counting cases rather than iterations makes the reported item rate cases per second.
    state.SetItemsProcessed(state.iterations() * kCases);
}

void BM_OneCaseAgainstItsDryRun(benchmark::State& state) {
    auto engine = OfflineEngine::create({}).value();
    const auto doc = wide_flow();
    // Case 0 starts at src0 with machine_record(0), the same start and record the dry run below is
    // given, which is what makes the two timings comparable.
    const auto one = cases().front();
    const auto context = engine->test_context();
    auto store = kelm::lookups::lookup_store();
    const bool checks = state.range(0) == 1;
    for (auto _ : state) {
        if (checks) {
            auto failure = engine->run(kelm::pipeline::flow_test::run_test_case(context, doc, one, *store));
            benchmark::DoNotOptimize(failure);
        } else {
            auto ran = engine->run(kelm::pipeline::flow_test::run_flow_test(context, doc, "src0", machine_record(0)));
            benchmark::DoNotOptimize(ran);
        }
    }
    state.SetLabel(checks ? "case" : "dry run");
}

}  // namespace

BENCHMARK(BM_OfflineEngineBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CasesOn200NodeFlow)->Unit(benchmark::kMillisecond);
// Arg 0 times the dry run and Arg 1 the full case.
BENCHMARK(BM_OneCaseAgainstItsDryRun)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();

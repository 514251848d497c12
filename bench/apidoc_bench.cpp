// Building the interface documents, which happens on every request: the
// published OpenAPI document for a flow of 5,000 nodes whose 300 webhook and
// ingest sources each feed a `validate` node, and the AsyncAPI document of
// 200 event types used by that flow. Each is timed against serialising the
// same document without building it; `ratio` is build time over that.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apidoc/asyncapi.hpp"
#include "apidoc/published_openapi.hpp"
#include "events/event_catalogue.hpp"
#include "flow/model/catalogue_usage.hpp"
#include "flow/model/flow_doc.hpp"

namespace {

using nlohmann::json;

constexpr int kNodes = 5000;
constexpr int kSources = 300;
constexpr int kEventTypes = 200;

std::string type_name(int i) { return fmt::format("plant.event_{:03}", i); }

std::shared_ptr<kelm::events::EventCatalogue> bench_catalogue() {
    auto catalogue = kelm::events::EventCatalogue::in_memory();
    for (int i = 0; i < kEventTypes; ++i) {
        kelm::release::EventType t;
        t.name = type_name(i);
        t.title = "A plant event";
        t.description = "One event of a plant line";
        t.owner = "Operations";
        t.object = "plant";
        t.schema = json::parse(R"({"type":"object","required":["line"],"properties":{
          "line":{"type":"string"},"email":{"type":"string","x-sensitive":true},
          "lines":{"type":"array","items":{"type":"object","properties":{"sku":{"type":"string","x-sensitive":true},
            "qty":{"type":"integer","minimum":0}}}}}})");
        t.example = json{{"line", "L1"}};
        if (!catalogue->register_type(std::move(t))) std::abort();
    }
    return catalogue;
}

// Sources, each wired to a validate node and an event node, then plain
// transform nodes up to the node count.
json bench_flow() {
    json nodes = json::array();
    json edges = json::array();
    for (int i = 0; i < kSources; ++i) {
        const std::string src = fmt::format("src{}", i);
        const std::string check = fmt::format("check{}", i);
        const std::string emit = fmt::format("emit{}", i);
        const bool webhook = i % 2 == 0;
        nodes.push_back(json{{"id", src}, {"type", webhook ? "webhook" : "source"},
                             {"match", webhook ? fmt::format("webhook:hook-{}", i) : fmt::format("ingest:line-{}:m.01", i)}});
        nodes.push_back(json{{"id", check}, {"type", "validate"}, {"schema", type_name(i % kEventTypes)}});
        nodes.push_back(json{{"id", emit}, {"type", "event"}, {"event_type", type_name(i % kEventTypes)}});
        edges.push_back(json{{"id", "a" + src}, {"from", src}, {"to", check}});
        edges.push_back(json{{"id", "b" + src}, {"from", check}, {"to", emit}});
    }
    for (int i = static_cast<int>(nodes.size()); i < kNodes; ++i) {
        nodes.push_back(json{{"id", fmt::format("n{}", i)}, {"type", "transform"}});
        edges.push_back(json{{"id", fmt::format("e{}", i)}, {"from", fmt::format("emit{}", i % kSources)},
                             {"to", fmt::format("n{}", i)}});
    }
    return json{{"flows", json::array({json{{"id", "main"}, {"name", "Main"}}})}, {"nodes", nodes}, {"edges", edges}};
}

template <class Build>
void timed_against_dump(benchmark::State& state, Build build) {
    using clock = std::chrono::steady_clock;
    double build_s = 0;
    double dump_s = 0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        json doc = build();
        const auto t1 = clock::now();
        std::string text = doc.dump();
        const auto t2 = clock::now();
        benchmark::DoNotOptimize(text.data());
        build_s += std::chrono::duration<double>(t1 - t0).count();
        dump_s += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["build_ms"] = build_s / n * 1e3;
    state.counters["dump_ms"] = dump_s / n * 1e3;
    state.counters["ratio"] = dump_s > 0 ? build_s / dump_s : 0;
}

void BM_BuildPublishedOpenapi(benchmark::State& state) {
    kelm::apidoc::PublishedApiInputs inputs;
    inputs.connector_name = "Plant";
    inputs.flow = bench_flow();
    inputs.catalogue = bench_catalogue();
    inputs.flow_version = 12;
    timed_against_dump(state, [&] { return kelm::apidoc::build_published_openapi(inputs); });
}
BENCHMARK(BM_BuildPublishedOpenapi)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BuildAsyncapi(benchmark::State& state) {
    const auto catalogue = bench_catalogue();
    const auto flow = kelm::pipeline::model::FlowDoc::from_json_text(bench_flow().dump());
    if (!flow) std::abort();
    const auto types = catalogue->list();
    timed_against_dump(state, [&] {
        // The export derives the flow's usage on every request as well.
        return kelm::apidoc::build_asyncapi(types, kelm::pipeline::model::flow_catalogue_usage(*flow), "Plant");
    });
}
BENCHMARK(BM_BuildAsyncapi)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

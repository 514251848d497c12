// Building the interface documents, which happens on every request: the
// published OpenAPI document for a flow of 5,000 nodes whose 300 webhook and
// ingest sources each feed a `validate` node, and the AsyncAPI document of
// 200 event types used by that flow. Each is timed against serialising the
// same document without building it; `ratio` is build time over that. The
// published document is timed once more with its 300 sources as signed
// webhooks and ingest keys, 50 published apps and 50 mock services, against
// the same flow whose sources describe nothing (`ratio` of the two builds).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apidoc/asyncapi.hpp"
#include "apidoc/published_openapi.hpp"
#include "events/event_catalogue.hpp"
#include "mock/mock_service.hpp"
#include "flow/model/catalogue_usage.hpp"
#include "flow/model/flow_doc.hpp"

namespace {

using nlohmann::json;

// This total includes the three nodes built per source, so 900 of the 5,000 are wired sources and
// the remaining 4,100 are plain transforms.
constexpr int kNodes = 5000;
constexpr int kSources = 300;
// There are fewer types than sources, so users of this list take the source index modulo 200:
// sources 200 to 299 share types 0 to 99 with the first hundred.
constexpr int kEventTypes = 200;
constexpr int kApps = 50;
constexpr int kMocks = 50;

// The catalogue and the flow both take their names from here, which is what makes a node's
// `schema` or `event_type` name a registered type. The number is padded to three digits, so 7
// gives plant.event_007.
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
        // The schema marks a sensitive field at two depths, `email` at the top and `sku` inside
        // the items of an array, so a walk over it has to descend through both an object and an
        // array.
        t.schema = json::parse(R"({"type":"object","required":["line"],"properties":{
          "line":{"type":"string"},"email":{"type":"string","x-sensitive":true},
          "lines":{"type":"array","items":{"type":"object","properties":{"sku":{"type":"string","x-sensitive":true},
            "qty":{"type":"integer","minimum":0}}}}}})");
        t.example = json{{"line", "L1"}};
        // A rejected type ends the run, because a catalogue with fewer types would yield timings
        // for a smaller document without any sign of it.
        if (!catalogue->register_type(std::move(t))) std::abort();
    }
    return catalogue;
}

// Sources, each wired to a validate node and an event node, then plain
// transform nodes up to the node count. `described`: the sources are signed
// webhooks (the three schemes in turn) and ingest keys, which the published
// document lists.
json bench_flow(bool described = false) {
    json nodes = json::array();
    json edges = json::array();
    for (int i = 0; i < kSources; ++i) {
        const std::string src = fmt::format("src{}", i);
        const std::string check = fmt::format("check{}", i);
        const std::string emit = fmt::format("emit{}", i);
        const bool webhook = i % 2 == 0;
        // Even indexes are webhooks and odd ones ingest sources: source 4 matches webhook:hook-4
        // and source 5 matches ingest:line-5:m.01.
        json node{{"id", src}, {"type", webhook ? "webhook" : "source"},
                  {"match", webhook ? fmt::format("webhook:hook-{}", i) : fmt::format("ingest:line-{}:m.01", i)}};
        // The described form changes the node in place and leaves ids, edges and node count alone,
        // so both forms of the flow have the same shape. Every source becomes type `source`. The
        // even ones keep their webhook match and gain a signature, while half of the odd ones swap
        // the exact match for a wildcard: source 1 gets line-1:* and source 3 keeps
        // ingest:line-3:m.01.
        if (described) {
            node["type"] = "source";
            if (!webhook && i % 4 == 1) node["match"] = fmt::format("line-{}:*", i);
            constexpr const char* kSignatures[] = {
                R"({"scheme":"hmac_sha256","header":"X-Sig","secret":"${S}","timestamp_header":"X-Ts"})",
                R"({"scheme":"doku","client_id":"C-1","secret":"${S}"})", R"({"scheme":"globaltix","secret":"${S}"})"};
            // Webhooks sit on even indexes, so i / 2 numbers them 0, 1, 2 and the remainder by 3
            // takes the schemes in turn: sources 0, 2 and 4 get the first, second and third, and
            // source 6 starts again. The text is parsed so that the signature is stored as an
            // object and not as a string.
            if (webhook) node["webhook"] = json{{"signature", json::parse(kSignatures[(i / 2) % 3])}, {"allow_ips", {"10.0.0.0/8"}}};
        }
        nodes.push_back(std::move(node));
        nodes.push_back(json{{"id", check}, {"type", "validate"}, {"schema", type_name(i % kEventTypes)}});
        nodes.push_back(json{{"id", emit}, {"type", "event"}, {"event_type", type_name(i % kEventTypes)}});
        edges.push_back(json{{"id", "a" + src}, {"from", src}, {"to", check}});
        edges.push_back(json{{"id", "b" + src}, {"from", check}, {"to", emit}});
    }
    // Counting starts at the nodes already present, 900, so the ids run from n900 to n4999 and the
    // total is exactly kNodes. Each transform hangs off an event node chosen by remainder, for
    // example n900 off emit0, which gives each event node 13 or 14 of them.
    for (int i = static_cast<int>(nodes.size()); i < kNodes; ++i) {
        nodes.push_back(json{{"id", fmt::format("n{}", i)}, {"type", "transform"}});
        edges.push_back(json{{"id", fmt::format("e{}", i)}, {"from", fmt::format("emit{}", i % kSources)},
                             {"to", fmt::format("n{}", i)}});
    }
    return json{{"flows", json::array({json{{"id", "main"}, {"name", "Main"}}})}, {"nodes", nodes}, {"edges", edges}};
}

// Calls `build` once per iteration and serialises its result, with a separate clock span for each.
// Only the build span is handed to the library, so a benchmark using this must be registered with
// UseManualTime; otherwise the reported time would include the dump.
template <class Build>
void timed_against_dump(benchmark::State& state, Build build) {
    using clock = std::chrono::steady_clock;
    double build_s = 0;
    double dump_s = 0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        json doc = build();
        // One reading ends the build and starts the dump, so no time falls between the two spans.
        // The document and its text are destroyed after the last reading, which keeps their
        // release out of both.
        const auto t1 = clock::now();
        std::string text = doc.dump();
        const auto t2 = clock::now();
        benchmark::DoNotOptimize(text.data());
        build_s += std::chrono::duration<double>(t1 - t0).count();
        dump_s += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    // The sums are in seconds and the counters in milliseconds per iteration: 0.5 s over 100
    // iterations shows as 5. The ratio divides the sums directly, since the iteration count would
    // cancel out, and is 0 when no dump time was measured.
    const double n = static_cast<double>(state.iterations());
    state.counters["build_ms"] = build_s / n * 1e3;
    state.counters["dump_ms"] = dump_s / n * 1e3;
    state.counters["ratio"] = dump_s > 0 ? build_s / dump_s : 0;
}

// The inputs are prepared once before timing starts and lent to the lambda by reference, so
// generating the flow and the catalogue is not part of the measured build.
void BM_BuildPublishedOpenapi(benchmark::State& state) {
    kelm::apidoc::PublishedApiInputs inputs;
    inputs.connector_name = "Plant";
    inputs.flow = bench_flow();
    inputs.catalogue = bench_catalogue();
    inputs.flow_version = 12;
    timed_against_dump(state, [&] { return kelm::apidoc::build_published_openapi(inputs); });
}
BENCHMARK(BM_BuildPublishedOpenapi)->UseManualTime()->Unit(benchmark::kMillisecond);

// Each entry pairs a slug with a definition whose id is the same slug. The text is a fmt pattern,
// so literal braces are doubled: only the two single pairs are filled, and ${{input.amount}} comes
// out as ${input.amount}. The `both` action names `add` and `run`, so those keys must stay in step
// with its steps.
std::vector<std::pair<std::string, json>> bench_apps() {
    std::vector<std::pair<std::string, json>> apps;
    for (int i = 0; i < kApps; ++i) {
        const std::string slug = fmt::format("app-{}", i);
        apps.emplace_back(slug, json::parse(fmt::format(R"({{"id":"{}","title":"App {}",
          "collections":{{"tasks":{{"schema":{{"type":"object","properties":{{"title":{{"type":"string"}}}}}}}}}},
          "sources":{{"open":{{"type":"collection","collection":"tasks"}},"rows":{{"type":"static"}}}},
          "actions":{{"add":{{"type":"collection_create","collection":"tasks"}},
            "edit":{{"type":"collection_update","collection":"tasks"}},
            "run":{{"type":"flow","flow":"go","params":{{"a":"${{input.amount}}","b":"${{input.who}}"}}}},
            "both":{{"type":"sequence","steps":["add","run"]}}}}}})",
                                                        slug, i)));
    }
    return apps;
}

// The services differ only in name. Their three endpoints vary in form: a list of responses
// against a single one, a path parameter with a query, and a wildcard method and path with a
// fault.
std::vector<kelm::mock::MockEntry> bench_mocks() {
    std::vector<kelm::mock::MockEntry> mocks;
    for (int i = 0; i < kMocks; ++i) {
        auto service = kelm::mock::MockService::from_value(json::parse(R"({"endpoints":[
          {"method":"POST","path":"/orders","responses":[{"status":201,"body":{"id":"1"}},{"status":409,"body":"taken"}]},
          {"method":"GET","path":"/orders/{id}","query":{"view":"*"},"response":{"status":200,"body":{"ok":true}}},
          {"method":"*","path":"/files/*","response":{"status":200,"body":"f"},"fault":{"kind":"timeout","every":2}}]})"));
        if (!service) std::abort();
        mocks.push_back(kelm::mock::MockEntry{fmt::format("svc-{}", i), kelm::mock::MockOrigin::file, *service});
    }
    return mocks;
}

// Both builds each iteration; `ratio` is the described flow's over the plain one's.
void BM_PublishedOpenapiWithInterfaces(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    kelm::apidoc::PublishedApiInputs plain;
    plain.connector_name = "Plant";
    plain.flow = bench_flow();
    plain.catalogue = bench_catalogue();
    plain.flow_version = 12;
    // Copying first and then replacing three fields keeps the connector name, version and
    // catalogue equal, so the gap between the builds comes from the described sources, apps and
    // mocks.
    kelm::apidoc::PublishedApiInputs rich = plain;
    rich.flow = bench_flow(true);
    rich.published_apps = bench_apps();
    rich.mock_services = bench_mocks();
    double plain_s = 0;
    double rich_s = 0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        json a = kelm::apidoc::build_published_openapi(plain);
        const auto t1 = clock::now();
        json b = kelm::apidoc::build_published_openapi(rich);
        const auto t2 = clock::now();
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
        plain_s += std::chrono::duration<double>(t1 - t0).count();
        rich_s += std::chrono::duration<double>(t2 - t1).count();
        // Only the richer build is reported as the iteration's time; the plain one shows up
        // through `without_ms` and `ratio`. With 12 ms against 8 ms the ratio is 1.5.
        state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["with_ms"] = rich_s / n * 1e3;
    state.counters["without_ms"] = plain_s / n * 1e3;
    state.counters["ratio"] = plain_s > 0 ? rich_s / plain_s : 0;
}
BENCHMARK(BM_PublishedOpenapiWithInterfaces)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BuildAsyncapi(benchmark::State& state) {
    const auto catalogue = bench_catalogue();
    // The flow goes through text once, before timing, to obtain the parsed model that the usage is
    // derived from. The list of types is also fetched once, so neither step counts towards the
    // build.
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

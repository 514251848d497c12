/*
 * Checks how a transform configuration is turned into a flow graph of nodes and edges. Most tests
 * write YAML, sometimes with files in a temporary directory, run it through `seed` or straight
 * through `SeedGraph`, and compare the result with literal text lines. `node_line` and
 * `edge_lines` make those lines, so an expectation pins ids, settings, ports and order at once,
 * and where whole flows are compared also the positions. Because ids are numbered in order of
 * creation, a change in the seeding order shows up as changed ids in many tests.
 */
#include <kelm_testing/checkout_paths.hpp>
#include "engine/seed/flow_seed.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/core_test_support.hpp"
#include "core/log_capture_test_support.hpp"
#include "engine/pipelines/transform_settings.hpp"

namespace kelm::pipeline::seed {
namespace {

using core::test_support::LogCapture;
using core::test_support::yaml_value;
using Lines = std::vector<std::string>;

// Name of the logger that `LogCapture` listens to. It has to equal the name the seeding code logs
// under, or the captured lines stay empty.
constexpr const char* kSeedLog = "kelm_loom::pipeline::seed";

// Temporary directory that lives as long as one test or one case. Declare it before anything that
// uses its files, since its destructor deletes the whole tree.
class DataDir {
public:
    DataDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kelm-seed-XXXXXX").string();
        // `mkdtemp` replaces the six X characters in place, so it needs the writable buffer of a
        // named string and not a temporary or a literal.
        path_ = ::mkdtemp(pattern.data());
    }
    ~DataDir() {
        std::error_code ignored;
        // The overload with an error code does not throw on a failed delete, which matters in a
        // destructor that may run while a failed test unwinds.
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path write(const std::string& name, const std::string& text) const {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the caller gets the path. Binary mode keeps the bytes as given.
        std::ofstream(path_ / name, std::ios::binary) << text;
        return path_ / name;
    }

private:
    std::filesystem::path path_;
};

// "n2 transform {settings} @280,0": the settings without x, y and flow.
std::string node_line(const model::FlowNode& node) {
    // Collected in a json object because its keys are sorted. The dump is then the same whatever
    // order the settings were added in.
    nlohmann::json settings = nlohmann::json::object();
    for (const auto& [key, value] : node.extra)
        if (key != "x" && key != "y" && key != "flow") settings[key] = value;
    const auto& x = node.extra.at("x");
    const auto& y = node.extra.at("y");
    // Positions of a finished flow must be floating point. Nodes read straight from a `SeedGraph`
    // still carry the integer 0, so they cannot go through this helper; the tests on a bare graph
    // dump `extra` instead.
    EXPECT_TRUE(x.is_number_float() && y.is_number_float()) << node.id;
    EXPECT_EQ(node.extra.at("flow"), "main") << node.id;
    // fmt prints the double 280.0 as `280`, where a json dump would give `280.0`. That is why the
    // expected lines read `@280,0`.
    return fmt::format("{} {} {} @{},{}", node.id, node.type, settings.dump(), x.get<double>(), y.get<double>());
}

Lines node_lines(const model::FlowDoc& doc) {
    Lines out;
    for (const auto& node : doc.nodes) out.push_back(node_line(node));
    return out;
}

Lines edge_lines(const model::FlowDoc& doc) {
    Lines out;
    // The port comes last and is the port on the `from` side, as in `e2 n2->n3 hot`.
    for (const auto& edge : doc.edges)
        out.push_back(fmt::format("{} {}->{} {}", edge.id, edge.from, edge.to, edge.from_port));
    return out;
}

// Borrows a document just for its edges, so that a bare graph and a finished flow are printed by
// the same code.
Lines edge_lines(const SeedGraph& graph) {
    model::FlowDoc doc;
    doc.edges = graph.edges();
    return edge_lines(doc);
}

TransformConfig transform_yaml(std::string_view text) {
    return yaml_value<TransformConfig>(text);
}

// With the defaults there are no open outputs and no pipeline files, so the result depends on the
// configuration and on what lies in `dir`.
SeededFlow seed(const TransformConfig& transform, const DataDir& dir, sinks::SinkKinds open = {},
                std::span<const PipelineFile> files = {}) {
    return seed_flow_from_config(transform, dir.path(), files, open);
}

sinks::SinkKinds open_kinds(std::initializer_list<sinks::SinkKind> list) {
    sinks::SinkKinds open;
    for (auto kind : list) open.set(kind);
    return open;
}

TEST(FlowSeed, TheWorkedExampleKeepsItsIdsAndPositions) {
    DataDir dir;
    const auto transform = transform_yaml(R"(
enabled: true
on_error: drop
default:
  script_inline: "when true"
  backend: DSL
  sinks: [push, storage]
sources:
  - key: "modbus:*"
    sinks: [mqtt]
)");
    const auto seeded = seed(transform, dir);
    // Columns are 280 apart and rows 90 apart, and y counts the nodes already placed in the same
    // column. The sink n7 is third in its column and lands at 180, while its transform n6 is
    // second in its own and lands at 90. The route has sinks but no script, so it gets a copy of
    // the default transform, and the word `DSL` is stored in lower case.
    EXPECT_EQ(node_lines(seeded.flow),
              (Lines{
                  R"(n1 source {"label":"default","match":"*"} @0,0)",
                  R"(n2 transform {"backend":"dsl","on_error":"drop","script":"when true"} @280,0)",
                  R"(n3 sink {"sink":"push"} @560,0)",
                  R"(n4 sink {"sink":"storage"} @560,90)",
                  R"(n5 source {"match":"modbus:*"} @0,90)",
                  R"(n6 transform {"backend":"dsl","on_error":"drop","script":"when true"} @280,90)",
                  R"(n7 sink {"sink":"mqtt"} @560,180)",
              }));
    // Edges are numbered in the order they are drawn: source to transform, then transform to its
    // sinks, one route after the other.
    EXPECT_EQ(edge_lines(seeded.flow),
              (Lines{"e1 n1->n2 out", "e2 n2->n3 out", "e3 n2->n4 out", "e4 n5->n6 out", "e5 n6->n7 out"}));
    ASSERT_EQ(seeded.flow.flows.size(), 1u);
    EXPECT_EQ(seeded.flow.flows[0].id, "main");
    EXPECT_EQ(seeded.flow.flows[0].name, "Main");
    EXPECT_TRUE(seeded.legacy_files.empty());
}

TEST(FlowSeed, WithoutRoutesTheDefaultSourceFeedsTheOpenOutputs) {
    DataDir dir;
    struct Case {
        std::string_view name;
        sinks::SinkKinds sinks;
        Lines nodes;
    };
    // Hub and push appear even with no open outputs. The others follow only when opened. With no
    // node between source and sinks, the sinks move up to the column at 280.
    const Case cases[] = {
        {"only hub and push",
         {},
         {R"(n1 source {"label":"default","match":"*"} @0,0)", R"(n2 sink {"sink":"hub"} @280,0)",
          R"(n3 sink {"sink":"push"} @280,90)"}},
        {"open outputs in their fixed order",
         open_kinds({sinks::SinkKind::mqtt, sinks::SinkKind::storage}),
         {R"(n1 source {"label":"default","match":"*"} @0,0)", R"(n2 sink {"sink":"hub"} @280,0)",
          R"(n3 sink {"sink":"push"} @280,90)", R"(n4 sink {"sink":"mqtt"} @280,180)",
          R"(n5 sink {"sink":"storage"} @280,270)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto seeded = seed(TransformConfig{}, dir, c.sinks);
        EXPECT_EQ(node_lines(seeded.flow), c.nodes);
        // A pure fan-out has one edge fewer than it has nodes. Together with the check that each
        // edge starts at n1, this rules out chains between sinks.
        ASSERT_EQ(seeded.flow.edges.size(), c.nodes.size() - 1);
        for (const auto& edge : seeded.flow.edges) EXPECT_EQ(edge.from, "n1");
    }
}

TEST(FlowSeed, ScriptRoutesShareOrCopyTheDefault) {
    DataDir dir;
    struct Case {
        std::string_view name;
        std::string yaml;
        Lines nodes;
        Lines edges;
    };
    // What a route shares depends on what it sets itself. With neither script nor sinks it is
    // wired to the default's nodes; with sinks alone it copies the default script into a new
    // transform. The third case also shows that routes are seeded in key order, `a:*` before
    // `b:*`, although the configuration lists them the other way round, and that `webhook` and
    // `push` together give a single push node.
    const Case cases[] = {
        {"a route without script or sinks joins the default transform",
         "enabled: true\ndefault: {script_inline: 'x', sinks: [push]}\nsources: [{key: 'a:*'}]",
         {R"(n1 source {"label":"default","match":"*"} @0,0)",
          R"(n2 transform {"backend":"js","on_error":"passthrough","script":"x"} @280,0)",
          R"(n3 sink {"sink":"push"} @560,0)", R"(n4 source {"match":"a:*"} @0,90)"},
         {"e1 n1->n2 out", "e2 n2->n3 out", "e3 n4->n2 out"}},
        {"without a default script it goes to the shared default sinks",
         "default: {sinks: [push, mqtt]}\nsources: [{key: 'a:*'}]",
         {R"(n1 source {"label":"default","match":"*"} @0,0)", R"(n2 sink {"sink":"push"} @280,0)",
          R"(n3 sink {"sink":"mqtt"} @280,90)", R"(n4 source {"match":"a:*"} @0,90)"},
         {"e1 n1->n2 out", "e2 n1->n3 out", "e3 n4->n2 out", "e4 n4->n3 out"}},
        {"own sinks without a script copy the default script; backend words",
         "enabled: true\ndefault: {script_inline: 'x', backend: '  dSl ', sinks: []}\n"
         "sources: [{key: 'b:*', sinks: [webhook, push, nope]}, {key: 'a:*', script_inline: 'y', backend: "
         "javascript, sinks: ['MQTT ']}]",
         {R"(n1 source {"label":"default","match":"*"} @0,0)",
          R"(n2 transform {"backend":"dsl","on_error":"passthrough","script":"x"} @280,0)",
          R"(n3 source {"match":"a:*"} @0,90)",
          R"(n4 transform {"backend":"js","on_error":"passthrough","script":"y"} @280,90)",
          R"(n5 sink {"sink":"mqtt"} @560,0)", R"(n6 source {"match":"b:*"} @0,180)",
          R"(n7 transform {"backend":"dsl","on_error":"passthrough","script":"x"} @280,180)",
          R"(n8 sink {"sink":"push"} @560,90)"},
         {"e1 n1->n2 out", "e2 n3->n4 out", "e3 n4->n5 out", "e4 n6->n7 out", "e5 n7->n8 out"}},
        {"disabled transforms drop the scripts but keep the sinks",
         "enabled: false\ndefault: {script_inline: 'x', sinks: [hub]}\nsources: [{key: 'a:*', script_inline: 'y'}]",
         {R"(n1 source {"label":"default","match":"*"} @0,0)", R"(n2 sink {"sink":"hub"} @280,0)",
          R"(n3 source {"match":"a:*"} @0,90)"},
         {"e1 n1->n2 out", "e2 n3->n2 out"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The directory stays empty in this test, so no runtime edits can change what the YAML
        // says.
        const auto seeded = seed(transform_yaml(c.yaml), dir);
        EXPECT_EQ(node_lines(seeded.flow), c.nodes);
        EXPECT_EQ(edge_lines(seeded.flow), c.edges);
    }
}

TEST(FlowSeed, UnusableScriptsAndPipelinesAreLoggedAndLeftOut) {
    DataDir dir;
    // This path is never created. The default script, a route script and a pipeline file all point
    // to it, so three different fallbacks are exercised by one cause.
    const auto missing = (dir.path() / "missing.js").string();
    // The text is a format string, so literal YAML braces are doubled and `{0}` puts in the same
    // path three times.
    const auto transform = transform_yaml(fmt::format(R"(
enabled: true
default: {{script: "{0}", sinks: [push]}}
sources:
  - {{key: "a:*", script: "{0}"}}
  - {{key: "b:*", pipeline_inline: {{nodes: []}}}}
  - {{key: "c:*", pipeline: "{0}"}}
)",
                                                      missing));
    // Must exist before `seed` runs, since it can only collect what is logged during its lifetime.
    LogCapture log(kSeedLog);
    const auto seeded = seed(transform, dir);
    const std::string why = fmt::format("read script {}: No such file or directory", missing);
    // The order matters here: pipelines are reported first, then the default script, then the
    // script routes.
    EXPECT_EQ(
        log.lines(),
        (Lines{"warning: seed: pipeline 'b:*' skipped: pipeline has no nodes",
               fmt::format("warning: seed: pipeline 'c:*' skipped: read {}: No such file or directory", missing),
               fmt::format("error: seed: default script unusable ({}); the default route is plain pass-through", why),
               fmt::format("error: seed: route 'a:*' skipped ({}); it falls back to the default", why)}));
    // None of the three routes leaves a source node behind. Records that would have matched them
    // are left to the default source, which keeps its sink but loses the transform.
    EXPECT_EQ(node_lines(seeded.flow),
              (Lines{R"(n1 source {"label":"default","match":"*"} @0,0)", R"(n2 sink {"sink":"push"} @280,0)"}));
}

TEST(FlowSeed, PipelineRoutesFromConfigFilesAndDefault) {
    DataDir dir;
    const auto file = dir.write("p.yaml",
                                "nodes:\n  - {type: filter, id: f, when: 'true'}\n"
                                "  - {type: sink, id: s, sinks: [push]}\n");
    // `a:*` is configured twice on purpose. The pipeline wins over the script route, so neither
    // its script nor an mqtt sink may show up in the expected nodes.
    const auto transform = transform_yaml(fmt::format(R"(
default: {{sinks: [hub]}}
sources:
  - {{key: "a:*", script_inline: "ignored", sinks: [mqtt]}}
  - {{key: "a:*", pipeline: "{}"}}
  - {{key: "b:*", pipeline_inline: {{nodes: [{{type: sink, id: s, sinks: [hub]}}]}}}}
)",
                                                      file.string()));
    // A file beats the configured route of its key.
    auto from_file =
        PipelineSpec::to_flow("b:*", yaml_value<PipelineSpecConfig>("nodes: [{type: sink, id: s, sinks: [storage]}]"));
    ASSERT_TRUE(from_file.has_value());
    const PipelineFile files[] = {{"b:*", *from_file}};
    const auto seeded = seed(transform, dir, {}, files);
    // Sinks share the column to the right of the deepest other node. The filter sits at 280, so
    // the hub sink goes to 560 although its source feeds it directly. The filter gets y 0, not its
    // source's 90, because it is the first node in its own column.
    EXPECT_EQ(node_lines(seeded.flow),
              (Lines{R"(n1 source {"label":"default","match":"*"} @0,0)", R"(n2 sink {"sink":"hub"} @560,0)",
                     R"(n3 source {"match":"a:*"} @0,90)", R"(n4 filter {"when":"true"} @280,0)",
                     R"(n5 sink {"sink":"push"} @560,90)", R"(n6 source {"match":"b:*"} @0,180)",
                     R"(n7 sink {"sink":"storage"} @560,180)"}));
    EXPECT_EQ(edge_lines(seeded.flow), (Lines{"e1 n1->n2 out", "e2 n3->n4 out", "e3 n4->n5 out", "e4 n6->n7 out"}));

    // "__default__" takes the default route's place.
    const PipelineFile as_default[] = {{"__default__", *from_file}};
    // The default route itself no longer uses the script `x`, but it stays the default for others:
    // `a:*` has sinks and no script and still receives a copy of it.
    const auto replaced = seed(transform_yaml("enabled: true\ndefault: {script_inline: 'x'}\n"
                                              "sources: [{key: 'a:*', sinks: [hub]}]"),
                               dir, {}, as_default);
    EXPECT_EQ(node_lines(replaced.flow),
              (Lines{R"(n1 source {"label":"default","match":"*"} @0,0)", R"(n2 sink {"sink":"storage"} @560,0)",
                     R"(n3 source {"match":"a:*"} @0,90)",
                     R"(n4 transform {"backend":"js","on_error":"passthrough","script":"x"} @280,0)",
                     R"(n5 sink {"sink":"hub"} @560,90)"}));
}

TEST(FlowSeed, PassNodesAreBridgedToWhatFollowsThem) {
    DataDir dir;
    struct Case {
        std::string_view name;
        std::string pipeline;
        Lines edges;
    };
    // Pass nodes never get an id in the graph; their predecessors are wired to what they lead to.
    // Where a case gives no edges, the nodes are joined in the order listed. The loop between p1
    // and p2 must end and give one wire, and a target reached both directly and through a pass is
    // also wired once.
    const Case cases[] = {
        {"a pass entry still reaches the sinks",
         "nodes: [{type: pass, id: p}, {type: sink, id: s, sinks: [push, hub]}]",
         {"e1 n1->n2 out", "e2 n1->n3 out"}},
        {"a pass between two nodes joins them",
         "nodes: [{type: filter, id: f, when: 'true'}, {type: pass, id: p}, {type: sink, id: s, sinks: [push]}]",
         {"e1 n1->n2 out", "e2 n2->n3 out"}},
        {"chained passes and a pass loop",
         "entry: p1\nnodes: [{type: pass, id: p1}, {type: pass, id: p2}, {type: sink, id: s, sinks: [push]}]\n"
         "edges: [{from: p1, to: p2}, {from: p2, to: p1}, {from: p2, to: s}]",
         {"e1 n1->n2 out"}},
        {"a pass bridged onto a target its predecessor reaches directly draws one wire",
         "nodes: [{type: filter, id: f, when: 'true'}, {type: pass, id: p}, {type: sink, id: s, sinks: [push]}]\n"
         "edges: [{from: f, to: p}, {from: p, to: s}, {from: f, to: s}]",
         {"e1 n1->n2 out", "e2 n2->n3 out"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto spec = PipelineSpec::to_flow("r", yaml_value<PipelineSpecConfig>(c.pipeline));
        ASSERT_TRUE(spec.has_value());
        SeedGraph graph;
        // The source is created by hand and takes n1, so the first real node of the pipeline is
        // n2.
        const auto source = graph.seed_node("source", {{"match", "r"}});
        ASSERT_TRUE(graph.seed_pipeline(source, *spec).has_value());
        EXPECT_EQ(edge_lines(graph), c.edges);
    }
}

TEST(FlowSeed, PipelineNodesShareSinksAndKeepTheirPorts) {
    // Covers several rules in one graph: named ports, two sink nodes sharing a push node, a sink
    // with its own setting, an unknown sink word and an edge that leads out of a sink.
    const auto first = PipelineSpec::to_flow("a", yaml_value<PipelineSpecConfig>(R"(
entry: b
nodes:
  - {type: branch, id: b, branches: [{port: hot, when: 'true'}]}
  - {type: sink, id: s1, sinks: [push, nope]}
  - {type: sink, id: s2, sinks: [webhook, mqtt]}
  - {type: sink, id: own, sinks: [push], on_error: drop}
edges:
  - {from: b, from_port: hot, to: s2}
  - {from: b, from_port: else, to: s1}
  - {from: s1, to: b}
  - {from: b, to: own}
)"));
    ASSERT_TRUE(first.has_value());
    LogCapture log(kSeedLog);
    SeedGraph graph;
    // Used again for the second pipeline below, so both pipelines hang on the same source and draw
    // on the same shared sinks.
    const auto source = graph.seed_node("source", {});
    ASSERT_TRUE(graph.seed_pipeline(source, *first).has_value());
    // `webhook` causes no warning because it is understood as push. Only the truly unknown word is
    // reported.
    EXPECT_EQ(log.lines(), (Lines{"warning: seed: unknown sink 'nope' ignored"}));
    Lines nodes;
    for (const auto& node : graph.nodes()) nodes.push_back(node.id + " " + nlohmann::json(node.extra).dump());
    // s1 and s2 both need push and share n3. `own` also targets push but carries `on_error`, so it
    // gets n5; sharing n3 would spread that setting to the other wires.
    EXPECT_EQ(nodes, (Lines{
                         R"(n1 {"x":0,"y":0})",
                         R"(n2 {"branches":[{"port":"hot","when":"true"}],"x":0,"y":0})",
                         R"(n3 {"sink":"push","x":0,"y":0})",
                         R"(n4 {"sink":"mqtt","x":0,"y":0})",
                         R"(n5 {"on_error":"drop","sink":"push","x":0,"y":0})",
                     }));
    // s2 stands for two sinks, so its one configured edge becomes e2 and e3, both keeping the port
    // `hot`. The edge from s1 back to b is not drawn, since a sink has no output.
    EXPECT_EQ(edge_lines(graph),
              (Lines{"e1 n1->n2 out", "e2 n2->n3 hot", "e3 n2->n4 hot", "e4 n2->n3 else", "e5 n2->n5 out"}));

    // A second pipeline continues the edge count and reuses the push node.
    const auto second =
        PipelineSpec::to_flow("b", yaml_value<PipelineSpecConfig>("nodes: [{type: sink, id: s, sinks: [http]}]"));
    ASSERT_TRUE(second.has_value());
    ASSERT_TRUE(graph.seed_pipeline(source, *second).has_value());
    // `http` is one more word for push. The new edge therefore ends at n3 and the node count stays
    // at five.
    EXPECT_EQ(graph.edges().back().id, "e6");
    EXPECT_EQ(graph.edges().back().to, "n3");
    EXPECT_EQ(graph.nodes().size(), 5u);
}

TEST(FlowSeed, PipelineTransformScripts) {
    DataDir dir;
    const auto script = dir.write("t.dsl", "from file");
    const auto missing = (dir.path() / "none.dsl").string();
    struct Case {
        std::string_view name;
        std::string transform;
        std::string outcome;
    };
    // `outcome` holds the dumped settings of the transform when seeding succeeds and the error
    // message when it fails. The loop tells the two apart by the result, not by the text.
    const Case cases[] = {
        {"inline wins and the file is never opened", fmt::format("script_inline: inline, script: '{}'", missing),
         R"({"script":"inline","x":0,"y":0})"},
        {"a blank inline script reads the file",
         fmt::format("script_inline: '  ', script: '{}', backend: dsl", script.string()),
         R"({"backend":"dsl","script":"from file","x":0,"y":0})"},
        {"on_error is carried", "script_inline: x, on_error: drop", R"({"on_error":"drop","script":"x","x":0,"y":0})"},
        {"no script at all", "backend: dsl", "transform 't' has no script"},
        {"an unreadable file", fmt::format("script: '{}'", missing),
         fmt::format("read script {}: No such file or directory", missing)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto spec = PipelineSpec::to_flow(
            "r", yaml_value<PipelineSpecConfig>(fmt::format(
                     "nodes: [{{type: filter, id: f, when: 'true'}}, {{type: transform, id: t, {}}}]", c.transform)));
        ASSERT_TRUE(spec.has_value());
        SeedGraph graph;
        // No node with the id `n0` exists in this graph. The id is only used as the start of the
        // first edge, which keeps the pipeline's own nodes at n1 and n2.
        auto seeded = graph.seed_pipeline("n0", *spec);
        if (seeded) {
            ASSERT_EQ(graph.nodes().size(), 2u);
            // Index 1 is the transform, as the filter is created first.
            EXPECT_EQ(nlohmann::json(graph.nodes()[1].extra).dump(), c.outcome);
            EXPECT_EQ(edge_lines(graph), (Lines{"e1 n0->n1 out", "e2 n1->n2 out"}));
        } else {
            EXPECT_EQ(seeded.error().message, c.outcome);
            // The filter before it stays, without edges.
            EXPECT_EQ(graph.nodes().size(), 1u);
            // Edges are drawn only once the nodes have been made, so a failure halfway leaves none
            // that point to a node that was not created.
            EXPECT_TRUE(graph.edges().empty());
        }
    }
}

TEST(FlowSeed, LegacyRuntimeEditsAndLayoutFile) {
    // Transforms are disabled here and there is no script, which makes any transform node in the
    // results the work of the runtime edits.
    const auto transform = transform_yaml(R"(
enabled: false
default: {sinks: [hub]}
sources:
  - {key: "gone:*", sinks: [mqtt]}
  - {key: "kept:*", sinks: [hub]}
)");
    {
        SCOPED_TRACE("edits applied, both files listed");
        DataDir dir;
        // One file with the different kinds of edit: a replaced default, a route removed by null,
        // a new route, a custom pipeline that takes over `kept:*`, and an unknown key that is
        // ignored.
        const auto edits = dir.write("pipelines.runtime.json", R"({
  "default": {"script": "edited", "backend": "dsl", "sinks": ["push"]},
  "routes": {"gone:*": null, "new:*": {"sinks": ["storage"]}},
  "custom": {"kept:*": {"id": "k", "entry": "s", "nodes": [{"type": "sink", "id": "s", "sinks": ["mqtt"]}],
                        "edges": []}},
  "other": 1
})");
        // The content is not valid JSON. The file is listed because it exists, and a seeder that
        // tried to parse it would have to fail or log.
        const auto layout = dir.write("flows.layout.json", "not even read");
        const auto seeded = seed(transform, dir);
        EXPECT_EQ(seeded.legacy_files, (std::vector<std::filesystem::path>{edits, layout}));
        // The edited script is used although the configuration has `enabled: false`. `new:*`
        // copies it because it brings only sinks. `kept:*` comes last, as pipelines are seeded
        // after the script routes.
        EXPECT_EQ(node_lines(seeded.flow),
                  (Lines{R"(n1 source {"label":"default","match":"*"} @0,0)",
                         R"(n2 transform {"backend":"dsl","on_error":"passthrough","script":"edited"} @280,0)",
                         R"(n3 sink {"sink":"push"} @560,0)", R"(n4 source {"match":"new:*"} @0,90)",
                         R"(n5 transform {"backend":"dsl","on_error":"passthrough","script":"edited"} @280,90)",
                         R"(n6 sink {"sink":"storage"} @560,90)", R"(n7 source {"match":"kept:*"} @0,180)",
                         R"(n8 sink {"sink":"mqtt"} @560,180)"}));
    }
    struct Case {
        std::string_view name;
        std::string text;
        bool listed;
        Lines log;
    };
    // An unreadable file is not listed as a legacy file, while an accepted one is, even if it
    // changes nothing. In the array form the first element is the default, where null means no
    // change, and the second holds the routes.
    const Case cases[] = {
        {"an empty array changes nothing", "[]", true, {}},
        {"the array form", R"([null, {"gone:*": null}])", true, {}},
        {"white space only", "  \n", false, {"error: {} is unreadable ("}},
        {"a lone brace", "{", false, {"error: {} is unreadable ("}},
        {"a key given twice", R"({"routes": {}, "routes": {}})", false, {"error: {} is unreadable ("}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataDir dir;
        const auto path = dir.write("pipelines.runtime.json", c.text);
        LogCapture log(kSeedLog);
        const auto seeded = seed(transform, dir);
        EXPECT_EQ(seeded.legacy_files.size(), c.listed ? 1u : 0u);
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), c.log.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // `rfind` with position 0 can only match at the start, so this is a prefix test. The
            // parser's own wording follows the open bracket and is deliberately not compared.
            // `fmt::runtime` is needed because the format string comes from the table.
            EXPECT_EQ(lines[i].rfind(fmt::format(fmt::runtime(c.log[i]), path.string()), 0), 0u) << lines[i];
            EXPECT_NE(lines[i].find("); its runtime pipeline edits are NOT migrated"), std::string::npos);
        }
        // The configured routes are seeded either way.
        EXPECT_EQ(seeded.flow.nodes.size(), c.name == "the array form" ? 3u : 5u);
    }
}

TEST(FlowSeed, LoadScriptText) {
    DataDir dir;
    const auto file = dir.write("s.js", "file text");
    // The result has two layers: the outer one tells whether reading worked, the inner one whether
    // there is a script at all. White space counts as no inline script, so the file is read.
    auto blank = load_script_text(std::string("  "), file.string());
    ASSERT_TRUE(blank.has_value());
    EXPECT_EQ(*blank, std::optional<std::string>("file text"));
    // An empty path counts as no path. Having no script is a success without text, and the caller
    // decides whether that is an error.
    auto neither = load_script_text(std::nullopt, std::string());
    ASSERT_TRUE(neither.has_value());
    EXPECT_FALSE(neither->has_value());
    auto padded = load_script_text(std::string(" x "), std::nullopt);
    ASSERT_TRUE(padded.has_value());
    // Blankness is tested on a trimmed view only; the text itself keeps its spaces.
    EXPECT_EQ(*padded, std::optional<std::string>(" x "));
}

TEST(FlowSeed, TheShippedExampleSeedsItsScheduleRoute) {
    DataDir dir;
    std::ifstream in(kelm::checkout::source_dir() / "examples/config.yaml");
    ASSERT_TRUE(in.good());
    // The extra parentheses around the first iterator keep the compiler from reading this as a
    // function declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto transform = yaml_value<nlohmann::json>(text).at("transform");
    // The section is dumped as JSON and parsed again as YAML, which works because YAML accepts
    // JSON syntax.
    const auto seeded = seed(transform_yaml(transform.dump()), dir, open_kinds({sinks::SinkKind::storage}));
    EXPECT_EQ(node_lines(seeded.flow), (Lines{
                                           R"(n1 source {"label":"default","match":"*"} @0,0)",
                                           R"(n2 sink {"sink":"storage"} @560,0)",
                                           R"(n3 sink {"sink":"hub"} @560,90)",
                                           R"(n4 source {"match":"schedule:heartbeat"} @0,90)",
                                           R"(n5 map {"over":"readings"} @280,0)",
                                       }));
    // The schedule route ends in the default's two sinks, so n2 and n3 are wired both from the
    // default source and from the map node.
    EXPECT_EQ(edge_lines(seeded.flow),
              (Lines{"e1 n1->n2 out", "e2 n1->n3 out", "e3 n4->n5 out", "e4 n5->n2 out", "e5 n5->n3 out"}));
}

}  // namespace
}  // namespace kelm::pipeline::seed

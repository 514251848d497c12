/*
 * Checks how the `transform` section is read from YAML, with one pass through the JSON reader.
 * Accepting tests read a small document with `transform_of` and compare fields or whole records;
 * refusing tests walk a table of `ErrorCase` rows and compare the exact message, including the
 * path to the offending value. Together they pin the difference between an absent key, a null and
 * an empty value, which the optional fields depend on. They also show that reading judges kinds
 * and required fields but leaves odd values, such as zero workers, as written.
 */
#include "engine/pipelines/transform_settings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/core_test_support.hpp"

namespace kelm::pipeline {
namespace {

using core::test_support::read_yaml;
using core::test_support::yaml_error_without_position;

// One refused document and the full message expected for it, path included and position left out.
struct ErrorCase {
    const char* yaml;
    const char* message;
};

// Reads a document that is expected to be valid. A failure is recorded with the YAML and the
// error's path, and defaults are returned so that the calling test can run on; its later
// expectations may then fail as well. ASSERT_TRUE is not an option here, since it needs a function
// returning void.
TransformConfig transform_of(const char* yaml) {
    auto r = read_yaml<TransformConfig>(yaml);
    EXPECT_TRUE(r) << yaml << ": " << (r ? "" : r.error().with_path());
    return r ? std::move(*r) : TransformConfig{};
}

// Three inputs that look alike but differ: an empty mapping is a section of defaults, a plain null
// is no section, and a tagged null is a present record.
TEST(TransformConfig, EmptyMappingGivesDefaultsAndNullLeavesNoSection) {
    const auto empty = transform_of("{}");
    EXPECT_EQ(empty, TransformConfig{});
    // Optional fields that are unset are left out of the text, while the empty `sources` list is
    // still written. The keys come in the order of the record's field list.
    EXPECT_EQ(core::write_json_text(empty),
              R"({"enabled":false,"sources":[],"timeout_ms":100,"memory_limit_mb":8,"on_error":"passthrough"})");

    // Two layers are checked: the read itself must succeed, and the optional inside it must be
    // empty.
    auto absent = read_yaml<std::optional<TransformConfig>>("~");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->has_value());
    // An optional record written as a tagged null is present with every default.
    const auto tagged = transform_of("default: !route\nexecutor: !defaults\n");
    // An empty optional never equals a plain value, so these two comparisons also prove that the
    // records are present.
    EXPECT_EQ(tagged.default_route, RouteConfig{});
    EXPECT_EQ(tagged.executor, PipelineExecutorConfig{});
}

// Gives the keys values that differ from the defaults, so a field that was not read would show.
// `executor` and `openapi` have tests of their own below.
TEST(TransformConfig, ReadsEveryKey) {
    const auto t = transform_of(R"(
enabled: true
default: {script_inline: "return r", sinks: [hub, nats], backend: dsl}
sources:
  - key: "modbus:*"
    script: /etc/kelm/m.js
    sinks: []
  - key: "opcua:press-1"
    pipeline: /etc/kelm/p.yaml
timeout_ms: 250
memory_limit_mb: 16
on_error: Drop
script: legacy.js
script_inline: legacy
pipelines_dir: /etc/kelm/pipelines
)");
    EXPECT_TRUE(t.enabled);
    ASSERT_TRUE(t.default_route);
    EXPECT_EQ(t.default_route->script_inline, "return r");
    EXPECT_EQ(t.default_route->sinks, (std::vector<std::string>{"hub", "nats"}));
    EXPECT_EQ(t.default_route->backend, "dsl");
    // Fatal on a mismatch, because the lines below index into the list.
    ASSERT_EQ(t.sources.size(), 2u);
    EXPECT_EQ(t.sources[0].key, "modbus:*");
    // An empty list means no sinks at all, unlike an absent one.
    EXPECT_EQ(t.sources[0].sinks, std::vector<std::string>{});
    // The second source has no `sinks` key, so the optional stays empty, which stands for the
    // default route's sinks.
    EXPECT_FALSE(t.sources[1].sinks);
    EXPECT_EQ(t.sources[1].pipeline, "/etc/kelm/p.yaml");
    EXPECT_EQ(t.timeout_ms, 250u);
    EXPECT_EQ(t.memory_limit_mb, 16u);
    // Kept as written; the loader's check lower-cases it.
    EXPECT_EQ(t.on_error, "Drop");
    // Reading leaves the legacy keys where they were written; `default` above keeps its own
    // `script_inline`, "return r", rather than "legacy".
    EXPECT_EQ(t.script, "legacy.js");
    EXPECT_EQ(t.script_inline, "legacy");
    EXPECT_EQ(t.pipelines_dir, "/etc/kelm/pipelines");
}

// A null is accepted for optional fields and for the `sources` list. Plain scalars differ: a null
// `on_error` is refused in the next test.
TEST(TransformConfig, NullsAndEmptyValuesPerKey) {
    const auto nulls = transform_of("sources:\ndefault:\nexecutor:\nopenapi:\nscript: ~\n");
    EXPECT_TRUE(nulls.sources.empty());
    EXPECT_FALSE(nulls.default_route);
    EXPECT_FALSE(nulls.executor);
    EXPECT_FALSE(nulls.openapi);
    EXPECT_FALSE(nulls.script);

    // An empty default route is a route with nothing set, which passes records through.
    const auto empty_route = transform_of("default: {}\n");
    // Contrast with `default:` above, where the bare null gives no route at all.
    EXPECT_EQ(empty_route.default_route, RouteConfig{});

    // A source route without key, and a null entry, read as the empty key.
    const auto keyless = transform_of("sources:\n  - script: a.js\n  -\n");
    // The bare dash counts as an entry of its own, so the list has two elements and later indexes
    // do not shift.
    ASSERT_EQ(keyless.sources.size(), 2u);
    EXPECT_EQ(keyless.sources[0].key, "");
    EXPECT_EQ(keyless.sources[1], SourceRouteConfig{});

    // A misspelt key is skipped whatever it holds.
    EXPECT_EQ(transform_of("transfrom_timeout: [1, {a: b}]\n"), TransformConfig{});
}

// A negative integer is an "invalid value", being the right kind but out of range, while 1.5 and
// even 100.0 are an "invalid type" for u64. Quoted numbers are not converted, and `yes` is a
// string, not a boolean. A repeated key is refused even when both values agree, and the path names
// the mapping that holds it, so a repeat at the top level has no path.
TEST(TransformConfig, RefusesWrongKindsAndRepeats) {
    const ErrorCase cases[] = {
        {"timeout_ms: -1", "timeout_ms: invalid value: integer `-1`, expected u64"},
        {"timeout_ms: '100'", "timeout_ms: invalid type: string \"100\", expected u64"},
        {"timeout_ms: 1.5", "timeout_ms: invalid type: floating point `1.5`, expected u64"},
        {"memory_limit_mb: 100.0", "memory_limit_mb: invalid type: floating point `100.0`, expected u64"},
        {"on_error:", "on_error: invalid type: null, expected a string"},
        {"on_error: 5", "on_error: invalid type: integer `5`, expected a string"},
        {"enabled: 'true'", "enabled: invalid type: string \"true\", expected a boolean"},
        {"enabled: yes", "enabled: invalid type: string \"yes\", expected a boolean"},
        {"sources: {key: a}", "sources: invalid type: map, expected a sequence"},
        {"sources: [5]", "sources[0]: invalid type: integer `5`, expected struct SourceRouteConfig"},
        {"sources: [{key: a, pipeline_inline: 5}]",
         "sources[0].pipeline_inline: invalid type: integer `5`, expected struct PipelineSpecConfig"},
        {"sources: [{key: a, pipeline_inline: [1]}]",
         "sources[0].pipeline_inline: invalid type: sequence, expected struct PipelineSpecConfig"},
        {"default: [a]", "default: invalid type: sequence, expected struct RouteConfig"},
        {"default: {sinks: hub}", "default.sinks: invalid type: string \"hub\", expected a sequence"},
        {"default: {sinks: [1]}", "default.sinks[0]: invalid type: integer `1`, expected a string"},
        {"script: 123", "script: invalid type: integer `123`, expected a string"},
        {"timeout_ms: 1\ntimeout_ms: 1", "duplicate field `timeout_ms`"},
        {"default: {backend: js, backend: js}", "default: duplicate field `backend`"},
        {"[]", "invalid type: sequence, expected struct TransformConfig"},
    };
    // The row's YAML is printed on a mismatch, and the loop goes on, so one run shows each row
    // that fails.
    for (const auto& c : cases) EXPECT_EQ(yaml_error_without_position<TransformConfig>(c.yaml), c.message) << c.yaml;
}

// Covers the tagged node forms: the third node has `id` before `type`, so the tag need not come
// first, and the unknown `note` key is skipped.
TEST(TransformConfig, InlinePipelineWithNodesAndEdges) {
    const auto t = transform_of(R"(
sources:
  - key: "mqtt:*"
    pipeline_inline:
      id: shape
      entry: t1
      nodes:
        - {type: transform, id: t1, script_inline: "r", on_error: drop, note: skipped}
        - {type: http, id: h1, url: "https://x", openapi: "api#op"}
        - {id: s1, type: sink, sinks: [hub]}
      edges:
        - {from: t1, to: h1}
        - {from: h1, from_port: err, to: s1}
)");
    ASSERT_EQ(t.sources.size(), 1u);
    const auto& p = t.sources[0].pipeline_inline;
    ASSERT_TRUE(p);
    EXPECT_EQ(p->id, "shape");
    EXPECT_EQ(p->entry, "t1");
    ASSERT_EQ(p->nodes.size(), 3u);
    // The nodes are variants, so `get_if` gives null when `type` picked another alternative; the
    // check must precede the dereference.
    const auto* transform = std::get_if<nodes::TransformNodeSpec>(&p->nodes[0]);
    ASSERT_NE(transform, nullptr);
    // Compares the whole record, so the settings that were not given must be empty too.
    EXPECT_EQ(*transform, (nodes::TransformNodeSpec{"t1", std::nullopt, std::nullopt, "r", "drop"}));
    EXPECT_EQ(nodes::node_kind(p->nodes[1]), nodes::NodeKind::http);
    EXPECT_EQ(nodes::node_kind(p->nodes[2]), nodes::NodeKind::sink);
    // `method` was not in the document: the default GET is filled in on reading and appears when
    // the node is written back.
    EXPECT_EQ(core::write_json_text(p->nodes[1]),
              R"({"type":"http","id":"h1","url":"https://x","method":"GET","openapi":"api#op"})");
    ASSERT_TRUE(p->edges);
    // The first edge names no `from_port` and gets "out"; the second keeps its "err".
    EXPECT_EQ(*p->edges, (std::vector<Edge>{{"t1", "out", "h1"}, {"h1", "err", "s1"}}));

    // Without edges, or with an empty list, the nodes are chained later.
    const auto chained = transform_of("sources:\n  - pipeline_inline: {nodes: [{type: pass, id: a}]}\n");
    // Reading does no chaining itself and keeps the two cases apart: no `edges` key leaves the
    // optional empty, while `[]` gives a present, empty list.
    EXPECT_FALSE(chained.sources[0].pipeline_inline->edges);
    const auto empty_edges = transform_of("sources:\n  - pipeline_inline: {nodes: [], edges: []}\n");
    EXPECT_EQ(empty_edges.sources[0].pipeline_inline->edges, std::vector<Edge>{});
    const auto null_inline = transform_of("sources:\n  - pipeline_inline:\n");
    EXPECT_FALSE(null_inline.sources[0].pipeline_inline);
}

// Edges need `from` and `to`, and `from` is reported first when both are missing. A null edge
// reads like an empty mapping and so lacks `from`, but a null node is refused by its kind, since
// there is no tag to pick a variant. Node types are case-sensitive: `Transform` is unknown
// although `transform` is listed.
TEST(TransformConfig, RefusesBadPipelines) {
    // Ends in the indentation of a key below `pipeline_inline`, so each row supplies just that one
    // key and the expected paths share a prefix.
    const std::string head = "sources:\n  - pipeline_inline:\n      ";
    const ErrorCase cases[] = {
        {"edges: [{from: a}]", "sources[0].pipeline_inline.edges[0]: missing field `to`"},
        {"edges: [{}]", "sources[0].pipeline_inline.edges[0]: missing field `from`"},
        {"edges: [~]", "sources[0].pipeline_inline.edges[0]: missing field `from`"},
        {"edges: [{from: a, to: b, from_port: 1}]",
         "sources[0].pipeline_inline.edges[0].from_port: invalid type: integer `1`, expected a string"},
        {"nodes: [{type: nope, id: a}]",
         "sources[0].pipeline_inline.nodes[0]: unknown variant `nope`, expected one of `transform`, `http`, `map`, "
         "`filter`, `branch`, `sink`, `printer`, `pass`, `dedupe`, `join`, `ledger`, `reconcile`, `event`, "
         "`validate`, `lookup`, `soap`, `sql`, `email`, `sftp`, `approve`, `verify`"},
        {"nodes: [{id: a}]", "sources[0].pipeline_inline.nodes[0]: missing field `type`"},
        {"nodes: [{type: Transform, id: a}]",
         "sources[0].pipeline_inline.nodes[0]: unknown variant `Transform`, expected one of `transform`, `http`, "
         "`map`, `filter`, `branch`, `sink`, `printer`, `pass`, `dedupe`, `join`, `ledger`, `reconcile`, `event`, "
         "`validate`, `lookup`, `soap`, `sql`, `email`, `sftp`, `approve`, `verify`"},
        {"nodes: [{type: transform}]", "sources[0].pipeline_inline.nodes[0]: missing field `id`"},
        {"nodes: [{type: transform, id: a, script: 5}]",
         "sources[0].pipeline_inline.nodes[0].script: invalid type: integer `5`, expected a string"},
        {"nodes: [{type: transform, id: a, backend: js, backend: dsl}]",
         "sources[0].pipeline_inline.nodes[0]: duplicate field `backend`"},
        {"nodes: [~]",
         "sources[0].pipeline_inline.nodes[0]: invalid type: null, expected internally tagged enum NodeSpec"},
        {"nodes: {type: pass}", "sources[0].pipeline_inline.nodes: invalid type: map, expected a sequence"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(yaml_error_without_position<TransformConfig>(head + c.yaml), c.message) << c.yaml;
}

// An empty mapping makes the optional present with defaults, unlike a null, which leaves it empty.
TEST(PipelineExecutorConfig, EmptyMappingGivesEngineDefaults) {
    const auto t = transform_of("executor: {}\nopenapi: {}\n");
    ASSERT_TRUE(t.executor);
    EXPECT_EQ(*t.executor, PipelineExecutorConfig{});
    // Pins the default numbers, so changing one in the config record must be matched here.
    // `trace_sample_rate` is missing from the text because it is optional and unset.
    EXPECT_EQ(core::write_json_text(*t.executor),
              R"({"workers":4,"queue_capacity":2048,"total_deadline_ms":30000,"max_node_steps":10000,)"
              R"("http_concurrency":8,"http_timeout_ms":3000,"http_host_allowlist":[],"http_env_allowlist":[],)"
              R"("http_max_response_bytes":1048576,"sink_timeout_ms":5000,"map_max_iterations":1000,)"
              R"("max_complexity":100000})");
    ASSERT_TRUE(t.openapi);
    EXPECT_TRUE(t.openapi->specs.empty());
}

// Reading neither checks ranges nor tidies text: zero workers, capitals in a host name and a
// leading space come through unchanged. The misspelt allowlist key is ignored although its value
// has the wrong kind.
TEST(PipelineExecutorConfig, ReadsValuesAsWritten) {
    const auto t = transform_of(R"(
executor:
  workers: 0
  trace_sample_rate: 1
  http_host_allowlist: [Example.COM, " api.local"]
  http_env_allowlist: ["secret:erp_*", HOME]
  http_env_allowlist_typo: 5
openapi:
  specs:
    - {name: erp, file: erp.JSON}
    - {name: remote, url: "https://x/openapi.json", file: ~}
)");
    ASSERT_TRUE(t.executor);
    EXPECT_EQ(t.executor->workers, 0u);
    // An integer is accepted where a floating point number is expected, though the reverse is
    // refused for u64 fields.
    EXPECT_EQ(t.executor->trace_sample_rate, 1.0);
    EXPECT_EQ(t.executor->http_host_allowlist, (std::vector<std::string>{"Example.COM", " api.local"}));
    EXPECT_EQ(t.executor->http_env_allowlist, (std::vector<std::string>{"secret:erp_*", "HOME"}));
    ASSERT_TRUE(t.openapi);
    // The members are name, file and url in that order; `file: ~` reads the same as leaving the
    // key out.
    EXPECT_EQ(t.openapi->specs, (std::vector<OpenApiSpecConfig>{{"erp", "erp.JSON", std::nullopt},
                                                                {"remote", std::nullopt, "https://x/openapi.json"}}));

    // Zero is a set rate and differs from null, which leaves the rate unset; a negative rate is
    // also kept as written.
    EXPECT_EQ(transform_of("executor: {trace_sample_rate: 0}").executor->trace_sample_rate, 0.0);
    EXPECT_EQ(transform_of("executor: {trace_sample_rate: -2.5}").executor->trace_sample_rate, -2.5);
    EXPECT_FALSE(transform_of("executor: {trace_sample_rate: ~}").executor->trace_sample_rate);
}

// The same strictness one level down, with paths such as `executor.http_host_allowlist[0]`. A null
// is refused for `sink_timeout_ms`, which has a default but is not optional.
TEST(PipelineExecutorConfig, RefusesWrongKinds) {
    const ErrorCase cases[] = {
        {"executor: {workers: -4}", "executor.workers: invalid value: integer `-4`, expected u64"},
        {"executor: {trace_sample_rate: '0.5'}",
         "executor.trace_sample_rate: invalid type: string \"0.5\", expected f64"},
        {"executor: {trace_sample_rate: true}",
         "executor.trace_sample_rate: invalid type: boolean `true`, expected f64"},
        {"executor: {http_host_allowlist: [1]}",
         "executor.http_host_allowlist[0]: invalid type: integer `1`, expected a string"},
        {"executor: {sink_timeout_ms: ~}", "executor.sink_timeout_ms: invalid type: null, expected u64"},
        {"executor: 5", "executor: invalid type: integer `5`, expected struct PipelineExecutorConfig"},
        {"openapi: {specs: [{url: x}]}", "openapi.specs[0]: missing field `name`"},
        {"openapi: {specs: [{name: a, file: 1}]}",
         "openapi.specs[0].file: invalid type: integer `1`, expected a string"},
        {"openapi: {specs: {name: a}}", "openapi.specs: invalid type: map, expected a sequence"},
    };
    for (const auto& c : cases) EXPECT_EQ(yaml_error_without_position<TransformConfig>(c.yaml), c.message) << c.yaml;
}

// The JSON reader uses the same record descriptions, so a document of the same shape must give the
// same fields and node variants.
TEST(TransformConfig, JsonReaderAgrees) {
    auto t = core::read_json_value<TransformConfig>(nlohmann::json::parse(
        R"({"on_error":"fail","sources":[{"key":"a:*","pipeline_inline":{"nodes":[{"type":"pass","id":"p"}]}}]})"));
    ASSERT_TRUE(t) << t.error().with_path();
    EXPECT_EQ(t->on_error, "fail");
    // `at` throws on a missing element, which the test framework reports as a failure, where `[]`
    // would be undefined behaviour.
    EXPECT_EQ(nodes::node_kind(t->sources.at(0).pipeline_inline->nodes.at(0)), nodes::NodeKind::pass);
}

}  // namespace
}  // namespace kelm::pipeline

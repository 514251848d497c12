/*
 * Prepares small JSON flows on a DeployBench and compares what comes back: compiled pipelines by
 * route key, the route summary, webhooks, node counters, issues and warnings. Findings are
 * compared as text of the form `node id|message`, with `-` in place of the id when the finding
 * concerns the flow as a whole. A test that needs a different service replaces it on its own bench
 * before calling prepare, so the change ends with that bench. The exception is the failure
 * reporter, which is installed process-wide and has to be removed again by the test that sets it.
 */
#include "engine/deploy/flow_runtime.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/deploy/deploy_test_support.hpp"
#include "engine/deploy/flow_install.hpp"
#include "engine/executor/pipeline_failure.hpp"
#include "flow/records/engine_handle.hpp"

namespace kelm::pipeline::deploy {
namespace {

using testing::lines;

using testing::DeployBench;
using testing::flow;

// The result follows the map's own iteration order. The lists compared with it here hold a single
// key, so no test depends on that order.
std::vector<std::string> keys(const executor::PipelineMap& pipelines) {
    std::vector<std::string> out;
    for (const auto& [key, pipeline] : pipelines) out.push_back(key);
    return out;
}

// Source a feeds a filter and a sink; source b reaches an sql node without
// its query, an issue of the checks.
constexpr std::string_view kOneBadRoute = R"({"nodes":[
    {"id":"sa","type":"source","match":"a:*"},{"id":"fa","type":"filter","when":"x"},{"id":"ka","type":"sink","sink":"push"},
    {"id":"sb","type":"source","match":"b:*"},{"id":"q","type":"sql"}],
  "edges":[{"id":"e1","from":"sa","to":"fa"},{"id":"e2","from":"fa","to":"ka"},{"id":"e3","from":"sb","to":"q"}]})";

// Two separate routes show how far an issue reaches: `q` lacks its query, so `b:*` is missing from
// the pipelines, while `a:*` shares no node with it and compiles.
TEST(FlowRuntime, ANodeWithACheckIssueKeepsOnlyItsOwnRoutesFromCompiling) {
    DeployBench bench(std::nullopt);
    const auto rt = bench.prepare(flow(kOneBadRoute));
    EXPECT_EQ(keys(rt.pipelines), std::vector<std::string>{"a:*"});
    // The summary pairs a route key with the id of its source node, and the failed route `b:*` has
    // no entry in it.
    EXPECT_EQ(rt.route_summary, (RouteSummary{{"a:*", "sa"}}));
    EXPECT_EQ(lines(rt.issues), std::vector<std::string>{"q|invalid sql node: missing field `query`"});
    // The rest of the preparation goes on: the sql node still gets its
    // warning, and every node without issues its counters.
    EXPECT_EQ(lines(rt.warnings), std::vector<std::string>{"q|Postgres is not configured (enable the `postgres:` "
                                                           "section): this node fails until it is"});
    EXPECT_TRUE(rt.node_counters->contains("fa"));
    EXPECT_FALSE(rt.node_counters->contains("q"));
    // The compiled pipeline counts into those counters.
    EXPECT_EQ(rt.pipelines.at("a:*")->slot("fa")->stats, rt.node_counters->at("fa"));
}

// Of the three sql nodes `q3` is disabled, so it must stay out of the warnings even while there is
// no pool.
TEST(FlowRuntime, SqlNodesWarnOnlyWithoutAPool) {
    const auto doc = flow(R"({"nodes":[
        {"id":"q1","type":"sql","query":"select 1"},{"id":"q2","type":"sql","query":"select 2"},
        {"id":"q3","type":"sql","query":"select 3","disabled":true}],"edges":[]})");
    DeployBench bench(std::nullopt);
    // Prepares the document anew on each call, so a `postgres_pool` replaced between two calls
    // takes effect in the second.
    auto warned = [&] {
        std::vector<std::string> out;
        // Other warnings about this flow are filtered out. The ids are two characters long, so
        // cutting `q1|Postgres is not ...` to two characters leaves the node id.
        for (const auto& line : lines(bench.prepare(doc).warnings))
            if (line.find("Postgres is not configured") != std::string::npos) out.push_back(line.substr(0, 2));
        return out;
    };
    EXPECT_EQ(warned(), (std::vector<std::string>{"q1", "q2"}));
    // A pool function that answers false must warn just like the bench as it was built; only an
    // answer of true silences both nodes.
    bench.services.postgres_pool = [] { return false; };
    EXPECT_EQ(warned().size(), 2u);
    bench.services.postgres_pool = [] { return true; };
    EXPECT_TRUE(warned().empty());
}

// Unlike the missing query of the first test, this issue does not hold back its route: `k` lies on
// `a:*`, is reported, and `a:*` is compiled all the same.
TEST(FlowRuntime, AnUndefinedVariableIsAnIssueButItsRouteStillCompiles) {
    DeployBench bench(std::nullopt);
    const auto rt = bench.prepare(flow(R"({"nodes":[
        {"id":"s","type":"source","match":"a:*"},{"id":"f","type":"filter","when":"x"},
        {"id":"k","type":"sink","sink":"push","note":"${var:PLANT}"}],
      "edges":[{"id":"e1","from":"s","to":"f"},{"id":"e2","from":"f","to":"k"}]})"));
    EXPECT_EQ(lines(rt.issues), std::vector<std::string>{"k|variable ${var:PLANT} is not defined in this environment"});
    EXPECT_EQ(keys(rt.pipelines), std::vector<std::string>{"a:*"});
}

TEST(FlowRuntime, CompileFailuresBecomeIssuesOnceAndOnTheSourceWhenNoNodeIsNamed) {
    // Two sources reach the same filter, whose kind has no run-time here:
    // the same issue from both routes is listed once.
    {
        DeployBench bench(std::nullopt);
        // An empty builder makes the kind unavailable, so compiling any route through `f` fails
        // with an error that names the node.
        bench.services.builders.make.filter = {};
        const auto rt = bench.prepare(flow(R"({"nodes":[
            {"id":"sa","type":"source","match":"a:*"},{"id":"sb","type":"source","match":"b:*"},
            {"id":"f","type":"filter","when":"x"},{"id":"k","type":"sink","sink":"push"}],
          "edges":[{"id":"e1","from":"sa","to":"f"},{"id":"e2","from":"sb","to":"f"},{"id":"e3","from":"f","to":"k"}]})"));
        EXPECT_EQ(lines(rt.issues),
                  std::vector<std::string>{
                      "f|node 'f' script failed to compile: node kind 'filter' is not available in this build"});
        EXPECT_TRUE(rt.pipelines.empty());
        // A route enters the summary only when it compiled, so with both routes failing it is
        // empty like the pipelines.
        EXPECT_TRUE(rt.route_summary.empty());
    }
    // A build that throws fails its route on the source node and the next
    // route still compiles.
    {
        DeployBench bench(std::nullopt);
        // The exception carries no node id, so the failure cannot be pinned on `m` and must land
        // on `sa`, the source of the route being compiled.
        bench.services.builders.make.map = [](compile::MapParts) -> compile::NodePtr {
            throw std::runtime_error("out of script workers");
        };
        const auto rt = bench.prepare(flow(R"({"nodes":[
            {"id":"sa","type":"source","match":"a:*"},{"id":"m","type":"map","over":"items","max":10},
            {"id":"sb","type":"source","match":"b:*"},{"id":"f","type":"filter","when":"x"}],
          "edges":[{"id":"e1","from":"sa","to":"m"},{"id":"e2","from":"sb","to":"f"}]})"));
        EXPECT_EQ(lines(rt.issues), std::vector<std::string>{"sa|compile task failed: out of script workers"});
        EXPECT_EQ(keys(rt.pipelines), std::vector<std::string>{"b:*"});
    }
}

// Both sources carry the same signature settings, so the only difference is the route: `bad` leads
// into a map node that cannot be built, while `ok` has no edges and still compiles.
TEST(FlowRuntime, OnlyWebhookSourcesWhoseRouteCompiledAreKept) {
    DeployBench bench(std::nullopt);
    bench.services.resolve_ref = [](std::string_view ref) -> std::optional<std::string> {
        if (ref == "HOOK_SECRET") return "s3cret-value";
        return std::nullopt;
    };
    // Makes the route of `bad` fail without making its webhook settings faulty.
    bench.services.builders.make.map = {};
    const auto rt = bench.prepare(flow(R"({"nodes":[
        {"id":"ok","type":"source","match":"webhook:orders",
         "webhook":{"signature":{"scheme":"hmac_sha256","header":"X-Signature","secret":"${HOOK_SECRET}"}}},
        {"id":"bad","type":"source","match":"webhook:returns",
         "webhook":{"signature":{"scheme":"hmac_sha256","header":"X-Signature","secret":"${HOOK_SECRET}"}}},
        {"id":"m","type":"map","over":"items","max":10}],
      "edges":[{"id":"e1","from":"bad","to":"m"}]})"));
    // An ASSERT, because the next lines index the first element and must not run on an empty list.
    ASSERT_EQ(rt.webhooks.size(), 1u);
    // The webhook's name is the match without its `webhook:` prefix, whereas the pipeline key
    // below keeps the whole match.
    EXPECT_EQ(rt.webhooks[0].name, "orders");
    EXPECT_EQ(rt.webhooks[0].source_id, "ok");
    EXPECT_EQ(keys(rt.pipelines), std::vector<std::string>{"webhook:orders"});
}

TEST(FlowRuntime, NodeCountersOfAKeptIdSurviveTheNextLoad) {
    DeployBench bench(std::nullopt);
    auto first = bench.prepare(flow(testing::one_route("a", "f")));
    // A count other than zero tells a carried-over counter from a fresh one.
    first.node_counters->at("f")->in += 3;
    // Hands the first load's counters to the engine, which is where the next preparation can find
    // them; bench.prepare alone does not make them the running ones.
    sync_flow_services(*bench.engine, first.route_summary, 1, nullptr, false, first.node_counters);

    const auto second = bench.prepare(flow(R"({"nodes":[
        {"id":"src_a","type":"source","match":"a:*"},{"id":"f","type":"filter","when":"x"},{"id":"g","type":"filter","when":"y"}],
      "edges":[{"id":"e1","from":"src_a","to":"f"},{"id":"e2","from":"f","to":"g"}]})"));
    // Compares the pointers, not the numbers: the same counter object is reused for the kept id
    // `f`, so its 3 is still there, while the new id `g` starts at 0.
    EXPECT_EQ(second.node_counters->at("f"), first.node_counters->at("f"));
    EXPECT_EQ(second.node_counters->at("f")->in.load(), 3u);
    EXPECT_EQ(second.node_counters->at("g")->in.load(), 0u);
    // The second flow has no node `out_f`, so counters are not carried over for ids that are gone.
    EXPECT_FALSE(second.node_counters->contains("out_f"));
    // The newly compiled pipeline must point at the reused object too, otherwise new records would
    // be counted where the status does not look.
    EXPECT_EQ(second.pipelines.at("a:*")->slot("f")->stats, first.node_counters->at("f"));
}

// Keeps the handle the loader attached to it.
class AttachProbe final : public records::PipelineNode {
public:
    // The node itself disappears into the compiled pipeline, so it shares this outer pointer with
    // the test, which can then read the handle from outside.
    explicit AttachProbe(std::shared_ptr<std::shared_ptr<void>> seen) : seen_(std::move(seen)) {}
    std::string_view kind() const override { return "filter"; }
    // Passes the frame on unchanged. The test never sends a frame; the override is there to
    // complete the node.
    boost::asio::awaitable<records::NodeOutcome> process(records::Frame frame, records::StepContext&) const override {
        std::vector<records::Frame> out;
        out.push_back(std::move(frame));
        co_return records::outcome::Continue{std::move(out)};
    }
    // A later attach replaces the earlier handle, so the probe shows the last one given to any
    // node sharing `seen`.
    void attach(std::shared_ptr<void> handle) override { *seen_ = std::move(handle); }

private:
    std::shared_ptr<std::shared_ptr<void>> seen_;
};

// Lives at namespace scope because keep_failure is a plain function and can capture nothing. It
// keeps its content between tests, so clear it before installing the reporter.
std::vector<std::string> reported_failures;
void keep_failure(const executor::PipelineFailureEvent& e) {
    // Joins seven fields in a fixed order and writes `-` for an absent source or machine id, so an
    // absent value differs from an empty one.
    reported_failures.push_back(fmt::format("{}|{}|{}|{}|{}|{}|{}", e.stage, e.flow, e.node_id, e.node_kind,
                                            e.source.value_or("-"), e.machine_id.value_or("-"), e.message));
}

// A node that settles a failure or a duplicate itself (a transform passing
// the record through, a dedupe node dropping it) counts it through the
// handle the loader gives it, into the counters the status shows, and raises
// the failure alert under its route.
TEST(FlowRuntime, EveryBuiltNodeGetsAHandleThatCountsIntoItsOwnCounters) {
    DeployBench bench(std::nullopt);
    auto seen = std::make_shared<std::shared_ptr<void>>();
    // Must be replaced before prepare, since the nodes are built and given their handles during
    // the preparation.
    bench.services.builders.make.filter = [seen](compile::FilterParts) -> compile::NodePtr {
        return std::make_unique<AttachProbe>(seen);
    };
    const auto rt = bench.prepare(flow(testing::one_route("a", "f")));
    ASSERT_TRUE(*seen) << "no handle attached";
    // The cast from a void pointer is unchecked: it holds only as long as the loader attaches
    // exactly a records::EngineHandle.
    auto handle = std::static_pointer_cast<records::EngineHandle>(*seen);
    handle->record_node_error("dsl transform needs a CanonicalMachineData frame");
    handle->count_duplicate();
    const auto& counters = rt.node_counters->at("f");
    EXPECT_EQ(counters->err.load(), 1u);
    EXPECT_EQ(counters->last_error(), "dsl transform needs a CanonicalMachineData frame");
    EXPECT_EQ(counters->dup.load(), 1u);

    reported_failures.clear();
    executor::install_failure_reporter(keep_failure);
    handle->report_failure("passthrough", "f", "transform", "opcua", "m1", "bad value");
    // Removes the reporter so that failures raised later in this process no longer reach
    // keep_failure.
    executor::install_failure_reporter(nullptr);
    // The route `a:*` is not among the arguments of report_failure above; the handle adds it from
    // the route it was made for.
    EXPECT_EQ(reported_failures, std::vector<std::string>{"passthrough|a:*|f|transform|opcua|m1|bad value"});
}

// `undo` and `dead` both lead to no sink. `undo` is named by the `compensate` of `k` and gets no
// warning; `dead` is an ordinary step after `s` and does.
TEST(FlowRuntime, ACompensationTargetLeadingNowhereIsNoWarning) {
    DeployBench bench(std::nullopt);
    const auto rt = bench.prepare(flow(R"({"nodes":[
        {"id":"s","type":"source","match":"a:*"},{"id":"k","type":"sink","sink":"push","compensate":"undo"},
        {"id":"undo","type":"filter","when":"x"},{"id":"dead","type":"filter","when":"y"}],
      "edges":[{"id":"e1","from":"s","to":"k"},{"id":"e2","from":"s","to":"dead"}]})"));
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(rt.issues.empty()) << lines(rt.issues).front();
    EXPECT_EQ(lines(rt.warnings),
              std::vector<std::string>{"dead|node has no path to any sink (its output goes nowhere)"});
    // No edge leads to `undo`, yet it must have a slot in the pipeline of `a:*`, or `k` would have
    // nothing to run as its compensation.
    EXPECT_NE(rt.pipelines.at("a:*")->slot("undo"), nullptr);
    EXPECT_EQ(rt.pipelines.at("a:*")->slot("k")->compensate, "undo");
}

// Calls prepare_flow directly, run to its end on the bench's runtime, and then looks at the
// engine: no route installed and the live version still 0.
TEST(FlowRuntime, PrepareFlowOnlyReportsAndInstallsNothing) {
    DeployBench bench(std::nullopt);
    const auto findings = bench.runtime.run(prepare_flow(*bench.engine, bench.services, flow(R"({"nodes":[
        {"id":"s","type":"source","match":"a:*"}],"edges":[]})")));
    EXPECT_TRUE(findings.issues.empty());
    EXPECT_EQ(lines(findings.warnings),
              std::vector<std::string>{"-|pipeline has no sink node — events are consumed but not persisted"});
    EXPECT_TRUE(bench.installed_keys().empty());
    EXPECT_EQ(bench.engine->flow_state().live()->version, 0u);
}

}  // namespace
}  // namespace kelm::pipeline::deploy

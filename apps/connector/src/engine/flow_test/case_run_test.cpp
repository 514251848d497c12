// Test cases run on a real check, compile and invocation run: the real sink
// node (recording what it would deliver), the real lookup node over the
// process-wide lookup store, and a scripted filter node whose behaviour each
// record names, so one flow shows every check's verdict and message.
#include "engine/flow_test/case_run.hpp"

#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "core/json_text_reader.hpp"
#include "engine/check/check_test_support.hpp"
#include "engine/executor/executor_test_support.hpp"
#include "engine/executor/run_invocation.hpp"
#include "flow/model/trace_status.hpp"
#include "lookups/lookup_store.hpp"
#include "lookups/lookup_store_slot.hpp"

namespace kelm::pipeline::flow_test {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using records::Frame;
using records::NodeOutcome;
using records::StepContext;

// A filter node doing what `metadata.act.<id>` of its record says: "ok",
// "drop", "fail", "error" (it fails but hands the record on) or "throw"; a
// list gives one word per run of the node.
class ScriptedNode final : public records::PipelineNode {
public:
    explicit ScriptedNode(std::string id) : id_(std::move(id)) {}
    std::string_view kind() const override { return "filter"; }
    asio::awaitable<NodeOutcome> process(Frame f, StepContext&) const override {
        // fetch_add returns the count before this run, so the first run reads index 0. Each case
        // compiles its own pipeline, and with it new ScriptedNode objects, so the count starts at
        // 0 again for the next case.
        const auto run = runs_.fetch_add(1);
        // A record without a word for this node passes, which the rows that set nothing but `v`
        // rely on.
        std::string act = "ok";
        const json& value = f.value.get();
        // The value is const here, and operator[] on a const json must not be asked for a missing
        // key, so each level is tested with contains() first. contains() is false for a value that
        // is no object, which leaves the default word in place.
        if (const auto* meta = value.contains("metadata") ? &value["metadata"] : nullptr;
            meta != nullptr && meta->contains("act") && (*meta)["act"].contains(id_)) {
            const json& said = (*meta)["act"][id_];
            // The index stops at the last word, so later runs repeat it: with ["ok","drop"] run 0
            // reads ok, run 1 reads drop, and a run 2 would read drop again. A plain string serves
            // for all runs of the node.
            act = said.is_array() ? said.at(std::min<std::size_t>(run, said.size() - 1)).get<std::string>()
                                  : said.get<std::string>();
        }
        // Thrown inside the coroutine, so it surfaces where the caller awaits this node. The row
        // with "throw" expects it back as the message of that one case, with the exception's text
        // in it.
        if (act == "throw") throw std::runtime_error("scripted throw");
        // Adds no trace entry of its own; the reason "boom" travels in the outcome. That is the
        // difference from "error", which records the status Fail in the trace and still continues,
        // and the rows expect the two to be told apart.
        if (act == "fail") co_return records::outcome::Fail{"boom", std::move(f.trace)};
        const auto status = act == "drop" ? model::TraceStatus::Drop
                            : act == "error" ? model::TraceStatus::Fail
                                             : model::TraceStatus::Ok;
        // Has to come before the trace or the frame is moved out below. The text is what a verdict
        // shows in parentheses, as in "expected ok, got drop (scripted drop)".
        f.trace.push_back({id_, "filter", "out", status, core::Instant::now(),
                           act == "ok" ? std::nullopt : std::optional<std::string>("scripted " + act)});
        // Hands back the trace alone, so nothing reaches the next node: when t drops, sink k gets
        // no record and no effect is written.
        if (act == "drop") co_return records::outcome::Drop{std::move(f.trace)};
        std::vector<Frame> out;
        // Both "ok" and "error" end here with one frame, so the node after an "error" still
        // receives the record.
        out.push_back(std::move(f));
        co_return records::outcome::Continue{std::move(out)};
    }

private:
    std::string id_;
    // Mutable because process() is const, and atomic so that overlapping runs of the node would
    // each get an index of their own.
    mutable std::atomic<std::size_t> runs_{0};
};

// Sources: s1 (match a:*) before a (match b:*), one switched off, one whose
// `disabled` is the string "yes"; s1 runs t into sink k; fan runs through p1
// and p2 into t2 and k; look runs the lookup node lk over table codes.
constexpr std::string_view kFlow = R"({"nodes":[
  {"id":"s1","type":"source","match":"a:*"},
  {"id":"a","type":"source","match":"b:*"},
  {"id":"off","type":"source","match":"o:*","disabled":true},
  {"id":"yes","type":"source","match":"y:*","disabled":"yes"},
  {"id":"fan","type":"source","match":"f:*"},
  {"id":"look","type":"source","match":"l:*"},
  {"id":"t","type":"filter","when":"x"},
  {"id":"p1","type":"filter","when":"x"},{"id":"p2","type":"filter","when":"x"},
  {"id":"t2","type":"filter","when":"x"},
  {"id":"lk","type":"lookup","table":"codes","key":"${metadata.code}","into":"metadata.entry"},
  {"id":"k","type":"sink","sink":"push"},
  {"id":"k2","type":"sink","sink":"push"},
  {"id":"k3","type":"sink","sink":"push"}],
 "edges":[
  {"id":"e1","from":"s1","to":"t"},{"id":"e2","from":"t","to":"k"},
  {"id":"e3","from":"a","to":"k2"},{"id":"e4","from":"off","to":"k2"},{"id":"e5","from":"yes","to":"k2"},
  {"id":"e6","from":"fan","to":"p1"},{"id":"e7","from":"fan","to":"p2"},
  {"id":"e8","from":"p1","to":"t2"},{"id":"e9","from":"p2","to":"t2"},{"id":"e10","from":"t2","to":"k"},
  {"id":"e11","from":"look","to":"lk"},{"id":"e12","from":"lk","to":"k3"}]})";

// A source whose only node does not compile.
constexpr std::string_view kBrokenFlow = R"({"nodes":[
  {"id":"s","type":"source","match":"a:*"},
  {"id":"bad","type":"filter","when":"(("},
  {"id":"k","type":"sink","sink":"push"}],
 "edges":[{"id":"e1","from":"s","to":"bad"},{"id":"e2","from":"bad","to":"k"}]})";

// A source whose lookup node lacks its table, which the flow check finds.
constexpr std::string_view kIssueFlow = R"({"nodes":[
  {"id":"s","type":"source","match":"a:*"},
  {"id":"m","type":"lookup","key":"x"},
  {"id":"k","type":"sink","sink":"push"}],
 "edges":[{"id":"e1","from":"s","to":"m"},{"id":"e2","from":"m","to":"k"}]})";

// A machine record with these metadata members.
json record_with(const json& metadata) {
    // The `machine` member makes the dry run read the whole object as a machine record first. The
    // members must therefore stay a valid one, or each case built on it would be refused before a
    // node ran.
    return json{{"source", "line1"},
                {"timestamp", "2024-05-01T10:00:00Z"},
                {"machine", {{"id", "m1"}}},
                {"status", {{"state", "running"}}},
                {"metadata", metadata}};
}

// Holds what a case run needs: an engine, the node builders, a thread to compile on and the lookup
// store. A new fixture is made for each test, but the store is process-wide and outlives it, so
// rows left behind by one test would be visible to the next.
class CaseRun : public ::testing::Test {
protected:
    CaseRun() {
        ExecutorParts parts;
        parts.runtime = runtime_.executor();
        parts.runner = executor::make_invocation_runner({});
        context_.executor = PipelineExecutor::create(std::move(parts));
        // Starts from the default builders and then replaces the constructors of two kinds. The
        // lookup kind keeps its default one, so node lk reads table codes through the store like a
        // deployed flow.
        context_.builders = compile::default_node_builders(pool_.get_executor());
        context_.builders.make.sink = compile::sink_node_constructor(nullptr);
        context_.builders.make.filter = [](compile::FilterParts parts) -> compile::NodePtr {
            return std::make_unique<ScriptedNode>(parts.id);
        };
        context_.blocking = pool_.get_executor();
        // An earlier fixture in this process may have declared the table already. The call is an
        // upsert and is expected to succeed each time.
        auto declared = store_->upsert_table("codes", release::LookupKind::codelist, "", "", {{"name"}});
        EXPECT_TRUE(declared) << (declared ? "" : declared.error().message);
    }
    // The engine is drained first, while the pool can still take work. join() then waits for what
    // was posted, so nothing runs on the pool thread when the members are destroyed.
    ~CaseRun() override {
        EXPECT_TRUE(executor::testing::close_and_drain(*context_.executor));
        pool_.join();
    }

    // Returns the verdict of one case: none for a pass, else its message. The document and the
    // read case are locals that the coroutine takes by reference; they live long enough because
    // the call to runtime_.run returns the verdict itself and so waits for the end.
    std::optional<std::string> run(std::string_view flow, const json& test) {
        auto read = core::read_json_value<Case>(test);
        EXPECT_TRUE(read) << (read ? "" : read.error().message);
        // The ASSERT macros need a void function, so an unreadable case returns a text that no row
        // expects instead, and *read is not touched.
        if (!read) return "unreadable case";
        const auto doc = check::testing::flow_doc(flow);
        return runtime_.run(run_test_case(context_, doc, *read, *store_));
    }

    // The keys now in table codes, in the order the page gives them. A failed query also yields no
    // keys, but it fails the test through the EXPECT, so an empty answer is not mistaken for an
    // empty table.
    std::vector<std::string> codes() {
        auto page = store_->query_entries("codes", std::nullopt, 100, 0);
        EXPECT_TRUE(page);
        std::vector<std::string> keys;
        if (page)
            for (const auto& e : page->entries) keys.push_back(e.key);
        return keys;
    }

    // The runtime and the pool are declared before the context, whose engine and builders use
    // their executors. Members are destroyed in reverse order, so the context goes first.
    executor::testing::Runtime runtime_;
    asio::thread_pool pool_{1};
    FlowTestContext context_;
    std::shared_ptr<lookups::LookupStore> store_ = lookups::lookup_store();
};

TEST_F(CaseRun, EveryCheckWithItsMessage) {
    // The fixture flow itself is sound: every verdict below is the case's.
    for (const auto& issue : check::check_flow(check::testing::flow_doc(kFlow), {}).issues)
        ADD_FAILURE() << issue.node_id.value_or("-") << ": " << issue.message;
    // `metadata`: the input is a machine record with these metadata
    // members; empty: the case brings its own input or none.
    struct Row {
        std::string what;
        std::string_view flow;
        // Sink k records its effects under the name "sink", while "push" is its target. In the row
        // with two counts, the entry for "push" therefore finds nothing and its count 0 holds, and
        // the message is about entry 1, which wants two effects of k and gets one.
        std::string test;
        // The rows that name `ghost` and have no input still expect the unknown node as their
        // message, although this engine has seen no record. The ids are thus checked before a
        // record is chosen.
        std::string metadata;
        // None means that the case must pass. Otherwise the whole text is compared, which pins
        // both the wording and which check fails first.
        std::optional<std::string> message;
    };
    const std::string v1 = R"({"v":1})";
    // Source fan reaches t2 over p1 and over p2, so one record gives two runs of t2 and two
    // records at k. That is where "none of the 2 records matched" and the count of 2 come from. In
    // the row with the list ["ok","drop"], the second run of t2 fails the check although the first
    // one met it.
    const std::vector<Row> rows = {
        {"an id wins over an earlier match key", kFlow, R"({"source":"a","expected":{"nodes":{"k2":"ok"}}})", v1,
         std::nullopt},
        {"the match key a:* runs from s1", kFlow, R"({"source":"a:*","expected":{"nodes":{"t":"ok"}}})", v1,
         std::nullopt},
        {"the id s1 runs from s1", kFlow, R"({"source":"s1","expected":{"nodes":{"k2":"ok"}}})", v1,
         "nodes.k2: expected ok, the node did not run"},
        {"a match key finds its source", kFlow, R"({"source":"f:*","expected":{"nodes":{"t2":"ok"}}})", v1,
         std::nullopt},
        {"disabled true is never chosen", kFlow, R"({"source":"off"})", v1,
         "source: no enabled source node has the id or match key 'off'"},
        {"disabled \"yes\" leaves it enabled", kFlow, R"({"source":"yes","expected":{"nodes":{"k2":"ok"}}})", v1,
         std::nullopt},
        {"an unknown node is found before any seeding", kFlow,
         R"({"source":"s1","lookups":{"undeclared":[{"key":"x"}]},"expected":{"nodes":{"ghost":"ok"}}})", v1,
         "expected.nodes: unknown node 'ghost'"},
        {"output ids are checked", kFlow, R"({"source":"s1","expected":{"output":{"ghost":1}}})", "",
         "expected.output: unknown node 'ghost'"},
        {"effect ids are checked, sink names not", kFlow,
         R"({"source":"s1","expected":{"sink_effects":[{"sink":"nowhere"},{"node_id":"ghost"}]}})", "",
         "expected.sink_effects: unknown node 'ghost'"},
        {"an undeclared lookup table", kFlow, R"({"source":"s1","lookups":{"t":[{"key":"x"}]}})", v1,
         "lookups.t: lookup table 't' does not exist (declare the table in lookups/t.schema.json)"},
        {"fail is met by error", kFlow, R"({"source":"s1","expected":{"nodes":{"t":"fail"},"failed":false}})",
         R"({"act":{"t":"error"}})", std::nullopt},
        {"error is not met by fail", kFlow, R"({"source":"s1","expected":{"nodes":{"t":"error"}}})",
         R"({"act":{"t":"fail"}})", "nodes.t: expected error, got fail (boom)"},
        {"failed true without a failure", kFlow, R"({"source":"s1","expected":{"failed":true}})", v1,
         "failed: expected true, got false (no node failed)"},
        {"failed false with a failure", kFlow, R"({"source":"s1","expected":{"failed":false}})",
         R"({"act":{"t":"fail"}})", "failed: expected false, got true (node 't' failed: boom)"},
        {"an unknown status word", kFlow, R"({"source":"s1","expected":{"nodes":{"t":"passed"}}})", v1,
         "nodes.t: unknown status 'passed' (use ok, drop, error or fail)"},
        {"a node that ran twice fails at its second step", kFlow, R"({"source":"fan","expected":{"nodes":{"t2":"ok"}}})",
         R"({"act":{"t2":["ok","drop"]}})", "nodes.t2: expected ok, got drop (scripted drop)"},
        {"either of two sink records may match", kFlow,
         R"({"source":"fan","expected":{"output":{"k":{"record":{"metadata":{"v":1}}}}}})", v1, std::nullopt},
        {"neither of two sink records matches", kFlow,
         R"({"source":"fan","expected":{"output":{"k":{"record":{"metadata":{"v":2}}}}}})", v1,
         "output.k.record.metadata.v: expected 2, got 1 (none of the 2 records matched; first shown)"},
        {"one sink record that does not match", kFlow,
         R"({"source":"s1","expected":{"output":{"k":{"record":{"metadata":{"v":2}}}}}})", v1,
         "output.k.record.metadata.v: expected 2, got 1"},
        {"a node's own output", kFlow, R"({"source":"s1","expected":{"output":{"t":{"machine":{"id":"m1"}}}}})", v1,
         std::nullopt},
        {"a sink that received nothing", kFlow, R"({"source":"s1","expected":{"output":{"k":{}}}})",
         R"({"act":{"t":"drop"}})", "output.k: the sink received no record"},
        {"a node that emitted nothing", kFlow, R"({"source":"s1","expected":{"output":{"t":{}}}})",
         R"({"act":{"t":"drop"}})", "output.t: the node emitted nothing (it did not run, or dropped the record)"},
        {"an empty effect entry takes any effect", kFlow, R"({"source":"s1","expected":{"sink_effects":[{}]}})", v1,
         std::nullopt},
        {"an empty effect entry with no effect", kFlow, R"({"source":"s1","expected":{"sink_effects":[{}]}})",
         R"({"act":{"t":"drop"}})", "sink_effects[0]: no sink effect for node_id * sink *"},
        {"count 0 and count 2 with one effect", kFlow,
         R"({"source":"s1","expected":{"sink_effects":[{"sink":"push","count":0},{"node_id":"k","count":2}]}})", v1,
         "sink_effects[1].count: expected 2, got 1"},
        {"count 2 with two effects", kFlow,
         R"({"source":"fan","expected":{"sink_effects":[{"node_id":"k","sink":"sink","count":2}]}})", v1,
         std::nullopt},
        {"an effect whose record does not match", kFlow,
         R"({"source":"s1","expected":{"sink_effects":[{"node_id":"k","record":{"record":{"machine":{"id":"zz"}}}}]}})",
         v1, R"(sink_effects[0].record.record.machine.id: expected "zz", got "m1")"},
        {"no effect of a named node", kFlow,
         R"({"source":"s1","expected":{"sink_effects":[{"node_id":"k2","record":{"a":1}}]}})", v1,
         "sink_effects[0]: no sink effect for node_id k2 sink *"},
        {"a compile failure never reaches the failed check", kBrokenFlow,
         R"({"source":"s","expected":{"failed":true}})", v1,
         "the source does not compile: node 'bad' script failed to compile: line 1: unexpected end of expression"},
        {"a pipeline with a checked issue", kIssueFlow, R"({"source":"s","expected":{"failed":true}})", v1,
         "the source does not compile: node 'm': invalid lookup node: missing field `table`"},
        {"a throwing node fails only its case", kFlow, R"({"source":"s1"})", R"({"act":{"t":"throw"}})",
         "node 't' threw: scripted throw"},
        {"an input that is no object", kFlow, R"({"source":"s1","input":5})", "", "record must be a JSON object"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        json test = json::parse(r.test);
        // The input set here would replace one in the row's own text, so the row with "input":5
        // leaves its metadata empty to keep the 5.
        if (!r.metadata.empty()) test["input"] = record_with(json::parse(r.metadata));
        EXPECT_EQ(run(r.flow, test), r.message);
    }
}

// Runs three cases against one store: one that seeds rows, one that would pass differently if
// those rows were still there, and one that fails after seeding.
TEST_F(CaseRun, SeededRowsAreGoneForTheNextCaseEvenOnesThatWereThereBefore) {
    // Puts B in the table beforehand with the name Beta, so that the seeding meets a row that
    // already exists.
    ASSERT_TRUE(store_->upsert_entries("codes", {{"B", {{"name", "Beta"}}}}));
    json seeded = json::parse(R"({"source":"look",
        "lookups":{"codes":[{"key":"A","values":{"name":"Alpha"}},{"key":"B","values":{"name":"Bravo"}}]},
        "expected":{"output":{"k3":{"record":{"metadata":{"entry":{"name":"Bravo"}}}}}}})");
    // The record asks for B. The case expects the name Bravo at k3, which shows that the seeded
    // values, and not the earlier Beta, were read during the run.
    seeded["input"] = record_with({{"code", "B"}});
    EXPECT_EQ(run(kFlow, seeded), std::nullopt);
    // Both keys are gone, B included: the row that was there before the case is deleted too and
    // Beta is not put back.
    EXPECT_EQ(codes(), std::vector<std::string>{});

    // Key A existed as a seeded row of the case before. The lookup must fail now, and since the
    // case expects "fail" for lk, that failure is its pass.
    json unseeded = json::parse(R"({"source":"look","expected":{"nodes":{"lk":"fail"}}})");
    unseeded["input"] = record_with({{"code", "A"}});
    EXPECT_EQ(run(kFlow, unseeded), std::nullopt);

    // A case that fails after seeding deletes its rows all the same.
    json failing = seeded;
    // Replaces the whole `expected` object, so the output check of the seeded case takes no part.
    // The lookup still succeeds and no node fails, so `failed` true cannot hold.
    failing["expected"] = {{"failed", true}};
    EXPECT_EQ(run(kFlow, failing), "failed: expected true, got false (no node failed)");
    EXPECT_EQ(codes(), std::vector<std::string>{});
}

TEST(NextMatchingEffect, SelectsByNodeAndSinkFromWhereItStopped) {
    // The last two effects have a numeric node_id and none at all. An expectation without a
    // node_id must still take them, and one with a node_id must pass over them without an
    // exception.
    const json effects = json::parse(R"([{"node_id":"a","sink":"push"},{"node_id":"b","sink":"mqtt"},
        {"node_id":"c","sink":"push"},{"node_id":7,"sink":"push"},{"sink":"push"}])");
    struct Row {
        EffectExpect expect;
        std::vector<std::size_t> picked;
    };
    // For sink "push" the walk takes 0, skips the mqtt effect at 1, then takes 2, 3 and 4. Node
    // "a" together with "mqtt" finds nothing, because both must hold for the same effect.
    const std::vector<Row> rows = {
        {{}, {0, 1, 2, 3, 4}},
        {{.sink = "push"}, {0, 2, 3, 4}},
        {{.node_id = "c"}, {2}},
        {{.node_id = "a", .sink = "mqtt"}, {}},
    };
    for (const auto& r : rows) {
        std::vector<std::size_t> picked;
        std::size_t next = 0;
        // `next` keeps the position between the calls, and the loop ends when the effects are used
        // up. The elements of a json array lie next to each other, so the distance from the first
        // one is the index of the effect picked.
        while (const auto* e = next_matching_effect(effects, r.expect, next))
            picked.push_back(static_cast<std::size_t>(e - &effects[0]));
        EXPECT_EQ(picked, r.picked);
    }
}

}  // namespace
}  // namespace kelm::pipeline::flow_test

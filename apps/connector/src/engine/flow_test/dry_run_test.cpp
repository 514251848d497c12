// The flow test on a real check, compile and invocation run, with node
// doubles for kinds whose run-time is not in this build: each refusal with
// its text and answer, the record chosen, the webhook sample, the steps and
// what the sinks would have received, and that nothing was delivered.
#include "engine/flow_test/dry_run.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>

#include <boost/asio/thread_pool.hpp>

#include "core/machine_record.hpp"
#include "engine/check/check_test_support.hpp"
#include "engine/executor/executor_test_support.hpp"
#include "engine/executor/run_invocation.hpp"
#include "flow/model/model_test_support.hpp"
#include "flow/model/trace_status.hpp"
#include "flow/records/dry_run_recorder.hpp"
#include "flow/sinks/sink_kinds.hpp"

namespace kelm::pipeline::flow_test {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using records::Frame;
using records::NodeOutcome;
using records::StepContext;
using Kind = FlowTestRefusal::Kind;

// Records sent for real; a test run must leave it empty.
struct Deliveries {
    // Guards `sent`, which all the sink doubles built from one set of builders share.
    std::mutex mu;
    std::vector<json> sent;
};

// Adds one trace entry for the node to the frame. It has to be called before the frame or its
// trace is moved into an outcome. The message, where there is one, ends up as the error text of
// the step.
void step_on(Frame& f, const std::string& id, std::string_view kind, model::TraceStatus status,
             std::optional<std::string> message = std::nullopt) {
    f.trace.push_back({id, std::string(kind), "out", status, core::Instant::now(), std::move(message)});
}

// A sink as the real one behaves in a test run: it records what it would
// deliver, with the frame's source and machine, and delivers nothing.
class SinkDouble final : public records::PipelineNode {
public:
    SinkDouble(std::string id, std::vector<std::string> targets, std::shared_ptr<Deliveries> deliveries)
        : id_(std::move(id)), targets_(std::move(targets)), deliveries_(std::move(deliveries)) {}
    std::string_view kind() const override { return "sink"; }
    asio::awaitable<NodeOutcome> process(Frame f, StepContext& ctx) const override {
        // A recorder in the context is what marks a test run. Without one the double would really
        // add to `sent`, so the empty `sent` that the tests assert shows that run_flow_test passed
        // its recorder on to the sink.
        if (ctx.recorder != nullptr) {
            ctx.recorder->record_sink_effect(id_, "sink",
                                             {{"would_deliver_to", targets_},
                                              {"record", f.value.get()},
                                              {"source", f.source},
                                              {"machine_id", f.machine_id}});
        } else {
            std::lock_guard lock(deliveries_->mu);
            deliveries_->sent.push_back(f.value.get());
        }
        step_on(f, id_, "sink", model::TraceStatus::Ok);
        // A sink is the end of its path and hands no frame on, hence the Drop. The step still
        // reads "ok" because the trace entry above carries that status.
        co_return records::outcome::Drop{std::move(f.trace)};
    }

private:
    std::string id_;
    std::vector<std::string> targets_;
    std::shared_ptr<Deliveries> deliveries_;
};

// A filter that drops records with a "reject" member.
class FilterDouble final : public records::PipelineNode {
public:
    explicit FilterDouble(std::string id) : id_(std::move(id)) {}
    std::string_view kind() const override { return "filter"; }
    asio::awaitable<NodeOutcome> process(Frame f, StepContext&) const override {
        // contains() is false for a record that is no object, so such a record would pass.
        if (f.value->contains("reject")) {
            // Shows up in the step line as "f|drop|condition is false".
            step_on(f, id_, "filter", model::TraceStatus::Drop, "condition is false");
            co_return records::outcome::Drop{std::move(f.trace)};
        }
        step_on(f, id_, "filter", model::TraceStatus::Ok);
        std::vector<Frame> out;
        out.push_back(std::move(f));
        co_return records::outcome::Continue{std::move(out)};
    }

private:
    std::string id_;
};

// An outbound call that the far side refuses.
class FailingCall final : public records::PipelineNode {
public:
    std::string_view kind() const override { return "http"; }
    asio::awaitable<NodeOutcome> process(Frame f, StepContext&) const override {
        // Adds no trace entry. The step line "h|fail|HTTP 500 from the ERP" gets its text from the
        // outcome alone.
        co_return records::outcome::Fail{"HTTP 500 from the ERP", std::move(f.trace)};
    }
};

// Replaces the constructors of three kinds and keeps the defaults for the rest. That is why an
// sftp node still gives the "not available in this build" refusal. The sink lambda holds the
// shared pointer by value, so the log lives as long as the builders do.
compile::NodeBuilders doubles(std::shared_ptr<Deliveries> deliveries) {
    auto b = compile::default_node_builders();
    b.make.sink = [deliveries](compile::SinkParts parts) -> compile::NodePtr {
        return std::make_unique<SinkDouble>(parts.id, sinks::sink_target_kind(parts.kinds), deliveries);
    };
    b.make.filter = [](compile::FilterParts parts) -> compile::NodePtr {
        return std::make_unique<FilterDouble>(parts.id);
    };
    b.make.http = [](nodes::http::HttpNodeConfig) -> compile::NodePtr { return std::make_unique<FailingCall>(); };
    return b;
}

// Gives each test its own engine, so records offered with seen() in one test cannot be chosen in
// another. poll_sample stays empty in the context, and the refusals for the SFTP and IMAP sources
// depend on that.
class FlowTest : public ::testing::Test {
protected:
    FlowTest() {
        context_.executor = engine_with({});
        context_.builders = doubles(deliveries_);
        context_.blocking = pool_.get_executor();
        // Resolves one reference and leaves the others unresolved. The webhook test needs
        // HOOK_SECRET to resolve, so that its signed source gets through the flow check.
        context_.check_env.resolve_ref = [](std::string_view ref) -> std::optional<std::string> {
            if (ref == "HOOK_SECRET") return std::string("topsecret");
            return std::nullopt;
        };
    }
    // Closes whichever engine the context holds at the end, which need not be the one the
    // constructor made, and then waits for compile work left on the pool.
    ~FlowTest() override {
        EXPECT_TRUE(executor::testing::close_and_drain(*context_.executor));
        pool_.join();
    }

    // An engine whose settings bound the test runs.
    std::shared_ptr<PipelineExecutor> engine_with(executor::ExecutorSettings settings) {
        // The runner is the real invocation runner, but a flow test calls run_frame itself and
        // takes from this engine just the settings and the newest records.
        ExecutorParts parts;
        parts.settings = std::move(settings);
        parts.runtime = runtime_.executor();
        parts.runner = executor::make_invocation_runner({});
        return PipelineExecutor::create(std::move(parts));
    }

    Refusable<FlowTestResult> run(std::string_view doc_text, const std::string& source,
                                  std::optional<json> record = std::nullopt) {
        // The document is a local that run_flow_test takes by reference; it is alive until
        // runtime_.run hands back the finished result.
        const auto doc = check::testing::flow_doc(doc_text);
        return runtime_.run(run_flow_test(context_, doc, source, std::move(record)));
    }

    // For tests that expect the run to happen. A refusal fails the test with its message and gives
    // back an empty result, which is why callers assert that there are steps before they read the
    // first one.
    FlowTestResult ran(std::string_view doc_text, const std::string& source,
                       std::optional<json> record = std::nullopt) {
        auto result = run(doc_text, source, std::move(record));
        EXPECT_TRUE(result) << (result ? "" : result.error().message);
        return result ? std::move(*result) : FlowTestResult{};
    }

    void seen(std::string_view source, std::string_view machine, json value, std::int64_t at_ms) {
        // Offers a record to the same store that record_for_source searches, without running a
        // flow. `at_ms` decides which record is the newest.
        context_.executor->last_records().offer(source, machine, records::SharedValue(std::move(value)), at_ms);
    }

    // The runtime and pool come before the context, so that the engine and builders it holds are
    // destroyed before the executors they were given.
    executor::testing::Runtime runtime_;
    asio::thread_pool pool_{1};
    std::shared_ptr<Deliveries> deliveries_ = std::make_shared<Deliveries>();
    FlowTestContext context_;
};

// "node|status|error" per step.
std::vector<std::string> step_lines(const FlowTestResult& r) {
    // The source itself counts as a step, so a plain source and sink give two lines, "s|ok|" and
    // "k|ok|".
    std::vector<std::string> lines;
    for (const auto& s : r.steps) lines.push_back(s.node_id + "|" + s.status + "|" + s.error);
    return lines;
}

// A source wired to a sink that pushes.
std::string to_push(std::string_view match) {
    return R"({"nodes":[{"id":"s","type":"source","match":")" + std::string(match) + R"("},
                       {"id":"k","type":"sink","sink":"push"}],
               "edges":[{"id":"e1","from":"s","to":"k"}]})";
}

// Takes the expected text from the same parser the check uses, so the test pins that the message
// is passed on and not how it is worded. The record must be one the parser rejects, since the
// error is read without a test.
std::string machine_error(const json& record) {
    return core::CanonicalMachineData::from_value(record).error().message;
}

TEST_F(FlowTest, RefusalsNameTheirReasonAndAnswerAndRunNothing) {
    const std::string sftp_source =
        R"({"nodes":[{"id":"s","type":"source","match":"sftp:orders","sftp":{"host":"files.example.com",
             "username":"${SFTP_USER}","password":"${SFTP_PASSWORD}","host_key":"SHA256:)" +
        std::string(43, 'A') + R"(","dir":"/outbox","format":"csv"}},{"id":"k","type":"sink","sink":"push"}],
            "edges":[{"id":"e1","from":"s","to":"k"}]})";
    const std::string imap_source =
        R"({"nodes":[{"id":"s","type":"source","match":"imap:inbox","imap":{"host":"imap.example.com",
             "username":"orders@example.com","password":"${secret:imap_pw}"}},{"id":"k","type":"sink","sink":"push"}],
            "edges":[{"id":"e1","from":"s","to":"k"}]})";
    // Has a `machine` member, so it is read as a machine record and refused for that, although it
    // is an object and would otherwise be accepted.
    const json bad_machine = {{"machine", 5}};
    struct Case {
        const char* name;
        std::string doc;
        std::string source;
        std::optional<json> record;
        Kind kind;
        int status;
        std::string message;
        // Empty for the rows that expect no issues; gtest compares it in any case, so an
        // unexpected issue fails the row.
        std::vector<std::string> issues = {};
    };
    // The rows follow the stages of run_flow_test: the source, the issues, the record and the
    // compile step. Rows about an earlier stage pass an empty object as the record, which is
    // accepted, so that a missing record cannot be the reason. The flow_issues rows expect an
    // empty message, because the issues carry the text.
    const std::vector<Case> cases = {
        {"a sink is no source", to_push("*"), "k", json::object(), Kind::not_a_source, 400,
         "'k' is not an enabled source node of the flow"},
        {"a disabled source",
         R"({"nodes":[{"id":"s","type":"source","match":"*","disabled":true},{"id":"k","type":"sink","sink":"push"}],
             "edges":[{"id":"e1","from":"s","to":"k"}]})",
         "s", json::object(), Kind::not_a_source, 400, "'s' is not an enabled source node of the flow"},
        {"no such node", to_push("*"), "ghost", json::object(), Kind::not_a_source, 400,
         "'ghost' is not an enabled source node of the flow"},
        {"an issue of the whole flow",
         R"({"flows":[{"id":"a"},{"id":"a"}],"nodes":[{"id":"s","type":"source","match":"*","flow":"a"},
             {"id":"k","type":"sink","sink":"push","flow":"a"}],"edges":[{"id":"e1","from":"s","to":"k"}]})",
         "s",
         json::object(),
         Kind::flow_issues,
         422,
         "",
         {"-|-|duplicate flow id 'a'"}},
        {"an issue on a node the source reaches",
         R"({"nodes":[{"id":"s","type":"source","match":"*"},{"id":"k","type":"sink"}],
             "edges":[{"id":"e1","from":"s","to":"k"}]})",
         "s",
         json::object(),
         Kind::flow_issues,
         422,
         "",
         {"k|-|sink node needs a target (`sink`)"}},
        {"nothing seen for any source", to_push("*"), "s", std::nullopt, Kind::no_record, 404,
         "no record seen yet for '*': send one or pass `record`"},
        {"nothing seen for a machine", to_push("plc7:M1"), "s", std::nullopt, Kind::no_record, 404,
         "no record seen yet for 'plc7:M1': send one or pass `record`"},
        {"an SFTP source has no sample yet", sftp_source, "s", std::nullopt, Kind::invalid_input, 400,
         "the source is not valid"},
        {"an IMAP source has no sample yet", imap_source, "s", std::nullopt, Kind::invalid_input, 400,
         "the source is not valid"},
        {"a record that is an array", to_push("*"), "s", json::array({1, 2}), Kind::invalid_input, 400,
         "record must be a JSON object"},
        {"a record that is text", to_push("*"), "s", json("plc7"), Kind::invalid_input, 400,
         "record must be a JSON object"},
        {"a machine that is a number", to_push("*"), "s", bad_machine, Kind::invalid_input, 400,
         "record is not a valid machine record: " + machine_error(bad_machine)},
        {"a kind without a run-time",
         R"({"nodes":[{"id":"s","type":"source","match":"*"},
             {"id":"m","type":"sftp","sftp":{"host":"files.example.com","username":"partner","password":"${SFTP_PASSWORD}",
              "host_key":"SHA256:kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"},"dir":"/out","filename":"orders.csv"},
             {"id":"k","type":"sink","sink":"push"}],
             "edges":[{"id":"e1","from":"s","to":"m"},{"id":"e2","from":"m","to":"k"}]})",
         "s", json::object(), Kind::graph_error, 422,
         "node 'm' script failed to compile: node kind 'sftp' is not available in this build"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run(c.doc, c.source, c.record);
        // Has to stop the test, because reading error() from a result that holds a value is
        // undefined.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, c.kind);
        EXPECT_EQ(result.error().status(), c.status);
        EXPECT_EQ(result.error().message, c.message);
        EXPECT_EQ(check::testing::finding_lines(result.error().issues), c.issues);
    }
    // Checked once after the loop, over all the refused runs together.
    EXPECT_TRUE(deliveries_->sent.empty());
}

// The sink k2 has no target, which is an issue, but only s2 leads to it.
TEST_F(FlowTest, AnIssueOfAnotherSourcesPipelineDoesNotStopTheTest) {
    const auto doc = R"({"nodes":[{"id":"s1","type":"source","match":"plc1:*"},{"id":"k1","type":"sink","sink":"push"},
                                  {"id":"s2","type":"source","match":"plc2:*"},{"id":"k2","type":"sink"}],
                         "edges":[{"id":"e1","from":"s1","to":"k1"},{"id":"e2","from":"s2","to":"k2"}]})";
    const auto r = ran(doc, "s1", json{{"v", 1}});
    EXPECT_EQ(step_lines(r), (std::vector<std::string>{"s1|ok|", "k1|ok|"}));
    // The same document is refused from s2. Without this the first run could pass simply because
    // the issue was not found at all.
    ASSERT_FALSE(run(doc, "s2", json{{"v", 1}}));
}

// Covers the choice of the record with three seen records, and the rule that a given one is
// preferred and runs unchanged.
TEST_F(FlowTest, TheRecordIsTheGivenOneOrTheNewestSeenForTheSourcesMatch) {
    // The times make the answers differ by pattern: "*" takes plc8:M1 at 4000, "plc7:*" takes
    // plc7:M2 at 3000, and "plc7:M1" takes the oldest one at 2000, since it alone fits.
    seen("plc7", "M1", json{{"from", "plc7:M1"}}, 2'000);
    seen("plc7", "M2", json{{"from", "plc7:M2"}}, 3'000);
    seen("plc8", "M1", json{{"from", "plc8:M1"}}, 4'000);
    struct Case {
        const char* match;
        std::optional<json> given;
        json used;
    };
    // A machine record is only checked: it runs with its members unchanged,
    // and as its own source and machine.
    const json machine = {{"source", "plc9"},
                          {"machine", {{"id", "M9"}, {"name", "Press 9"}}},
                          {"status", {{"state", "running"}}},
                          {"timestamp", "2024-05-01T08:00:00Z"},
                          {"_note", "kept"}};
    // The last row gives a machine record with the extra member `_note`. It must come back equal,
    // so the record that was parsed for the check has not replaced the given one.
    const std::vector<Case> cases = {
        {"*", std::nullopt, {{"from", "plc8:M1"}}},
        {"plc7:*", std::nullopt, {{"from", "plc7:M2"}}},
        {"plc7:M1", std::nullopt, {{"from", "plc7:M1"}}},
        // A given record wins and runs as it was given.
        {"plc7:*", json{{"given", true}}, {{"given", true}}},
        {"plc7:*", machine, machine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.match);
        const auto r = ran(to_push(c.match), "s", c.given);
        EXPECT_EQ(r.record_used, c.used);
        ASSERT_FALSE(r.steps.empty());
        // The first step is the source, so its input is the record as it entered the flow.
        EXPECT_EQ(r.steps.front().input, c.used);
    }
    // The match would give webhook and orders, but the record names plc9 and M9, and these must
    // reach the sink.
    const auto as_machine = ran(to_push("webhook:orders"), "s", machine);
    ASSERT_EQ(as_machine.sink_effects.size(), 1u);
    EXPECT_EQ(as_machine.sink_effects[0]["record"]["source"], "plc9");
    EXPECT_EQ(as_machine.sink_effects[0]["record"]["machine_id"], "M9");
}

// Gives no record and offers none, so the record can only come from the schedule branch of
// record_for_source.
TEST_F(FlowTest, AScheduleSourceRunsOnWhatATickNowWouldEnqueue) {
    const auto doc = R"({"nodes":[{"id":"s","type":"source","match":"schedule:nightly","cron":"30 0 * * *",
                                   "timezone":"Asia/Jakarta","payload":{"line":"L1"}},
                                  {"id":"k","type":"sink","sink":"push"}],
                         "edges":[{"id":"e1","from":"s","to":"k"}]})";
    const auto r = ran(doc, "s");
    // The payload's members stand at the top level of the record, beside `_schedule`.
    EXPECT_EQ(r.record_used.at("line"), "L1");
    const auto& tick = r.record_used.at("_schedule");
    EXPECT_EQ(tick.at("id"), "nightly");
    EXPECT_EQ(tick.at("cron"), "30 0 * * *");
    EXPECT_EQ(tick.at("timezone"), "Asia/Jakarta");
    // Depends on the day the test runs, so only the offset is checked. Jakarta keeps +07:00 all
    // year without daylight saving time.
    EXPECT_TRUE(tick.at("scheduled_for").get<std::string>().ends_with("+07:00"));
    ASSERT_EQ(r.sink_effects.size(), 1u);
    // The payload has no `source` or `machine`, so both come from the match "schedule:nightly",
    // split at its colon.
    EXPECT_EQ(r.sink_effects[0]["record"]["source"], "schedule");
    EXPECT_EQ(r.sink_effects[0]["record"]["machine_id"], "nightly");
}

// Calls record_for_source directly, with no flow check in front of it, to reach the refusal of its
// own schedule check.
TEST_F(FlowTest, AScheduleSourceThatDoesNotCheckGivesNoRecord) {
    // Minute 61 is outside the cron range of 0 to 59.
    const auto node = model::test_support::flow_node("s", "source", json{{"cron", "61 * * * *"}});
    const auto refused = record_for_source(node, "schedule:nightly", nullptr, {}, std::chrono::system_clock::now());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::invalid_input);
    EXPECT_EQ(refused.error().message, "the schedule source is not valid");
}

// Runs one signed webhook source with and without a `_hook` in the record, then a source without
// webhook settings.
TEST_F(FlowTest, AWebhookRecordGetsTheHooksSampleUnlessItBringsItsOwn) {
    const auto doc = R"({"nodes":[{"id":"s","type":"source","match":"webhook:orders",
                                   "webhook":{"signature":{"scheme":"doku","client_id":"BRN-1",
                                                           "secret":"${HOOK_SECRET}"}}},
                                  {"id":"k","type":"sink","sink":"push"}],
                         "edges":[{"id":"e1","from":"s","to":"k"}]})";
    const auto sampled = ran(doc, "s", json{{"order", 7}});
    // A reference into `sampled`, which has to stay in scope for the checks below.
    const auto& hook = sampled.record_used.at("_hook");
    EXPECT_EQ(hook.at("name"), "orders");
    // The sample headers follow the signature settings of the source: client_id comes back as the
    // header client-id.
    EXPECT_EQ(hook.at("headers").at("client-id"), "BRN-1");
    // Just the prefix is compared, since the rest of the id is not fixed by the flow.
    EXPECT_TRUE(hook.at("headers").at("request-id").get<std::string>().starts_with("sample-"));
    EXPECT_TRUE(hook.contains("received_at"));
    EXPECT_EQ(sampled.record_used.at("order"), 7);
    ASSERT_FALSE(sampled.steps.empty());
    // The node must see the same sample that the result reports, so the frame has to be built
    // after the sample was added.
    EXPECT_EQ(sampled.steps.front().input->at("_hook"), hook);

    // This `_hook` has no headers. The record comes back equal as a whole, so the sample is not
    // merged into it either.
    const json own = {{"order", 7}, {"_hook", {{"name", "mine"}}}};
    EXPECT_EQ(ran(doc, "s", own).record_used, own);

    // Only a webhook source gets one.
    EXPECT_FALSE(ran(to_push("webhook:orders"), "s", json{{"order", 7}}).record_used.contains("_hook"));
}

// Tests test_frame on its own, without an engine or a flow.
TEST(FlowTestFrame, TheRecordsOwnSourceAndMachineWinOverTheMatch) {
    struct Case {
        json record;
        const char* match;
        const char* source;
        const char* machine_id;
    };
    // The rows cover a record that names both parts, a match that gives both, an asterisk after
    // the colon, and a match with no colon at all. In the last row the numbers 7 and 9 are passed
    // over and plc7 and M1 come from the match.
    const std::vector<Case> cases = {
        {{{"source", "plc7"}, {"machine", {{"id", "M1"}}}}, "webhook:orders", "plc7", "M1"},
        {json::object(), "webhook:orders", "webhook", "orders"},
        {json::object(), "plc7:*", "plc7", "test"},
        {json::object(), "*", "test", "test"},
        // Only texts count.
        {{{"source", 7}, {"machine", {{"id", 9}}}}, "plc7:M1", "plc7", "M1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record.dump() + " " + c.match);
        const auto frame = test_frame(c.record, c.match);
        EXPECT_EQ(frame.source, c.source);
        EXPECT_EQ(frame.machine_id, c.machine_id);
        // Reading the source and machine id leaves the record as it was; the numeric members stay
        // in it.
        EXPECT_EQ(frame.value.get(), c.record);
    }
}

// Follows one record through a filter that lets it pass, one through the same filter that drops
// it, and one through a call that fails.
TEST_F(FlowTest, StepsCarryTheirStatusAndTheSinksWouldHaveReceivedTheRecord) {
    const auto doc = R"({"nodes":[{"id":"s","type":"source","match":"plc7:*"},
                                  {"id":"f","type":"filter","when":"x"},
                                  {"id":"k","type":"sink","sink":"push"}],
                         "edges":[{"id":"e1","from":"s","to":"f"},{"id":"e2","from":"f","to":"k"}]})";
    const auto passed = ran(doc, "s", json{{"v", 1}});
    EXPECT_EQ(step_lines(passed), (std::vector<std::string>{"s|ok|", "f|ok|", "k|ok|"}));
    // Index 2 is the sink's step, after the source and the filter.
    EXPECT_EQ(passed.steps[2].input, (json{{"v", 1}}));
    // The machine id is "test" because the match "plc7:*" has an asterisk there and the record has
    // no `machine`.
    EXPECT_EQ(passed.sink_effects, (json::array({{{"node_id", "k"},
                                                  {"sink", "sink"},
                                                  {"record",
                                                   {{"would_deliver_to", {"push"}},
                                                    {"record", {{"v", 1}}},
                                                    {"source", "plc7"},
                                                    {"machine_id", "test"}}}}})));

    const auto dropped = ran(doc, "s", json{{"reject", true}});
    EXPECT_EQ(step_lines(dropped), (std::vector<std::string>{"s|ok|", "f|drop|condition is false"}));
    // With no effect the result is an empty array, not null, so a reader can walk it without a
    // special case.
    EXPECT_EQ(dropped.sink_effects, json::array());

    const auto failed = ran(R"({"nodes":[{"id":"s","type":"source","match":"*"},
                                         {"id":"h","type":"http","url":"https://erp.example.com/orders"},
                                         {"id":"k","type":"sink","sink":"push"}],
                                "edges":[{"id":"e1","from":"s","to":"h"},{"id":"e2","from":"h","to":"k"}]})",
                            "s", json{{"v", 1}});
    // The failure ends the path: the sink k gets no step, and the run still counts as a result and
    // not as a refusal.
    EXPECT_EQ(step_lines(failed), (std::vector<std::string>{"s|ok|", "h|fail|HTTP 500 from the ERP"}));
    EXPECT_EQ(failed.sink_effects, json::array());

    EXPECT_TRUE(deliveries_->sent.empty());
}

// A deadline of centuries (or "no limit") is no deadline at all, not one
// that wrapped into the past.
TEST_F(FlowTest, AHugeTotalDeadlineLetsEveryStepRun) {
    // Each value fails to fit at a different point. A steady clock that counts nanoseconds in 64
    // signed bits reaches about 292 years, and 10'000'000'000'000 ms is about 317 years, so it
    // fits as milliseconds but not as nanoseconds. 1 << 63 is one above the largest signed value,
    // and UINT64_MAX would turn into -1, a deadline already past.
    const std::uint64_t deadlines[] = {UINT64_MAX, std::uint64_t{1} << 63, 10'000'000'000'000};
    for (const std::uint64_t deadline_ms : deadlines) {
        SCOPED_TRACE(deadline_ms);
        executor::ExecutorSettings settings;
        settings.executor.total_deadline_ms = deadline_ms;
        // The engine is drained before it is replaced, because the destructor closes just the last
        // one. In the first round this is the engine from the constructor.
        ASSERT_TRUE(executor::testing::close_and_drain(*context_.executor));
        context_.executor = engine_with(std::move(settings));
        // If the deadline had wrapped into the past, the run would be over before the sink, and
        // the second line would be missing or no longer "ok".
        EXPECT_EQ(step_lines(ran(to_push("plc7:*"), "s", json{{"v", 1}})),
                  (std::vector<std::string>{"s|ok|", "k|ok|"}));
    }
}

// The filter f passes the record on but has no outgoing edge, so the record leaves the flow there.
TEST_F(FlowTest, ARecordLeavingTheFlowWithoutAWireIsListed) {
    const auto r = ran(R"({"nodes":[{"id":"s","type":"source","match":"*"},{"id":"f","type":"filter","when":"x"}],
                           "edges":[{"id":"e1","from":"s","to":"f"}]})",
                       "s", json{{"v", 1}});
    EXPECT_EQ(step_lines(r), (std::vector<std::string>{"s|ok|", "f|ok|"}));
    // Such a record is listed under the sink name "output" with the id of the node it left. Its
    // `record` is the bare value {"v":1}, without the target, source and machine id that
    // SinkDouble wraps around it.
    EXPECT_EQ(r.sink_effects, (json::array({{{"node_id", "f"}, {"sink", "output"}, {"record", {{"v", 1}}}}})));
}

}  // namespace
}  // namespace kelm::pipeline::flow_test

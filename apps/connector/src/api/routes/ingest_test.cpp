// The record intake over the real server: the verdict of the flow as status
// and result word, the back-pressure refusal that submits nothing, the
// catch-all route that never serves a pushed record, and the input checks.
#include "api/routes/ingest.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "api/http_util.hpp"
#include "api/routes/routes_test_support.hpp"
#include "core/peer_script_test_support.hpp"
#include "printer/drivers/drivers_test_support.hpp"

namespace kelm::api::testing {
namespace {

using pipeline::executor::testing::collect;
using pipeline::executor::testing::fail_with;
using pipeline::executor::testing::PipelineBuilder;
using pipeline::executor::testing::retry_with;
using pipeline::executor::testing::slow;

class IngestOverHttp : public FlowOverHttp {
protected:
    void SetUp() override {
        FlowOverHttp::SetUp();
        PipelineBuilder passes, fails, retries, waits, full, catch_all;
        passes.node("keep", collect(seen_));
        fails.node("check", fail_with("amount must be positive"));
        retries.node("call", retry_with("upstream busy"));
        waits.node("nap", slow(3s));
        full.node("keep", collect(blocked_));
        // A route ending in the push sink: refused while the push queue is full.
        std::const_pointer_cast<pipeline::executor::CompiledPipeline>(full.build())
            ->input.nodes.emplace_back(pipeline::nodes::SinkNodeSpec{"out", {"push"}, std::nullopt});
        catch_all.node("keep", collect(caught_));
        std::const_pointer_cast<pipeline::executor::CompiledPipeline>(catch_all.build())
            ->input.nodes.emplace_back(pipeline::nodes::SinkNodeSpec{"out", {"push"}, std::nullopt});
        install({{"erp:orders", passes},
                 {"erp:*", fails},
                 {"mes:*", retries},
                 {"slow:*", waits},
                 {"full:*", full},
                 {"*", catch_all}});
    }
    bhttp::response<bhttp::string_body> ingest(const std::string& path, std::string body = R"({"qty":3})") {
        return call(bhttp::verb::post, "/api/ingest/" + path, std::move(body));
    }

    std::shared_ptr<std::vector<nlohmann::json>> seen_ = std::make_shared<std::vector<nlohmann::json>>();
    std::shared_ptr<std::vector<nlohmann::json>> blocked_ = std::make_shared<std::vector<nlohmann::json>>();
    std::shared_ptr<std::vector<nlohmann::json>> caught_ = std::make_shared<std::vector<nlohmann::json>>();
};

TEST_F(IngestOverHttp, TheFlowsVerdictBecomesStatusAndResult) {
    gauges_->push_retry_ms = 20000;
    struct Case {
        std::string path;
        unsigned status;
        std::string result;
        nlohmann::json error;
        std::string retry_after;
    };
    const std::vector<Case> cases = {
        {"erp/orders", 200, "done", nullptr, "<none>"},
        {"erp/invoices", 422, "failed", "check: amount must be positive", "<none>"},
        {"mes/line-1", 503, "retry", "call: upstream busy", "5"},
        {"slow/m1?wait_ms=50", 202, "pending", nullptr, "<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto r = ingest(c.path);
        EXPECT_EQ(r.result_int(), c.status) << r.body();
        const auto body = parse(r.body());
        EXPECT_EQ(body["ok"], c.status == 200);
        EXPECT_EQ(body["result"], c.result);
        EXPECT_EQ(body["error"], c.error);
        EXPECT_TRUE(body["invocation_id"].is_number_unsigned()) << r.body();
        EXPECT_EQ(body["printers"], nlohmann::json::array());
        EXPECT_EQ(retry_after(r), c.retry_after);
    }
    ASSERT_EQ(seen_->size(), 1u);
    EXPECT_EQ((*seen_)[0], (nlohmann::json{{"qty", 3}}));
}

TEST_F(IngestOverHttp, AFullBlockingSinkRefusesBeforeAnythingIsSubmitted) {
    gauges_->push_retry_ms = 20000;
    const auto r = ingest("full/m1");
    EXPECT_EQ(r.result_int(), 503);
    EXPECT_EQ(retry_after(r), "20");
    EXPECT_EQ(parse(r.body()),
              (nlohmann::json{{"ok", false},
                              {"result", "retry"},
                              {"error",
                               "not accepting records right now: sink 'push' is full (on_full: block); nothing was "
                               "accepted, retry later"},
                              {"sink", "push"},
                              {"retry_after_secs", 20}}));
    // The retry delay is kept to 5..60 s.
    gauges_->push_retry_ms = 0;
    EXPECT_EQ(retry_after(ingest("full/m1")), "5");
    gauges_->push_retry_ms = 600000;
    EXPECT_EQ(retry_after(ingest("full/m1")), "60");
    gauges_->push_retry_ms = -1;
    EXPECT_EQ(ingest("full/m1").result_int(), 200);
    // Only the record sent after the queue drained entered the flow.
    EXPECT_EQ(blocked_->size(), 1u);
}

TEST_F(IngestOverHttp, TheCatchAllRouteNeverServesAPushedRecord) {
    // Not even for back-pressure: its full push sink does not refuse.
    gauges_->push_retry_ms = 20000;
    const auto r = ingest("scanner/s7");
    EXPECT_EQ(r.result_int(), 404);
    EXPECT_EQ(parse(r.body()),
              (nlohmann::json{{"ok", false},
                              {"error",
                               "no flow source matches 'scanner:s7' (add a source with match 'scanner:s7' or "
                               "'scanner:*')"}}));
    EXPECT_TRUE(caught_->empty());
}

TEST_F(IngestOverHttp, PathAndBodyAreCheckedFirst) {
    const std::string name_text = "source and id must be 1–64 characters of letters, digits, '-', '_' or '.'";
    const std::string s64(64, 's');
    struct Case {
        std::string path;
        std::string body;
        unsigned status;
        std::string error;
    };
    const std::vector<Case> cases = {
        // 64 characters pass the check and reach the route look-up.
        {s64 + "/m1", R"({})", 404,
         "no flow source matches '" + s64 + ":m1' (add a source with match '" + s64 + ":m1' or '" + s64 + ":*')"},
        {s64 + "s/m1", R"({})", 400, name_text},
        {"erp/a%20b", R"({})", 400, name_text},
        {"erp/a%2Fb", R"({})", 400, name_text},
        // The source is checked before the body.
        {"er%21p/orders", R"([1])", 400, name_text},
        {"erp/orders", R"([1])", 400, "body must be a JSON object"},
        {"erp/orders", R"("text")", 400, "body must be a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body);
        const auto r = ingest(c.path, c.body);
        EXPECT_EQ(r.result_int(), c.status) << r.body();
        EXPECT_EQ(parse(r.body())["error"], c.error);
    }
    EXPECT_TRUE(seen_->empty());
}

TEST_F(IngestOverHttp, TheWaitIsBoundedAndZeroAnswersPending) {
    const auto r = ingest("slow/m1?wait_ms=0");
    EXPECT_EQ(r.result_int(), 202);
    EXPECT_EQ(parse(r.body())["result"], "pending");
    const auto bad = ingest("erp/orders?wait_ms=soon");
    EXPECT_EQ(bad.result_int(), 400) << bad.body();
}

TEST_F(IngestOverHttp, WithoutTheEngineEveryCallIs503WithRetryAfter) {
    auto slots = std::make_shared<BenchSlots>();
    {
        std::unique_lock lock(state_->lock);
        state_->engine = slots;
    }
    const auto r = ingest("erp/orders");
    EXPECT_EQ(r.result_int(), 503);
    EXPECT_EQ(retry_after(r), "5");
    EXPECT_EQ(parse(r.body())["error"], "pipeline executor not installed (transform feature off?)");
}

class IngestHeldOverHttp : public FlowOverHttp {
protected:
    void SetUp() override {
        FlowOverHttp::SetUp();
        PipelineBuilder holds;
        holds.node("hold", pipeline::executor::testing::held(gate_));
        holds.node("keep", collect(seen_));
        install({{"hold:*", holds}});
    }
    std::shared_ptr<pipeline::executor::testing::Gate> gate_ = std::make_shared<pipeline::executor::testing::Gate>();
    std::shared_ptr<std::vector<nlohmann::json>> seen_ = std::make_shared<std::vector<nlohmann::json>>();
};

// A caller that goes away ends its wait, and with it its connection, not
// the record, which runs on.
TEST_F(IngestHeldOverHttp, ACallerThatLeavesEndsItsWaitAndTheRecordRunsOn) {
    {
        asio::io_context client;
        tcp::socket s(client);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
        bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/api/ingest/hold/m1?wait_ms=120000", 11};
        req.set(bhttp::field::host, host_);
        req.set(bhttp::field::authorization, std::string("Bearer ") + kToken);
        req.set(bhttp::field::content_type, "application/json");
        req.body() = R"({"qty":3})";
        req.prepare_payload();
        bhttp::write(s, req);
        ASSERT_TRUE(core::test_support::wait_until([&] { return gate_->entered.load(); }, 30s));
    }
    EXPECT_TRUE(core::test_support::wait_until([&] { return server_->open_connections() == 0; }, 30s))
        << server_->open_connections() << " connection(s) still open";
    EXPECT_FALSE(gate_->passed);
    gate_->release();
    EXPECT_TRUE(core::test_support::wait_until([&] { return gate_->passed.load(); }, 30s));
}

TEST(JsonReply, RetryAfterOnlyOn503FromTheBodysWholeSeconds) {
    struct Case {
        int status;
        nlohmann::json body;
        std::string header;
    };
    const std::vector<Case> cases = {
        {503, {{"retry_after_secs", 17}}, "17"},     {503, {{"retry_after_secs", 0}}, "1"},
        {503, {{"retry_after_secs", -3}}, "5"},      {503, {{"retry_after_secs", 2.5}}, "5"},
        {503, {{"retry_after_secs", "9"}}, "5"},     {503, {{"error", "x"}}, "5"},
        {503, nlohmann::json::array(), "5"},         {200, {{"retry_after_secs", 17}}, "<none>"},
        {422, {{"retry_after_secs", 17}}, "<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        const auto r = json_reply(c.status, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(header_of(r, "retry-after"), c.header);
        EXPECT_EQ(parse(r.body), c.body);
    }
}

// The reply lists the print jobs the invocation made, oldest first, read
// from the job log of the running printers.
class IngestPrintsOverHttp : public FlowOverHttp {
protected:
    void SetUp() override {
        FlowOverHttp::SetUp();
        printers_ = std::make_unique<PrinterBench>(
            std::vector<printer::PrinterConfig>{zebra_printer("z1", peer_.port(), {{"precheck", false}})});
        PipelineBuilder prints;
        prints.node("print",
                    [weak = std::weak_ptr(printers_->registry)](
                        pipeline::records::Frame f,
                        pipeline::records::StepContext&) -> asio::awaitable<pipeline::records::NodeOutcome> {
                        for (const char* sku : {"first", "second"}) {
                            printer::JobRequest job{"LBL", std::nullopt, {{"1", sku}}};
                            printer::JobContext context;
                            context.invocation_id = static_cast<std::int64_t>(f.invocation_id);
                            context.source = "flow";
                            // Weak: the engine outlives the bench whose runtime the workers need.
                            auto registry = weak.lock();
                            if (!registry)
                                co_return pipeline::records::outcome::Fail{"printers stopped", std::move(f.trace)};
                            auto done = co_await registry->submit("z1", std::move(job), std::move(context));
                            if (!done)
                                co_return pipeline::records::outcome::Fail{done.error().text(), std::move(f.trace)};
                        }
                        co_return pipeline::records::outcome::Drop{std::move(f.trace)};
                    });
        install({{"erp:labels", prints}});
    }
    void TearDown() override {
        // The bench first: a job-log write on its pool resumes its caller on
        // the flow's runtime, which must still be there when the pool joins.
        printers_.reset();
        FlowOverHttp::TearDown();
    }

    printer::drivers::testing::ZplPrinter zpl_;
    printer::drivers::testing::PeerEmulator peer_{std::ref(zpl_)};
    std::unique_ptr<PrinterBench> printers_;
};

TEST_F(IngestPrintsOverHttp, ReplyListsTheInvocationsPrintJobsOldestFirst) {
    const auto first = call(bhttp::verb::post, "/api/ingest/erp/labels", R"({"qty":1})");
    ASSERT_EQ(first.result_int(), 200u) << first.body();
    const auto second = call(bhttp::verb::post, "/api/ingest/erp/labels", R"({"qty":2})");
    ASSERT_EQ(second.result_int(), 200u) << second.body();
    const auto body = parse(second.body());
    const auto& jobs = body["printers"];
    ASSERT_EQ(jobs.size(), 2u) << second.body();
    EXPECT_LT(jobs[0]["id"].get<std::int64_t>(), jobs[1]["id"].get<std::int64_t>());
    EXPECT_EQ(jobs[0]["fields"], (nlohmann::json{{"1", "first"}}));
    EXPECT_EQ(jobs[1]["fields"], (nlohmann::json{{"1", "second"}}));
    for (const auto& job : jobs) {
        EXPECT_EQ(job["invocation_id"], body["invocation_id"]);
        EXPECT_EQ(job["printer_id"], "z1");
        EXPECT_EQ(job["source"], "flow");
        EXPECT_EQ(job["status"], "ok");
    }
    EXPECT_TRUE(zpl_.wait_for_jobs(4));
    std::lock_guard lock(zpl_.mutex);
    EXPECT_EQ(zpl_.jobs.size(), 4u);
}

}  // namespace
}  // namespace kelm::api::testing

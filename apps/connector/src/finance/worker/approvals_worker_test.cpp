// The approvals worker's ticks on a store whose clock the test moves, with
// the real engine and an approve node on the same store.
#include "finance/worker/approvals_worker.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/log_capture_test_support.hpp"
#include "engine/compile/build_pipeline.hpp"
#include "engine/executor/executor.hpp"
#include "engine/executor/executor_test_support.hpp"
#include "engine/executor/invocation_test_support.hpp"
#include "engine/executor/run_invocation.hpp"
#include "engine/pipelines/pipeline_test_support.hpp"
#include "finance/worker/resume_approval.hpp"
#include "flow/approvals/approvals_test_support.hpp"
#include "nodes/approve/approve_node.hpp"

namespace kelm::finance {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using pipeline::approvals::ApprovalDecision;
using pipeline::approvals::ApprovalStore;
using pipeline::approvals::ResumeOutcome;
using pipeline::testing::edge;
using pipeline::testing::node;
using Clock = std::chrono::steady_clock;

struct Seen {
    std::mutex mu;
    std::vector<json> values;
    std::size_t size() {
        std::lock_guard lock(mu);
        return values.size();
    }
};

// Keeps every record that reaches it.
struct Catch final : pipeline::records::PipelineNode {
    std::shared_ptr<Seen> seen;
    std::string_view kind() const override { return "pass"; }
    asio::awaitable<pipeline::records::NodeOutcome> process(pipeline::records::Frame frame,
                                                            pipeline::records::StepContext&) const override {
        {
            std::lock_guard lock(seen->mu);
            seen->values.push_back(frame.value.get());
        }
        std::vector<pipeline::records::Frame> out;
        out.push_back(std::move(frame));
        co_return pipeline::records::outcome::Continue{std::move(out)};
    }
};

// Waits for what the tracked hand-over writes, which settles on its own;
// one that never comes fails the test instead of hanging the run.
void until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "what the test waited for did not happen within 30 s";
            return;
        }
        std::this_thread::yield();
    }
}

class ApprovalsWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_ = std::make_unique<pipeline::executor::testing::Runtime>(2);
        engine_ = pipeline::PipelineExecutor::create(pipeline::ExecutorParts{
            .runtime = runtime_->executor(),
            .runner = pipeline::executor::make_invocation_runner(pipeline::executor::testing::with_stats())});
    }
    void TearDown() override {
        EXPECT_TRUE(pipeline::executor::testing::close_and_drain(*engine_));
        // The engine and the pool go before the runtime: the engine's step
        // watches and a pool job keep work counted on the runtime's executor
        // until they are destroyed, which must not outlive the runtime.
        engine_.reset();
        // An outcome task still on its way posts to the pool.
        EXPECT_TRUE(wait_for_resume_outcomes(std::chrono::seconds(30)));
        pool_.reset();
        runtime_.reset();
    }

    enum class NodeA { approve, approve_on_another_store, pass };
    // s: src -> a -> done; `a` an approve node on the test's store, one on a
    // store of its own (it claims nothing of the test's), or a pass node.
    // With `escalate`, a's error port leads to `b`, an approve node for
    // admins on the test's store, and on to done.
    void install(json approve = json::object(), NodeA at_a = NodeA::approve, bool escalate = false) {
        auto b = pipeline::compile::default_node_builders();
        b.make.approve = [this, at_a](pipeline::compile::CheckedParts<pipeline::nodes::ApproveNodeSpec,
                                                                      pipeline::nodes::approve::PreparedApproveSettings>
                                          p) -> pipeline::compile::NodePtr {
            const bool elsewhere = at_a == NodeA::approve_on_another_store && p.spec.id == "a";
            return std::make_unique<pipeline::nodes::approve::ApproveNode>(std::move(p.spec), std::move(p.checked),
                                                                           elsewhere ? other_store_ : store_);
        };
        b.make.pass = [seen = seen_](pipeline::nodes::PassNodeSpec spec) -> pipeline::compile::NodePtr {
            auto n = std::make_unique<Catch>();
            n->seen = spec.id == "done" ? seen : std::make_shared<Seen>();
            return n;
        };
        std::vector<pipeline::NodeSpec> nodes{
            node("pass", "src"), node(at_a == NodeA::pass ? "pass" : "approve", "a", approve), node("pass", "done")};
        std::vector<pipeline::Edge> edges{edge("src", "a"), edge("a", "done")};
        if (escalate) {
            nodes.push_back(node("approve", "b", json{{"role", "admin"}}));
            edges.push_back(edge("a", "b", "error"));
            edges.push_back(edge("b", "done"));
        }
        auto spec = pipeline::testing::pipeline("src", std::move(nodes), std::move(edges));
        spec.id = "s:*";
        auto built = pipeline::compile::build_pipeline(std::move(spec), {}, b);
        ASSERT_TRUE(built) << built.error().fmt();
        engine_->install_pipelines(
            {{"s:*", std::shared_ptr<const pipeline::executor::CompiledPipeline>(std::move(*built))}});
    }
    std::int64_t park(pipeline::approvals::ParkRequest r = pipeline::approvals::testing::park_request()) {
        return store_->park(r).value().id;
    }
    std::int64_t approved(json value = {{"order", "A-1"}}) {
        const auto id = park(pipeline::approvals::testing::park_request(std::move(value)));
        EXPECT_TRUE(store_->decide(id, ApprovalDecision::Approved, "alice", "editor", std::nullopt));
        return id;
    }
    ApprovalsWorker worker(std::uint32_t attempts = 5) {
        FinanceConfig settings;
        settings.approvals.max_resume_attempts = attempts;
        return ApprovalsWorker(WorkerParts{.executor = engine_,
                                           .blocking = pool_->get_executor(),
                                           .settings = [settings] { return settings; },
                                           .store = [store = store_] { return store; },
                                           .alert =
                                               [this](core::Alert a) {
                                                   std::lock_guard lock(mu_);
                                                   alerts_.push_back(std::move(a));
                                               }});
    }
    void tick(ApprovalsWorker& w, Clock::time_point at) { runtime_->run(w.tick(at)); }
    pipeline::approvals::ApprovalRow row(std::int64_t id) { return store_->get(id, false).value(); }

    pipeline::approvals::testing::FakeClock clock_;
    std::shared_ptr<ApprovalStore> store_ = pipeline::approvals::testing::memory_store(clock_);
    std::shared_ptr<ApprovalStore> other_store_ = pipeline::approvals::testing::memory_store(clock_);
    std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
    std::optional<asio::thread_pool> pool_{std::in_place, 2};
    std::unique_ptr<pipeline::executor::testing::Runtime> runtime_;
    std::shared_ptr<pipeline::PipelineExecutor> engine_;
    std::mutex mu_;
    std::vector<core::Alert> alerts_;
    const Clock::time_point t0_ = Clock::now();
};

TEST(ApprovalsWorkerOutcome, FlowVerdictToResumeOutcome) {
    using O = core::AckOutcome;
    struct Case {
        O ack;
        std::optional<std::string> error;
        bool approved;
        TrackedOutcome want;
    };
    const Case cases[] = {
        {O::Done, std::nullopt, true, {ResumeOutcome::Done, ""}},
        {O::Retry, std::nullopt, true, {ResumeOutcome::Retry, "the flow asked for a retry"}},
        {O::Retry, "busy", false, {ResumeOutcome::Retry, "busy"}},
        {O::Failed,
         std::nullopt,
         true,
         {ResumeOutcome::Failed, "the flow failed after the approval: see the dead letters"}},
        {O::Failed, "b: refused", true, {ResumeOutcome::Failed, "b: refused"}},
        // Failing into the error port is how a rejection ends.
        {O::Failed, "a: approval #1 rejected by bob: no", false, {ResumeOutcome::Done, ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(resume_outcome_of(c.ack, c.error, c.approved), c.want);

    using K = pipeline::ResubmitError::Kind;
    EXPECT_EQ(resubmit_refusal_text({K::NoRoute, {}}), "no flow serves the record's source any more");
    EXPECT_EQ(resubmit_refusal_text({K::NodeNotDeployed, "a"}),
              "node 'a' is no longer deployed: redeploy it, then resume");
    EXPECT_EQ(resubmit_refusal_text({K::ShutDown, {}}), "the pipeline is shutting down");
}

TEST(ApprovalsWorkerAlert, EscalationTexts) {
    pipeline::approvals::ApprovalRow row;
    row.id = 7;
    row.node = "a";
    row.title = "Pay A-1";
    row.role = "editor";
    row.waiting_hours = 1.5;
    auto plain = escalation_alert(row);
    EXPECT_EQ(plain.severity, "warning");
    EXPECT_EQ(plain.kind, "approval_escalation");
    EXPECT_EQ(plain.title, "Approval #7 still waiting: Pay A-1");
    EXPECT_EQ(plain.message, "Pay A-1 has waited 1.5 h for a decision by role editor or above.");
    EXPECT_EQ(plain.details, (std::vector<std::pair<std::string, std::string>>{
                                 {"approval", "#7"}, {"node", "a"}, {"approvers", "role editor or above"}}));

    row.users = {"ops", "fin"};
    row.summary = "Order A-1";
    row.expires_at = "2026-03-01T09:00:00Z";
    row.amount = 12.505;
    row.amount_micro = 12'505'000;
    const auto full = escalation_alert(row);
    EXPECT_EQ(full.message,
              "Pay A-1 has waited 1.5 h for a decision by role editor or above, or ops, fin.\nOrder A-1\nIt fails "
              "into the error port of node 'a' at 2026-03-01T09:00:00Z if nobody decides.");
    EXPECT_EQ(full.details.back(), (std::pair<std::string, std::string>{"amount", "12.51"}));
}

// Due for both at once: timed out, not escalated, and handed over in the
// same tick; the record fails into the node's error path, which ends it.
TEST_F(ApprovalsWorkerTest, TimeOutHandsOverAndEndsDone) {
    install();
    auto r = pipeline::approvals::testing::park_request();
    r.timeout_ms = 60'000;
    r.escalate_after_ms = 60'000;
    const auto id = park(r);
    const auto early = park(pipeline::approvals::testing::park_request());
    auto w = worker();
    core::test_support::LogCapture log("kelm_loom::finance::worker");
    clock_.advance(60'000);
    tick(w, t0_);
    EXPECT_EQ(log.lines(), std::vector<std::string>{fmt::format(
                               "warning: approval #{} (Payment) timed out: the record leaves by the error port of node "
                               "'a'",
                               id)});
    EXPECT_TRUE(alerts_.empty());
    until([&] { return row(id).resume == "done"; });
    EXPECT_EQ(row(id).status, "timed_out");
    EXPECT_EQ(row(id).comment, "nobody decided within 1 min");
    EXPECT_EQ(row(id).resume_attempts, 1);
    EXPECT_EQ(row(early).status, "pending");
    EXPECT_EQ(seen_->size(), 0u);
}

// A rejected record failing into the node's error path has reached its end.
TEST_F(ApprovalsWorkerTest, RejectedEndsDone) {
    install();
    const auto id = park();
    ASSERT_TRUE(store_->decide(id, ApprovalDecision::Rejected, "bob", "admin", "too much"));
    auto w = worker();
    tick(w, t0_);
    until([&] { return row(id).resume == "done"; });
    EXPECT_FALSE(row(id).resume_error);
    EXPECT_EQ(seen_->size(), 0u);
}

TEST_F(ApprovalsWorkerTest, EscalatesOnce) {
    install();
    auto r = pipeline::approvals::testing::park_request();
    r.escalate_after_ms = 30'000;
    r.amount_micro = 1'000'000;
    const auto id = park(r);
    auto w = worker();
    clock_.advance(30'000);
    tick(w, t0_);
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0].details.back().second, "1.00");
    EXPECT_TRUE(row(id).escalated_at);
    tick(w, t0_ + std::chrono::seconds(5));
    EXPECT_EQ(alerts_.size(), 1u);
}

// An approval decided while an earlier one's escalation went out is no
// longer waiting: it gets no "still waiting" alert and no escalation mark.
TEST_F(ApprovalsWorkerTest, AnApprovalDecidedMeanwhileIsNotEscalated) {
    install();
    auto r = pipeline::approvals::testing::park_request();
    r.escalate_after_ms = 30'000;
    const auto first = park(r);
    const auto second = park(r);
    ApprovalsWorker w(WorkerParts{.executor = engine_,
                                  .blocking = pool_->get_executor(),
                                  .settings = [] { return FinanceConfig{}; },
                                  .store = [store = store_] { return store; },
                                  .alert =
                                      [this, second](core::Alert a) {
                                          if (alerts_.empty())
                                              EXPECT_TRUE(store_->decide(second, ApprovalDecision::Approved, "alice",
                                                                         "editor", std::nullopt));
                                          std::lock_guard lock(mu_);
                                          alerts_.push_back(std::move(a));
                                      }});
    clock_.advance(30'000);
    tick(w, t0_);
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0].title, "Approval #" + std::to_string(first) + " still waiting: " + row(first).title);
    EXPECT_TRUE(row(first).escalated_at);
    EXPECT_FALSE(row(second).escalated_at);
}

// Without a sender of its own the worker sends straight to the channels:
// an escalation is not raised, so the raised road (alert log, SIEM) never
// sees it, and it is still marked.
TEST_F(ApprovalsWorkerTest, TheDefaultEscalationGoesStraightToTheChannels) {
    struct Raised final : core::AlertSink {
        std::mutex mu;
        std::vector<core::Alert> taken;
        void take(core::Alert alert) override {
            std::lock_guard lock(mu);
            taken.push_back(std::move(alert));
        }
    };
    auto raised = std::make_shared<Raised>();
    core::install_alert_sink(raised);
    install();
    auto r = pipeline::approvals::testing::park_request();
    r.escalate_after_ms = 30'000;
    const auto id = park(r);
    ApprovalsWorker w(WorkerParts{.executor = engine_,
                                  .blocking = pool_->get_executor(),
                                  .settings = [] { return FinanceConfig{}; },
                                  .store = [store = store_] { return store; }});
    clock_.advance(30'000);
    tick(w, t0_);
    core::install_alert_sink(nullptr);
    EXPECT_TRUE(row(id).escalated_at);
    std::lock_guard lock(raised->mu);
    EXPECT_TRUE(raised->taken.empty()) << raised->taken.front().title;
}

// An approved record continues with the decision; one that is not an
// object goes back unchanged.
TEST_F(ApprovalsWorkerTest, ApprovedRecordsContinue) {
    install();
    const auto object = approved(json{{"order", "A-1"}});
    const auto array = approved(json::array({1, 2}));
    auto w = worker();
    tick(w, t0_);
    until([&] { return row(object).resume == "done" && row(array).resume == "done"; });
    std::lock_guard lock(seen_->mu);
    ASSERT_EQ(seen_->values.size(), 2u);
    for (const auto& v : seen_->values) {
        if (v.is_array()) {
            EXPECT_EQ(v, json::array({1, 2}));
        } else {
            EXPECT_EQ(v["_approval"]["by"], "alice");
            EXPECT_FALSE(v.contains("_approval_resume"));
        }
    }
}

// An executor that keeps refusing gets the record N times, once per tick;
// the tick after the N-th offer gives up and keeps the last refusal.
TEST_F(ApprovalsWorkerTest, GivesUpAfterTheAttempts) {
    install();
    const auto id = approved();
    engine_->install_pipelines({});  // node `a` is deployed nowhere now
    auto w = worker(3);
    core::test_support::LogCapture log("kelm_loom::finance::worker");
    for (int i = 0; i < 3; ++i) {
        tick(w, t0_ + std::chrono::seconds(61 * i));
        EXPECT_EQ(row(id).resume, "queued");
        EXPECT_EQ(row(id).resume_attempts, i + 1);
        EXPECT_EQ(row(id).resume_error, "node 'a' is no longer deployed: redeploy it, then resume");
    }
    tick(w, t0_ + std::chrono::seconds(61 * 3));
    EXPECT_EQ(row(id).resume, "failed");
    EXPECT_EQ(row(id).resume_error, "node 'a' is no longer deployed: redeploy it, then resume");
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{fmt::format(
                  "error: approval #{}: giving up putting the record back into the flow after 3 attempts", id)});
}

// A record taken by the lane but never claimed stays queued: the worker
// offers it again only once a minute has passed.
TEST_F(ApprovalsWorkerTest, ReoffersAfterAMinute) {
    install(json::object(), NodeA::approve_on_another_store);
    const auto id = approved();
    auto w = worker();
    tick(w, t0_);
    // The first hand-over stays open until its outcome is written, which is
    // once the lane has settled the record; an offer while it is open is
    // left alone without counting, which is not what this test is about.
    ASSERT_TRUE(wait_for_resume_outcomes(std::chrono::seconds(30)));
    tick(w, t0_ + std::chrono::seconds(59));
    EXPECT_EQ(row(id).resume_attempts, 1);
    EXPECT_EQ(row(id).resume, "queued");
    tick(w, t0_ + std::chrono::seconds(60));
    EXPECT_EQ(row(id).resume_attempts, 2);
    ASSERT_TRUE(wait_for_resume_outcomes(std::chrono::seconds(30)));
    EXPECT_EQ(row(id).resume, "queued");
    EXPECT_EQ(seen_->size(), 0u);
}

// A decision goes back only to the approve node that parked the record: a
// node of another kind under its id (a redeploy reused the id) is not
// deployed for it, so a rejected or timed-out record never passes on.
TEST_F(ApprovalsWorkerTest, ADecisionIsNotResumedThroughANodeOfAnotherKind) {
    install(json::object(), NodeA::pass);
    // None: nobody decides in time.
    const std::optional<ApprovalDecision> decisions[] = {ApprovalDecision::Approved, ApprovalDecision::Rejected,
                                                         std::nullopt};
    std::vector<std::int64_t> ids;
    for (const auto& decision : decisions) {
        auto r = pipeline::approvals::testing::park_request();
        if (!decision) r.timeout_ms = 60'000;
        ids.push_back(park(r));
        if (decision) ASSERT_TRUE(store_->decide(ids.back(), *decision, "alice", "editor", "no"));
    }
    clock_.advance(60'000);
    auto w = worker();
    tick(w, t0_);
    ASSERT_TRUE(wait_for_resume_outcomes(std::chrono::seconds(30)));
    for (const auto id : ids) {
        EXPECT_EQ(row(id).resume, "queued");
        EXPECT_EQ(row(id).resume_error, "node 'a' is no longer deployed: redeploy it, then resume");
    }
    EXPECT_EQ(seen_->size(), 0u);
}

// Not decided in time, or rejected, and sent on to a second approver: the
// record leaves `a` by its error port as a new record for `b`, which parks
// it, rather than as a resume of `a`'s approval.
TEST_F(ApprovalsWorkerTest, ARecordFailedIntoTheErrorPortParksAtTheNextApprover) {
    struct Case {
        const char* name;
        std::optional<ApprovalDecision> decision;  // none: it times out
    };
    const Case cases[] = {{"timed out", std::nullopt}, {"rejected", ApprovalDecision::Rejected}};
    install(json::object(), NodeA::approve, true);
    auto w = worker();
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = pipeline::approvals::testing::park_request(json{{"order", c.name}});
        if (!c.decision) r.timeout_ms = 60'000;
        const auto id = park(r);
        if (c.decision) {
            ASSERT_TRUE(store_->decide(id, *c.decision, "bob", "editor", "no"));
        } else {
            clock_.advance(60'000);
        }
        tick(w, t0_ + std::chrono::seconds(61 * round++));
        until([&] { return row(id).resume == "done"; });
        ASSERT_TRUE(wait_for_resume_outcomes(std::chrono::seconds(30)));
        pipeline::approvals::ApprovalFilter at_b;
        at_b.node_id = "b";
        const auto parked = store_->list(at_b, 10, 0, false).value().rows;
        ASSERT_EQ(parked.size(), static_cast<std::size_t>(round));
        EXPECT_EQ(parked.front().status, "pending");
        EXPECT_EQ(parked.front().role, "admin");
        EXPECT_EQ(seen_->size(), 0u);
    }
}

// A decision hands its approval back at once while the worker's sweep may
// find it still queued: until the approve node claims the record, a second
// hand-back would count another attempt and put a second copy into the flow.
TEST_F(ApprovalsWorkerTest, ASecondHandBackLeavesAnApprovalOnItsWay) {
    install();
    const auto id = approved();
    auto hand_back = [&] { return resume_approval(store_, engine_, id, 5, pool_->get_executor()); };
    auto first = runtime_->start(hand_back());
    auto second = runtime_->start(hand_back());
    EXPECT_NE(first.get(), second.get());
    until([&] { return row(id).resume == "done"; });
    EXPECT_EQ(row(id).resume_attempts, 1);
    ASSERT_TRUE(wait_for_resume_outcomes(std::chrono::seconds(30)));
    EXPECT_EQ(seen_->size(), 1u);
    // Once its outcome is written, the approval can be handed back again.
    ASSERT_TRUE(store_->connection()->lock().value().exec("UPDATE approvals SET resume = 'queued'"));
    EXPECT_TRUE(runtime_->run(hand_back()));
    until([&] { return row(id).resume == "done"; });
    EXPECT_EQ(row(id).resume_attempts, 2);
}

// What the shutdown waits for before it joins the blocking pool: once the
// wait returns, every settled record's outcome is written.
TEST_F(ApprovalsWorkerTest, TheOutcomeIsWrittenOnceTheWaitForOutcomesReturns) {
    install();
    const auto id = approved();
    auto w = worker();
    tick(w, t0_);
    ASSERT_TRUE(wait_for_resume_outcomes(std::chrono::seconds(30)));
    EXPECT_EQ(row(id).resume, "done");
    EXPECT_EQ(seen_->size(), 1u);
}

// The parked value no longer opens: the attempt counts and says why.
TEST_F(ApprovalsWorkerTest, UnreadableRecordStaysQueuedWithTheReason) {
    install();
    const auto id = approved();
    ASSERT_TRUE(store_->connection()->lock().value().exec("UPDATE approvals SET value_json = 'enc1:x:broken'"));
    auto w = worker();
    tick(w, t0_);
    EXPECT_EQ(row(id).resume, "queued");
    EXPECT_EQ(row(id).resume_attempts, 1);
    EXPECT_EQ(row(id).resume_error, "the parked record cannot be read (master key missing or changed?)");
}

// The shutdown stops the worker before it joins the blocking pool: once the
// stop returns, the worker has ended and let its parts go, so nothing of it
// can post to the pool any more.
TEST(ApprovalsWorkerStop, TheStopReturnsOnceTheWorkerHasEnded) {
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    boost::asio::thread_pool pool(1);
    auto held = std::make_shared<int>(0);
    FinanceConfig settings;
    settings.approvals.sweep_secs = 3600;
    spawn_finance_worker(io.get_executor(),
                         WorkerParts{.blocking = pool.get_executor(), .settings = [held, settings] { return settings; }});
    EXPECT_TRUE(stop_finance_worker(std::chrono::seconds(30)));
    EXPECT_EQ(held.use_count(), 1) << "the worker still holds its parts";
    EXPECT_TRUE(stop_finance_worker(std::chrono::seconds(30))) << "with none running there is nothing to wait for";
    work.reset();
    runner.join();
    pool.join();
}

}  // namespace
}  // namespace kelm::finance

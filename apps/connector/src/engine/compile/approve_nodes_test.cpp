// The approve node through the running engine: a record parks, a person
// decides, the approvals worker's resume goes back in through the engine's
// resubmit door, and the record continues or fails with the decision.
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "core/ack.hpp"
#include "engine/compile/build_pipeline.hpp"
#include "engine/executor/executor.hpp"
#include "engine/executor/executor_test_support.hpp"
#include "engine/executor/invocation_test_support.hpp"
#include "engine/executor/run_invocation.hpp"
#include "engine/pipelines/pipeline_test_support.hpp"
#include "flow/approvals/approval_store.hpp"
#include "flow/approvals/approvals_test_support.hpp"
#include "nodes/approve/approve_node.hpp"
#include "nodes/approve/approve_node_check.hpp"

namespace kelm::pipeline::compile::approve_nodes_test {
namespace {

using approvals::ApprovalDecision;
using nlohmann::json;
using pipeline::testing::edge;
using pipeline::testing::node;

// Keeps every record that reaches it.
struct Catch final : records::PipelineNode {
    // Reports the kind it stands in for, since install builds it for every `pass` node.
    std::string_view kind() const override { return "pass"; }
    boost::asio::awaitable<records::NodeOutcome> process(records::Frame frame, records::StepContext&) const override {
        {
            // The node runs on the runtime while the test reads the values from its own thread.
            std::lock_guard lock(seen->mu);
            // Copies the value, because the frame itself is moved on below.
            seen->values.push_back(frame.value.get());
        }
        // Filled by push_back so that the frame moves; an initializer list would have to copy it.
        std::vector<records::Frame> out;
        out.push_back(std::move(frame));
        co_return records::outcome::Continue{std::move(out)};
    }
    // Held through a shared pointer, so the fixture can still read the values once the pipeline
    // owns the node.
    struct Seen {
        std::mutex mu;
        std::vector<json> values;
    };
    std::shared_ptr<Seen> seen;
};

// A test installs a pipeline, sends a record that parks, decides the approval and then resumes it.
// No approvals worker runs here, so nothing continues until the test calls `resume` itself. Each
// test gets a fresh fixture with its own store, which is why the approvals can be addressed by
// number from 1.
class ApproveRoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_ = std::make_unique<executor::testing::Runtime>(2);
        engine_ = PipelineExecutor::create(
            ExecutorParts{.runtime = runtime_->executor(),
                          .runner = executor::make_invocation_runner(executor::testing::with_stats())});
    }
    // The engine is drained while the runtime still exists, since its remaining work runs on that
    // runtime's executor.
    void TearDown() override {
        EXPECT_TRUE(executor::testing::close_and_drain(*engine_));
        runtime_.reset();
    }

    // s: src -> a (approve) -> done, or with `second` src -> a -> b (approve) -> done
    void install(json approve = json::object(), bool second = false) {
        // Starts from the default builders and swaps two: `approve`, to put this fixture's store
        // behind the node, and `pass`, to build recording nodes.
        auto b = default_node_builders();
        b.make.approve =
            [store =
                 store_](CheckedParts<nodes::ApproveNodeSpec, nodes::approve::PreparedApproveSettings> p) -> NodePtr {
            return std::make_unique<nodes::approve::ApproveNode>(std::move(p.spec), std::move(p.checked), store);
        };
        b.make.pass = [seen = seen_](nodes::PassNodeSpec spec) -> NodePtr {
            auto n = std::make_unique<Catch>();
            // Only `done` records into the shared list. `src` gets a list of its own; otherwise
            // every record would show up on entry, and a parked one could not be told from one
            // that went through.
            n->seen = spec.id == "done" ? seen : std::make_shared<Catch::Seen>();
            return n;
        };
        auto spec = second ? pipeline::testing::pipeline("src",
                                                         {node("pass", "src"), node("approve", "a", approve),
                                                          node("approve", "b", approve), node("pass", "done")},
                                                         {edge("src", "a"), edge("a", "b"), edge("b", "done")})
                           : pipeline::testing::pipeline(
                                 "src", {node("pass", "src"), node("approve", "a", approve), node("pass", "done")},
                                 {edge("src", "a"), edge("a", "done")});
        // The same key is used to install the pipeline and to address a resume, and it is what a
        // parked row holds as its `pipeline`.
        spec.id = "s:*";
        auto built = build_pipeline(std::move(spec), {}, b);
        // A failed assertion leaves only this helper, not the test that called it.
        ASSERT_TRUE(built) << built.error().fmt();
        engine_->install_pipelines({{"s:*", std::shared_ptr<const executor::CompiledPipeline>(std::move(*built))}});
    }

    // A record from a source door; its verdict.
    core::AckVerdict send(json record, std::string machine = "m1") {
        auto frame = records::Frame::make(std::move(record), "s", std::move(machine));
        // The engine gets the ack with the frame, and the receiver stays here. `submit` is only
        // expected to take the record; the outcome arrives through the receiver, and `wait` blocks
        // until then. Parking answers Done as well, so a test has to look at `seen` or the store
        // to tell parked from finished.
        auto [ack, receiver] = core::Ack::create();
        frame.ack = std::move(ack);
        EXPECT_TRUE(runtime_->run(engine_->submit(std::move(frame))));
        return receiver.wait();
    }

    // What the approvals worker does for a decided approval: rebuilds the
    // record from its row and resubmits it to the approve node with the
    // resume marker.
    core::AckVerdict resume(std::int64_t id) {
        const auto row = store_->get(id, true).value();
        auto frame = records::Frame::make(approvals::resumed_record(row), row.source, row.machine_id);
        auto [ack, receiver] = core::Ack::create();
        frame.ack = std::move(ack);
        // The record enters at the node that parked it, not at `src`. The approval id travels
        // beside the frame rather than inside the record, so a key in the record's own data cannot
        // take its place.
        EXPECT_TRUE(runtime_->run(engine_->resubmit(std::move(frame), "s:*", row.node, id)));
        return receiver.wait();
    }

    void decide(std::int64_t id, ApprovalDecision decision, std::optional<std::string> by,
                std::optional<std::string> comment) {
        *clock_.ms = 1'772'357'400'000;  // 2026-03-01T09:30:00Z
        // Done before the test for a missing decider below, so a timed-out approval keeps `system`
        // and only other decisions can end up with none.
        if (decision == ApprovalDecision::TimedOut) by = "system";
        ASSERT_TRUE(store_->decide(id, decision, by.value_or(""), "editor", comment));
        // `decide` is given an empty text in this case, so the column is set to NULL directly.
        // This is the row behind the "rejected by ?" message.
        if (!by) {
            // A decision with no decider recorded.
            ASSERT_TRUE(store_->connection()->lock().value().exec(
                fmt::format("UPDATE approvals SET decided_by = NULL WHERE id = {}", id)));
        }
    }

    // Returns a copy taken under the lock, so the caller can inspect it without holding the lock.
    std::vector<json> seen() {
        std::lock_guard lock(seen_->mu);
        return seen_->values;
    }

    // Has to stay above the store, whose initializer uses it: members are initialized in the order
    // they are declared.
    approvals::testing::FakeClock clock_;
    std::shared_ptr<approvals::ApprovalStore> store_ = approvals::testing::memory_store(clock_);
    std::shared_ptr<Catch::Seen> seen_ = std::make_shared<Catch::Seen>();
    std::unique_ptr<executor::testing::Runtime> runtime_;
    std::shared_ptr<PipelineExecutor> engine_;
};

TEST_F(ApproveRoundTrip, ApprovedContinuesWithTheDecision) {
    install({{"users", {"fin.controller"}}});
    // Done only means that the record was parked; the empty list on the next line shows that it
    // did not reach `done`.
    EXPECT_EQ(send(json{{"order", "A-1"}}).outcome, core::AckOutcome::Done);
    EXPECT_TRUE(seen().empty());
    auto parked = store_->get(1, true);
    ASSERT_TRUE(parked);
    EXPECT_EQ(parked->status, "pending");
    EXPECT_EQ(parked->pipeline, "s:*");
    EXPECT_EQ(parked->value, (json{{"order", "A-1"}}));

    decide(1, ApprovalDecision::Approved, "fin.controller", "ok");
    EXPECT_EQ(resume(1).outcome, core::AckOutcome::Done);
    ASSERT_EQ(seen().size(), 1u);
    // The original fields stay as they were, and the decision joins them under `_approval`. The
    // time is the one `decide` put on the fake clock.
    EXPECT_EQ(seen()[0], (json{{"order", "A-1"},
                               {"_approval",
                                {{"id", 1},
                                 {"decision", "approved"},
                                 {"by", "fin.controller"},
                                 {"role", "editor"},
                                 {"at", "2026-03-01T09:30:00Z"},
                                 {"comment", "ok"}}}}));
    // The resume is claimed but not closed: its outcome is recorded by a separate call, which
    // `resume` here does not make.
    EXPECT_EQ(store_->get(1, false)->resume, "running");
}

// Two deliveries of one resume, the second while the first is still
// claimed and again after it finished: one claims, neither parks.
TEST_F(ApproveRoundTrip, ACopyOfAResumeNeverParks) {
    install();
    EXPECT_EQ(send(json{{"order", "A-1"}}).outcome, core::AckOutcome::Done);
    decide(1, ApprovalDecision::Approved, "fin.controller", std::nullopt);
    // Read once, before any delivery, so that all the copies are built from the same row.
    const auto row = store_->get(1, true).value();
    auto copy = [&] {
        auto frame = records::Frame::make(approvals::resumed_record(row), row.source, row.machine_id);
        auto [ack, receiver] = core::Ack::create();
        frame.ack = std::move(ack);
        EXPECT_TRUE(runtime_->run(engine_->resubmit(std::move(frame), "s:*", "a", 1)));
        return receiver.wait();
    };
    // This delivery claims the resume and takes the record to `done`. The later two are answered
    // Done as well but must do nothing.
    EXPECT_EQ(copy().outcome, core::AckOutcome::Done);
    EXPECT_EQ(copy().outcome, core::AckOutcome::Done);  // running: being resumed
    // Closes the resume by hand, so that the third copy meets a finished one instead of a claimed
    // one.
    store_->record_resume_outcome(1, approvals::ResumeOutcome::Done, "", 5);
    EXPECT_EQ(copy().outcome, core::AckOutcome::Done);  // done: not waiting
    // One record for three deliveries shows that only one of them claimed, and the missing
    // approval 2 shows that no copy parked as new.
    EXPECT_EQ(seen().size(), 1u);
    EXPECT_FALSE(store_->get(2, false));
    EXPECT_EQ(store_->get(1, false)->resume, "done");
}

// The resume marker belongs to the node it was handed back to: an approved
// record meets the next approve node as a new record and parks there.
TEST_F(ApproveRoundTrip, AnApprovedRecordParksAgainAtTheNextApproveNode) {
    install(json::object(), true);
    EXPECT_EQ(send(json{{"order", "A-1"}}).outcome, core::AckOutcome::Done);
    decide(1, ApprovalDecision::Approved, "fin.controller", std::nullopt);
    // Done here means parked again, this time at `b`, which the empty list confirms.
    EXPECT_EQ(resume(1).outcome, core::AckOutcome::Done);
    EXPECT_TRUE(seen().empty());
    const auto second = store_->get(2, true);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->node, "b");
    EXPECT_EQ(second->status, "pending");
    EXPECT_EQ((*second->value)["order"], "A-1");

    decide(2, ApprovalDecision::Approved, "cfo", std::nullopt);
    EXPECT_EQ(resume(2).outcome, core::AckOutcome::Done);
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0]["order"], "A-1");
    // The decision of `b` is the one the record ends with, not the earlier one by fin.controller.
    EXPECT_EQ(seen()[0]["_approval"]["by"], "cfo");
}

TEST_F(ApproveRoundTrip, RejectedAndTimedOutFail) {
    install();
    struct Case {
        ApprovalDecision status;
        std::optional<std::string> by;
        std::optional<std::string> comment;
        std::string error;
    };
    // The numbers in the messages are the approval ids, so they depend on the order of the cases.
    // The second case has no comment and gets the default reason; the third shows a comment
    // replacing it.
    const Case cases[] = {
        {ApprovalDecision::Rejected, std::nullopt, "too much", "approval #1 rejected by ?: too much"},
        {ApprovalDecision::TimedOut, std::nullopt, std::nullopt, "approval #2 timed out: nobody decided in time"},
        {ApprovalDecision::TimedOut, std::nullopt, "nobody decided within 1 h",
         "approval #3 timed out: nobody decided within 1 h"},
    };
    std::int64_t id = 0;
    for (const auto& c : cases) {
        // One counter serves as record content and as expected approval id: the first round sends
        // {"n": 1} and decides approval 1. It holds because every round parks exactly one record.
        EXPECT_EQ(send(json{{"n", ++id}}).outcome, core::AckOutcome::Done);
        decide(id, c.status, c.by, c.comment);
        const auto verdict = resume(id);
        EXPECT_EQ(verdict.outcome, core::AckOutcome::Failed) << c.error;
        EXPECT_EQ(verdict.error, "a: " + c.error);  // the engine names the failing node
    }
    // A refused record ends at `a`, so none of the three may reach `done`.
    EXPECT_TRUE(seen().empty());
}

// A record that carries `_approval_resume` itself is a new record: it parks
// (without the key), and cannot take over the decided approval, whose
// genuine resume still works.
TEST_F(ApproveRoundTrip, AGuessedResumeKeyParksAsNew) {
    install();
    EXPECT_EQ(send(json{{"amount", 100}}).outcome, core::AckOutcome::Done);
    decide(1, ApprovalDecision::Approved, "boss", std::nullopt);

    // The key names approval 1, which is decided and waiting for its resume: were it honoured,
    // this record would go on with an amount nobody approved.
    EXPECT_EQ(send(json{{"amount", 999999}, {"_approval_resume", {{"id", 1}}}}).outcome, core::AckOutcome::Done);
    EXPECT_TRUE(seen().empty());
    const auto guessed = store_->get(2, true);
    ASSERT_TRUE(guessed);
    EXPECT_EQ(guessed->status, "pending");
    EXPECT_EQ(guessed->value, (json{{"amount", 999999}}));
    // Still queued, so the record with the key did not claim it, and the resume below can.
    EXPECT_EQ(store_->get(1, false)->resume, "queued");

    EXPECT_EQ(resume(1).outcome, core::AckOutcome::Done);
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0]["amount"], 100);
    EXPECT_EQ(seen()[0]["_approval"]["by"], "boss");
}

// Both records render the key to `A-1` but come from different machines, `m0` and `m1`, and are
// sent at the same time. Which of them parks is left open; the checks hold either way.
TEST_F(ApproveRoundTrip, OneKeyParksOnceAcrossLanes) {
    install({{"key", "${order}"}});
    std::vector<std::thread> senders;
    // Sized up front, so each thread writes only to its own element and needs no lock.
    std::vector<core::AckOutcome> outcomes(2);
    for (int i = 0; i < 2; ++i)
        senders.emplace_back([&, i] { outcomes[i] = send(json{{"order", "A-1"}}, "m" + std::to_string(i)).outcome; });
    for (auto& t : senders) t.join();
    // The record that finds its key already parked is answered Done too, not failed or retried.
    EXPECT_EQ(outcomes, (std::vector<core::AckOutcome>{core::AckOutcome::Done, core::AckOutcome::Done}));
    EXPECT_TRUE(store_->get(1, false));
    EXPECT_FALSE(store_->get(2, false));
}

// A park that commits after the step was given up would leave the record
// answered retry, and its redelivery would park a second approval: the step
// waits for the store's answer however little of the deadline is left.
TEST(ApproveDeadline, AParkSlowerThanTheDeadlineLeftIsAnsweredParked) {
    auto store = approvals::ApprovalStore::open_memory();
    // The node gets this pool as its executor, apart from the one that runs the record.
    boost::asio::thread_pool pool(1);
    nodes::ApproveNodeSpec spec;
    spec.id = "a";
    spec.title = "Pay ${invoice}";
    auto settings = nodes::approve::check_approve_node(spec);
    ASSERT_TRUE(settings);
    executor::testing::PipelineBuilder b;
    b.node("a", executor::testing::pass_on("a"));
    // Replaces the placeholder node that the builder put in slot `a` with a real approve node on
    // this test's store.
    b.slot("a").node =
        std::make_unique<nodes::approve::ApproveNode>(spec, std::move(*settings), store, pool.get_executor());
    const auto pipeline = b.build();

    // Another user of the store holds its one connection past the deadline.
    std::promise<void> held;
    std::thread holder([&store, &held] {
        auto lock = store->connection()->lock();
        held.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    // Waits until the connection is really held; otherwise the park could slip in first and the
    // test would pass without any delay.
    held.get_future().wait();
    executor::testing::RunOptions options;
    // The holder keeps the connection for 300 ms and the deadline is 100 ms away, so the park
    // cannot commit until the deadline has long passed.
    options.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    const auto r =
        executor::testing::run_record(pipeline, json{{"invoice", "INV-7"}}, executor::testing::with_stats(), options);
    holder.join();
    // Lets work still on the pool finish, so that a late park would be in the store before the
    // count below.
    pool.join();
    EXPECT_EQ(executor::testing::verdict_of(r), "done");
    // Exactly one approval, matching the single `done` answer.
    EXPECT_EQ(store->list({}, 100, 0, false)->total, 1);
}

}  // namespace
}  // namespace kelm::pipeline::compile::approve_nodes_test

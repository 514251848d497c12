/*
 * Runs approve nodes over an in-memory approval store and checks how each record leaves: dropped
 * when parked, continued when the condition does not hold, failed when the record is at fault,
 * retried when the store is. Settings take the full path through the reader and check_approve_node
 * before a node is built. Each test gets its own fixture and so its own store, and the "#1", "#2"
 * in the messages count the rows parked in it. The order of runs inside a test therefore matters.
 */
#include "nodes/approve/approve_node.hpp"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "core/record.hpp"
#include "flow/approvals/approvals_test_support.hpp"
#include "flow/records/dry_run_recorder.hpp"
#include "flow/records/records_test_support.hpp"

namespace kelm::pipeline::nodes::approve {
namespace {

using nlohmann::json;
using records::outcome::Continue;
using records::outcome::Drop;
using records::outcome::Fail;
using records::outcome::Retry;

class ApproveNodeTest : public ::testing::Test {
protected:
    // Every node gets the id "a", which shows up in the default title of the dry-run test. The
    // settings come in by value, so adding the id leaves the caller's object alone.
    ApproveNode node(json settings) {
        settings["id"] = "a";
        auto spec = core::read_json_text<ApproveNodeSpec>(settings.dump());
        EXPECT_TRUE(spec) << spec.error().chain();
        auto checked = check_approve_node(*spec);
        EXPECT_TRUE(checked) << checked.error().chain();
        return ApproveNode(*spec, std::move(*checked), store_, pool_.get_executor());
    }
    // Without a recorder the step is a real run that parks; with one it is a dry run.
    records::NodeOutcome run(const ApproveNode& n, json record, records::TestRecorder* recorder = nullptr) {
        records::StepContext ctx;
        ctx.recorder = recorder;
        auto frame = records::Frame::make(std::move(record), "webhook", "m1");
        frame.traced = false;  // stops are reported traced or not
        return records::testing::run_step(loop(), n, std::move(frame), ctx);
    }
    // Gives the message of the last trace step. Any outcome but Drop fails the test and returns an
    // empty text; the second check is needed because EXPECT_TRUE does not leave the function and
    // std::get would throw.
    static std::string stop_message(const records::NodeOutcome& out) {
        EXPECT_TRUE(std::holds_alternative<Drop>(out));
        if (!std::holds_alternative<Drop>(out) || std::get<Drop>(out).trace.empty()) return {};
        return std::get<Drop>(out).trace.back().message.value_or("");
    }

    // A loop for each step (two may run at once), all kept until the pool
    // they wait on is gone.
    boost::asio::io_context& loop() {
        std::lock_guard lock(loops_mu_);
        return loops_.emplace_back();
    }
    std::mutex loops_mu_;
    // A deque, because adding at its end leaves references to earlier elements valid: one thread
    // may still be running its loop while another adds one. An io_context cannot be moved either,
    // which rules out a growing vector.
    std::deque<boost::asio::io_context> loops_;
    // Members are destroyed in reverse order, so the pool, declared after the loops, goes first
    // and joins its threads while the loops still exist.
    boost::asio::thread_pool pool_{2};
    approvals::testing::FakeClock clock_;
    // Built from clock_, which has to be declared above it to exist when this initializer runs.
    std::shared_ptr<approvals::ApprovalStore> store_ = approvals::testing::memory_store(clock_);
};

TEST_F(ApproveNodeTest, ParksWithRenderedFieldsAndItsTraceText) {
    const auto n = node({{"role", "editor"},
                         {"users", {"fin.controller", "ops.lead"}},
                         {"title", "Pay ${order}"},
                         {"amount", "total"},
                         {"currency_path", "cur"},
                         {"currency", "EUR"}});
    // The record's own " usd " is trimmed, upper-cased and preferred to the fixed "EUR", and the
    // text "12.5" is read as a number. The incoming `_approval` member is stripped before the
    // record is stored, so it cannot reach the parked value.
    auto out = run(n, json{{"order", "A-1"}, {"total", "12.5"}, {"cur", " usd "}, {"_approval", "forged"}});
    EXPECT_EQ(stop_message(out), "parked for approval #1 (editor or fin.controller, ops.lead)");
    const auto row = store_->get(1, true).value();
    EXPECT_EQ(row.value, (json{{"order", "A-1"}, {"total", "12.5"}, {"cur", " usd "}}));
    EXPECT_EQ(row.status, "pending");
    EXPECT_EQ(row.amount, 12.5);
    EXPECT_EQ(row.currency, "USD");
    EXPECT_EQ(row.users, (std::vector<std::string>{"fin.controller", "ops.lead"}));

    // Without named users the message gives the role alone.
    const auto admin = node({{"role", "admin"}});
    EXPECT_EQ(stop_message(run(admin, json{{"x", 1}})), "parked for approval #2 (admin)");
}

TEST_F(ApproveNodeTest, OneKeyParksOnceEvenAtOnce) {
    const auto n = node({{"key", "${order}"}});
    std::vector<records::NodeOutcome> outs;
    std::mutex mu;
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        // The step runs outside the lock so that the two can overlap; the mutex guards only the
        // list of outcomes, which is read after both threads have been joined.
        threads.emplace_back([&] {
            auto out = run(n, json{{"order", "A-1"}});
            std::lock_guard lock(mu);
            outs.push_back(std::move(out));
        });
    }
    for (auto& t : threads) t.join();
    std::vector<std::string> messages{stop_message(outs[0]), stop_message(outs[1])};
    // Either thread may park first, so the messages are sorted before they are compared.
    std::sort(messages.begin(), messages.end());
    EXPECT_EQ(messages, (std::vector<std::string>{"already waiting for approval #1 (same key): not parked again",
                                                  "parked for approval #1 (editor)"}));
    // Another key, and the same key once decided and resumed, park anew.
    EXPECT_EQ(stop_message(run(n, json{{"order", "B-2"}})), "parked for approval #2 (editor)");
}

TEST_F(ApproveNodeTest, WhenReadsTheBusinessRecordsFields) {
    // A business record's own members are read under `metadata`, as in a
    // filter's or a branch's condition.
    struct Case {
        std::string when;
        json record;
        std::string stop;  // empty: passed on without approval
    };
    // The cases run in order against one store, so the numbers count only records that parked. A
    // number in a path picks a list element: order.lines.0.qty is 3, which satisfies >= 3. A
    // missing member makes the comparison false and the record passes on; it is not an error.
    const Case cases[] = {
        {"metadata.total > 100", {{"total", 500}}, "parked for approval #1 (editor)"},
        {"metadata.total > 100", {{"total", 5}}, ""},
        {"metadata.order.lines.0.qty >= 3", json::parse(R"({"order": {"lines": [{"qty": 3}]}})"),
         "parked for approval #2 (editor)"},
        {"metadata.customer == \"ACME\" && metadata.total > 100", {{"customer", "ACME"}, {"total", 101}},
         "parked for approval #3 (editor)"},
        {"metadata.customer == \"ACME\"", {{"customer", "Other"}, {"total", 101}}, ""},
        {"metadata.missing > 1", {{"total", 500}}, ""},
    };
    for (const auto& c : cases) {
        auto out = run(node({{"when", c.when}}), c.record);
        if (c.stop.empty()) {
            ASSERT_TRUE(std::holds_alternative<Continue>(out)) << c.when;
            EXPECT_EQ(std::get<Continue>(out).frames[0].value.get(), c.record) << c.when;
        } else {
            EXPECT_EQ(stop_message(out), c.stop) << c.when;
        }
    }
    // The bare member name is not a path of the record view.
    auto out = run(node({{"when", "total > 100"}}), json{{"total", 500}});
    // An unknown root is an error of the condition itself and fails the record, unlike
    // metadata.missing above, which simply does not hold.
    ASSERT_TRUE(std::holds_alternative<Fail>(out));
    EXPECT_EQ(std::get<Fail>(out).message, "unknown path root `total`");
}

TEST_F(ApproveNodeTest, WhenTemplatesAndRefusals) {
    auto out = run(node({{"when", "metadata.total > 100"}}), json{{"total", 5}, {"_approval", "kept"}});
    ASSERT_TRUE(std::holds_alternative<Continue>(out));
    // 5 is not over 100, so the record passes unparked and untouched. Its `_approval` member
    // stays; it is removed only from a record that is parked.
    EXPECT_EQ(std::get<Continue>(out).frames[0].value.get(), (json{{"total", 5}, {"_approval", "kept"}}));

    struct Case {
        json settings;
        std::string message;
    };
    // The record has only `x`, so ${who} cannot be rendered. The record then fails with the name
    // of the setting; it is not parked with a blank title, summary or key.
    const Case cases[] = {
        {{{"title", "${who}"}}, "approve `title`: ${who} is missing, empty or not a scalar in the record"},
        {{{"summary", "${who}"}}, "approve `summary`: ${who} is missing, empty or not a scalar in the record"},
        {{{"key", "${who}"}}, "approve `key`: ${who} is missing, empty or not a scalar in the record"},
    };
    for (const auto& c : cases) {
        out = run(node(c.settings), json{{"x", 1}});
        ASSERT_TRUE(std::holds_alternative<Fail>(out)) << c.message;
        EXPECT_EQ(std::get<Fail>(out).message, c.message);
    }

    // The text alone is 1536 * 1024 bytes, over the 1024 KiB limit. The outcome is Fail because
    // trying the same record again could not help.
    out = run(node(json::object()), json{{"blob", std::string(1536 * 1024, 'x')}});
    ASSERT_TRUE(std::holds_alternative<Fail>(out));
    EXPECT_EQ(std::get<Fail>(out).message, "approve: the record is 1536 KiB: records over 1024 KiB are not parked");

    // The byte 0xff never occurs in valid UTF-8, so the record cannot be written as JSON text.
    // That must end as a failed record, not as an exception out of the step; only the start of the
    // message is compared.
    out = run(node(json::object()), json{{"bad", std::string("\xff")}});
    ASSERT_TRUE(std::holds_alternative<Fail>(out));
    EXPECT_TRUE(std::get<Fail>(out).message.starts_with("approve: ")) << std::get<Fail>(out).message;

    // With its table gone the store fails while the record is sound, so the outcome is Retry. This
    // step stays last because the store is unusable afterwards.
    ASSERT_TRUE(store_->connection()->lock().value().exec("DROP TABLE approvals"));
    out = run(node(json::object()), json{{"x", 1}});
    ASSERT_TRUE(std::holds_alternative<Retry>(out));
    EXPECT_EQ(std::get<Retry>(out).message, "approve: approval store: no such table: approvals");
}

TEST_F(ApproveNodeTest, DryRunPreviewsAndParksNothing) {
    records::TestRecorder recorder;
    const auto n = node({{"users", {"ops"}}, {"amount", "total"}, {"currency", "IDR"}, {"timeout", "1h"}});
    // The record brings its own `_approval_resume` member and is still stopped: that member alone
    // does not count as an approval.
    auto out = run(n, json{{"total", 125000.5}, {"_approval_resume", {{"id", 1}}}}, &recorder);
    EXPECT_EQ(stop_message(out), "would park for approval (dry run)");
    const auto effects = recorder.sink_effects();
    ASSERT_EQ(effects.size(), 1u);
    EXPECT_EQ(effects[0].sink, "approve");
    // The preview shows the defaults in place: a title made from the node's id, an empty summary
    // and a null key. The timeout of 1 h appears as 3600000 ms.
    EXPECT_EQ(effects[0].record,
              (json{{"title", "Approval needed at a"},
                    {"summary", ""},
                    {"key", nullptr},
                    {"amount", 125000.5},
                    {"currency", "IDR"},
                    {"role", "editor"},
                    {"users", {"ops"}},
                    {"timeout_ms", 3600000},
                    {"note", "a dry run parks nothing; a real run parks here until approved, rejected or timed out"}}));
    // A first parked record would have number 1, so its absence shows that nothing was written.
    EXPECT_FALSE(store_->get(1, false));
}

}  // namespace
}  // namespace kelm::pipeline::nodes::approve

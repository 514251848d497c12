// How a record's verdict reads to a caller that waited for it: the status
// and word per outcome, the error only for failures, the output only when
// it was asked for; and many callers at once on the runtime's threads, each
// answered once, after its record's confirmation from another thread.
#include "engine/executor/submit_wait.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "engine/executor/executor_test_support.hpp"

namespace kelm::pipeline::executor {
namespace {

TEST(OutcomeOfVerdict, StatusWordErrorAndOutput) {
    const nlohmann::json output = {{"total", 7}};
    struct Case {
        core::AckOutcome outcome;
        bool capture;
        IngestOutcome expected;
    };
    const std::vector<Case> cases = {
        // A text a done record carries is dropped.
        {core::AckOutcome::Done, true, {200, "done", std::nullopt, output, 9}},
        {core::AckOutcome::Done, false, {200, "done", std::nullopt, std::nullopt, 9}},
        {core::AckOutcome::Failed, false, {422, "failed", "bad amount", std::nullopt, 9}},
        {core::AckOutcome::Retry, true, {503, "retry", "bad amount", output, 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(core::ack_outcome_as_str(c.outcome)) + (c.capture ? " captured" : ""));
        core::AckVerdict verdict{c.outcome, "bad amount", output};
        EXPECT_EQ(outcome_of_verdict(std::move(verdict), 9, c.capture), c.expected);
    }
}

// Confirms what it is handed on a thread of its own, in arrival order, as a
// broker's acknowledgements reach a sink's client thread.
class Broker {
public:
    Broker() : thread_([this] { confirm(); }) {}
    ~Broker() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void take(core::Ack part) {
        {
            std::lock_guard lock(mu_);
            parts_.push_back(std::move(part));
        }
        cv_.notify_all();
    }

private:
    void confirm() {
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [&] { return stop_ || !parts_.empty(); });
            if (parts_.empty()) return;
            auto part = std::move(parts_.front());
            parts_.pop_front();
            lock.unlock();
            part.settle(core::AckOutcome::Done);
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<core::Ack> parts_;
    bool stop_ = false;
    std::thread thread_;
};

// The run hands the record's acknowledgement to the broker and is done:
// the verdict comes from the broker's thread, after the lane moved on.
boost::asio::awaitable<std::vector<records::TraceEntry>> hand_to_broker(std::shared_ptr<Broker> broker,
                                                                        InvocationJob job) {
    if (job.frame.ack) broker->take(*std::exchange(job.frame.ack, std::nullopt));
    co_return std::vector<records::TraceEntry>{};
}

TEST(SubmitAndAwaitAck, ManyCallersOnThePoolEachHearTheirVerdictOnce) {
    struct Case {
        const char* name;
        std::chrono::milliseconds wait;
    };
    const std::vector<Case> cases = {
        {"a wait the confirmation always beats", std::chrono::milliseconds(60000)},
        {"a wait of zero racing the confirmation", std::chrono::milliseconds(0)},
        {"a wait that passes at once racing the confirmation", std::chrono::milliseconds(1)},
    };
    constexpr std::size_t kCallers = 400;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::Runtime runtime(4);
        auto broker = std::make_shared<Broker>();
        InvocationRunner runner = [broker](InvocationJob job, records::StepContext&) {
            return hand_to_broker(broker, std::move(job));
        };
        auto engine = PipelineExecutor::create(ExecutorParts{.runtime = runtime.executor(), .runner = runner});
        engine->install_pipelines({{"s:*", testing::pipeline_with("s:*", {"a"})}});

        std::mutex mu;
        std::condition_variable ended_cv;
        std::size_t ended = 0;
        std::vector<int> ends(kCallers, 0);
        std::vector<std::optional<IngestOutcome>> outcomes(kCallers);
        for (std::size_t i = 0; i < kCallers; ++i) {
            auto frame = testing::frame_of("s", "M" + std::to_string(i % 16));
            boost::asio::co_spawn(runtime.executor(), submit_and_await_ack(engine, std::move(frame), c.wait, false),
                                  [&, i](std::exception_ptr, std::expected<IngestOutcome, ExecutorError> outcome) {
                                      std::lock_guard lock(mu);
                                      ++ends[i];
                                      if (outcome) outcomes[i] = std::move(*outcome);
                                      ++ended;
                                      ended_cv.notify_all();
                                  });
        }
        {
            std::unique_lock lock(mu);
            ASSERT_TRUE(ended_cv.wait_for(lock, std::chrono::seconds(120), [&] { return ended == kCallers; }));
        }
        EXPECT_TRUE(testing::close_and_drain(*engine));
        std::lock_guard lock(mu);
        std::set<std::uint64_t> ids;
        for (std::size_t i = 0; i < kCallers; ++i) {
            ASSERT_EQ(ends[i], 1) << "caller " << i;
            ASSERT_TRUE(outcomes[i]) << "caller " << i;
            ids.insert(outcomes[i]->invocation_id);
            if (outcomes[i]->result == "pending" && c.wait.count() < 60000) continue;
            EXPECT_EQ(outcomes[i]->status, 200) << "caller " << i;
            EXPECT_EQ(outcomes[i]->result, "done") << "caller " << i;
        }
        EXPECT_EQ(ids.size(), kCallers);
    }
}

}  // namespace
}  // namespace kelm::pipeline::executor

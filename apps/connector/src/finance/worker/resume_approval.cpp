#include "finance/worker/resume_approval.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/blocking_call.hpp"
#include "core/module_logger.hpp"
#include "engine/executor/ack_wait.hpp"
#include "engine/executor/executor.hpp"

namespace kelm::finance {
namespace {

namespace asio = boost::asio;
using pipeline::approvals::ApprovalStore;
using pipeline::approvals::ResumeOutcome;

// A record the flow never settles waits as long as the process lives.
constexpr std::chrono::milliseconds kNoBound = std::chrono::hours(24 * 365 * 50);

// The outcome tasks alive in the process. Each posts its write to the
// blocking pool after its record settles, so the shutdown waits for them
// before it joins the pool.
struct LiveOutcomes {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t count = 0;
};

LiveOutcomes& live_outcomes() {
    static LiveOutcomes live;
    return live;
}

// Counts one outcome task for as long as its coroutine frame lives, also
// when the runtime drops the task without running it to its end.
class CountedOutcome {
public:
    CountedOutcome() {
        std::lock_guard lock(live_outcomes().mu);
        ++live_outcomes().count;
    }
    CountedOutcome(CountedOutcome&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}
    CountedOutcome& operator=(CountedOutcome&&) = delete;
    ~CountedOutcome() {
        if (!counted_) return;
        auto& live = live_outcomes();
        std::lock_guard lock(live.mu);
        if (--live.count == 0) live.cv.notify_all();
    }

private:
    bool counted_ = true;
};

// The approvals being handed back, whichever road started it (a decision,
// a resume request, the worker's sweep): from the attempt's count until
// what the flow made of the record is written. Another road finds the
// approval here and leaves it, so that one hand-back is neither counted
// twice nor put into the flow twice while its record is on its way to the
// approve node, which claims it only when the record gets there. An
// approval is its store and its id.
class HandOver {
public:
    using Key = std::pair<const ApprovalStore*, std::int64_t>;
    static std::optional<HandOver> begin(const ApprovalStore* store, std::int64_t id) {
        auto& open = open_hand_overs();
        std::lock_guard lock(open.mu);
        if (!open.approvals.insert(Key{store, id}).second) return std::nullopt;
        return HandOver(Key{store, id});
    }
    HandOver(HandOver&& other) noexcept : key_(std::exchange(other.key_, std::nullopt)) {}
    HandOver& operator=(HandOver&&) = delete;
    ~HandOver() {
        if (!key_) return;
        auto& open = open_hand_overs();
        std::lock_guard lock(open.mu);
        open.approvals.erase(*key_);
    }

private:
    struct Open {
        std::mutex mu;
        std::set<Key> approvals;
    };
    static Open& open_hand_overs() {
        static Open open;
        return open;
    }
    explicit HandOver(Key key) : key_(key) {}
    std::optional<Key> key_;
};

asio::awaitable<void> track_resume_outcome(CountedOutcome, HandOver,
                                           std::shared_ptr<pipeline::executor::AckWait> wait,
                                           std::shared_ptr<ApprovalStore> store, std::int64_t id,
                                           std::int64_t invocation, std::uint32_t max_attempts, bool approved,
                                           asio::any_io_executor blocking) {
    const auto verdict = co_await wait->wait(kNoBound);
    const auto outcome = verdict ? resume_outcome_of(verdict->outcome, verdict->error, approved)
                                 : resume_outcome_of(core::AckOutcome::Retry, std::nullopt, approved);
    try {
        auto record = [store, id, outcome, max_attempts, invocation] {
            store->record_resume_outcome(id, outcome.outcome, outcome.message, max_attempts, invocation);
        };
        co_await core::call_blocking(blocking, std::move(record));
    } catch (const std::exception& e) {
        core::module_logger("kelm_loom::finance::approvals")
            ->error("approval {}: could not record the resume outcome: {}", id, e.what());
    }
}

}  // namespace

bool wait_for_resume_outcomes(std::chrono::milliseconds limit) {
    auto& live = live_outcomes();
    std::unique_lock lock(live.mu);
    return live.cv.wait_for(lock, limit, [&] { return live.count == 0; });
}

TrackedOutcome resume_outcome_of(core::AckOutcome outcome, const std::optional<std::string>& error, bool approved) {
    switch (outcome) {
        case core::AckOutcome::Done: return {ResumeOutcome::Done, {}};
        case core::AckOutcome::Retry: return {ResumeOutcome::Retry, error.value_or("the flow asked for a retry")};
        case core::AckOutcome::Failed: break;
    }
    if (!approved) return {ResumeOutcome::Done, {}};
    return {ResumeOutcome::Failed, error.value_or("the flow failed after the approval: see the dead letters")};
}

std::string resubmit_refusal_text(const pipeline::ResubmitError& error) {
    switch (error.kind) {
        case pipeline::ResubmitError::Kind::NoRoute: return "no flow serves the record's source any more";
        case pipeline::ResubmitError::Kind::NodeNotDeployed:
            return fmt::format("node '{}' is no longer deployed: redeploy it, then resume", error.node_id);
        case pipeline::ResubmitError::Kind::JoinStart:
            return fmt::format("from node '{}' the record would reach join '{}' by one branch and merge alone",
                               error.node_id, error.join_id);
        case pipeline::ResubmitError::Kind::ShutDown: break;
    }
    return "the pipeline is shutting down";
}

asio::awaitable<bool> resume_approval(std::shared_ptr<ApprovalStore> store,
                                      std::shared_ptr<pipeline::PipelineExecutor> executor, std::int64_t id,
                                      std::uint32_t max_attempts, asio::any_io_executor blocking) {
    auto hand_over = HandOver::begin(store.get(), id);
    if (!hand_over) co_return false;
    std::optional<pipeline::approvals::ApprovalRow> row;
    try {
        auto take = [store, id, max_attempts] { return store->take_resume_attempt(id, max_attempts); };
        row = co_await core::call_blocking(blocking, std::move(take));
    } catch (const std::exception&) {
        co_return false;
    }
    if (!row) co_return false;
    auto set_error = [&](std::string message) -> asio::awaitable<void> {
        try {
            auto note = [store, id, message = std::move(message)] { store->set_resume_error(id, message); };
            co_await core::call_blocking(blocking, std::move(note));
        } catch (const std::exception&) {
        }
    };
    if (!row->value) {
        co_await set_error("the parked record cannot be read (master key missing or changed?)");
        co_return false;
    }

    // `_approval` and `_approval_resume` go on objects only; the marker the
    // node acts on is the engine's, set through `resubmit` below.
    auto frame =
        pipeline::records::Frame::make(pipeline::approvals::resumed_record(*row), row->source, row->machine_id);
    if (auto ts = core::parse_rfc3339_strict(row->frame_ts)) frame.ts = *ts;
    if (row->origin) frame.origin = pipeline::records::SharedValue(std::move(*row->origin));
    auto [ack, receiver] = core::Ack::create();
    auto wait = std::make_shared<pipeline::executor::AckWait>(ack, std::move(receiver));
    frame.ack = std::move(ack);

    std::optional<std::string> pipeline_key;
    if (!row->pipeline.empty()) pipeline_key = row->pipeline;
    auto taken = co_await executor->resubmit(std::move(frame), std::move(pipeline_key), row->node, id);
    if (!taken) {
        // The refused frame's acknowledgement went with it, unsettled.
        co_await set_error(resubmit_refusal_text(taken.error()));
        co_return false;
    }
    asio::co_spawn(executor->runtime(),
                   track_resume_outcome(CountedOutcome{}, std::move(*hand_over), std::move(wait), std::move(store),
                                        id, static_cast<std::int64_t>(*taken), max_attempts,
                                        row->status == "approved", std::move(blocking)),
                   asio::detached);
    co_return true;
}

}  // namespace kelm::finance

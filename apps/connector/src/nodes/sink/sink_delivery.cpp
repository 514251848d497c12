/*
 * Hands one record to the sinks a route selects and turns their answers into a single report.
 * `SinkSetTargets::deliver` wraps the record with its timeout and acknowledgement,
 * `deliver_to_sinks` asks a single sink directly or several at once, and `delivery_report` sorts
 * the answers into accepted, failed and unconfigured. Answers stay in kind order whichever sink
 * finishes first. The set of sinks already warned about is shared by all deliveries in the process
 * and has its own lock.
 */
#include "nodes/sink/sink_delivery.hpp"

#include <mutex>
#include <set>

#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/module_logger.hpp"

namespace kelm::pipeline::nodes::sink {
namespace {

namespace asio = boost::asio;

spdlog::logger& delivery_log() {
    // The static pointer keeps the logger alive, so the returned reference stays valid between
    // calls.
    static const auto logger = core::module_logger("kelm_loom::pipeline::sink");
    return *logger;
}

// The text each target gives when its handle is missing, as the target
// itself would give it.
sinks::SinkOutcome missing(sinks::SinkKind kind) {
    // The status word "unconfigured" must match the one `delivery_report` compares with; otherwise
    // a missing sink would be counted as a failure.
    const std::string name(sinks::sink_kind_word(kind));
    switch (kind) {
    case sinks::SinkKind::push:
        return {name, "unconfigured", "connector.push_endpoint is not set"};
    case sinks::SinkKind::nats:
    case sinks::SinkKind::mqtt:
        return {name, "unconfigured", name + " sink not configured"};
    default:
        return {name, "unconfigured", name + " not configured"};
    }
}

}  // namespace

// An unconfigured sink counts neither as accepted nor as failed, so a route that names one still
// succeeds through its others.
SinkDelivered delivery_report(std::vector<sinks::SinkOutcome> outcomes, std::string_view source) {
    static std::mutex warned_mu;
    static std::set<std::string, std::less<>> warned;
    SinkDelivered report;
    bool any = false;
    for (const auto& o : outcomes) {
        if (o.status == "unconfigured") {
            bool first = false;
            {
                // The lock covers only the insert, whose result tells whether this name is new.
                // Each sink name is therefore warned about once per process, not once per record.
                std::lock_guard lock(warned_mu);
                first = warned.insert(o.sink).second;
            }
            if (first) delivery_log().warn("route targets sink '{}' but it is not configured; skipping it", o.sink);
            continue;
        }
        if (o.accepted()) {
            any = true;
            continue;
        }
        const std::string message = o.message.value_or(o.status);
        delivery_log().warn("sink {} did not accept record from {}: {}", o.sink, source, message);
        report.failures.push_back({o.sink, message, o.permanent});
    }
    // True only when no sink took the record and none failed, as with an empty list or with
    // unconfigured sinks alone. One accepted or one failed answer makes it false.
    report.nothing_accepted = !any && report.failures.empty();
    // Moved only now, because the loop above reads the outcomes in place.
    report.outcomes = std::move(outcomes);
    return report;
}

// `set`, `selection` and whatever `record` refers to are used across suspensions, so the caller
// must keep them alive until the awaitable finishes.
asio::awaitable<SinkDelivered> deliver_to_sinks(const sinks::SinkSet& set, const sinks::SinkKinds& selection,
                                                sinks::SinkRecord record) {
    std::vector<sinks::SinkOutcome> outcomes;
    std::vector<std::shared_ptr<sinks::Sink>> chosen;
    for (std::size_t i = 0; i < sinks::kSinkKindCount; ++i) {
        const auto kind = static_cast<sinks::SinkKind>(i);
        // A selected kind without a sink adds a null entry, so positions in `chosen` follow the
        // selected kinds.
        if (selection.has(kind)) chosen.push_back(set.get(kind));
    }
    if (chosen.size() == 1) {
        // One sink: nothing to run beside it.
        outcomes.push_back(chosen[0] ? co_await chosen[0]->deliver(record) : missing(*selection.first()));
    } else if (!chosen.empty()) {
        // The sinks that wait (push, storage) all wait at once, each under
        // its own bound; the answers keep kind order.
        auto executor = co_await asio::this_coro::executor;
        using Op = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<sinks::SinkOutcome>>(),
                                           asio::deferred));
        std::vector<Op> ops;
        // Maps an operation back to its place in `outcomes`. With three kinds selected and the
        // middle one missing, there are two operations and this holds 0 and 2.
        std::vector<std::size_t> slot_of_op;
        outcomes.resize(chosen.size());
        std::size_t slot = 0;
        for (std::size_t i = 0; i < sinks::kSinkKindCount; ++i) {
            const auto kind = static_cast<sinks::SinkKind>(i);
            if (!selection.has(kind)) continue;
            if (const auto& sink = chosen[slot]) {
                ops.push_back(asio::co_spawn(executor, sink->deliver(record), asio::deferred));
                slot_of_op.push_back(slot);
            } else {
                outcomes[slot] = missing(kind);
            }
            // Advances for each selected kind, present or missing, to stay in step with `chosen`.
            ++slot;
        }
        // When every selected sink is missing there is nothing to await, and the outcomes are
        // already filled in.
        if (!ops.empty()) {
            auto [order, errors, answers] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                                .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
            (void)order;
            // Reached only after all deliveries have ended, so none still uses the record when an
            // exception leaves. The first error in kind order is thrown, and no report is made.
            for (const auto& error : errors)
                if (error) std::rethrow_exception(error);
            for (std::size_t i = 0; i < answers.size(); ++i) outcomes[slot_of_op[i]] = std::move(answers[i]);
        }
    }
    co_return delivery_report(std::move(outcomes), record.source);
}

asio::awaitable<SinkDelivered> SinkSetTargets::deliver(std::chrono::milliseconds timeout, std::string_view source,
                                                       const core::CanonicalMachineData& record,
                                                       const sinks::SinkKinds& selection, bool await_store,
                                                       const core::Ack* ack) const {
    // Without a sink set the report is empty and `nothing_accepted` is true.
    if (!sinks_) co_return delivery_report({}, source);
    co_return co_await deliver_to_sinks(
        *sinks_, selection,
        sinks::SinkRecord{.source = source, .record = record, .timeout = timeout, .ack = ack, .await_store = await_store});
}

void SinkSetTargets::publish_event(const nlohmann::json& event) const {
    if (events_) events_->publish(event);
}

// Without an executor function the work runs on the calling thread and is finished on return.
void SinkSetTargets::run_blocking(std::function<void()> work) const {
    if (blocking_)
        blocking_(std::move(work));
    else
        work();
}

}  // namespace kelm::pipeline::nodes::sink

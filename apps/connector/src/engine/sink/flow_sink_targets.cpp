/*
 * Connects sink nodes to the delivery code. A record goes through `deliver_to_sinks`, and its
 * report is reduced to the failures, marked permanent or not, and the flag for a record no sink
 * took. Events and blocking work go to the feed and the pool given at construction.
 */
#include "engine/sink/flow_sink_targets.hpp"

#include <algorithm>

namespace kelm::pipeline::sink {

boost::asio::awaitable<nodes::sink::SinkDelivered> FlowSinkTargets::deliver(
    std::chrono::milliseconds timeout, std::string_view source, const core::CanonicalMachineData& record,
    const sinks::SinkKinds& selection, bool await_store, const core::Ack* ack) const {
    const auto report = co_await deliver_to_sinks(delivery_, source, record, selection, timeout, await_store, ack);
    nodes::sink::SinkDelivered delivered;
    for (const auto& [target, error] : report.failures) {
        // The report keeps permanent failures as a separate list of sink names, so the flag is
        // found by looking the name up.
        const bool permanent = std::ranges::find(report.permanent, target) != report.permanent.end();
        delivered.failures.push_back({target, error, permanent});
    }
    delivered.nothing_accepted = nothing_accepted(report);
    co_return delivered;
}

void FlowSinkTargets::publish_event(const nlohmann::json& event) const {
    if (events_) events_->publish(event);
}

void FlowSinkTargets::run_blocking(std::function<void()> work) const {
    if (delivery_.blocking)
        delivery_.blocking(std::move(work));
    else
        work();
}

}  // namespace kelm::pipeline::sink

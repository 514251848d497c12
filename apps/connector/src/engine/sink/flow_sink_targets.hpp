// The sink targets of a deployed flow as its sink nodes reach them: machine
// records through `deliver_to_sinks`, business events on the live event feed,
// and the pool for the event history's blocking writes.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "core/broadcast_channel.hpp"
#include "nodes/sink/sink_node.hpp"
#include "engine/sink/sink_targets.hpp"

namespace kelm::pipeline::sink {

// The broadcast of business events that sink nodes with `hub` publish on.
using EventFeed = core::BroadcastChannel<nlohmann::json>;

class FlowSinkTargets final : public nodes::sink::SinkTargets {
public:
    explicit FlowSinkTargets(SinkDelivery delivery, std::shared_ptr<EventFeed> events = std::make_shared<EventFeed>())
        : delivery_(std::move(delivery)), events_(std::move(events)) {}

    boost::asio::awaitable<nodes::sink::SinkDelivered> deliver(std::chrono::milliseconds timeout,
                                                               std::string_view source,
                                                               const core::CanonicalMachineData& record,
                                                               const sinks::SinkKinds& selection, bool await_store,
                                                               const core::Ack* ack) const override;
    void publish_event(const nlohmann::json& event) const override;
    // Without a pool for blocking work the job runs at once.
    void run_blocking(std::function<void()> work) const override;

    const std::shared_ptr<EventFeed>& events() const { return events_; }

private:
    SinkDelivery delivery_;
    std::shared_ptr<EventFeed> events_;
};

}  // namespace kelm::pipeline::sink

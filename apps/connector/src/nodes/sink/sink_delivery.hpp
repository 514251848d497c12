// A sink node's delivery over the sinks start-up built: every selected sink
// gets the record at once, each answering within its own bound, and their
// answers make the node's report. Business events go to the live event feed
// and the event history's writes to the pool for blocking work.
#pragma once

#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "nodes/sink/event_feed.hpp"
#include "nodes/sink/sink_node.hpp"
#include "sinks/sink_set.hpp"

namespace kelm::pipeline::nodes::sink {

// Runs blocking work on the pool for it.
using BlockingRun = std::function<void(std::function<void()>)>;

// Delivers `record` to each sink of `selection` that `sinks` holds; a
// selected kind it lacks answers "unconfigured". Warns once per process about
// each unconfigured sink and about every failure.
boost::asio::awaitable<SinkDelivered> deliver_to_sinks(const sinks::SinkSet& sinks, const sinks::SinkKinds& selection,
                                                       sinks::SinkRecord record);

// The report of the sinks' answers, in the order given.
SinkDelivered delivery_report(std::vector<sinks::SinkOutcome> outcomes, std::string_view source);

class SinkSetTargets final : public SinkTargets {
public:
    // Without `blocking` the event history's writes run at once.
    explicit SinkSetTargets(std::shared_ptr<const sinks::SinkSet> sinks,
                            std::shared_ptr<EventFeed> events = make_event_feed(), BlockingRun blocking = {})
        : sinks_(std::move(sinks)), events_(std::move(events)), blocking_(std::move(blocking)) {}

    boost::asio::awaitable<SinkDelivered> deliver(std::chrono::milliseconds timeout, std::string_view source,
                                                  const core::CanonicalMachineData& record,
                                                  const sinks::SinkKinds& selection, bool await_store,
                                                  const core::Ack* ack) const override;
    void publish_event(const nlohmann::json& event) const override;
    void run_blocking(std::function<void()> work) const override;

    const std::shared_ptr<EventFeed>& events() const { return events_; }

private:
    std::shared_ptr<const sinks::SinkSet> sinks_;
    std::shared_ptr<EventFeed> events_;
    BlockingRun blocking_;
};

}  // namespace kelm::pipeline::nodes::sink

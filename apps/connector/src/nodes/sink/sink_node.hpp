// The run-time sink node: where a record leaves the flow. A machine record
// goes to the selected sink targets and ends as delivered only once every
// one of them took it; a business-event envelope goes only to the event
// history and the live event feed. In a flow test nothing is delivered: the
// node records what it would have delivered.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/machine_record.hpp"
#include "events/event_store.hpp"
#include "flow/model/trace_status.hpp"
#include "nodes/sink/sink_node_spec.hpp"
#include "flow/records/pipeline_node.hpp"
#include "flow/sinks/sink_kinds.hpp"
#include "sinks/sink.hpp"

namespace kelm::pipeline::nodes::sink {

// A target that did not take the record, and why.
struct SinkFailure {
    std::string target;
    std::string error;
    // No later attempt can change it: offering the record again is futile.
    bool permanent = false;
    bool operator==(const SinkFailure&) const = default;
};

// What one delivery came to: the node's one report of it.
struct SinkDelivered {
    // The sinks that neither took the record nor are unconfigured, in kind
    // order.
    std::vector<SinkFailure> failures;
    // No target took the record and none failed: every selected target is
    // unconfigured, or none is selected.
    bool nothing_accepted = false;
    // Every selected sink's answer, in kind order.
    std::vector<sinks::SinkOutcome> outcomes = {};
};

// The deployed flow's sink targets as its sink nodes reach them
// (`SinkSetTargets` in sink_delivery.hpp over the built sinks).
class SinkTargets {
public:
    virtual ~SinkTargets() = default;
    // Delivers to every selected target at once, each bounded by `timeout`.
    // With `await_store` the push target answers only once the push queue
    // has stored the record. A target that confirms later takes one part of
    // `ack` (the record's acknowledgement, when it has one) with what it
    // queues, and settles it then: the delivery does not wait for it.
    virtual boost::asio::awaitable<SinkDelivered> deliver(std::chrono::milliseconds timeout, std::string_view source,
                                                          const core::CanonicalMachineData& record,
                                                          const sinks::SinkKinds& selection, bool await_store,
                                                          const core::Ack* ack) const = 0;
    // The live feed of business events (not the machine-data hub). Never
    // fails; an event nobody listens for is not kept.
    virtual void publish_event(const nlohmann::json& event) const = 0;
    // Runs blocking work (the event history's SQLite write) on the pool for it.
    virtual void run_blocking(std::function<void()> work) const = 0;
};

class SinkNode final : public records::PipelineNode {
public:
    // Without `events` the process-wide event history is used.
    SinkNode(std::string id, sinks::SinkKinds selection, SinkOnError on_error,
             std::shared_ptr<const SinkTargets> targets, std::shared_ptr<const events::EventWriter> events = nullptr);

    std::string_view kind() const override { return "sink"; }
    // Bounded by the invocation deadline only: each delivery is bounded by
    // the sink time limit here.
    boost::asio::awaitable<records::NodeOutcome> process(records::Frame frame,
                                                         records::StepContext& ctx) const override;

    const std::string& id() const { return id_; }

private:
    boost::asio::awaitable<records::NodeOutcome> deliver_event(records::Frame frame, records::StepContext& ctx) const;
    // Ends a record that can go to no target, by `on_error`.
    records::NodeOutcome settle_invalid_frame(records::Frame frame, const std::string& error,
                                              records::TestRecorder* recorder) const;
    records::NodeOutcome finish(records::Frame frame, model::TraceStatus status, std::optional<std::string> message,
                                bool retry = false) const;

    std::string id_;
    sinks::SinkKinds selection_;
    SinkOnError on_error_;
    std::shared_ptr<const SinkTargets> targets_;
    std::shared_ptr<const events::EventWriter> events_;
};

}  // namespace kelm::pipeline::nodes::sink
